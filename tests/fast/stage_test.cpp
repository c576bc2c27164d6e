// The fast write stage with a scripted model, then the assemble stage: the
// repair turn, the facts put back, hostile model text kept harmless, and a
// video with too few facts.
#include <gtest/gtest.h>

#include <tuple>
#include <nlohmann/json.hpp>

#include "db/articles.hpp"
#include "pipeline/article_rules.hpp"
#include "pipeline/write/assemble.hpp"
#include "pipeline/fast/fast.hpp"
#include "pipeline/frames/frames.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/ingest/probe.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "planning/fixture.hpp"
#include "writing/article.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using Json = nlohmann::json;
using pipeline::planning::verdicts::Verdict;

namespace {

class FastStage : public PlanningTest {
protected:
    void SetUp() override {
        // The base set-up comes first because the runner is built from data(), servers and router.
        PlanningTest::SetUp();
        writer = std::make_shared<pipeline::PipelineRunner>(data(), servers, router);
    }

    // Puts the stage's inputs on disk under dir(job): transcript, facts and frame records. The
    // returned job is the key to that folder, so pass the same one to write() and read().
    model::Job prepare(std::vector<Verdict> facts) {
        auto job = job_of(model::Depth::fast);
        // Even with this set, the first test counts two calls after the two drafts, and these take
        // the unsupported/repeated replies.
        job.options.skip_review = true;
        // Four segments of three seconds each. Every time in kFactVerdicts falls inside the
        // segment that says the same thing, for example 7000 ms in 6000 to 9000 for the price.
        write_transcript(job, {seg(0, 3000, "The timeline editor trims clips instantly."),
                               seg(3000, 6000, "Drag the clip edge to trim it."),
                               seg(6000, 9000, "The Pro plan costs 12 dollars a month."),
                               seg(9000, 12000, "Exports stop at 4K resolution.")});
        // With facts.json already written, no model call goes into finding facts, so the first
        // request is the draft itself.
        EXPECT_TRUE(files::write_bytes(dir(job) / "facts.json", pipeline::planning::verdicts::write_list(facts)).ok());
        // Two records that differ in where their path points: one stays inside the frames folder,
        // the other climbs out of the job folder. The first test expects the assembled document to
        // name the first and not the second.
        writing::frames::FrameRecord good, hostile;
        good.id = "f00002000";
        good.timestamp_ms = 2000;
        good.path = "frames/f00002000.jpg";
        good.caption = "The timeline with two clips";
        good.usefulness = 0.9;
        hostile.id = "f00007000";
        hostile.timestamp_ms = 7000;
        hostile.path = "../../../etc/passwd";
        hostile.caption = "The pricing page";
        EXPECT_TRUE(pipeline::frames::write_frames(dir(job), {good, hostile}).ok());
        return job;
    }

    // Builds a new context for each run. The stage's error, if there is one, comes back in the
    // result for the test to compare.
    jobs::runner::StageResult write(const model::Job& job) {
        auto ctx = ctx_of(job);
        return writer->run(ctx);
    }

    std::shared_ptr<pipeline::PipelineRunner> writer;
};

// The last field is the time in milliseconds. Order matters: replies cite facts by one-based
// position, so ids 1 and 2 mean the first two entries. The second scripted draft restates only
// those two, which leaves the price and the limitation for the stage to add.
const std::vector<Verdict> kFactVerdicts = {
    {"fact", "The timeline editor trims clips instantly", "", 1000},
    {"step", "Drag the clip edge to trim it", "", 4000},
    {"price", "The Pro plan costs 12 dollars a month", "", 7000},
    {"limitation", "Exports stop at 4K resolution", "", 10000},
};

// The ids are one-based fact numbers and are passed on unchecked, so a test can cite facts that do
// not exist. The braces become a JSON object only because every inner list is a pair that starts
// with a string.
Json section(std::string heading, std::vector<int> ids, Json blocks) {
    return {{"heading", std::move(heading)}, {"factIds", std::move(ids)}, {"blocks", std::move(blocks)}};
}
Json para(std::string text) { return {{"kind", "paragraph"}, {"text", std::move(text)}}; }

// A complete draft in which only the sections vary. The blank title, the empty slug and the blank
// keyword are there to trigger the stage's fallbacks. Empty lists are spelled Json::array()
// because empty braces would not produce a JSON array.
Json reply(Json sections) {
    return {{"focusKeyword", "timeline editor"},
            {"title", "  "},
            {"summary", "The timeline editor trims clips instantly."},
            {"intro", "Drag the clip edge to trim it."},
            {"conclusion", "The timeline editor trims clips instantly and simply."},
            {"metaTitle", "Timeline editor"},
            {"metaDescription", "How the timeline editor trims clips"},
            {"slug", ""},
            {"keywords", {" editor ", " "}},
            {"sections", std::move(sections)},
            {"faq", Json::array()},
            {"lists", {{"pros", Json::array()}, {"cons", Json::array()}, {"bestFor", Json::array()},
                       {"notFor", Json::array()}, {"objectives", Json::array()}, {"recap", Json::array()},
                       {"takeaways", Json::array()}, {"mentions", Json::array()}, {"requirements", Json::array()},
                       {"troubleshooting", Json::array()}, {"guest", Json::array()}, {"whatsNew", Json::array()}}}};
}

}  // namespace

// Replies are used up in the order they are queued: a draft that breaks two rules, its repair,
// then two checks that find nothing. The same job then goes through the assemble stage, which
// works from what the write stage left behind.
TEST_F(FastStage, OneCallRepairedOnceThenCheckedAndStored) {
    auto job = prepare(kFactVerdicts);
    // The title holds markup on purpose. The draft's title is blank, so this one is used, and the
    // article must keep it character for character.
    pipeline::ingest::probe::SourceInfo info;
    info.title = "Editing <b>fast</b>";
    info.duration_ms = 12000;
    ASSERT_TRUE(files::write_bytes(dir(job) / "source.json", info.write_json()).ok());

    // First a reply with one section and a number from nowhere.
    local->push(done(reply(Json::array({section("All", {1}, Json::array({para("It costs 99 dollars.")}))})).dump()));
    // Then hostile text: markup, a script link and a picture outside the folder.
    local->push(done(
        reply(Json::array(
                  {section("Trim clips", {1, 2, 0, 99},
                           Json::array({para("<script>alert(1)</script> The timeline editor trims clips instantly."),
                                        para("Drag the clip edge to trim it [now](javascript:alert(1)).")})),
                   section("Prices", {}, Json::array({para("The timeline editor trims clips instantly and cheaply.")}))}))
            .dump()));
    // Two clean check replies, one for each call after the repair. They must be queued behind both
    // drafts, or a check reply would be read as a draft.
    local->push(done(R"({"unsupported":[],"repeated":[]})"));
    local->push(done(R"({"unsupported":[],"repeated":[]})"));

    auto r = write(job);
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto requests = local->requests();
    // Draft, repair and two checks make four. A second repair turn would change the count, and the
    // lines below index into this list.
    ASSERT_EQ(requests.size(), 4u);
    // The complaints sit in the last message of the second request. Both must be there together,
    // since one repair turn has to cover everything wrong with the draft.
    const auto& repair = requests[1].messages.back();
    const std::string asked = std::get<ai::types::TextPart>(repair.parts.at(0)).text;
    EXPECT_NE(asked.find("write at least two sections, each with text"), std::string::npos) << asked;
    EXPECT_NE(asked.find("these numbers are not in the facts: 99"), std::string::npos) << asked;
    // The facts were shown numbered, with their times.
    EXPECT_NE(prompt_of(requests[0]).find("00:07"), std::string::npos);

    // Read back from disk, so the checks cover the saved form of the article.
    auto a = writing::article::Article::read_json(read(job, "article.json"));
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_EQ(a->title, info.title);  // a blank title keeps the video's
    EXPECT_EQ(a->language, "en");
    // Pinned as a literal: changing the version that the writer stamps means changing it here too.
    EXPECT_EQ(a->prompt_version, "2025-09-z");
    EXPECT_FALSE(a->seo.slug.empty());
    // The draft sent " editor " and " ": the first is trimmed and the blank one is dropped.
    EXPECT_EQ(a->seo.keywords, std::vector<std::string>{"editor"});
    ASSERT_TRUE(a->generation.has_value());
    EXPECT_EQ(a->generation->outline_source, "fast");
    EXPECT_EQ(a->generation->verdicts_found, 4u);
    // Four facts found, less the two the draft already states, leaves two to append.
    EXPECT_EQ(a->generation->verdicts_appended, 2u);  // the price and the limit
    // The repaired draft mentions neither 12 dollars nor 4K, so finding them in the section text
    // shows that the appended facts really reached the article.
    const std::string text = pipeline::planning::verdicts::article_text(a->sections);
    EXPECT_NE(text.find("12 dollars"), std::string::npos) << text;
    EXPECT_NE(text.find("4K"), std::string::npos) << text;
    // The short second section is merged into the first, which spans its facts' times.
    ASSERT_GE(a->sections.size(), 1u);
    EXPECT_EQ(a->sections[0].id, "s1");
    // The section cites 1, 2, 0 and 99. The last two match no fact and are ignored, so the start
    // is the earlier of 1000 and 4000 ms.
    EXPECT_EQ(a->sections[0].start_ms, 1000);
    auto progress = reports();
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_EQ(Json::parse(progress[0])["message"], "taking the facts out of the video");
    EXPECT_NE(Json::parse(progress[3])["message"].get<std::string>().find(" words"), std::string::npos);

    // Assembled: the document carries no path outside the frames folder
    // and no link; the markup is text.
    auto flag = std::make_shared<jobs::runner::Control>(0);
    // The same job and folder with the stage set to assemble. This has to follow a successful
    // write, whose article it turns into the stored document.
    jobs::runner::StageCtx actx(job, dir(job), flag, db, events, model::Stage::assemble);
    ASSERT_TRUE(writer->run(actx).ok());
    auto stored = db.get_article_for_job(job.id);
    // Two separate conditions: the query worked, and it found an article for this job.
    ASSERT_TRUE(stored.ok() && stored.value());
    const std::string doc = stored.value()->doc_json;
    EXPECT_EQ(doc.find("passwd"), std::string::npos) << doc;
    // The quotes are part of the search, so the plain word link in the text would not match, only
    // a JSON string that is exactly that.
    EXPECT_EQ(doc.find("\"link\""), std::string::npos) << doc;
    // Guards the passwd check above: dropping every frame would pass that one but fail here.
    EXPECT_NE(doc.find("frames/f00002000.jpg"), std::string::npos) << doc;
}

// No reply is queued, because two facts must end the stage before the model is asked anything.
TEST_F(FastStage, TooFewFactsStopsBeforeAnyCall) {
    auto job = prepare({kFactVerdicts[0], kFactVerdicts[1]});
    auto r = write(job);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::fatal);
    EXPECT_EQ(r.error().message, pipeline::fast::kTooFewFacts);
    EXPECT_TRUE(local->requests().empty());
    // read() yields this marker when the file does not exist, so a stopped stage leaves no article
    // behind.
    EXPECT_EQ(read(job, "article.json"), "<missing>");
}

TEST(FastSizes, TargetsRangesAndFactTimes) {
    model::JobOptions o;
    o.target_words = 200;
    // A requested target is held between 300 and 6000 words: 200 is raised and 7000 is lowered.
    EXPECT_EQ(pipeline::article_rules::job_word_target(o), 300u);
    o.target_words = 7000;
    EXPECT_EQ(pipeline::article_rules::job_word_target(o), 6000u);
    // The explicit target has to be cleared first, or it would decide the result instead of the
    // format.
    o.target_words.reset();
    o.format = model::ArticleFormat::summary;
    EXPECT_EQ(pipeline::article_rules::job_word_target(o), 600u);
    // With 40 as the second argument, 2500 words are cut to 500, while 300 is already below that
    // and stays.
    EXPECT_EQ(pipeline::fast::article_word_target(2500, 40), 500u);
    EXPECT_EQ(pipeline::fast::article_word_target(300, 40), 300u);
    struct Range {
        std::uint32_t words;
        std::int64_t duration;
        pipeline::fast::SectionRange range;
    };
    // Both inputs count. 2500 words ask for 2 to 3 sections at zero duration but 6 to 8 at twenty
    // minutes; at one hour, 750 words still get 2 to 3 and 6000 get 13 to 14.
    for (const auto& c : {Range{2500, 0, {2, 3}}, Range{2500, 20 * 60000, {6, 8}}, Range{750, 3600000, {2, 3}},
                          Range{6000, 3600000, {13, 14}}}) {
        EXPECT_EQ(pipeline::fast::section_range(c.words, c.duration), c.range) << c.words << " " << c.duration;
    }
    // The prompt never asks for fewer sections than the gate then wants: a
    // long transcript with few facts still asks for three.
    for (const auto& [words, duration, spoken, range] :
         {std::tuple{750u, std::int64_t{3600000}, std::uint64_t{9000}, pipeline::fast::SectionRange{3, 3}},
          std::tuple{750u, std::int64_t{3600000}, std::uint64_t{1499}, pipeline::fast::SectionRange{2, 3}},
          std::tuple{2500u, std::int64_t{20 * 60000}, std::uint64_t{9000}, pipeline::fast::SectionRange{6, 8}}}) {
        // For 750 words over an hour, 9000 spoken words lift the lower bound from 2 to 3, while
        // 1499 leave it at 2. A range that already starts at 6 does not change.
        EXPECT_EQ(pipeline::fast::asked_range(words, duration, spoken), range) << words << " " << spoken;
    }
    // 3725000 ms is 3725 s, or 62 minutes and 5 seconds: minutes run past 59 instead of turning
    // into hours.
    EXPECT_EQ(pipeline::fast::fact_time(3725000), "62:05");
    EXPECT_EQ(pipeline::fast::fact_time(400), "00:00");
    EXPECT_TRUE(pipeline::fast::cited_facts({0, -1, 99}, 10).empty());
    // One-based ids become zero-based indexes and repeats collapse, so 1, 10, 1 out of ten facts
    // gives 0 and 9.
    EXPECT_EQ(pipeline::fast::cited_facts({1, 10, 1}, 10), (pipeline::fast::CitedFacts{0, 9}));
}

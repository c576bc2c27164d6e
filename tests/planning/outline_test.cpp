// The outline of a thorough job: its rules as tables and the stage against a
// scripted model.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pipeline/planning/outline.hpp"
#include "pipeline/ingest/probe.hpp"
#include "writing/model.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace o = pipeline::planning::outline;
using Json = nlohmann::json;
using jobs::model::Stage;
using writing::model::Outline;
using writing::model::OutlineReply;
using writing::model::OutlineSection;
using writing::model::Topic;

namespace {

// Checks how the outline of a video is made, from the single rules up to the stage that joins
// them. The rule tests cover the allowed number of sections, the complaints about a reply, the
// fallback built from topics, the tidying of sections, the chapters and the ids. The stage tests
// write topics.json and mostly source.json, script the model's replies on local, run the stage and
// read outline.json back. Replies are used up in the order they were pushed, and a call with none
// left fails.
TEST(OutlineRules, SectionRange) {
    // More words allow more sections, but a short video holds them down: 2500 words give 6 to 8
    // over 600000 ms and only 2 to 4 over 120000 ms. One millisecond less lowers the upper end to
    // 3. The range does not sink below 2 to 3, even for a length of 0.
    struct Case {
        std::uint32_t words;
        std::int64_t ms;
        o::SectionRange want;
    } cases[] = {{2500, 600000, {6, 8}},  {2500, 120000, {2, 4}},    {600, 3600000, {2, 3}},   {900, 600000, {2, 3}},
                 {3000, 1800000, {8, 10}}, {6000, 3600000, {13, 14}}, {2500, 119999, {2, 3}}, {300, 0, {2, 3}}};
    for (const auto& c : cases) EXPECT_EQ(o::section_range(c.words, c.ms), c.want) << c.words << " " << c.ms;
}

TEST(OutlineRules, Checks) {
    OutlineReply none;
    // A title made only of spaces counts as empty. The complaint about the number of sections
    // comes before the one about the title.
    none.title = "  ";
    EXPECT_EQ(o::check_outline(none, 60000, 2, 3),
              (std::vector<std::string>{"write between 2 and 3 sections (you wrote 0)", "the title is empty"}));
    OutlineReply r;
    r.title = "T";
    // A section may run up to 5000 ms past the end of the video: 65000 passes for a length of
    // 60000, and 65001 below does not.
    r.sections = {{"a", {"k"}, 0, 30000}, {"b", {"k"}, 30000, 65000}};
    EXPECT_TRUE(o::check_outline(r, 60000, 2, 3).empty());
    r.sections[1].end_ms = 65001;
    // Blank key points count as none, so this section fails just like the next one, whose list is
    // empty. Two failing sections still give a single message.
    r.sections[0].key_points = {" ", ""};
    r.sections[1].key_points = {};
    EXPECT_EQ(o::check_outline(r, 60000, 2, 3),
              (std::vector<std::string>{"every section needs startMs < endMs within 0\u201360000 ms",
                                        "every section needs at least one key point"}));
    // A section that starts and ends at the same moment has no length and is refused. The second
    // one is fine, so one message is all that comes back.
    r.sections = {{"a", {"k"}, 5, 5}, {"b", {"k"}, 10, 20}};
    EXPECT_EQ(o::check_outline(r, 60000, 2, 3).size(), 1u);
}

TEST(OutlineRules, FallbackMergesTheClosestNeighbours) {
    // Four topics have to become three. A and B together span 70000 ms, while B with C and C with
    // D each span 140000 ms, so A and B are joined. Topic B has a blank summary and gives its
    // title as the key point instead.
    std::vector<Topic> topics{{"A", "about a", 0, 60000}, {"B", " ", 60000, 70000}, {"C", "c", 70000, 200000}, {"D", "d", 200000, 210000}};
    Outline out = o::fallback_outline(topics, " The Title ", 210000, 3);
    ASSERT_EQ(out.sections.size(), 3u);
    EXPECT_EQ(out.sections[0], (OutlineSection{"s1", "A & B", {"about a", "B"}, 0, 70000, {}}));
    EXPECT_EQ(out.sections[1].heading, "C");
    EXPECT_EQ(out.title, "The Title");
    // The title is trimmed but the keyword is not: it is the given title in lower case with its
    // spaces kept.
    EXPECT_EQ(out.focus_keyword, " the title ");
    EXPECT_EQ(out.source, "topics");
    // Equal spans: the earlier pair; repeated merges chain the headings.
    std::vector<Topic> even{{"A", "", 0, 10}, {"B", "", 10, 20}, {"C", "", 20, 30}, {"D", "", 30, 40}};
    EXPECT_EQ(o::fallback_outline(even, "t", 40, 1).sections.at(0).heading, "A & B & C & D");
    EXPECT_EQ(o::fallback_outline(even, "t", 40, 3).sections.at(0).heading, "A & B");
    // Without topics the outline has no sections, yet it still gets a keyword. Lowering the first
    // letter here needs more than ASCII rules.
    Outline empty = o::fallback_outline({}, "Über", 0, 3);
    EXPECT_TRUE(empty.sections.empty());
    EXPECT_EQ(empty.focus_keyword, "über");
}

TEST(OutlineRules, Normalisation) {
    // The given id, the blank key point and the frame id are there to be followed through: the id
    // is replaced, the blank point is dropped and the frame id is kept.
    auto sec = [](std::string h, std::int64_t a, std::int64_t b) { return OutlineSection{"x", std::move(h), {"k", " "}, a, b, {"f1"}}; };
    // Inside lies wholly within the section before it and is dropped, as are the one with a blank
    // heading and Late, which starts after the video has ended. Overlap loses the part already
    // covered and starts at 60000 instead of 30000.
    Outline out = o::normalize_outline(" Title ", " Sum ",
                                       {sec("  Two   words ", 0, 60000), sec("Inside", 10000, 50000), sec("Overlap", 30000, 90000),
                                        sec(" ", 0, 10), sec("Late", 5000000, 6000000), sec("Long", 90000, 990001),
                                        sec("Longer", 990001, 3390001)},
                                       3390001);
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    std::vector<std::string> headings;
    for (const auto& s : out.sections) {
        spans.emplace_back(s.start_ms, s.end_ms);
        headings.push_back(s.heading);
        EXPECT_EQ(s.key_points, std::vector<std::string>{"k"});
        EXPECT_EQ(s.frame_ids, std::vector<std::string>{"f1"});
    }
    EXPECT_EQ(headings, (std::vector<std::string>{"Two words", "Overlap", "Long", "Long (continued)", "Longer",
                                                   "Longer (continued)", "Longer (continued)"}));
    // Long lasts 900001 ms, one more than a section may, and is cut in two: 900001 / 2 = 450000,
    // so the first part ends at 540000 and the last takes the odd millisecond. Longer lasts
    // 2400000 ms and needs three parts of 800000.
    EXPECT_EQ(spans, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 60000},
                                                                        {60000, 90000},
                                                                        {90000, 540000},
                                                                        {540000, 990001},
                                                                        {990001, 1790001},
                                                                        {1790001, 2590001},
                                                                        {2590001, 3390001}}));
    // Ids are given after the dropping and splitting, so they run on without gaps.
    EXPECT_EQ(out.sections[6].id, "s7");
    EXPECT_EQ(out.title, "Title");
    EXPECT_EQ(out.summary, "Sum");
    // A section of exactly 900000 ms is still left whole.
    EXPECT_EQ(o::normalize_outline("t", "", {sec("Exact", 0, 900000)}, 900000).sections.size(), 1u);
}

TEST(OutlineRules, ChapterCoverageAndTheKeyword) {
    // The section covers 10000 of the 20000 ms of the second chapter, which is enough. The third
    // chapter is not covered and is added, with its trimmed title as both heading and key point.
    // The last one has a blank title and is passed over.
    std::vector<OutlineSection> sections{{"", "A", {"k"}, 0, 10000, {}}};
    std::vector<pipeline::ingest::probe::Chapter> chapters{{0, 19999, "short"}, {0, 20000, "covered"}, {20000, 40000, "  Added  "}, {40000, 90000, " "}};
    auto out = o::ensure_chapter_coverage(sections, chapters);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], (OutlineSection{"", "Added", {"Added"}, 20000, 40000, {}}));
    // One millisecond less leaves 9999 of 20000 covered, and the chapter now gets a section of its
    // own.
    sections[0].end_ms = 9999;
    EXPECT_EQ(o::ensure_chapter_coverage(sections, {{{0, 20000, "c"}}}).size(), 2u);

    // The typed keyword can stand when no output language is fixed or when its own language
    // matches; de and de-DE match because the region is ignored. An output language that is not
    // recognised counts as not fixed, but an unrecognised keyword language does not match de.
    struct Case {
        std::optional<std::string> output, keyword;
        bool want;
    } cases[] = {{std::nullopt, std::nullopt, true}, {"auto", std::nullopt, true}, {"de", "de-DE", true},
                 {"de", std::nullopt, false},        {"de", "fr", false},         {"Klingon", std::nullopt, true},
                 {"de", "Klingon", false}};
    for (const auto& c : cases) {
        jobs::model::JobOptions opts;
        opts.output_language = c.output;
        opts.keyword_language = c.keyword;
        EXPECT_EQ(o::keyword_usable_without_model(opts), c.want) << c.output.value_or("-") << " " << c.keyword.value_or("-");
    }
}

TEST(OutlineRules, ReadSectionIdsAreSafeFileNamesAndUnique) {
    // Written out by hand in the stored form, because these ids are ones the outline steps would
    // not produce themselves.
    const std::string text = R"({"title":"T","summary":"","sections":[)"
                             R"({"id":"../x","heading":"a","key_points":[],"start_ms":0,"end_ms":1,"frame_ids":[]},)"
                             R"({"id":"s1","heading":"b","key_points":[],"start_ms":1,"end_ms":2,"frame_ids":[]},)"
                             R"({"id":"s1","heading":"c","key_points":[],"start_ms":2,"end_ms":3,"frame_ids":[]},)"
                             R"({"id":"","heading":"d","key_points":[],"start_ms":3,"end_ms":4,"frame_ids":[]}],)"
                             R"("focus_keyword":"","secondary_keywords":[],"angle":"","source":"model"})";
    auto out = Outline::read_json(text);
    ASSERT_TRUE(out.ok()) << out.error().text();
    std::vector<std::string> ids;
    for (const auto& s : out->sections) ids.push_back(s.id);
    // An id that is not usable is replaced by its position, so the first becomes s1 and the fourth
    // s4. The two sections that really were called s1 then clash with the first and get a suffix.
    EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s1-2", "s1-3", "s4"}));
}

std::string outline_reply(std::string title, const std::vector<writing::model::OutlineSectionReply>& sections,
                          std::string keyword = "", std::string angle = "") {
    // Starts as an array, because an empty list of sections would otherwise be written as null.
    Json s = Json::array();
    for (const auto& x : sections)
        s.push_back({{"heading", x.heading}, {"keyPoints", x.key_points}, {"startMs", x.start_ms}, {"endMs", x.end_ms}});
    // The padded and blank secondary keywords are there for the stage to clean up.
    return Json{{"title", title}, {"summary", "A summary"}, {"sections", s}, {"focusKeyword", keyword},
                {"secondaryKeywords", {" one ", " ", "two"}}, {"angle", angle}}
        .dump();
}

class OutlineStage : public PlanningTest {
protected:
    model::Job thorough(std::optional<std::string> keyword = std::nullopt) {
        auto job = job_of(model::Depth::thorough, std::move(keyword));
        // With 2500 words and a video of 600000 ms the stage asks for 6 to 8 sections, which the
        // replies in these tests are measured against.
        job.options.target_words = 2500;
        return job;
    }
    // Lays n topics of equal length end to end, starting at 0.
    void put_topics(const model::Job& job, int n, std::int64_t each) {
        std::vector<Topic> topics;
        for (int i = 0; i < n; ++i) topics.push_back({"Topic " + std::to_string(i), "About " + std::to_string(i), i * each, (i + 1) * each});
        media::write_file(dir(job) / "topics.json", writing::model::write_topics_json(topics));
    }
    void put_source(const model::Job& job, std::int64_t duration) {
        pipeline::ingest::probe::SourceInfo info;
        info.title = "Video <title>";
        info.duration_ms = duration;
        media::write_file(dir(job) / "source.json", info.write_json());
    }
    Outline outline(const model::Job& job) {
        // Uses EXPECT and an empty outline as the way out, because the fatal ASSERT macros cannot
        // be used in a function that returns a value.
        auto r = Outline::read_json(read(job, "outline.json"));
        EXPECT_TRUE(r.ok()) << read(job, "outline.json");
        return r.ok() ? r.value() : Outline{};
    }
};

TEST_F(OutlineStage, TheModelsOutlineWithItsKeywords) {
    auto job = thorough("typed keyword");
    job.options.content_type = model::ContentType::how_to;
    job.options.output_language = "auto";
    put_topics(job, 7, 85000);
    put_source(job, 600000);
    std::vector<writing::model::OutlineSectionReply> six;
    // Six sections are the fewest allowed here, and together they fill the 600000 ms exactly. The
    // double space in the headings shows that they are tidied before they are saved.
    for (int i = 0; i < 6; ++i) six.push_back({"Part  " + std::to_string(i), {"point"}, i * 100000, (i + 1) * 100000});
    local->push(done(outline_reply(" Model title ", six, " model keyword ", "an angle")));
    auto r = run(job, Stage::outline);
    ASSERT_TRUE(r.ok()) << r.error().message;
    Outline out = outline(job);
    EXPECT_EQ(out.source, "model");
    EXPECT_EQ(out.title, "Model title");
    EXPECT_EQ(out.sections.size(), 6u);
    EXPECT_EQ(out.sections[0].heading, "Part 0");
    // The job came with a typed keyword, but the one in the model's reply wins.
    EXPECT_EQ(out.focus_keyword, "model keyword");
    EXPECT_EQ(out.secondary_keywords, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(out.angle, "an angle");
    auto reqs = local->requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string p = prompt_of(reqs[0]);
    EXPECT_NE(p.find("a how-to guide"), std::string::npos);
    EXPECT_NE(p.find("between 6 and 8 sections"), std::string::npos) << p;
    // The topics go into the prompt as compact JSON with the keys in alphabetical order.
    EXPECT_NE(p.find(R"({"endMs":85000,"startMs":0,"summary":"About 0","title":"Topic 0"})"), std::string::npos);
    EXPECT_EQ(reqs[0].max_tokens, 2500u);
    EXPECT_EQ(reqs[0].temperature, 0.3f);
    EXPECT_NE(reports().back().find("6 sections"), std::string::npos);
}

TEST_F(OutlineStage, TooFewSectionsTakeTheTopicsUnderTheModelsTitle) {
    auto job = thorough();
    put_topics(job, 7, 85000);
    put_source(job, 600000);
    const std::string one = outline_reply("Model title", {{"Only", {"k"}, 0, 600000}}, "kw", "angle");
    // The same short reply is given twice because the stage asks once more before it gives up on
    // the sections.
    local->push(done(one));
    local->push(done(one));
    ASSERT_TRUE(run(job, Stage::outline).ok());
    Outline out = outline(job);
    EXPECT_EQ(out.source, "topics");
    EXPECT_EQ(out.title, "Model title");
    EXPECT_EQ(out.focus_keyword, "kw");
    // Seven topics fit under the upper limit of 8, so none are merged.
    EXPECT_EQ(out.sections.size(), 7u);
    EXPECT_EQ(out.sections[0].heading, "Topic 0");
}

TEST_F(OutlineStage, NoUsableReplyBuildsFromTheTopicsAndAProviderErrorStops) {
    auto job = thorough();
    // No source.json is written, so there is neither a title nor a length to build on.
    media::write_file(dir(job) / "topics.json", "[]");
    local->push(done("no"));
    local->push(done("still no"));
    ASSERT_TRUE(run(job, Stage::outline).ok());
    Outline out = outline(job);
    EXPECT_EQ(out.source, "topics");
    EXPECT_TRUE(out.sections.empty());
    EXPECT_EQ(out.title, "Untitled");
    EXPECT_EQ(out.focus_keyword, "");  // no source: not "untitled"
    EXPECT_NE(reports().back().find("0 sections"), std::string::npos);

    auto other = thorough();
    put_topics(other, 2, 60000);
    // Two unusable replies lead to the fallback, but a provider error ends the stage and leaves no
    // outline behind.
    EXPECT_FALSE(run(other, Stage::outline).ok());  // nothing scripted: the provider fails
    EXPECT_EQ(read(other, "outline.json"), "<missing>");
    // Topics that cannot be parsed end the stage with a fatal error.
    media::write_file(dir(other) / "topics.json", "{");
    auto bad = run(other, Stage::outline);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, jobs::runner::StageError::Kind::fatal);
}

}  // namespace

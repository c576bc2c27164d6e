// The thorough write stage through the real worker from an outline of our
// own: section ids that could name other files, part files left by an
// earlier run, and model answers that must not be taken at each pass.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/planning/verdicts.hpp"
#include "thorough/road.hpp"
#include "writing/article.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using road::Json;
using jobs::model::JobStatus;
using jobs::model::Stage;
namespace fs = std::filesystem;

namespace {

// A job whose planning is done: outline.json holds the three parts under these ids.
jobs::model::Job planned(road::Road& r, const std::vector<std::string>& ids) {
    // ids is indexed by the position of each part, so a caller must pass at least as many ids as
    // road::parts() holds. They are written exactly as given, repeated or path-like ones included,
    // because those are what the tests hand to the stage.
    const auto job = r.job();
    const fs::path d = r.dir(job);
    Json sections = Json::array();
    for (std::size_t i = 0; i < road::parts().size(); ++i) {
        const auto& p = road::parts()[i];
        // Everything but the id comes from the same part, so a section's heading and time range
        // belong together. frame_ids stays empty: no section has a picture matched to it.
        sections.push_back({{"id", ids[i]}, {"heading", p.heading}, {"key_points", {p.spoken[0]}},
                            {"start_ms", p.start_ms}, {"end_ms", p.end_ms}, {"frame_ids", Json::array()}});
    }
    const Json outline{{"title", "A tour of the Clipwren timeline editor"},
                       {"summary", "Loading, trimming and exporting clips."},
                       {"sections", sections},
                       {"focus_keyword", "clipwren timeline editor"},
                       {"secondary_keywords", {"trim clips"}},
                       {"angle", "a first edit from start to finish"},
                       {"source", "model"}};
    // EXPECT rather than ASSERT, since a fatal assertion can only return from a function that
    // returns void. A failed write is reported, yet the job is still returned.
    EXPECT_TRUE(files::write_bytes(d / "outline.json", outline.dump(2)).ok());
    EXPECT_TRUE(files::write_bytes(d / "topics.json", "[]").ok());
    // The marker files are empty: which stages count as done is told by their presence, not by
    // content.
    for (Stage s : {Stage::topics, Stage::outline, Stage::frame_matching})
        EXPECT_TRUE(files::write_bytes(jobs::worker::marker(d, s), "").ok());
    return job;
}

// Counts the drafts alone. The "section" calls also carry the reviewer's and the editor's prompts,
// so the number of calls would be too high; each prompt with the drafting phrase adds one.
std::size_t writes(NamedModel& model) {
    std::size_t n = 0;
    for (const auto& c : model.calls("section")) n += c.prompt.find("Write one section") != std::string::npos;
    return n;
}

TEST(ThoroughStage, RepeatedOrUnsafeSectionIdsEachNameTheirOwnFileInsideTheFolder) {
    road::Road r;
    road::answer_well(r.model);
    const auto job = planned(r, {"s1", "s1", "../../escaped"});
    const fs::path d = r.dir(job);
    ASSERT_EQ(r.finish(job).status, JobStatus::done);

    // The set holds every file name in the folder. The three names are only required to be among
    // them, so further files beside them do not fail the test.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(d / "article_parts")) names.insert(e.path().filename().string());
    for (const char* want : {"s1.json", "s1-2.json", "s3.json"}) EXPECT_TRUE(names.count(want)) << want;
    // Joined unchanged, article_parts/../../escaped.json would land beside the job's folder, which
    // the next check covers. Here the folder one level higher is looked at too.
    EXPECT_FALSE(fs::exists(d.parent_path().parent_path() / "escaped.json"));
    EXPECT_FALSE(fs::exists(d.parent_path() / "escaped.json"));
    // No section lost to another's file: all three were written and kept.
    EXPECT_EQ(writes(r.model), 3u);
    // Ids starting with "x-" are left out. Comparing the rest as a vector also fixes their order:
    // the repeated s1 becomes s1-2 and the path-like third id becomes s3.
    std::vector<std::string> ids;
    for (const auto& s : road::article_of(d).sections)
        if (!s.id.starts_with("x-")) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s1-2", "s3"}));
}

TEST(ThoroughStage, APartFileThatDoesNotReadIsWrittenAgainAndAGoodOneAdopted) {
    road::Road r;
    road::answer_well(r.model);
    const auto job = planned(r, {"s1", "s2", "s3"});
    const fs::path d = r.dir(job);
    fs::create_directories(d / "article_parts");
    // Three states of a part before the run: s1 complete, s2 cut off in the middle of its JSON, s3
    // with no file at all.
    writing::article::ArticleSection kept;
    kept.id = "s1";
    kept.heading = "Load clips into the timeline";
    kept.start_ms = 0;
    kept.end_ms = 30000;
    kept.blocks.push_back(writing::article::Block::Paragraph{road::parts()[0].written});
    ASSERT_TRUE(files::write_bytes(d / "article_parts" / "s1.json", kept.write_pretty_json()).ok());
    ASSERT_TRUE(files::write_bytes(d / "article_parts" / "s2.json", "{\"id\": \"s2\", \"heading\": ").ok());

    ASSERT_EQ(r.finish(job).status, JobStatus::done);
    // Only the second and third sections were written, announced and stored.
    EXPECT_EQ(writes(r.model), 2u);
    const auto events = r.events->payloads("article-section-written");
    // Fatal, because events[0] and events[1] are read next. The index counts from 0, so 1 and 2
    // stand for s2 and s3, and the adopted s1 sends no event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(Json::parse(events[0])["index"], 1);
    EXPECT_EQ(Json::parse(events[1])["index"], 2);
    auto rewritten = writing::article::ArticleSection::read_json(files::read_bytes(d / "article_parts" / "s2.json").value());
    ASSERT_TRUE(rewritten.ok());
    EXPECT_EQ(rewritten->heading, road::parts()[1].heading);
}

TEST(ThoroughStage, AnswersThatMustNotBeTakenLeaveTheTextTheyWouldReplace) {
    road::Road r;
    road::answer_well(r.model);
    // One handler serves three passes and tells them apart by the prompt: drafting, final review,
    // and the editor's pass, which has neither phrase. The heading then picks the section, so each
    // bad answer hits a single pass of a single section.
    r.model.on("section", [](const ModelCall& c) -> ModelReply {
        const std::string heading = road::line_after(c.prompt, "Heading: ");
        // The reviewer of the second section brings a price the video never gave.
        if (c.prompt.find("You are the final reviewer") != std::string::npos && heading == road::parts()[1].heading)
            return Json{{"heading", heading},
                        {"blocks", road::paragraphs({"The trim tool costs 99 dollars extra and snaps to the playhead, "
                                                     "so every cut lands where playback stopped, and undo reverses "
                                                     "any mistake even after the project has been saved again."})},
                        {"quote", nullptr}}
                .dump();
        // The editor of the first section drops most of it.
        if (c.prompt.find("Write one section") == std::string::npos && c.prompt.find("You are the final reviewer") == std::string::npos &&
            heading == road::parts()[0].heading)
            return Json{{"heading", heading}, {"blocks", road::paragraphs({"Drag clips in."})}, {"quote", nullptr}}
                .dump();
        // All other calls get the good answer, so both sections have a sound text to fall back on.
        return road::section(c);
    });
    // The framing names a number the material lacks, in both attempts.
    r.model.on("framing", [](const ModelCall& c) -> ModelReply {
        if (!c.prompt.starts_with("The sections of an article are finished")) return ModelReply("{}");
        // Starts from the well-formed reply and changes the intro alone, so a refusal can only
        // come from that sentence.
        auto reply = Json::parse(road::framing(ModelCall{.prompt = "The sections of an article are finished"}).text);
        reply["intro"] = "Most editors need 37 clicks for a trim; this one needs one.";
        return reply.dump();
    });
    const auto job = planned(r, {"s1", "s2", "s3"});
    const fs::path d = r.dir(job);
    ASSERT_EQ(r.finish(job).status, JobStatus::done);

    const auto a = road::article_of(d);
    const std::string body = pipeline::planning::verdicts::article_text(a.sections);
    EXPECT_EQ(body.find("99 dollars"), std::string::npos) << body;
    EXPECT_EQ(body.find("Drag clips in."), std::string::npos) << body;
    // The two checks above would also pass on an empty article; finding this phrase shows that
    // text was kept.
    EXPECT_NE(body.find("Begin inside the media library"), std::string::npos) << body;
    ASSERT_TRUE(a.generation.has_value());
    // Only the refused review is listed. The editor's refused answer for s1 does not appear here.
    EXPECT_EQ(a.generation->review_kept_original, std::vector<std::string>{"s2"});
    EXPECT_FALSE(fs::exists(d / "article_parts" / "s2.reviewed.json"));
    EXPECT_FALSE(fs::exists(d / "article_parts" / "s1.cohered.json"));
    // The refused framing gives way to the outline's title and summary.
    EXPECT_EQ(a.title, "A tour of the Clipwren timeline editor");
    EXPECT_EQ(a.summary, "Loading, trimming and exporting clips.");
    EXPECT_EQ(a.intro.find("37"), std::string::npos);
    // The slug follows the title that was fallen back on, in lower case with hyphens for spaces.
    EXPECT_EQ(a.seo.slug, "a-tour-of-the-clipwren-timeline-editor");
}

}  // namespace

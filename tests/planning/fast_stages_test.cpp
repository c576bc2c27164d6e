// The planning stages in the fast depth, through the stage dispatcher.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pipeline/ingest/probe.hpp"
#include "pipeline/planning/topics.hpp"
#include "writing/model.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using jobs::model::Stage;

namespace {

class FastPlanning : public PlanningTest {};

TEST_F(FastPlanning, TopicsNeedSpeechInBothDepthsAndWriteAnEmptyListWhenFast) {
    // Both depths must refuse alike. Each pass uses a new job, so the file checked as missing
    // belongs to that run.
    for (auto depth : {model::Depth::fast, model::Depth::thorough}) {
        auto job = job_of(depth);
        write_transcript(job, {seg(0, 1000, "  "), seg(1000, 2000, "\n\t")});
        auto r = run(job, Stage::topics);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, pipeline::planning::topics::kNoSpeech);
        EXPECT_EQ(read(job, "topics.json"), "<missing>");
    }
    auto job = job_of(model::Depth::fast);
    // One segment with words is enough, even beside an empty one. The list is then written without
    // a model request.
    write_transcript(job, {seg(0, 1000, ""), seg(1000, 2000, "we open the editor")});
    auto r = run(job, Stage::topics);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(read(job, "topics.json"), "[]");
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(local->requests().empty());
}

TEST_F(FastPlanning, TopicsWithoutATranscriptFail) {
    auto job = job_of(model::Depth::fast);
    auto r = run(job, Stage::topics);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::fatal);
    // The same job again, now with a transcript that exists but cannot be parsed.
    media::write_file(dir(job) / "transcript.json", "{not json");
    EXPECT_FALSE(run(job, Stage::topics).ok());
}

TEST_F(FastPlanning, OutlineIsAPlaceholderWithTheTitleAndTheKeywordAsGiven) {
    auto job = job_of(model::Depth::fast, std::string("video editor"));
    pipeline::ingest::probe::SourceInfo info;
    // Markup and quotes in the title test that it passes through both JSON files unchanged, with
    // no escaping left in it.
    info.title = "<b>Editing</b> \"fast\"";
    info.duration_ms = 60000;
    media::write_file(dir(job) / "source.json", info.write_json());
    ASSERT_TRUE(run(job, Stage::outline).ok());
    auto o = writing::model::Outline::read_json(read(job, "outline.json"));
    ASSERT_TRUE(o.ok()) << o.error().text();
    EXPECT_EQ(o->title, info.title);
    EXPECT_EQ(o->focus_keyword, "video editor");
    EXPECT_EQ(o->source, "fast");
    EXPECT_TRUE(o->sections.empty());
    EXPECT_TRUE(o->summary.empty() && o->angle.empty() && o->secondary_keywords.empty());
    EXPECT_TRUE(reports().empty());
}

TEST_F(FastPlanning, OutlineWithoutSourceHasAnEmptyTitle) {
    auto job = job_of(model::Depth::fast);
    // A damaged source file costs the title, not the stage: the outline is still written, with
    // empty strings for the title and for the keyword that this job does not set.
    media::write_file(dir(job) / "source.json", "garbage");
    ASSERT_TRUE(run(job, Stage::outline).ok());
    auto o = writing::model::Outline::read_json(read(job, "outline.json"));
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->title, "");
    EXPECT_EQ(o->focus_keyword, "");
    EXPECT_EQ(o->source, "fast");
}

TEST_F(FastPlanning, FrameMatchingTouchesNothing) {
    auto job = job_of(model::Depth::fast);
    // No outline exists for this job, so success means that the stage does not need one in the
    // fast depth, and the check below that it creates none either.
    ASSERT_TRUE(run(job, Stage::frame_matching).ok());
    EXPECT_EQ(read(job, "outline.json"), "<missing>");
    EXPECT_TRUE(reports().empty());
}

}  // namespace

// A thorough job through the real worker and the real stage dispatcher, its
// planning calls answered by a loopback stand-in of a cloud model: topics,
// outline and screenshots placed; the write stage that follows finds no
// answers left and fails. The stages before planning are marked done with
// their files in place, as a resumed job has them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/cloud_job.hpp"
#include "pipeline/frames/frames.hpp"
#include "pipeline/ingest/probe.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "util/files.hpp"
#include "writing/model.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using jobs::model::Stage;

namespace {

TEST(ThoroughJob, PlansTopicsAnOutlineAndItsScreenshotsThroughTheWorker) {
    ai::config::ProviderConfig c;
    c.id = "openai-main";
    c.kind = ai::config::ProviderKind::OpenAi;
    c.name = "OpenAI";
    c.model = "gpt-plan";
    c.requires_key = true;
    CloudJobs cloud(c, "sk-test");
    auto& queue = cloud.queue;
    auto& service = cloud.service;

    jobs::model::JobOptions o;
    o.ai_mode = jobs::model::AiMode::cloud;
    o.depth = jobs::model::Depth::thorough;
    o.own_video = true;
    o.density = jobs::model::FrameDensity::low;
    o.target_words = 900;
    auto job = queue->create(jobs::model::NewJob{"https://videos.example/own", o}).value();
    const fs::path d = queue->project_dir(job.id);
    fs::create_directories(d / ".stages");

    pipeline::ingest::probe::SourceInfo info;
    info.title = "Editing <i>tour</i>";
    info.duration_ms = 240000;
    ASSERT_TRUE(files::write_bytes(d / "source.json", info.write_json()).ok());
    writing::transcript::Transcript t;
    t.source = "subtitles";
    t.language = "en";
    for (std::int64_t ms = 0; ms < 240000; ms += 20000)
        t.segments.push_back({ms, ms + 20000, "In this part we open the editor and trim clip " + std::to_string(ms / 20000), {}});
    ASSERT_TRUE(files::write_bytes(d / "transcript.json", t.write_json()).ok());
    std::vector<writing::frames::FrameRecord> frames;
    for (std::int64_t ms : {10000, 50000, 130000, 170000}) {
        writing::frames::FrameRecord f;
        f.id = pipeline::frames::still_id(ms);
        f.timestamp_ms = ms;
        f.path = pipeline::frames::frame_path(f.id);
        f.sharpness = 10;
        f.caption = "The editor at " + std::to_string(ms);
        f.usefulness = 0.8;
        frames.push_back(f);
    }
    ASSERT_TRUE(files::write_bytes(d / "frames.json", pipeline::frames::frames_json(frames)).ok());
    ASSERT_TRUE(files::write_bytes(d / "scenes.json", "[]").ok());
    // Only there so the stages before planning count as done.
    ASSERT_TRUE(files::write_bytes(d / "video.mp4", "video").ok());
    ASSERT_TRUE(files::write_bytes(d / "audio.wav", "RIFF").ok());
    for (Stage s : {Stage::probe, Stage::download, Stage::subtitles, Stage::audio, Stage::transcribe, Stage::scenes,
                    Stage::frames, Stage::frame_understanding})
        ASSERT_TRUE(files::write_bytes(jobs::worker::marker(d, s), "").ok());

    // One topics window, the outline, then a pick for each section (two
    // described candidates over a maximum of one).
    service.push(Scripted::stream({sse_answer(Json{{"topics",
                                             {{{"title", "Opening"}, {"summary", "The editor opens"}, {"startMs", 0}, {"endMs", 120000}},
                                              {{"title", "Trimming"}, {"summary", "Clips are trimmed"}, {"startMs", 120000}, {"endMs", 240000}}}}}
                                           .dump())}));
    service.push(Scripted::stream({sse_answer(Json{{"title", "A tour of the editor"},
                                            {"summary", "What the video shows"},
                                            {"sections",
                                             {{{"heading", "Open the editor"}, {"keyPoints", {"it opens"}}, {"startMs", 0}, {"endMs", 120000}},
                                              {{"heading", "Trim a clip"}, {"keyPoints", {"trim"}}, {"startMs", 120000}, {"endMs", 240000}}}},
                                            {"focusKeyword", "video editor"},
                                            {"secondaryKeywords", Json::array()},
                                            {"angle", "a first tour"}}
                                           .dump())}));
    service.push(Scripted::stream({sse_answer(R"({"frameIds":["f00050000"]})")}));
    service.push(Scripted::stream({sse_answer(R"({"frameIds":["f00130000"]})")}));

    const jobs::model::Job ended = cloud.finish(job);

    for (Stage s : {Stage::topics, Stage::outline, Stage::frame_matching})
        EXPECT_TRUE(fs::exists(jobs::worker::marker(d, s))) << static_cast<int>(s) << " " << ended.error.value_or("");
    auto topics = writing::model::read_topics_json(files::read_bytes(d / "topics.json").value());
    ASSERT_TRUE(topics.ok());
    EXPECT_EQ(topics->size(), 2u);
    auto outline = writing::model::Outline::read_json(files::read_bytes(d / "outline.json").value());
    ASSERT_TRUE(outline.ok()) << outline.error().text();
    EXPECT_EQ(outline->source, "model");
    EXPECT_EQ(outline->focus_keyword, "video editor");
    ASSERT_EQ(outline->sections.size(), 2u);
    EXPECT_EQ(outline->sections[0].id, "s1");
    EXPECT_EQ(outline->sections[0].frame_ids, std::vector<std::string>{"f00050000"});
    EXPECT_EQ(outline->sections[1].frame_ids, std::vector<std::string>{"f00130000"});

    // The planning calls went to the cloud model with the key; the window saw
    // the transcript. The writer's first call, for the points, comes after them.
    auto seen = service.seen();
    ASSERT_GT(seen.size(), 4u);
    EXPECT_EQ(seen[4].json()["response_format"]["json_schema"]["name"], "verdicts");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-test");
    EXPECT_NE(seen[0].body.find("[20000] In this part we open the editor and trim clip 1"), std::string::npos);
    EXPECT_NE(seen[1].body.find("Opening"), std::string::npos);

    // The stand-in has no answer for the writer: the job stops at write.
    EXPECT_EQ(ended.status, jobs::model::JobStatus::failed);
    EXPECT_NE(ended.error.value_or("").find("write"), std::string::npos) << ended.error.value_or("");
    EXPECT_FALSE(fs::exists(jobs::worker::marker(d, Stage::write)));
}

}  // namespace

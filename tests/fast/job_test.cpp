// A fast job through the real worker and the real stage dispatcher, its
// model calls answered by a loopback stand-in speaking the OpenAI-compatible
// wire format, to a stored article. The stages before writing are marked
// done with their files in place, as a resumed job has them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "ai/config.hpp"
#include "ai/fakes.hpp"
#include "ai/router.hpp"
#include "ai/stand_in.hpp"
#include "db/articles.hpp"
#include "db/mod.hpp"
#include "jobs/events.hpp"
#include "jobs/queue.hpp"
#include "jobs/worker.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/probe.hpp"
#include "pipeline/transcript.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using jobs::model::Stage;

namespace {

std::string sse(const std::string& text) {
    return sse_events({Json({{"choices", {{{"delta", {{"content", text}}}, {"finish_reason", "stop"}}}}}).dump(), "[DONE]"});
}

Json lists() {
    Json l = Json::object();
    for (const char* k : {"pros", "cons", "bestFor", "notFor", "objectives", "recap", "takeaways", "mentions",
                          "requirements", "troubleshooting", "guest", "whatsNew"})
        l[k] = Json::array();
    return l;
}

}  // namespace

TEST(FastJob, AVideoBecomesAStoredArticleThroughTheWorker) {
    TempDir tmp;
    auto db = db::Db::open(tmp / "clipwren.db").value();
    auto keys = std::make_shared<MemoryKeys>();
    auto events = std::make_shared<jobs::events::RecordingEvents>();
    auto queue = jobs::queue::JobQueue::create(db, tmp / "projects", events);
    StandIn service;
    ai::config::ProviderConfig c;
    c.id = "compatible";
    c.kind = ai::config::ProviderKind::OpenAiCompatible;
    c.name = "Loopback";
    c.base_url = service.base() + "/v1";
    c.model = "m";
    ASSERT_TRUE(db.save_ai_settings(ai::config::AiSettings{{c}, std::string("compatible")}).ok());
    auto router = std::make_shared<ai::router::Router>(db, keys, std::make_shared<ScriptedProvider>());
    router->set_sleep([](std::chrono::milliseconds) {});
    auto runner = std::make_shared<pipeline::PipelineRunner>(tmp / "data", nullptr, router);

    jobs::model::JobOptions o;
    o.ai_mode = jobs::model::AiMode::cloud;
    o.depth = jobs::model::Depth::fast;
    o.own_video = false;
    o.skip_review = true;
    auto job = queue->create(jobs::model::NewJob{"https://videos.example/watch", o}).value();
    const fs::path d = queue->project_dir(job.id);
    fs::create_directories(d / ".stages");
    pipeline::transcript::Transcript t;
    t.source = "subtitles";
    const char* lines[] = {"The timeline editor trims clips instantly.", "Drag the clip edge to trim it.",
                           "The Pro plan costs 12 dollars a month.", "Exports stop at 4K resolution."};
    for (int i = 0; i < 4; ++i) {
        pipeline::transcript::Segment s;
        s.start_ms = i * 3000;
        s.end_ms = s.start_ms + 3000;
        s.text = lines[i];
        t.segments.push_back(s);
    }
    ASSERT_TRUE(files::write_bytes(d / "transcript.json", t.write_json()).ok());
    ASSERT_TRUE(files::write_bytes(d / "scenes.json", "[]").ok());
    pipeline::probe::SourceInfo info;
    info.title = "Video title";
    info.duration_ms = 12000;
    ASSERT_TRUE(files::write_bytes(d / "source.json", info.write_json()).ok());
    ASSERT_TRUE(files::write_bytes(d / "subs.vtt", "WEBVTT\n").ok());
    ASSERT_TRUE(files::write_bytes(d / "frames.json", "[]").ok());
    for (Stage s : {Stage::probe, Stage::download, Stage::subtitles, Stage::transcribe})
        ASSERT_TRUE(files::write_bytes(jobs::worker::marker(d, s), "").ok());

    Json facts = Json::array();
    const char* kinds[] = {"fact", "step", "price", "limitation"};
    for (int i = 0; i < 4; ++i) {
        std::string line = lines[i];
        line.pop_back();
        facts.push_back({{"kind", kinds[i]}, {"statement", line}, {"evidence", line}, {"timestampMs", i * 3000}});
    }
    service.push(Scripted::stream({sse(Json{{"verdicts", facts}}.dump())}));
    service.push(Scripted::stream({sse(Json{{"verdicts", Json::array()}}.dump())}));
    service.push(Scripted::stream({sse(R"({"picks":[]})")}));
    Json article = {{"focusKeyword", "timeline editor"},
                    {"title", "Trim <b>clips</b> fast"},
                    {"summary", "The timeline editor trims clips instantly."},
                    {"intro", "Drag the clip edge to trim it."},
                    {"conclusion", "The Pro plan costs 12 dollars a month."},
                    {"metaTitle", "Timeline editor"},
                    {"metaDescription", "How to trim"},
                    {"slug", "trim-clips"},
                    {"keywords", {"editor"}},
                    {"sections",
                     {{{"heading", "Trimming"}, {"factIds", {1, 2}},
                       {"blocks", {{{"kind", "paragraph"}, {"text", "The timeline editor trims clips instantly. [x](javascript:alert(1))"}}}}},
                      {{"heading", "Plans and limits"}, {"factIds", {3, 4}},
                       {"blocks", {{{"kind", "paragraph"}, {"text", "The Pro plan costs 12 dollars a month. Exports stop at 4K resolution."}}}}}}},
                    {"faq", Json::array()},
                    {"lists", lists()}};
    // "alert(1)" holds a number the facts lack: one repair turn, whose
    // answer is taken as it is.
    service.push(Scripted::stream({sse(article.dump())}));
    service.push(Scripted::stream({sse(article.dump())}));
    service.push(Scripted::stream({sse(R"({"unsupported":[],"repeated":[]})")}));
    service.push(Scripted::stream({sse(R"({"unsupported":[],"repeated":[]})")}));

    jobs::worker::Worker w(queue, runner, {std::chrono::milliseconds(1), 0, std::chrono::milliseconds(1)});
    jobs::model::Job ended = job;
    for (int i = 0; i < 1200; ++i) {
        auto now = db.require_job(job.id);
        if (now.ok() && now->status != jobs::model::JobStatus::queued && now->status != jobs::model::JobStatus::running) {
            ended = now.value();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(ended.status, jobs::model::JobStatus::done) << ended.error.value_or("");
    auto stored = db.get_article_for_job(job.id);
    ASSERT_TRUE(stored.ok() && stored.value());
    EXPECT_EQ(stored.value()->title, "Trim <b>clips</b> fast");
    EXPECT_EQ(ended.title, "Trim <b>clips</b> fast");
    EXPECT_EQ(ended.prompt_version, "2025-09-z");
    EXPECT_TRUE(fs::exists(d / "article.json"));
    const auto doc = Json::parse(stored.value()->doc_json);
    EXPECT_EQ(doc["type"], "doc");
    EXPECT_EQ(stored.value()->doc_json.find("\"link\""), std::string::npos);
    EXPECT_EQ(service.count(), 7u);
    EXPECT_NE(service.seen()[4].body.find("these numbers are not in the facts: 1"), std::string::npos);
}

/*
 * Runs planning code with model calls that end in a scripted provider held in memory. SetUp hands
 * one provider to the router and the router to the pipeline runner. A test pushes replies to that
 * provider, runs a stage or calls the planning code itself, then inspects the recorded requests
 * and the files in the job's folder. Jobs should come from job_of, whose local routing leads the
 * calls there.
 */
#pragma once
// A stage test whose jobs route every model call to a scripted local
// provider that records each request.
#include <nlohmann/json.hpp>

#include "ai/fakes.hpp"
#include "ai/router.hpp"
#include "ingest/stage_fixture.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "util/files.hpp"

namespace clipwren::testing {

// A one-second segment.
inline writing::transcript::Segment line_at(std::int64_t start, std::string text) {
    writing::transcript::Segment s;
    s.start_ms = start;
    s.end_ms = start + 1000;
    s.text = std::move(text);
    return s;
}

// A reply of the listing calls.
inline std::string verdicts_reply(const std::vector<pipeline::planning::verdicts::Verdict>& list) {
    // Starts as an array so that an empty list gives [] and not null.
    auto a = nlohmann::json::array();
    for (const auto& x : list)
        a.push_back({{"kind", x.kind}, {"statement", x.statement}, {"evidence", x.evidence}, {"timestampMs", x.timestamp_ms}});
    return nlohmann::json{{"verdicts", a}}.dump();
}

class PlanningTest : public StageTest {
protected:
    void SetUp() override {
        // Comes first because db, servers and the data folder belong to the base fixture.
        StageTest::SetUp();
        local = std::make_shared<ScriptedProvider>();
        router = std::make_shared<ai::router::Router>(db, std::make_shared<MemoryKeys>(), local);
        // Waits between attempts take no real time.
        router->set_sleep([](std::chrono::milliseconds) {});
        runner = std::make_shared<pipeline::PipelineRunner>(data(), servers, router);
    }

    model::Job job_of(model::Depth depth, std::optional<std::string> keyword = std::nullopt) {
        auto o = options(true);
        o.depth = depth;
        o.focus_keyword = std::move(keyword);
        auto job = add_job("https://videos.example/own", o);
        // Set on the returned job, so tests have to pass this object on.
        job.options.ai_mode = model::AiMode::local;
        job.routing = model::default_routing(model::AiMode::local);
        return job;
    }

    jobs::runner::StageCtx ctx_of(const model::Job& job) {
        return jobs::runner::StageCtx(job, dir(job), std::make_shared<jobs::runner::Control>(0), db, events,
                                      model::Stage::write);
    }

    static writing::transcript::Segment seg(std::int64_t start, std::int64_t end, std::string text) {
        writing::transcript::Segment s;
        s.start_ms = start;
        s.end_ms = end;
        s.text = std::move(text);
        return s;
    }

    void write_transcript(const model::Job& job, std::vector<writing::transcript::Segment> segs) {
        writing::transcript::Transcript t;
        t.source = "subtitles";
        t.segments = std::move(segs);
        // An ASSERT returns from this helper only, so after a failed write the test itself goes
        // on.
        ASSERT_TRUE(files::write_bytes(dir(job) / "transcript.json", t.write_json()).ok());
    }

    std::string read(const model::Job& job, const std::string& name) {
        auto r = files::read_bytes(dir(job) / name);
        // Missing and unreadable files look the same; an empty file gives an empty string.
        return r.ok() ? r.value() : std::string("<missing>");
    }

    static std::string prompt_of(const ai::types::CompletionRequest& r) {
        return std::get<ai::types::TextPart>(r.messages.at(0).parts.at(0)).text;
    }

    std::shared_ptr<ScriptedProvider> local;
    std::shared_ptr<ai::router::Router> router;
};

}  // namespace clipwren::testing

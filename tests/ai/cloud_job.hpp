#pragma once
// A job run through the real worker and stage dispatcher whose model calls go
// to a loopback stand-in of a cloud provider, for the whole-job tests.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ai/config.hpp"
#include "ai/fakes.hpp"
#include "ai/router.hpp"
#include "ai/stand_in.hpp"
#include "db/mod.hpp"
#include "jobs/events.hpp"
#include "jobs/queue.hpp"
#include "jobs/worker.hpp"
#include "pipeline/mod.hpp"
#include "support/run_to_end.hpp"
#include "support/temp_dir.hpp"

namespace clipwren::testing {

// One streamed chat answer in the OpenAI wire format.
inline std::string sse_answer(const std::string& text) {
    return sse_events(
        {nlohmann::json({{"choices", {{{"delta", {{"content", text}}}, {"finish_reason", "stop"}}}}}).dump(), "[DONE]"});
}

struct CloudJobs {
    // The one provider of the settings is `config`, pointed at the stand-in.
    explicit CloudJobs(ai::config::ProviderConfig config, std::optional<std::string> key = std::nullopt) {
        config.base_url = service.base() + "/v1";
        EXPECT_TRUE(db.save_ai_settings(ai::config::AiSettings{{config}, config.id}).ok());
        if (key) keys->keys[config.id] = *key;
        router->set_sleep([](std::chrono::milliseconds) {});
    }

    // Runs the worker until the job leaves the queue and its stages.
    jobs::model::Job finish(const jobs::model::Job& job) { return run_to_end(queue, runner, db, job); }

    TempDir tmp;
    db::Db db = db::Db::open(tmp / "clipwren.db").value();
    std::shared_ptr<MemoryKeys> keys = std::make_shared<MemoryKeys>();
    std::shared_ptr<jobs::events::RecordingEvents> events = std::make_shared<jobs::events::RecordingEvents>();
    std::shared_ptr<jobs::queue::JobQueue> queue = jobs::queue::JobQueue::create(db, tmp / "projects", events);
    StandIn service;
    std::shared_ptr<ai::router::Router> router =
        std::make_shared<ai::router::Router>(db, keys, std::make_shared<ScriptedProvider>());
    std::shared_ptr<pipeline::PipelineRunner> runner =
        std::make_shared<pipeline::PipelineRunner>(tmp / "data", nullptr, router);
};

}  // namespace clipwren::testing

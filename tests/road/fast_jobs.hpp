#pragma once
// Fast jobs through the real worker, stage dispatcher, model router and
// server supervisor, in this process: one cloud provider (OpenAI-compatible)
// pointed at the NamedModel stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ai/config.hpp"
#include "ai/fakes.hpp"
#include "ai/router.hpp"
#include "db/mod.hpp"
#include "jobs/events.hpp"
#include "jobs/queue.hpp"
#include "jobs/worker.hpp"
#include "pipeline/mod.hpp"
#include "sidecar/server.hpp"
#include "support/named_model.hpp"
#include "support/run_to_end.hpp"
#include "support/temp_dir.hpp"

namespace clipwren::testing {

// What the speaker of our made-up lesson says, and when (seconds): four
// sentences for each of two pictures of twenty seconds.
inline const std::pair<double, const char*> kLesson[] = {
    {0.5, "The timeline editor trims clips the moment you drag their edges."},
    {5.5, "Holding the shift key while dragging moves every later clip along."},
    {10.5, "Markers on the ruler show where the music changes its beat."},
    {15.5, "Snapping lines the clip edges up with those markers on the ruler."},
    {20.5, "The Pro plan costs 12 dollars a month for one user."},
    {25.5, "Exports stop at 4K resolution on every plan the company sells."},
    {30.5, "A second track holds the music under the spoken parts of a film."},
    {35.5, "Fading the music track out takes two clicks on its volume line."},
};

// The stages of a job whose done markers are missing from its project folder.
inline std::vector<std::string> stages_not_done(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < jobs::model::kStageCount; ++i) {
        const auto stage = static_cast<jobs::model::Stage>(i);
        if (!std::filesystem::exists(jobs::worker::marker(dir, stage))) out.emplace_back(jobs::model::as_str(stage));
    }
    return out;
}

struct FastJobs {
    explicit FastJobs(bool vision = false) {
        ai::config::ProviderConfig c;
        c.id = "compatible";
        c.kind = ai::config::ProviderKind::OpenAiCompatible;
        c.name = "Loopback";
        c.model = "m";
        c.vision = vision;
        c.base_url = model.base();
        EXPECT_TRUE(db.save_ai_settings(ai::config::AiSettings{{c}, c.id}).ok());
        router->set_sleep([](std::chrono::milliseconds) {});
    }
    ~FastJobs() { servers->stop_all(); }

    std::filesystem::path data() const { return tmp / "data"; }

    static jobs::model::JobOptions cloud(bool own_video) {
        jobs::model::JobOptions o;
        o.ai_mode = jobs::model::AiMode::cloud;
        o.own_video = own_video;
        return o;
    }

    jobs::model::Job create(const std::string& source, jobs::model::JobOptions o) {
        auto job = queue->create(jobs::model::NewJob{source, std::move(o)});
        EXPECT_TRUE(job.ok()) << job.error().debug();
        return job.ok() ? job.value() : jobs::model::Job{};
    }

    // Runs the worker until the job leaves the queue and its stages.
    jobs::model::Job finish(const jobs::model::Job& job) { return run_to_end(queue, runner, db, job, 2400); }

    TempDir tmp;
    NamedModel model;
    db::Db db = db::Db::open(tmp / "data" / "clipwren.db").value();
    std::shared_ptr<MemoryKeys> keys = std::make_shared<MemoryKeys>();
    std::shared_ptr<jobs::events::RecordingEvents> events = std::make_shared<jobs::events::RecordingEvents>();
    std::shared_ptr<jobs::queue::JobQueue> queue = jobs::queue::JobQueue::create(db, data() / "projects", events);
    std::shared_ptr<sidecar::server::Servers> servers =
        std::make_shared<sidecar::server::Servers>(data(), sidecar::server::Options{.ready_poll = std::chrono::milliseconds(20)});
    std::shared_ptr<ai::router::Router> router = ai::router::Router::create(db, keys, servers, data());
    std::shared_ptr<pipeline::PipelineRunner> runner =
        std::make_shared<pipeline::PipelineRunner>(data(), servers, router);
};

}  // namespace clipwren::testing

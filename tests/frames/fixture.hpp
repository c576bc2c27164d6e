/*
 * Sets up, before each test, one own-video job in a temporary folder: a database file, the queue
 * that creates the job, keys in memory, recorded events and a router around a scripted model.
 * Tests then change the job member, and route() and ctx() build what a stage needs from its state
 * at that moment. The frame helpers write pictures and records into the same project folder, so a
 * stage and its test meet through files there. The router is replaced, not changed, by use(), so
 * call it before handing the router to anything that keeps it.
 */
#pragma once
// A job's project folder with a real database and a router whose vision
// route is a scripted provider (or a client talking to a loopback stand-in),
// for the screenshot description and privacy tests.
#include <gtest/gtest.h>

#include <memory>

#include "ai/fakes.hpp"
#include "ai/router.hpp"
#include "db/mod.hpp"
#include "frames/pictures.hpp"
#include "jobs/events.hpp"
#include "jobs/queue.hpp"
#include "jobs/runner.hpp"
#include "pipeline/frames/frames.hpp"
#include "pipeline/frames/vision.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace clipwren::testing {

class VisionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::Db::open(tmp / "clipwren.db");
        ASSERT_TRUE(opened.ok());
        db = opened.value();
        keys = std::make_shared<MemoryKeys>();
        model = std::make_shared<ScriptedProvider>("local", false);
        use(model);
        events = std::make_shared<jobs::events::RecordingEvents>();
        queue = jobs::queue::JobQueue::create(db, tmp / "projects", events);
        jobs::model::JobOptions o;
        o.own_video = true;
        auto made = queue->create(jobs::model::NewJob{"https://videos.example/own", o});
        ASSERT_TRUE(made.ok());
        job = made.value();
        // The AI mode and the routing are set on this copy after create(), so code that reads the
        // job back from the database does not get them from here.
        job.options.ai_mode = jobs::model::AiMode::local;
        job.routing = {{"describe_frames", "local"}};
        project = queue->project_dir(job.id);
        std::filesystem::create_directories(project / "frames");
        // Drops whatever creating the job reported, so progress() starts with the test's own
        // events.
        events->clear();
    }

    // The vision route goes to this client.
    void use(std::shared_ptr<ai::types::LlmProvider> client) {
        router = std::make_shared<ai::router::Router>(db, keys, std::move(client));
        router->set_sleep([](std::chrono::milliseconds) {});
        // The router's own retries are its tests' business; here each scripted reply is one attempt.
        router->set_retry({std::chrono::milliseconds(0), 0});
    }
    pipeline::frames::vision::Route route() { return pipeline::frames::vision::Route{router, job.routing, job.options.ai_mode}; }

    std::unique_ptr<jobs::runner::StageCtx> ctx(std::uint8_t control = 0) {
        return std::make_unique<jobs::runner::StageCtx>(job, project, std::make_shared<jobs::runner::Control>(control), db,
                                                        events, jobs::model::Stage::frame_understanding);
    }

    // A screenshot record with its JPEG in frames/.
    writing::frames::FrameRecord add_frame(int64_t t, const image::Image& img) {
        // The id comes from the time and the path from the id, so 2500 gives f00002500. The
        // picture is saved at once, but the record reaches frames.json only through
        // write_frames().
        writing::frames::FrameRecord r;
        r.id = pipeline::frames::still_id(t);
        r.timestamp_ms = t;
        r.path = pipeline::frames::frame_path(r.id);
        r.dhash = "0000000000000000";
        r.sharpness = 20.0;
        pictures::save_jpeg(project / r.path, img);
        return r;
    }
    void write_frames(const std::vector<writing::frames::FrameRecord>& records) {
        ASSERT_TRUE(pipeline::frames::write_frames(project, records).ok());
    }
    std::vector<writing::frames::FrameRecord> read_frames() {
        // EXPECT is used because ASSERT cannot return from a function with a result; a failed read
        // marks the test failed and gives an empty list.
        auto r = pipeline::frames::read_frames(project);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r.value() : std::vector<writing::frames::FrameRecord>{};
    }
    std::vector<std::string> progress() { return events->payloads("job-progress"); }

    static ai::types::ProviderResult<ai::types::Completion> reply(std::string text) { return done(std::move(text)); }
    static std::string described(const std::string& caption, const std::string& type = "slide",
                                 const std::string& visible = "", double usefulness = 0.8) {
        return nlohmann::json{{"caption", caption}, {"frame_type", type}, {"visible_text", visible},
                              {"usefulness", usefulness}}
            .dump();
    }

    // Declared first and so destroyed last, after the queue and database that work inside this
    // folder.
    TempDir tmp;
    std::filesystem::path project;
    std::shared_ptr<jobs::queue::JobQueue> queue;
    db::Db db;
    std::shared_ptr<MemoryKeys> keys;
    std::shared_ptr<ScriptedProvider> model;
    std::shared_ptr<ai::router::Router> router;
    std::shared_ptr<jobs::events::RecordingEvents> events;
    jobs::model::Job job;
};

}  // namespace clipwren::testing

#pragma once
// A data folder with a real database, a job queue with a recording event
// sink, the real stage dispatcher, and the program folder pointed at the real
// ffmpeg and ffprobe (and the stand-in speech server), for running the
// ingestion stages of one job.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "db/mod.hpp"
#include "db/sql.hpp"
#include "jobs/events.hpp"
#include "jobs/queue.hpp"
#include "jobs/runner.hpp"
#include "media.hpp"
#include "pipeline/mod.hpp"
#include "sidecar/server.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_dir.hpp"

namespace clipwren::testing {

namespace model = jobs::model;
using jobs::runner::StageError;

class StageTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::Db::open(data() / "clipwren.db");
        ASSERT_TRUE(opened.ok()) << opened.error().debug();
        db = opened.value();
        events = std::make_shared<jobs::events::RecordingEvents>();
        queue = jobs::queue::JobQueue::create(db, data() / "projects", events);
        sidecar::server::Options fast;
        fast.ready_poll = std::chrono::milliseconds(20);
        fast.stop_wait = std::chrono::milliseconds(2000);
        servers = std::make_shared<sidecar::server::Servers>(data(), fast);
        runner = std::make_shared<pipeline::PipelineRunner>(data(), servers, nullptr);
        tools = std::make_unique<media::ToolDir>(tmp / "programs");
    }
    void TearDown() override {
        servers->stop_all();
        tools.reset();
    }

    std::filesystem::path data() const { return tmp / "data"; }

    static model::JobOptions options(bool own_video) {
        model::JobOptions o;
        o.own_video = own_video;
        return o;
    }

    model::Job add_job(const std::string& source, model::JobOptions o) {
        auto job = queue->create(model::NewJob{source, std::move(o)});
        EXPECT_TRUE(job.ok()) << job.error().debug();
        auto j = job.ok() ? job.value() : model::Job{};
        std::filesystem::create_directories(dir(j) / ".stages");
        events->clear();
        return j;
    }

    std::filesystem::path dir(const model::Job& job) const { return queue->project_dir(job.id); }

    // Runs one stage of the job through the dispatcher.
    jobs::runner::StageResult run(const model::Job& job, model::Stage stage, std::uint8_t control = 0) {
        auto flag = std::make_shared<jobs::runner::Control>(control);
        jobs::runner::StageCtx ctx(job, dir(job), flag, db, events, stage);
        return runner->run(ctx);
    }

    // The stand-in yt-dlp in the data folder's bin with this script.
    void fake_ytdlp(const nlohmann::json& script) {
        install_fake(data() / "bin", "yt-dlp", "fake_ytdlp");
        media::write_file(data() / "bin" / "script.json", script.dump());
    }
    // The real yt-dlp in the data folder's bin.
    void real_ytdlp() {
        std::filesystem::create_directories(data() / "bin");
        std::error_code ec;
        std::filesystem::remove(data() / "bin" / "yt-dlp", ec);
        std::filesystem::create_symlink("/usr/bin/yt-dlp", data() / "bin" / "yt-dlp");
    }
    std::vector<nlohmann::json> ytdlp_calls() {
        std::vector<nlohmann::json> out;
        std::istringstream in(media::read_file(data() / "bin" / "calls.log"));
        std::string line;
        while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // The first column of each row of a fixed query with the job id as ?1.
    std::vector<std::string> texts(const std::string& sql, const std::string& id) {
        std::vector<std::string> out;
        auto conn = db.connect();
        EXPECT_TRUE(conn.ok());
        auto st = conn.value().prepare(sql);
        EXPECT_TRUE(st.ok()) << st.error().debug();
        st.value().bind(1, id);
        while (st.value().step().value_or(false)) out.push_back(st.value().text(0).value_or("?"));
        return out;
    }
    void exec(const std::string& sql) {
        auto conn = db.connect();
        ASSERT_TRUE(conn.ok());
        auto r = conn.value().exec(sql);
        ASSERT_TRUE(r.ok()) << r.error().debug();
    }

    std::vector<std::string> reports() { return events->payloads("job-progress"); }

    TempDir tmp;
    db::Db db;
    std::shared_ptr<jobs::events::RecordingEvents> events;
    std::shared_ptr<jobs::queue::JobQueue> queue;
    std::shared_ptr<sidecar::server::Servers> servers;
    std::shared_ptr<pipeline::PipelineRunner> runner;
    std::unique_ptr<media::ToolDir> tools;
};

inline std::string error_text(const jobs::runner::StageResult& r) { return r.ok() ? "ok" : r.error().message; }

}  // namespace clipwren::testing

// The names the stage tests share; each brings them in with
// `using namespace clipwren::testing::stage_names;`.
namespace clipwren::testing::stage_names {
namespace fs = std::filesystem;
namespace media = clipwren::testing::media;
namespace model = clipwren::jobs::model;
using clipwren::jobs::runner::StageError;
using clipwren::testing::error_text;
using clipwren::testing::StageTest;
using nlohmann::json;
}  // namespace clipwren::testing::stage_names

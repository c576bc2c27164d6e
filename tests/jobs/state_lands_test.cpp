// A job's state lands however long the database or the disk refuses it: a
// database another program holds past the busy wait, a data folder with no
// byte free. The job ends once they are free again, and the commands stop
// and delete it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "commands/mod.hpp"
#include "db/mod.hpp"
#include "db/sql.hpp"
#include "jobs/events.hpp"
#include "jobs/fixture.hpp"
#include "jobs/queue.hpp"
#include "jobs/runner.hpp"
#include "jobs/worker.hpp"
#include "lib.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using jobs::runner::StageCtx;
using jobs::runner::StageError;
using jobs::runner::StageResult;
using model::JobStatus;
using model::Stage;
using std::chrono::milliseconds;

namespace {

namespace worker = jobs::worker;
namespace fs = std::filesystem;

// Another program's write transaction on the database file.
class Holder {
public:
    explicit Holder(const fs::path& file) {
        sqlite3_open(file.c_str(), &h_);
        char* msg = nullptr;
        held_ = sqlite3_exec(h_, "BEGIN IMMEDIATE", nullptr, nullptr, &msg) == SQLITE_OK;
        sqlite3_free(msg);
    }
    ~Holder() {
        release();
        sqlite3_close(h_);
    }
    bool held() const { return held_; }
    void release() {
        if (!held_) return;
        sqlite3_exec(h_, "COMMIT", nullptr, nullptr, nullptr);
        held_ = false;
    }

private:
    sqlite3* h_ = nullptr;
    bool held_ = false;
};

const char* written_by(Stage s) {
    switch (s) {
        case Stage::probe: return "source.json";
        case Stage::transcribe: return "transcript.json";
        case Stage::topics: return "topics.json";
        case Stage::outline: return "outline.json";
        case Stage::write: return "article.json";
        default: return nullptr;
    }
}

// Each stage writes its output as a stage does; `after` runs as it ends.
class FileRunner : public jobs::runner::StageRunner {
public:
    StageResult run(StageCtx& ctx) override {
        if (before && before(ctx.stage)) return {};
        if (const char* out = written_by(ctx.stage)) {
            auto w = files::write_bytes(ctx.dir / out, std::string(2048, '{'));
            if (!w.ok()) return StageError::fatal(w.error());
        }
        if (after) after(ctx.stage);
        return {};
    }
    std::function<bool(Stage)> before;
    std::function<void(Stage)> after;
};

const std::vector<Stage> kStagesOfALink = {Stage::probe,  Stage::download, Stage::subtitles,      Stage::transcribe,
                                        Stage::topics, Stage::outline,  Stage::frame_matching, Stage::write,
                                        Stage::illustrate, Stage::assemble};

class StateLands : public JobsTest {
protected:
    // Each test opens its database where it needs it: on the usual disk, or a small one.
    void SetUp() override {}

    void open(const fs::path& root) {
        db_file = root / "clipwren.db";
        db::PoolOptions options;
        options.busy_timeout = milliseconds(100);
        auto opened = db::Db::open(db_file, options);
        ASSERT_TRUE(opened.ok()) << opened.error().debug();
        db = opened.value();
        events = std::make_shared<jobs::events::RecordingEvents>();
        queue = jobs::queue::JobQueue::create(db, root / "projects", events);
        state.queue = queue;
        state.data_dir = root;
    }

    // The final status events of the job.
    std::vector<std::string> endings(const model::Job& job) {
        std::vector<std::string> out;
        for (const auto& p : events->payloads("job-status-changed")) {
            auto j = nlohmann::json::parse(p);
            if (j["job_id"] == job.id && j["status"] != "running") out.push_back(j["status"].get<std::string>() +
                                                                                 (j["error"].is_string() ? "|" + j["error"].get<std::string>() : ""));
        }
        return out;
    }

    commands::Reply call(const std::string& name, const nlohmann::json& args) {
        return commands::dispatch_sync(registry, &state, name, args.dump());
    }

    // The write-ahead log emptied, so that the next write needs new room.
    void checkpoint() {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db_file.c_str(), &h), SQLITE_OK);
        char* msg = nullptr;
        EXPECT_EQ(sqlite3_exec(h, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, &msg), SQLITE_OK) << msg;
        sqlite3_free(msg);
        sqlite3_close(h);
    }

    fs::path db_file;
    std::shared_ptr<DrivenClock> clock = std::make_shared<DrivenClock>();
    const worker::RetryPolicy policy{.clock = clock};
    FileRunner runner;
    commands::Registry registry = commands::build_registry();
    AppState state;
};

const std::vector<milliseconds> kBackOff = {milliseconds(250), milliseconds(500), milliseconds(1000),
                                            milliseconds(2000), milliseconds(2000)};

// The database is held past its busy wait as each stage ends, for one try
// of the write that follows or for several: the job goes on once it is
// free, its ending written and told once.
TEST_F(StateLands, AHeldDatabaseAtTheEndOfEachStage) {
    open(dir.path());
    for (const std::size_t tries : {std::size_t{1}, std::size_t{5}}) {
        for (const Stage held_after : kStagesOfALink) {
            SCOPED_TRACE(std::string(model::as_str(held_after)) + " for " + std::to_string(tries) + " tries");
            auto job = add_job();
            clock->reset();
            std::unique_ptr<Holder> holder;
            runner.after = [&](Stage s) {
                if (s != held_after) return;
                holder = std::make_unique<Holder>(db_file);
                ASSERT_TRUE(holder->held());
            };
            clock->during = [&] {
                const std::size_t n = clock->waits().size();
                if (n == tries && holder) holder->release();
            };
            auto ran = worker::process_next(*queue, runner, policy);
            ASSERT_TRUE(ran.ok()) << ran.error().debug();
            // Each wait came after a write the database refused; the one
            // after the release landed.
            EXPECT_EQ(clock->waits(), std::vector<milliseconds>(kBackOff.begin(), kBackOff.begin() + tries));
            auto row = stored(job.id);
            EXPECT_EQ(row.status, JobStatus::done);
            EXPECT_EQ(row.progress, 1.0);
            EXPECT_EQ(row.stage, std::nullopt);
            EXPECT_EQ(endings(job), std::vector<std::string>{"done"});
            EXPECT_FALSE(queue->holds(job.id));
            runner.after = nullptr;
        }
    }
}

// Cancel asked for while the database refuses the job's writes ends the
// job as soon as it is free; Delete then takes it.
TEST_F(StateLands, CancelAndDeleteWhileTheDatabaseIsHeld) {
    open(dir.path());
    auto job = add_job();
    std::unique_ptr<Holder> holder;
    runner.after = [&](Stage s) {
        if (s == Stage::write) holder = std::make_unique<Holder>(db_file);
    };
    std::optional<commands::Reply> cancelled;
    clock->during = [&] {
        const std::size_t n = clock->waits().size();
        if (n == 1) {
            cancelled = call("cancel_job", {{"id", job.id}});
            // Held by the worker: it cannot be deleted yet.
            auto refused = call("delete_job", {{"id", job.id}});
            EXPECT_EQ(refused.kind, commands::Reply::Kind::app_error) << refused.body;
        }
        if (n == 2) holder->release();
    };
    ASSERT_TRUE(worker::process_next(*queue, runner, policy).ok());
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(cancelled->kind, commands::Reply::Kind::ok) << cancelled->body;
    EXPECT_EQ(nlohmann::json::parse(cancelled->body)["stop_request"], "cancel");
    EXPECT_EQ(stored(job.id).status, JobStatus::cancelled);
    EXPECT_EQ(stored(job.id).stage, Stage::write);
    EXPECT_EQ(endings(job), std::vector<std::string>{"cancelled"});
    auto removed = call("delete_job", {{"id", job.id}});
    EXPECT_EQ(removed.kind, commands::Reply::Kind::ok) << removed.body;
    EXPECT_FALSE(fs::exists(queue->project_dir(job.id)));
}

// A job whose row says "running" but that no worker holds (its run was
// stopped, or its state could not be stored by an earlier copy) runs no
// step: Cancel and Pause end it at once, and Delete then works. A job the
// worker holds is only told.
TEST_F(StateLands, ARunningRowNoWorkerHoldsEndsAtOnce) {
    open(dir.path());
    for (const char* command : {"cancel_job", "pause_job"}) {
        SCOPED_TRACE(command);
        auto job = add_job();
        fs::create_directories(queue->project_dir(job.id) / ".stages");
        sql(db, "UPDATE jobs SET status = 'running', stage = 'write' WHERE id = ?1", job.id);
        auto reply = call(command, {{"id", job.id}});
        ASSERT_EQ(reply.kind, commands::Reply::Kind::ok) << reply.body;
        const auto ended = std::string(command) == "cancel_job" ? JobStatus::cancelled : JobStatus::paused;
        EXPECT_EQ(stored(job.id).status, ended);
        EXPECT_EQ(nlohmann::json::parse(reply.body)["stop_request"], nullptr);
        EXPECT_EQ(endings(job), std::vector<std::string>{std::string(model::as_str(ended))});
        auto removed = call("delete_job", {{"id", job.id}});
        EXPECT_EQ(removed.kind, commands::Reply::Kind::ok) << removed.body;
        EXPECT_FALSE(fs::exists(queue->project_dir(job.id)));
    }
    // A worker stopped in the middle of a job leaves it to the commands.
    auto job = add_job();
    std::promise<void> in_stage;
    std::promise<void> go_on;
    auto went_on = go_on.get_future().share();
    runner.before = [&](Stage s) {
        if (s != Stage::topics) return false;
        in_stage.set_value();
        went_on.wait();
        return false;
    };
    auto reached = in_stage.get_future();
    {
        worker::Worker w(queue, std::shared_ptr<FileRunner>(&runner, [](FileRunner*) {}), policy);
        reached.wait();
        EXPECT_TRUE(queue->holds(job.id));
        auto told = call("cancel_job", {{"id", job.id}});
        EXPECT_EQ(nlohmann::json::parse(told.body)["status"], "running") << told.body;
        w.stop();
        go_on.set_value();
    }
    EXPECT_FALSE(queue->holds(job.id));
    EXPECT_EQ(stored(job.id).status, JobStatus::running);
    auto reply = call("cancel_job", {{"id", job.id}});
    EXPECT_EQ(nlohmann::json::parse(reply.body)["status"], "cancelled") << reply.body;
    EXPECT_EQ(call("delete_job", {{"id", job.id}}).kind, commands::Reply::Kind::ok);
}

// The data folder on a disk with no byte free, as a stage ends or while a
// stage writes: the job ends done, or failed with the reason, once there
// is room again.
TEST_F(StateLands, AFullDiskAtTheEndOfAStageOrInIt) {
    SmallDisk disk(dir / "disk", "4m");
    if (!disk.mounted()) GTEST_SKIP() << "this machine does not allow a small file system to be mounted";
    open(disk.path());
    for (const Stage full_after : {Stage::probe, Stage::outline, Stage::write, Stage::assemble}) {
        SCOPED_TRACE(model::as_str(full_after));
        auto job = add_job();
        clock->reset();
        runner.after = [&](Stage s) {
            if (s != full_after) return;
            checkpoint();
            ASSERT_TRUE(disk.fill());
        };
        clock->during = [&] { disk.free(); };
        ASSERT_TRUE(worker::process_next(*queue, runner, policy).ok());
        EXPECT_EQ(clock->waits(), std::vector<milliseconds>{milliseconds(250)});
        EXPECT_EQ(stored(job.id).status, JobStatus::done);
        EXPECT_EQ(endings(job), std::vector<std::string>{"done"});
    }
    runner.after = nullptr;

    // The writing stage meets the full disk itself: the job fails with the
    // reason, stored once there is room.
    auto job = add_job();
    clock->reset();
    runner.before = [&](Stage s) {
        if (s == Stage::write) {
            checkpoint();
            EXPECT_TRUE(disk.fill());
        }
        return false;
    };
    clock->during = [&] { disk.free(); };
    auto ran = worker::process_next(*queue, runner, policy);
    ASSERT_TRUE(ran.ok()) << ran.error().debug();
    EXPECT_EQ(clock->waits(), std::vector<milliseconds>{milliseconds(250)});
    auto row = stored(job.id);
    EXPECT_EQ(row.status, JobStatus::failed);
    ASSERT_TRUE(row.error.has_value());
    EXPECT_TRUE(row.error->starts_with("write: ")) << *row.error;
    EXPECT_NE(row.error->find("No space left on device"), std::string::npos) << *row.error;
    EXPECT_EQ(endings(job), std::vector<std::string>{"failed|" + *row.error});
}

// Deleting a job on a full disk takes its files first, which makes the room
// the database needs to take its row off.
TEST_F(StateLands, DeleteOnAFullDiskFreesTheFilesFirst) {
    SmallDisk disk(dir / "disk", "4m");
    if (!disk.mounted()) GTEST_SKIP() << "this machine does not allow a small file system to be mounted";
    open(disk.path());
    auto job = add_job();
    sql(db, "UPDATE jobs SET status = 'done' WHERE id = ?1", job.id);
    const auto folder = queue->project_dir(job.id);
    fs::create_directories(folder / ".stages");
    std::ofstream(folder / "video.mp4") << std::string(512 * 1024, 'v');
    checkpoint();
    ASSERT_TRUE(disk.fill());
    auto removed = call("delete_job", {{"id", job.id}});
    EXPECT_EQ(removed.kind, commands::Reply::Kind::ok) << removed.body;
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(nlohmann::json::parse(call("list_jobs", nlohmann::json::object()).body).size(), 0u);
    disk.free();

    // When the row still cannot go (another program holds the database), the
    // files are gone all the same, the list says so, and the reply what to do.
    auto other = add_job();
    sql(db, "UPDATE jobs SET status = 'failed' WHERE id = ?1", other.id);
    fs::create_directories(queue->project_dir(other.id) / ".stages");
    {
        Holder holder(db_file);
        ASSERT_TRUE(holder.held());
        auto refused = call("delete_job", {{"id", other.id}});
        ASSERT_EQ(refused.kind, commands::Reply::Kind::app_error);
        const auto message = nlohmann::json::parse(refused.body)["message"].get<std::string>();
        EXPECT_TRUE(message.starts_with("The job's files were deleted, but the job could not be taken off the list ("))
            << message;
        EXPECT_NE(message.find("then delete the job again."), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(queue->project_dir(other.id)));
        auto list = nlohmann::json::parse(call("list_jobs", nlohmann::json::object()).body);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["error"],
                  "The files of this job were deleted, but the job could not be taken off the list. Delete it again.");
    }
    EXPECT_EQ(call("delete_job", {{"id", other.id}}).kind, commands::Reply::Kind::ok);
    EXPECT_EQ(nlohmann::json::parse(call("list_jobs", nlohmann::json::object()).body).size(), 0u);
    EXPECT_TRUE(fs::is_empty(queue->projects_dir()));
}

}  // namespace

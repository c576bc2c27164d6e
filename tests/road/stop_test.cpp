// Pause and cancel pressed while a fast job writes its article, through the
// real worker, dispatcher and router: the stand-in holds the article's reply
// open as a slow model does (or the local model server is still loading),
// and the request must be dropped, the job must end as asked, and nothing
// cut short may be kept.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "fast_jobs.hpp"
#include "sidecar/mod.hpp"
#include "pipeline/ingest/probe.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "pipeline/llm.hpp"
#include "support/article_replies.hpp"
#include "support/fake_programs.hpp"
#include "support/real_servers.hpp"
#include "util/files.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace fs = std::filesystem;
using jobs::model::JobStatus;
using jobs::model::Stage;

namespace {

// Long enough for a loaded machine; a stop that is not honoured holds the
// stand-in's reply far longer.
constexpr auto kDeadline = std::chrono::seconds(30);

bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class StopDuringWrite : public ::testing::Test {
protected:
    // The job folder as the stages before writing leave it: the lesson's
    // transcript, the video's details and their done markers.
    static bool stages_before_write_done(const fs::path& dir) {
        fs::create_directories(dir / ".stages");
        writing::transcript::Transcript t;
        t.source = "subtitles";
        std::int64_t at = 500;
        for (const auto& [start, words] : kLesson) {
            t.segments.push_back({at, at + 5000, words, {}});
            at += 5000;
        }
        pipeline::ingest::probe::SourceInfo info;
        info.title = "Editing lesson";
        info.duration_ms = at;
        bool ok = files::write_bytes(dir / "transcript.json", t.write_json()).ok() &&
                  files::write_bytes(dir / "source.json", info.write_json()).ok() &&
                  files::write_bytes(dir / "subs.vtt", "WEBVTT\n").ok();
        for (Stage s : {Stage::probe, Stage::download, Stage::subtitles, Stage::transcribe})
            ok = ok && files::write_bytes(jobs::worker::marker(dir, s), "").ok();
        return ok;
    }

    // A fast job whose stages before writing are done.
    jobs::model::Job prepare() {
        auto o = FastJobs::cloud(false);
        o.depth = jobs::model::Depth::fast;
        auto job = jobs.create("https://videos.example/watch", o);
        dir = jobs.queue->project_dir(job.id);
        EXPECT_TRUE(stages_before_write_done(dir));
        replies::answer_well(jobs.model);
        jobs.model.hold("fast_article");
        return job;
    }

    JobStatus status(const jobs::model::Job& job) { return jobs.db.require_job(job.id).value().status; }

    // The article's request is under way and held by the stand-in.
    void wait_for_held_write() {
        ASSERT_TRUE(eventually([&] { return jobs.model.holding() == 1; })) << "the article was never asked for";
    }

    // Nothing of the cut-off reply was kept or stored.
    void expect_nothing_kept(const jobs::model::Job& job) {
        EXPECT_FALSE(fs::exists(dir / "article.json"));
        EXPECT_FALSE(fs::exists(jobs::worker::marker(dir, Stage::write)));
        auto stored = jobs.db.get_article_for_job(job.id);
        ASSERT_TRUE(stored.ok());
        EXPECT_FALSE(stored.value().has_value());
        // The stand-in's article, had any of it been taken for an answer.
        std::vector<nlohmann::json> articles;
        for (const auto& c : jobs.model.calls("fast_article")) articles.push_back(nlohmann::json::parse(c.reply));
        if (auto kept = files::read_bytes(dir / pipeline::llm::kRepliesFile); kept.ok()) {
            auto j = nlohmann::json::parse(kept.value(), nullptr, false);
            for (const auto& [key, text] : j.items()) {
                const auto value = nlohmann::json::parse(text.get<std::string>(), nullptr, false);
                for (const auto& a : articles) EXPECT_NE(value, a) << "the cut-off article was kept";
            }
        }
    }

    const jobs::worker::RetryPolicy policy{std::chrono::milliseconds(1), 2, std::chrono::milliseconds(1)};
    FastJobs jobs;
    fs::path dir;
};

}  // namespace

TEST_F(StopDuringWrite, CancelDropsTheRequestAndEndsTheJobCancelled) {
    auto job = prepare();
    jobs::worker::Worker worker(jobs.queue, jobs.runner, policy);
    wait_for_held_write();
    ASSERT_EQ(status(job), JobStatus::running);
    ASSERT_EQ(jobs.db.require_job(job.id).value().stage, Stage::write);

    ASSERT_TRUE(jobs.queue->cancel(job.id).ok());
    EXPECT_TRUE(eventually([&] { return status(job) == JobStatus::cancelled; })) << "still " << as_str(status(job));
    EXPECT_TRUE(eventually([&] { return jobs.model.dropped() == 1; })) << "the model request was not dropped";
    // Neither retried nor sent anywhere else.
    EXPECT_EQ(jobs.model.calls("fast_article").size(), 1u);
    expect_nothing_kept(job);
    EXPECT_TRUE(jobs.queue->remove(job.id).ok());
}

TEST_F(StopDuringWrite, PauseEndsThePausedJobAndResumeFinishesIt) {
    auto job = prepare();
    jobs::worker::Worker worker(jobs.queue, jobs.runner, policy);
    wait_for_held_write();

    ASSERT_TRUE(jobs.queue->pause(job.id).ok());
    EXPECT_TRUE(eventually([&] { return status(job) == JobStatus::paused; })) << "still " << as_str(status(job));
    EXPECT_TRUE(eventually([&] { return jobs.model.dropped() == 1; })) << "the model request was not dropped";
    expect_nothing_kept(job);

    jobs.model.let_go();
    ASSERT_TRUE(jobs.queue->resume(job.id).ok());
    EXPECT_TRUE(eventually([&] { return status(job) == JobStatus::done; }))
        << "still " << as_str(status(job)) << ": " << jobs.db.require_job(job.id).value().error.value_or("");
    auto stored = jobs.db.get_article_for_job(job.id);
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(stored.value().has_value());
    // The resumed run asked for the article again: the cut-off reply was never taken for an answer.
    EXPECT_EQ(jobs.model.calls("fast_article").size(), 2u);
}

TEST_F(StopDuringWrite, ACancelPressedAsTheProgramEndsHoldsAtTheNextStart) {
    auto job = prepare();
    {
        jobs::worker::Worker worker(jobs.queue, jobs.runner, policy);
        wait_for_held_write();
        worker.stop();  // the program is ending while the article is written
        ASSERT_TRUE(jobs.queue->cancel(job.id).ok());
        EXPECT_TRUE(eventually([&] { return jobs.model.dropped() == 1; })) << "the model request was not dropped";
    }
    ASSERT_EQ(status(job), JobStatus::running);

    // The next start: a fresh queue and worker on the same database.
    auto queue = jobs::queue::JobQueue::create(jobs.db, jobs.data() / "projects", jobs.events);
    {
        jobs::worker::Worker restarted(queue, jobs.runner, policy);
        EXPECT_TRUE(eventually([&] { return status(job) == JobStatus::cancelled; })) << "still " << as_str(status(job));
    }
    EXPECT_EQ(jobs.model.calls("fast_article").size(), 1u) << "the cancelled job ran again";
    expect_nothing_kept(job);
    auto removed = queue->remove(job.id);
    EXPECT_TRUE(removed.ok()) << removed.error().debug();
}

namespace {

// Cancels (or pauses) a job as the write stage sets out to take the facts out
// of the video, from the worker's own thread: the request is there before
// the stage's first model call to the local server.
class StopAtWrite : public jobs::events::NamedEvents {
public:
    explicit StopAtWrite(bool cancel) : cancel_(cancel) {}
    std::weak_ptr<jobs::queue::JobQueue> queue;
    std::atomic<int> asked{0};

    void progress(jobs::events::JobProgress e) override {
        if (e.stage != Stage::write || asked.exchange(1) != 0) return;
        if (auto q = queue.lock()) (void)(cancel_ ? q->cancel(e.job_id) : q->pause(e.job_id));
    }

protected:
    void deliver(std::string_view, const nlohmann::ordered_json&) override {}

private:
    bool cancel_;
};

}  // namespace

// The same with the local model: the real llama-server with the tiny random
// model, whose facts would fail the stage had it gone on.
TEST_F(StopDuringWrite, ALocalJobStoppedWhileWritingEndsAsAskedNotFailed) {
    use_two_processors();
    sidecar::override_program_dir(program_dir());
    struct Reset {
        ~Reset() { sidecar::override_program_dir(std::nullopt); }
    } reset;
    install_model(jobs.data(), tiny_llama_model(), "tiny-llama.gguf");
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "pause");
        auto o = FastJobs::cloud(false);
        o.ai_mode = jobs::model::AiMode::local;
        o.depth = jobs::model::Depth::fast;
        auto events = std::make_shared<StopAtWrite>(cancel);
        auto queue = jobs::queue::JobQueue::create(jobs.db, jobs.data() / "projects", events);
        events->queue = queue;
        auto created = queue->create(jobs::model::NewJob{"https://videos.example/watch", o});
        ASSERT_TRUE(created.ok());
        const auto job = created.value();
        dir = queue->project_dir(job.id);
        ASSERT_TRUE(stages_before_write_done(dir));

        const auto wanted = cancel ? JobStatus::cancelled : JobStatus::paused;
        {
            jobs::worker::Worker worker(queue, jobs.runner, policy);
            EXPECT_TRUE(eventually([&] {
                const auto s = status(job);
                return s != JobStatus::queued && s != JobStatus::running;
            }));
        }
        const auto ended = jobs.db.require_job(job.id).value();
        EXPECT_EQ(events->asked.load(), 1);
        EXPECT_EQ(ended.status, wanted) << as_str(ended.status) << ": " << ended.error.value_or("");
        EXPECT_EQ(ended.stage, Stage::write);
        EXPECT_FALSE(fs::exists(dir / "article.json"));
        if (cancel) {
            EXPECT_TRUE(queue->remove(job.id).ok());
        }
    }
}

// A local job stopped while its model server is still loading, through the
// real worker and supervisor: a stand-in llama-server that becomes ready only
// when the test says so (and passes the model's requests on to the named
// stand-in). The wait ends with the job, the half-started server is ended,
// and the job after it starts the server afresh and finishes.
TEST_F(StopDuringWrite, AStopWhileTheLocalServerLoadsEndsTheWaitAndTheNextJobFinishes) {
    const fs::path app = jobs.tmp / "app";
    const fs::path ready = jobs.tmp / "ready";
    std::string upstream = jobs.model.base();
    upstream.resize(upstream.size() - std::string_view("/v1").size());
    install_fake_server(app, "llama-server", "fake_llama_server",
                        {"--fake-ready-when", ready.string(), "--fake-forward", upstream});
    sidecar::override_program_dir(app);
    struct Reset {
        ~Reset() { sidecar::override_program_dir(std::nullopt); }
    } reset;
    install_model(jobs.data(), tiny_llama_model(), "tiny-llama.gguf");
    replies::answer_well(jobs.model);

    auto local_job = [&] {
        auto o = FastJobs::cloud(false);
        o.ai_mode = jobs::model::AiMode::local;
        o.depth = jobs::model::Depth::fast;
        auto job = jobs.create("https://videos.example/watch", o);
        dir = jobs.queue->project_dir(job.id);
        EXPECT_TRUE(stages_before_write_done(dir));
        return job;
    };
    const auto server_pid = [&] {
        auto text = files::read_bytes(jobs.servers->state_dir() / "llama-server.pid");
        if (!text.ok()) return pid_t{0};
        auto j = nlohmann::json::parse(text.value(), nullptr, false);
        return j.is_object() && j.contains("pid") ? j["pid"].get<pid_t>() : pid_t{0};
    };

    const auto why = [&](const jobs::model::Job& job) {
        const auto now = jobs.db.require_job(job.id).value();
        return std::string(as_str(now.status)) + ": " + now.error.value_or("");
    };
    jobs::model::Job paused;
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "pause");
        fs::remove(ready.string() + ".asked");
        auto job = local_job();  // its folder laid out before a worker can take it up
        jobs::worker::Worker worker(jobs.queue, jobs.runner, policy);
        ASSERT_TRUE(eventually([&] { return fs::exists(ready.string() + ".asked"); }))
            << "the server's start was never under way: " << why(job);
        const pid_t pid = server_pid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE((cancel ? jobs.queue->cancel(job.id) : jobs.queue->pause(job.id)).ok());
        const auto wanted = cancel ? JobStatus::cancelled : JobStatus::paused;
        EXPECT_TRUE(eventually([&] { return status(job) == wanted; })) << why(job);
        EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the half-started server was left running";
        EXPECT_EQ(jobs.servers->waiting(sidecar::Sidecar::llama_server), 0u);
        EXPECT_TRUE(jobs.model.calls().empty()) << "a model was asked before its server was ready";
        EXPECT_FALSE(fs::exists(dir / "article.json"));
        if (!cancel) paused = job;
    }

    // The server loads in time now: the paused job goes on and finishes.
    { std::ofstream(ready) << "ready\n"; }
    jobs::worker::Worker worker(jobs.queue, jobs.runner, policy);
    ASSERT_TRUE(jobs.queue->resume(paused.id).ok());
    EXPECT_TRUE(eventually([&] { return status(paused) == JobStatus::done; })) << why(paused);
    EXPECT_FALSE(jobs.model.calls("fast_article").empty());
}

// Every article request is answered 503: the stage fails for now and the
// worker waits before running it again. A pause or a cancel pressed during
// that wait ends the job at once, however long the wait would be.
TEST_F(StopDuringWrite, APauseOrCancelDuringTheWaitBeforeARetryEndsTheJob) {
    const jobs::worker::RetryPolicy hour{std::chrono::hours(1), 2, std::chrono::milliseconds(1)};
    for (auto [stop, after] : {std::pair{"pause", JobStatus::paused}, std::pair{"cancel", JobStatus::cancelled}}) {
        SCOPED_TRACE(stop);
        auto job = prepare();
        jobs.model.let_go();
        jobs.model.on("fast_article", [](const ModelCall&) { return ModelReply::error(503, "The server is overloaded"); });
        const std::size_t asked = jobs.model.calls("fast_article").size();
        jobs::worker::Worker worker(jobs.queue, jobs.runner, hour);
        // The router's own retries answered too (a first call and two more):
        // the attempt has failed and the worker waits.
        ASSERT_TRUE(eventually([&] { return jobs.model.calls("fast_article").size() >= asked + 3; }));
        ASSERT_TRUE(std::string(stop) == "pause" ? jobs.queue->pause(job.id).ok() : jobs.queue->cancel(job.id).ok());
        EXPECT_TRUE(eventually([&] { return status(job) == after; })) << "still " << as_str(status(job));
        expect_nothing_kept(job);
        EXPECT_EQ(jobs.model.calls("fast_article").size(), asked + 3) << "the stage ran again";
        worker.stop();
        EXPECT_TRUE(jobs.queue->remove(job.id).ok());
    }
}

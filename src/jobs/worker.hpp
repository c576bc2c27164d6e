#pragma once
// The job worker: the one thread that claims queued jobs, oldest first, and
// walks each through the fourteen stages with completion markers, skip
// rules, retries, pause and cancel, then writes its final status.
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <thread>

#include "error.hpp"
#include "jobs/model.hpp"
#include "jobs/runner.hpp"

namespace clipwren::jobs::queue {
class JobQueue;
}

namespace clipwren::jobs::worker {

// What the worker's timed waits run on: real time, or a clock a test drives.
class Clock {
public:
    virtual ~Clock() = default;
    // Waits for `d` unless `stop` is requested or `interrupted` answers true
    // first (it is looked at every few tens of milliseconds); false when the
    // wait was cut short.
    virtual bool sleep_for(std::chrono::milliseconds d, std::stop_token stop,
                           const std::function<bool()>& interrupted) = 0;
};

struct RetryPolicy {
    // The wait before the n-th retry of a stage is n times this.
    std::chrono::milliseconds delay{2000};
    // How often a stage that failed transiently runs again.
    std::uint32_t max_retries = 2;
    // The pause after a failure outside the stages, before the next claim.
    std::chrono::milliseconds error_pause{1000};
    // A job's state that could not be stored (a full disk, a database another
    // program holds) is tried again after this wait, doubled each time up to
    // `landing_most`, until it lands.
    std::chrono::milliseconds landing_first{250};
    std::chrono::milliseconds landing_most{2000};
    // The clock of the retry delays and the error pause; none is real time.
    std::shared_ptr<Clock> clock{};
};

// Starts the one worker thread and lets it go: it runs until the program ends.
void run_worker(std::shared_ptr<queue::JobQueue> queue, std::shared_ptr<runner::StageRunner> runner,
                RetryPolicy policy);

// A worker thread that can be stopped and joined. When stopped while a job
// runs, it leaves the job as the program's end would: still "running", with
// nothing more written once the current stage returns, and no longer held,
// so that the commands end it at once.
class Worker {
public:
    Worker(std::shared_ptr<queue::JobQueue> queue, std::shared_ptr<runner::StageRunner> runner, RetryPolicy policy);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void stop();

private:
    std::jthread thread_;
};

// The worker's loop: recovery, then claims until `stop` is requested.
void worker_loop(const std::shared_ptr<queue::JobQueue>& queue, const std::shared_ptr<runner::StageRunner>& runner,
                 const RetryPolicy& policy, std::stop_token stop = {});

// Returns the jobs an earlier run of the program left running to the queue.
void recover(const queue::JobQueue& queue);

// Claims the next queued job and runs it: true when a job ran, false when
// none was queued.
AppResult<bool> process_next(queue::JobQueue& queue, runner::StageRunner& runner, const RetryPolicy& policy,
                             std::stop_token stop = {});

// One claimed job from its claim to its final status.
AppResult<void> run_job(const model::Job& job, queue::JobQueue& queue, runner::StageRunner& runner,
                        const RetryPolicy& policy, std::stop_token stop = {});

// `.stages/{stage}.done` in the project folder.
std::filesystem::path marker(const std::filesystem::path& dir, model::Stage stage);

// The stage's marker exists and, for a stage with an output file, that file
// exists and is not empty.
bool stage_done(const std::filesystem::path& dir, model::Stage stage, bool has_video);

// A job with a video: a file source, or its own video.
bool has_video(const model::Job& job);
// A job that takes screenshots from its video.
bool wants_screenshots(const model::Job& job);

}  // namespace clipwren::jobs::worker

#pragma once
// The job queue: the one way a job comes into being, the status changes
// made for commands (each with its event), the worker's wake-up and the
// per-job control flags through which pause and cancel reach a running job.
// The waiting jobs themselves are the "queued" rows of the database.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "db/mod.hpp"
#include "error.hpp"
#include "jobs/model.hpp"
#include "jobs/runner.hpp"

namespace clipwren::jobs::events {
class JobEvents;
}

namespace clipwren::jobs::queue {

class JobQueue {
public:
    // The shared queue with no control flags and no wake-up pending. No I/O.
    static std::shared_ptr<JobQueue> create(db::Db db, std::filesystem::path projects_dir,
                                            std::shared_ptr<events::JobEvents> events);

    JobQueue(db::Db db, std::filesystem::path projects_dir, std::shared_ptr<events::JobEvents> events);

    const db::Db& db() const { return db_; }
    const std::filesystem::path& projects_dir() const { return projects_dir_; }
    const std::shared_ptr<events::JobEvents>& events() const { return events_; }
    // The projects folder joined with the job id.
    std::filesystem::path project_dir(const std::string& job_id) const { return projects_dir_ / job_id; }

    // Stores a new queued job, announces it and wakes the worker. The source
    // must be an http(s) link or the path of an existing regular file.
    AppResult<model::Job> create(model::NewJob request);

    // A status change for a command: compare-and-set in the database, then
    // the status event. Clears the job's error.
    AppResult<model::Job> transition(const std::string& id, model::JobStatus target);

    // The worker's claim of the next queued job: the job is held by the
    // worker from the claim until `release`. A stored "running" that no
    // worker holds is what a run that could not finish left behind.
    AppResult<std::optional<model::JobRow>> claim_next();
    void release(const std::string& id);
    bool holds(const std::string& id) const;

    // The job's control flag, made with value 0 when it has none.
    std::shared_ptr<runner::Control> control_for(const std::string& id);
    void remove_control(const std::string& id);

    // Wakes the worker; one wake-up given while it is not waiting is kept.
    void wake();
    // The worker's wait: returns at once when a wake-up is pending, else
    // blocks until one comes or `stop` is requested. False on stop.
    bool wait_for_wake(std::stop_token stop = {});

    // The steering operations behind the job commands.
    AppResult<model::Job> pause(const std::string& id);
    AppResult<model::Job> cancel(const std::string& id);
    AppResult<model::Job> resume(const std::string& id);
    AppResult<model::Job> retry(const std::string& id);
    AppResult<void> remove(const std::string& id);
    // A job whose delete took its files but could not take its row off.
    bool files_deleted(const std::string& id) const;

private:
    // Where a job's folder goes while the job is deleted.
    std::filesystem::path deleting_dir(const std::string& id) const;
    // pause and cancel of a job that is not running, or the flag when it is.
    AppResult<model::Job> stop_job(const std::string& id, model::JobStatus target, std::uint8_t request);
    // resume and retry: back to the queue from `from`, then a wake-up.
    AppResult<model::Job> requeue(const std::string& id, model::JobStatus from, const char* refusal);

    db::Db db_;
    std::filesystem::path projects_dir_;
    std::shared_ptr<events::JobEvents> events_;

    // Taken by the claim and by the commands that must know whether the
    // worker holds a job, for as long as they act on that answer.
    mutable std::mutex held_mu_;
    std::optional<std::string> held_;

    std::mutex controls_mu_;
    std::map<std::string, std::shared_ptr<runner::Control>, std::less<>> controls_;

    std::mutex wake_mu_;
    std::condition_variable_any wake_cv_;
    bool wake_pending_ = false;
};

}  // namespace clipwren::jobs::queue

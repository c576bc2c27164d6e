#include "jobs/queue.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/unicode.hpp"
#include "db/scheduled.hpp"
#include "util/ids.hpp"
#include "jobs/events.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/shown.hpp"

namespace clipwren::jobs::queue {

using model::Job;
using model::JobStatus;

namespace {


std::optional<model::SourceKind> classify(const std::string& source) {
    if (source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0) return model::detect_url(source);
    std::error_code ec;
    if (!source.empty() && std::filesystem::is_regular_file(source, ec)) return model::SourceKind::file;
    return std::nullopt;
}

bool looks_like_path(std::string_view source) {
    return source.starts_with('/') || source.starts_with("./") || source.starts_with("../") ||
           source.starts_with("~/") || source.starts_with("file:");
}

// What keeps a local path from being a file to import.
std::string why_not_a_file(const std::string& source) {
    std::error_code ec;
    if (source.starts_with("file:")) return "its address is not a file on this computer";
    if (std::filesystem::is_directory(source, ec)) return "it is a folder";
    if (!std::filesystem::exists(source, ec)) return ec ? ec.message() : "it is not there";
    return "it is not a regular file";
}

// A file the person chose that cannot be imported, in their words.
std::string unreadable_file(const std::string& source, std::string_view why) {
    return "This file cannot be read: " + shown::path(source) + " (" + std::string(why) +
           "). Check that its drive is connected and choose the file again.";
}

}  // namespace

std::shared_ptr<JobQueue> JobQueue::create(db::Db db, std::filesystem::path projects_dir,
                                           std::shared_ptr<events::JobEvents> events) {
    return std::make_shared<JobQueue>(std::move(db), std::move(projects_dir), std::move(events));
}

JobQueue::JobQueue(db::Db db, std::filesystem::path projects_dir, std::shared_ptr<events::JobEvents> events)
    : db_(std::move(db)), projects_dir_(std::move(projects_dir)), events_(std::move(events)) {}

AppResult<Job> JobQueue::create(model::NewJob request) {
    std::string source(unicode::trim(request.source));
    // The window hands a file whose name is not UTF-8 on as its file:// address.
    if (auto path = files::file_uri_path(source)) source = path->native();
    auto kind = classify(source);
    if (!kind && looks_like_path(source)) return AppError::invalid_input(unreadable_file(source, why_not_a_file(source)));
    if (!kind) return AppError::invalid_input("enter an http(s) video URL or the path of a local video file");
    if (*kind == model::SourceKind::file && ::access(source.c_str(), R_OK) != 0) {
        return AppError::invalid_input(unreadable_file(source, std::strerror(errno)));
    }
    if (*kind == model::SourceKind::file) {
        // The stages must find the file whatever folder the program runs in.
        std::error_code ec;
        auto absolute = std::filesystem::absolute(source, ec);
        if (!ec) source = absolute.lexically_normal().string();
    }

    const auto now = db::scheduled::now_ms();
    Job job;
    job.id = ids::uuid_v4();
    job.routing = model::default_routing(request.options.ai_mode);
    job.options = std::move(request.options).sanitised();
    job.source_url = std::move(source);
    job.source_kind = kind;
    job.status = JobStatus::queued;
    job.progress = 0.0;
    job.created_at = now;
    job.updated_at = now;
    CW_TRY(db_.insert_job(job));

    if (events_) events_->status_changed(events::JobStatusChanged{job.id, JobStatus::queued, std::nullopt, std::nullopt});
    wake();
    return job;
}

AppResult<Job> JobQueue::transition(const std::string& id, JobStatus target) {
    CW_TRY_ASSIGN(Job job, db_.change_status(id, target, std::nullopt));
    if (events_) events_->status_changed(events::JobStatusChanged{job.id, job.status, job.error, std::nullopt});
    return job;
}

AppResult<std::optional<model::JobRow>> JobQueue::claim_next() {
    std::lock_guard lk(held_mu_);
    CW_TRY_ASSIGN(auto row, db_.claim_next_job());
    if (row) held_ = row->id;
    return row;
}

void JobQueue::release(const std::string& id) {
    std::lock_guard lk(held_mu_);
    if (held_ == id) held_.reset();
}

bool JobQueue::holds(const std::string& id) const {
    std::lock_guard lk(held_mu_);
    return held_ == id;
}

std::shared_ptr<runner::Control> JobQueue::control_for(const std::string& id) {
    std::lock_guard lk(controls_mu_);
    auto it = controls_.find(id);
    if (it == controls_.end()) it = controls_.emplace(id, std::make_shared<runner::Control>(runner::kRun)).first;
    return it->second;
}

void JobQueue::remove_control(const std::string& id) {
    std::lock_guard lk(controls_mu_);
    controls_.erase(id);
}

void JobQueue::wake() {
    {
        std::lock_guard lk(wake_mu_);
        wake_pending_ = true;
    }
    wake_cv_.notify_one();
}

bool JobQueue::wait_for_wake(std::stop_token stop) {
    std::unique_lock lk(wake_mu_);
    wake_cv_.wait(lk, stop, [this] { return wake_pending_; });
    if (!wake_pending_) return false;
    wake_pending_ = false;
    return true;
}

AppResult<Job> JobQueue::stop_job(const std::string& id, JobStatus target, std::uint8_t request) {
    // A job the worker holds is only told through its flag; the worker
    // writes its status itself. The worker cannot claim it meanwhile.
    std::lock_guard hold(held_mu_);
    if (held_ != id) {
        // No step of it runs, whatever its row says: it ends now.
        CW_TRY_ASSIGN(Job job, db_.change_status(id, target, std::nullopt));
        if (events_) events_->status_changed(events::JobStatusChanged{job.id, job.status, job.error, std::nullopt});
        return job;
    }
    bool was_running = false;
    CW_TRY_ASSIGN(Job job, db_.change_status_unless_running(id, target, was_running));
    if (was_running) {
        // Kept on the row as well, so that a program stopped before the
        // worker answers still honours it at its next start.
        if (auto kept = db_.record_stop_request(id, request == runner::kCancel); !kept.ok()) {
            log::warn("jobs::queue", "job {}: the request could not be kept for a restart: {}", id, kept.error().text());
        }
        auto flag = control_for(id);
        if (request == runner::kPause) {
            std::uint8_t expected = runner::kRun;
            flag->compare_exchange_strong(expected, runner::kPause);
        } else {
            flag->exchange(runner::kCancel);
        }
        // Every view of the job learns that it is stopping, not just the one that asked.
        job.stop_request = flag->load() == runner::kCancel ? "cancel" : "pause";
        if (events_) {
            events_->status_changed(events::JobStatusChanged{job.id, job.status, job.error, job.stop_request});
        }
        return job;
    }
    if (events_) events_->status_changed(events::JobStatusChanged{job.id, job.status, job.error, std::nullopt});
    return job;
}

AppResult<Job> JobQueue::pause(const std::string& id) { return stop_job(id, JobStatus::paused, runner::kPause); }

AppResult<Job> JobQueue::cancel(const std::string& id) { return stop_job(id, JobStatus::cancelled, runner::kCancel); }

AppResult<Job> JobQueue::requeue(const std::string& id, JobStatus from, const char* refusal) {
    CW_TRY_ASSIGN(Job current, db_.require_job(id));
    if (current.status != from) {
        return AppError::invalid_state("job is " + std::string(model::as_str(current.status)) + ", " + refusal);
    }
    {
        // A request that reached the flag after the last run ended must not
        // stop the next run.
        std::lock_guard lk(controls_mu_);
        auto it = controls_.find(id);
        if (it != controls_.end()) it->second->exchange(runner::kRun);
    }
    CW_TRY_ASSIGN(Job job, transition(id, JobStatus::queued));
    wake();
    return job;
}

AppResult<Job> JobQueue::resume(const std::string& id) { return requeue(id, JobStatus::paused, "not paused"); }

AppResult<Job> JobQueue::retry(const std::string& id) { return requeue(id, JobStatus::failed, "not failed"); }

AppResult<void> JobQueue::remove(const std::string& id) {
    // The worker claims nothing while a job is being deleted.
    std::lock_guard hold(held_mu_);
    // Only the status is read, so that a row that cannot be read can still go.
    const auto not_found = AppError::not_found("job " + id);
    CW_TRY_ASSIGN(auto status, db_.stored_status(id));
    if (!status) return not_found;
    if (*status == model::as_str(JobStatus::running)) {
        return AppError::invalid_state("cancel the job before deleting it");
    }
    // The folder is first moved aside, so that a folder that cannot be
    // changed (a read-only drive) leaves the job and its article as they
    // were. Its files go before the row: on a full disk the database can
    // take the row off only once they have made room.
    namespace fs = std::filesystem;
    const fs::path dir = project_dir(id);
    const fs::path aside = deleting_dir(id);
    std::error_code ec;
    const bool has_dir = fs::exists(dir, ec);
    if (has_dir) {
        fs::remove_all(aside, ec);  // an earlier delete that stopped half way
        fs::rename(dir, aside, ec);
        if (ec) {
            return AppError::from_file_error("The job was not deleted: its folder " + dir.string() +
                                             " cannot be changed (" + ec.message() +
                                             "). Make the data folder writable, then delete the job again.");
        }
    }
    // The emptied folder stays until the row has gone: it tells the list
    // that this job's files are gone.
    if (fs::exists(aside, ec)) {
        for (const auto& entry : fs::directory_iterator(aside, ec)) {
            std::error_code one;
            fs::remove_all(entry.path(), one);
            if (one) log::warn("jobs::queue", "job {}: {} could not be deleted: {}", id, entry.path().string(), one.message());
        }
    }
    auto deleted = db_.delete_job_unless_running(id);
    if (!deleted.ok()) {
        return AppError::internal("The job's files were deleted, but the job could not be taken off the list (" +
                                  deleted.error().message() +
                                  "). Free some space on the disk or close the program that holds the database, "
                                  "then delete the job again.");
    }
    if (!deleted.value()) {
        CW_TRY_ASSIGN(status, db_.stored_status(id));
        if (!status) return not_found;
        return AppError::invalid_state("cancel the job before deleting it");
    }
    remove_control(id);
    fs::remove_all(aside, ec);
    if (ec) log::warn("jobs::queue", "job {}: the rest of its folder could not be deleted: {}", id, ec.message());
    return ok_v;
}

std::filesystem::path JobQueue::deleting_dir(const std::string& id) const {
    return projects_dir_ / (".deleting-" + id);
}

bool JobQueue::files_deleted(const std::string& id) const {
    std::error_code ec;
    return std::filesystem::exists(deleting_dir(id), ec) && !std::filesystem::exists(project_dir(id), ec);
}

}  // namespace clipwren::jobs::queue

// The job commands: list and inspect jobs, steer their life, find a job's folder.
#include <nlohmann/json.hpp>

#include "commands/mod.hpp"
#include "db/mod.hpp"
#include "jobs/model.hpp"
#include "jobs/queue.hpp"
#include "lib.hpp"
#include "pipeline/ingest/transcribe.hpp"
#include "util/json.hpp"

namespace clipwren::commands {

namespace {

using jobs::model::Job;
using jobs::queue::JobQueue;

// A job whose delete took its files but could not take it off the list.
constexpr std::string_view kFilesDeleted =
    "The files of this job were deleted, but the job could not be taken off the list. Delete it again.";

// The body has to be finished JSON, because it is passed on without quoting or checking. Plain
// text must be serialized first, as get_project_dir does with its path.
Reply text_reply(std::string body) { return Reply{Reply::Kind::ok, std::move(body)}; }

// Turns a queue that does not exist yet into an error. The pointer is borrowed from the state,
// which keeps ownership, so don't store it.
AppResult<JobQueue*> queue_of(const AppState& state) {
    if (!state.queue) return AppError::internal("the job queue is not ready");
    return state.queue.get();
}

// Lets the queue operations that return a job share one way of answering: the job's text, or the
// failure.
Reply job_reply(const AppResult<Job>& job) {
    if (!job.ok()) return Reply::failure(job.error());
    return text_reply(jobs::model::to_text(job.value()));
}

// A command that takes the job id and hands it to one queue operation.
template <class Op>
Command steering(const char* name, Op op, const char* doc) {
    // The handler keeps name as a bare pointer, so pass a string literal or something else that
    // outlives the command. op is copied in; it takes the queue and the id and must return a
    // Reply. The id is decoded first, so a malformed call is reported even while the queue is not
    // ready.
    return Command{name,
                   [name, op](const AppState& state, const nlohmann::json& args) -> Reply {
                       auto id = arg_string(args, name, "id");
                       if (!id.ok()) return id.error();
                       auto queue = queue_of(state);
                       if (!queue.ok()) return Reply::failure(queue.error());
                       return op(*queue.value(), id.value());
                   },
                   true, doc};
}

Reply list_jobs(const AppState& state, const nlohmann::json&) {
    auto queue = queue_of(state);
    if (!queue.ok()) return Reply::failure(queue.error());
    const JobQueue& q = *queue.value();
    // The callback can change each job on its way into the text. A job whose files are gone but
    // which is still listed gets the message asking for another delete in place of its own error;
    // nothing here stores that change.
    auto text = q.db().list_jobs_text([&q](Job& job) {
        if (q.files_deleted(job.id)) job.error = std::string(kFilesDeleted);
    });
    if (!text.ok()) return Reply::failure(text.error());
    return text_reply(std::move(text).value());
}

Reply get_project_dir(const AppState& state, const nlohmann::json& args) {
    auto id = arg_string(args, "get_project_dir", "job_id");
    if (!id.ok()) return id.error();
    auto queue = queue_of(state);
    if (!queue.ok()) return Reply::failure(queue.error());
    // Looked up only to prove that the job exists; without it an unknown id would be answered with
    // a folder path.
    auto job = queue.value()->db().require_job(id.value());
    if (!job.ok()) return Reply::failure(job.error());
    // Bytes that are not UTF-8 are replaced on the way out.
    return text_reply(json::dump(nlohmann::json(queue.value()->project_dir(id.value()).string())));
}

}  // namespace

void register_jobs_commands(Registry& r) {
    r.add(Command{"list_jobs", list_jobs, true, "Every job, newest first."});
    r.add(steering(
        "get_job", [](JobQueue& q, const std::string& id) { return job_reply(q.db().require_job(id)); },
        "One job."));
    r.add(steering(
        "pause_job", [](JobQueue& q, const std::string& id) { return job_reply(q.pause(id)); },
        "Pauses a queued job, or asks a running one to pause."));
    r.add(steering(
        "resume_job", [](JobQueue& q, const std::string& id) { return job_reply(q.resume(id)); },
        "Puts a paused job back in the queue."));
    r.add(steering(
        "cancel_job",
        [](JobQueue& q, const std::string& id) {
            auto cancelled = q.cancel(id);
            // Done only after the cancel was accepted, so a refused cancel leaves the pending
            // transcription work alone.
            if (cancelled.ok()) pipeline::ingest::transcribe::drop_pending(q.project_dir(id));
            return job_reply(cancelled);
        },
        "Cancels a job, or asks a running one to stop."));
    r.add(steering(
        "retry_job", [](JobQueue& q, const std::string& id) { return job_reply(q.retry(id)); },
        "Puts a failed job back in the queue; it goes on after its last finished stage."));
    r.add(steering(
        "delete_job",
        [](JobQueue& q, const std::string& id) {
            // The kept transcript goes with the project folder.
            auto removed = q.remove(id);
            if (!removed.ok()) return Reply::failure(removed.error());
            // No job is left to describe, so success is null where the other steering commands
            // reply with the job.
            return Reply::null();
        },
        "Deletes a job that is not running, with its project folder."));
    // Not built with steering, because its argument is called "job_id" instead of "id".
    r.add(Command{"get_project_dir", get_project_dir, true, "The absolute path of a job's project folder."});
}

}  // namespace clipwren::commands

#include "jobs/worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "jobs/events.hpp"
#include "jobs/queue.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"
#include "util/text.hpp"

namespace clipwren::jobs::worker {

using model::Job;
using model::JobStatus;
using model::Stage;
using runner::StageError;

namespace {

constexpr std::string_view kLog = "jobs::worker";

// How the stage loop ended. `abandoned`: the worker was stopped mid-job and
// leaves the row as the end of the program would.
struct Ended {
    enum class Kind { completed, paused, cancelled, failed, abandoned };
    Kind kind = Kind::completed;
    Stage stage = Stage::probe;
    std::string message;
};

class RealClock final : public Clock {
public:
    bool sleep_for(std::chrono::milliseconds d, std::stop_token stop,
                   const std::function<bool()>& interrupted) override {
        // A pause or cancel only sets the job's control byte: it is looked at
        // between short waits.
        constexpr std::chrono::milliseconds kLook{25};
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lk(mu);
        const auto until = std::chrono::steady_clock::now() + d;
        for (;;) {
            if (stop.stop_requested() || (interrupted && interrupted())) return false;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return true;
            cv.wait_for(lk, stop, std::min<std::chrono::steady_clock::duration>(until - now, kLook), [] { return false; });
        }
    }
};

// Sleeps for `d` on the policy's clock unless the worker is stopped or
// `interrupted` answers true first; false when cut short.
bool sleep_for(const RetryPolicy& policy, std::chrono::milliseconds d, std::stop_token stop,
               const std::function<bool()>& interrupted = {}) {
    static RealClock real;
    return (policy.clock ? *policy.clock : real).sleep_for(d, std::move(stop), interrupted);
}

double progress_after(std::size_t index) {
    return static_cast<double>(index + 1) / static_cast<double>(model::kStageCount);
}

AppResult<void> write_marker(const std::filesystem::path& dir, Stage stage) {
    auto path = marker(dir, stage);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return AppError::from_file_error("could not write " + path.string() + ": " +
                                         std::error_code(errno, std::generic_category()).message());
    }
    ::close(fd);
    return ok_v;
}

// The stored `keep_source_video` setting is the JSON literal true; a value
// that cannot be read counts as not set.
bool keeps_media(const db::Db& db) {
    auto value = db.get_setting("keep_source_video");
    if (!value.ok() || !value.value()) return false;
    return text::trim_ascii(*value.value()) == "true";
}

void cleanup_working_files(const queue::JobQueue& queue, const Job& job, const std::filesystem::path& dir) {
    if (keeps_media(queue.db())) return;
    for (const char* name : {"video.mp4", "audio.wav"}) {
        std::error_code ec;
        std::filesystem::remove(dir / name, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            log::warn(kLog, "job {}: could not delete {}: {}", job.id, name, ec.message());
        }
    }
}

bool needed(Stage stage, bool video, bool screenshots) {
    switch (stage) {
        case Stage::audio: return video;
        case Stage::scenes:
        case Stage::frames:
        case Stage::frame_understanding: return screenshots;
        default: return true;
    }
}

// The stages of a job that had nothing to do and those that fell short.
struct StageLists {
    std::vector<Stage> skipped;
    std::vector<Stage> fell_short;
};

// Puts `stage` in or out of `list` (kept in stage order); whether it changed.
bool keep_listed(std::vector<Stage>& list, Stage stage, bool listed) {
    const auto at = std::find(list.begin(), list.end(), stage);
    if (listed == (at != list.end())) return false;
    if (listed) {
        list.insert(std::upper_bound(list.begin(), list.end(), stage), stage);
    } else {
        list.erase(at);
    }
    return true;
}

// Keeps the lists and the job's row up to date with how the stage just done went.
AppResult<void> note_outcome(const db::Db& db, const Job& job, StageLists& lists, Stage stage, bool had_nothing_to_do,
                             bool fell_short) {
    const bool a = keep_listed(lists.skipped, stage, had_nothing_to_do && !fell_short);
    const bool b = keep_listed(lists.fell_short, stage, fell_short);
    if (!a && !b) return ok_v;
    return db.set_job_stage_lists(job.id, lists.skipped, lists.fell_short);
}

events::JobStageChanged stage_changed(const Job& job, std::optional<Stage> stage, const StageLists& lists) {
    return events::JobStageChanged{job.id, stage, lists.skipped, lists.fell_short};
}

AppResult<Ended> run_stages(const Job& job, queue::JobQueue& queue, runner::StageRunner& runner,
                            const RetryPolicy& policy, const std::shared_ptr<runner::Control>& control,
                            const std::filesystem::path& dir, std::stop_token stop, StageLists& lists) {
    const bool video = has_video(job);
    const bool screenshots = wants_screenshots(job);
    const db::Db& db = queue.db();
    {
        runner::StageCtx ctx(job, dir, control, db, queue.events(), model::stage_at(0));
        runner.prepare(ctx);
    }
    for (std::size_t i = 0; i < model::kStageCount; ++i) {
        const Stage stage = model::stage_at(i);
        switch (control->load()) {
            case runner::kPause: return Ended{Ended::Kind::paused, stage, {}};
            case runner::kCancel: return Ended{Ended::Kind::cancelled, stage, {}};
            default: break;
        }
        if (stage_done(dir, stage, video)) continue;
        if (!needed(stage, video, screenshots)) {
            CW_TRY(db.set_job_progress(job.id, progress_after(i)));
            continue;
        }
        CW_TRY(db.set_job_stage(job.id, stage));
        if (queue.events()) queue.events()->stage_changed(stage_changed(job, stage, lists));

        std::uint32_t attempts = 0;
        for (;;) {
            bool had_nothing_to_do = false;
            bool fell_short = false;
            runner::StageResult result = [&]() -> runner::StageResult {
                // A stage that throws fails its job like any fatal error.
                try {
                    runner::StageCtx ctx(job, dir, control, db, queue.events(), stage);
                    auto r = runner.run(ctx);
                    had_nothing_to_do = ctx.skipped();
                    fell_short = ctx.fell_short();
                    return r;
                } catch (const std::exception& ex) {
                    return err(StageError::fatal(std::string("unexpected error: ") + ex.what()));
                } catch (...) {
                    return err(StageError::fatal("unexpected error"));
                }
            }();
            if (stop.stop_requested()) return Ended{Ended::Kind::abandoned, stage, {}};
            if (result.ok()) {
                CW_TRY(note_outcome(db, job, lists, stage, had_nothing_to_do, fell_short));
                CW_TRY(write_marker(dir, stage));
                CW_TRY(db.set_job_progress(job.id, progress_after(i)));
                break;
            }
            const StageError& e = result.error();
            if (e.kind == StageError::Kind::interrupted) {
                if (control->load() == runner::kPause) return Ended{Ended::Kind::paused, stage, {}};
                return Ended{Ended::Kind::cancelled, stage, {}};
            }
            if (e.kind == StageError::Kind::fatal || attempts >= policy.max_retries) {
                return Ended{Ended::Kind::failed, stage, e.message};
            }
            ++attempts;
            log::warn(kLog, "job {} stage {} failed (attempt {}): {}", job.id, model::as_str(stage), attempts,
                      e.message);
            // A pause or cancel asked for meanwhile ends the wait at once.
            sleep_for(policy, policy.delay * attempts, stop, [&control] { return control->load() != runner::kRun; });
            if (stop.stop_requested()) return Ended{Ended::Kind::abandoned, stage, {}};
            if (control->load() == runner::kPause) return Ended{Ended::Kind::paused, stage, {}};
            if (control->load() == runner::kCancel) return Ended{Ended::Kind::cancelled, stage, {}};
        }
    }
    return Ended{Ended::Kind::completed, Stage::assemble, {}};
}

// The run from the claim to the final status; `abandoned` is set when the
// worker was stopped and wrote nothing more.
AppResult<void> run_job_once(const Job& job, queue::JobQueue& queue, runner::StageRunner& runner,
                             const RetryPolicy& policy, const std::shared_ptr<runner::Control>& control,
                             std::stop_token stop, bool& abandoned) {
    const auto dir = queue.project_dir(job.id);
    {
        std::error_code ec;
        std::filesystem::create_directories(dir / ".stages", ec);
        if (ec) return AppError::from_file_error("could not create " + (dir / ".stages").string() + ": " + ec.message());
    }
    StageLists lists{job.skipped_stages, job.fell_short_stages};
    CW_TRY_ASSIGN(Ended ended, run_stages(job, queue, runner, policy, control, dir, stop, lists));

    JobStatus status = JobStatus::done;
    std::optional<std::string> error;
    switch (ended.kind) {
        case Ended::Kind::abandoned: abandoned = true; return ok_v;
        case Ended::Kind::completed:
            cleanup_working_files(queue, job, dir);
            CW_TRY(queue.db().set_job_progress(job.id, 1.0));
            CW_TRY(queue.db().set_job_stage(job.id, std::nullopt));
            if (queue.events()) queue.events()->stage_changed(stage_changed(job, std::nullopt, lists));
            break;
        case Ended::Kind::paused: status = JobStatus::paused; break;
        case Ended::Kind::cancelled: status = JobStatus::cancelled; break;
        case Ended::Kind::failed:
            status = JobStatus::failed;
            error = std::string(model::as_str(ended.stage)) + ": " + ended.message;
            break;
    }
    CW_TRY_ASSIGN(Job stored, queue.db().change_status(job.id, status, error));
    if (queue.events()) queue.events()->status_changed(events::JobStatusChanged{stored.id, stored.status, stored.error, std::nullopt});
    return ok_v;
}

}  // namespace

std::filesystem::path marker(const std::filesystem::path& dir, Stage stage) {
    return dir / ".stages" / (std::string(model::as_str(stage)) + ".done");
}

bool stage_done(const std::filesystem::path& dir, Stage stage, bool video) {
    std::error_code ec;
    if (!std::filesystem::exists(marker(dir, stage), ec) || ec) return false;
    const char* output = nullptr;
    switch (stage) {
        case Stage::probe: output = "source.json"; break;
        case Stage::download: output = video ? "video.mp4" : nullptr; break;
        case Stage::audio: output = "audio.wav"; break;
        case Stage::transcribe: output = "transcript.json"; break;
        case Stage::scenes: output = "scenes.json"; break;
        case Stage::frames: output = "frames.json"; break;
        case Stage::topics: output = "topics.json"; break;
        case Stage::outline: output = "outline.json"; break;
        case Stage::write: output = "article.json"; break;
        default: break;
    }
    if (output == nullptr) return true;
    auto size = std::filesystem::file_size(dir / output, ec);
    return !ec && size > 0;
}

bool has_video(const Job& job) {
    return job.source_kind == model::SourceKind::file || job.options.own_video.value_or(false);
}

bool wants_screenshots(const Job& job) { return has_video(job) && !job.options.ai_images; }

AppResult<void> run_job(const Job& job, queue::JobQueue& queue, runner::StageRunner& runner, const RetryPolicy& policy,
                        std::stop_token stop) {
    auto control = queue.control_for(job.id);
    bool abandoned = false;
    auto result = run_job_once(job, queue, runner, policy, control, stop, abandoned);
    if (abandoned) return ok_v;
    if (!result.ok()) {
        // Do not leave the job "running" with no word to the page: fail it if
        // the database still lets us.
        auto failed = queue.db().change_status(job.id, JobStatus::failed, result.error().text());
        if (failed.ok() && queue.events()) {
            queue.events()->status_changed(events::JobStatusChanged{failed->id, failed->status, failed->error, std::nullopt});
        }
    }
    // A request made during this run is spent now; the next run starts clean.
    control->exchange(runner::kRun);
    return result;
}

AppResult<bool> process_next(queue::JobQueue& queue, runner::StageRunner& runner, const RetryPolicy& policy,
                             std::stop_token stop) {
    CW_TRY_ASSIGN(auto row, queue.db().claim_next_job());
    if (!row) return false;
    const std::string id = row->id;
    auto job = Job::try_from(*row);
    if (!job.ok()) {
        // A row that cannot be read would stay "running" for good: fail it.
        const std::string error = job.error().message();
        auto failed = queue.db().fail_unreadable_job(id, error);
        if (failed.ok() && failed.value() && queue.events()) {
            queue.events()->status_changed(events::JobStatusChanged{id, JobStatus::failed, error, std::nullopt});
        }
        return err(std::move(job).error());
    }
    if (queue.events()) {
        queue.events()->status_changed(events::JobStatusChanged{job->id, JobStatus::running, std::nullopt, std::nullopt});
    }
    std::optional<std::string> thrown;
    try {
        CW_TRY(run_job(job.value(), queue, runner, policy, stop));
    } catch (const std::exception& ex) {
        thrown = std::string("unexpected error: ") + ex.what();
    } catch (...) {
        thrown = "unexpected error";
    }
    if (thrown) {
        // Whatever threw outside the stages, the job does not stay "running".
        auto failed = queue.db().change_status(job->id, JobStatus::failed, *thrown);
        if (failed.ok() && queue.events()) {
            queue.events()->status_changed(events::JobStatusChanged{failed->id, failed->status, failed->error, std::nullopt});
        }
        return err(AppError::internal(*thrown));
    }
    return true;
}

void recover(const queue::JobQueue& queue) {
    // A job the user paused or cancelled before the program stopped ends as
    // asked; only the rest runs again.
    auto stopped = queue.db().end_stopped_jobs();
    if (!stopped.ok()) {
        log::error(kLog, "crash recovery failed: {}", stopped.error().text());
    } else if (stopped.value() > 0) {
        log::info(kLog, "ended {} job(s) paused or cancelled before the program stopped", stopped.value());
    }
    auto n = queue.db().requeue_running_jobs();
    if (!n.ok()) {
        log::error(kLog, "crash recovery failed: {}", n.error().text());
    } else if (n.value() > 0) {
        log::info(kLog, "requeued {} interrupted job(s)", n.value());
    }
}

void worker_loop(const std::shared_ptr<queue::JobQueue>& queue, const std::shared_ptr<runner::StageRunner>& runner,
                 const RetryPolicy& policy, std::stop_token stop) {
    recover(*queue);
    while (!stop.stop_requested()) {
        AppResult<bool> ran = false;
        try {
            ran = process_next(*queue, *runner, policy, stop);
        } catch (const std::exception& ex) {
            ran = AppError::internal(std::string("unexpected error: ") + ex.what());
        } catch (...) {
            ran = AppError::internal("unexpected error");
        }
        if (!ran.ok()) {
            log::error(kLog, "worker error: {}", ran.error().text());
            sleep_for(policy, policy.error_pause, stop);
            continue;
        }
        if (!ran.value() && !queue->wait_for_wake(stop)) return;
    }
}

void run_worker(std::shared_ptr<queue::JobQueue> queue, std::shared_ptr<runner::StageRunner> runner,
                RetryPolicy policy) {
    tasks::spawn_detached("job worker", [queue = std::move(queue), runner = std::move(runner), policy] {
        worker_loop(queue, runner, policy);
    });
}

Worker::Worker(std::shared_ptr<queue::JobQueue> queue, std::shared_ptr<runner::StageRunner> runner,
               RetryPolicy policy)
    : thread_([queue = std::move(queue), runner = std::move(runner), policy](std::stop_token stop) {
          worker_loop(queue, runner, policy, stop);
      }) {}

Worker::~Worker() { stop(); }

void Worker::stop() { thread_.request_stop(); }

}  // namespace clipwren::jobs::worker

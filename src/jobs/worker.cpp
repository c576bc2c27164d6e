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
#include "util/shown.hpp"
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

// How a job's state write ended: `stopped` when the worker was stopped
// first, `interrupted` when a pause or cancel takes its place, `refused`
// when the row says no retry could land it (it is gone or changed).
enum class Landed { yes, refused, stopped, interrupted };

// Every write of a job's state passes here. A write that fails is kept and
// tried again, after a wait that grows to `landing_most`, until it lands;
// only the worker's stop, or `interrupted` for a write a pause or cancel
// makes needless, ends the tries first.
Landed land(const RetryPolicy& policy, std::stop_token stop, const std::string& job_id, std::string_view what,
            const std::function<AppResult<void>()>& write, const std::function<bool()>& interrupted = {}) {
    auto wait = std::max(policy.landing_first, std::chrono::milliseconds(1));
    for (std::uint64_t tries = 1;; ++tries) {
        auto written = write();
        if (written.ok()) {
            if (tries > 1) log::info(kLog, "job {}: its {} is stored after {} tries", job_id, what, tries);
            return Landed::yes;
        }
        // Only a store that failed may land later; a row that is gone or
        // changed would answer the same for ever.
        if (written.error().kind() != AppError::Kind::Internal) {
            log::warn(kLog, "job {}: its {} was not stored: {}", job_id, what, written.error().text());
            return Landed::refused;
        }
        if (tries == 1) {
            log::warn(kLog, "job {}: its {} could not be stored, trying again until it is: {}", job_id, what,
                      written.error().text());
        }
        if (stop.stop_requested()) return Landed::stopped;
        if (interrupted && interrupted()) return Landed::interrupted;
        sleep_for(policy, wait, stop, interrupted);
        if (stop.stop_requested()) return Landed::stopped;
        if (interrupted && interrupted()) return Landed::interrupted;
        wait = std::min(wait * 2, std::max(policy.landing_most, wait));
    }
}

// A write the stage loop goes on after: nothing when it landed, else how
// the loop ends.
std::optional<Ended> kept(Landed landed, const std::shared_ptr<runner::Control>& control, Stage stage) {
    switch (landed) {
        case Landed::yes:
        case Landed::refused: return std::nullopt;
        case Landed::stopped: return Ended{Ended::Kind::abandoned, stage, {}};
        case Landed::interrupted: break;
    }
    return Ended{control->load() == runner::kPause ? Ended::Kind::paused : Ended::Kind::cancelled, stage, {}};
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

// Keeps the lists up to date with how the stage just done went; whether the
// job's row must learn it.
bool note_outcome(StageLists& lists, Stage stage, bool had_nothing_to_do, bool fell_short) {
    const bool a = keep_listed(lists.skipped, stage, had_nothing_to_do && !fell_short);
    const bool b = keep_listed(lists.fell_short, stage, fell_short);
    return a || b;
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
    const auto stop_asked = [&control] { return control->load() != runner::kRun; };
    const auto keep = [&](Stage stage, std::string_view what, const std::function<AppResult<void>()>& write) {
        return kept(land(policy, stop, job.id, what, write, stop_asked), control, stage);
    };
    for (std::size_t i = 0; i < model::kStageCount; ++i) {
        const Stage stage = model::stage_at(i);
        switch (control->load()) {
            case runner::kPause: return Ended{Ended::Kind::paused, stage, {}};
            case runner::kCancel: return Ended{Ended::Kind::cancelled, stage, {}};
            default: break;
        }
        if (stage_done(dir, stage, video)) continue;
        if (!needed(stage, video, screenshots)) {
            if (auto ended = keep(stage, "progress", [&] { return db.set_job_progress(job.id, progress_after(i)); })) {
                return *ended;
            }
            continue;
        }
        if (auto ended = keep(stage, "stage", [&] { return db.set_job_stage(job.id, stage); })) return *ended;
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
                if (note_outcome(lists, stage, had_nothing_to_do, fell_short)) {
                    if (auto ended = keep(stage, "stage lists", [&] {
                            return db.set_job_stage_lists(job.id, lists.skipped, lists.fell_short);
                        })) {
                        return *ended;
                    }
                }
                CW_TRY(write_marker(dir, stage));
                if (auto ended = keep(stage, "progress", [&] { return db.set_job_progress(job.id, progress_after(i)); })) {
                    return *ended;
                }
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
                      shown::for_log(e.message));
            // A pause or cancel asked for meanwhile ends the wait at once.
            sleep_for(policy, policy.delay * attempts, stop, [&control] { return control->load() != runner::kRun; });
            if (stop.stop_requested()) return Ended{Ended::Kind::abandoned, stage, {}};
            if (control->load() == runner::kPause) return Ended{Ended::Kind::paused, stage, {}};
            if (control->load() == runner::kCancel) return Ended{Ended::Kind::cancelled, stage, {}};
        }
    }
    return Ended{Ended::Kind::completed, Stage::assemble, {}};
}

// The status a run ends with, and its reason.
struct Outcome {
    JobStatus status = JobStatus::done;
    std::optional<std::string> error;
};

// The run from the claim to the outcome it ends with; none when the worker
// was stopped and writes nothing more.
AppResult<std::optional<Outcome>> run_job_once(const Job& job, queue::JobQueue& queue, runner::StageRunner& runner,
                                               const RetryPolicy& policy,
                                               const std::shared_ptr<runner::Control>& control, std::stop_token stop) {
    const auto dir = queue.project_dir(job.id);
    {
        std::error_code ec;
        std::filesystem::create_directories(dir / ".stages", ec);
        if (ec) return AppError::from_file_error("could not create " + (dir / ".stages").string() + ": " + ec.message());
    }
    StageLists lists{job.skipped_stages, job.fell_short_stages};
    CW_TRY_ASSIGN(Ended ended, run_stages(job, queue, runner, policy, control, dir, stop, lists));

    Outcome outcome;
    switch (ended.kind) {
        case Ended::Kind::abandoned: return std::optional<Outcome>();
        case Ended::Kind::completed: {
            cleanup_working_files(queue, job, dir);
            const db::Db& db = queue.db();
            // The end of a completed job is its own: a stop asked for now comes too late.
            if (land(policy, stop, job.id, "progress", [&] { return db.set_job_progress(job.id, 1.0); }) ==
                    Landed::stopped ||
                land(policy, stop, job.id, "stage", [&] { return db.set_job_stage(job.id, std::nullopt); }) ==
                    Landed::stopped) {
                return std::optional<Outcome>();
            }
            if (queue.events()) queue.events()->stage_changed(stage_changed(job, std::nullopt, lists));
            break;
        }
        case Ended::Kind::paused: outcome.status = JobStatus::paused; break;
        case Ended::Kind::cancelled: outcome.status = JobStatus::cancelled; break;
        case Ended::Kind::failed:
            outcome.status = JobStatus::failed;
            outcome.error = std::string(model::as_str(ended.stage)) + ": " + ended.message;
            break;
    }
    return std::optional<Outcome>(std::move(outcome));
}

// Whether the job's row could be read when it was claimed.
enum class Row { readable, unreadable };

// Writes the job's outcome until it lands, then tells the page; false when
// the worker was stopped first. Every end a worker gives a job passes here,
// and so does its reason, which often quotes a provider, a site or a file:
// what is stored and sent is the one short line the screens show.
bool land_outcome(const std::string& id, const Outcome& outcome, queue::JobQueue& queue, const RetryPolicy& policy,
                  std::stop_token stop, Row row = Row::readable) {
    std::optional<std::string> error;
    if (outcome.error) error = shown::message(*outcome.error);
    std::optional<events::JobStatusChanged> changed;
    const auto landed = land(policy, stop, id, "status", [&]() -> AppResult<void> {
        if (row == Row::unreadable) {
            // A row that cannot be read can only be failed where it stands.
            CW_TRY_ASSIGN(bool failed, queue.db().fail_unreadable_job(id, error.value_or("")));
            if (failed) changed = events::JobStatusChanged{id, JobStatus::failed, error, std::nullopt};
            return ok_v;
        }
        CW_TRY_ASSIGN(Job job, queue.db().change_status(id, outcome.status, error));
        changed = events::JobStatusChanged{job.id, job.status, job.error, std::nullopt};
        return ok_v;
    });
    if (landed == Landed::stopped) return false;
    if (changed && queue.events()) queue.events()->status_changed(std::move(*changed));
    return true;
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
    auto result = run_job_once(job, queue, runner, policy, control, stop);
    std::optional<Outcome> outcome;
    if (result.ok()) {
        outcome = std::move(result).value();
        if (!outcome) return ok_v;  // stopped: the next start takes the job up again
    } else {
        // A failure outside the stages ends the job with its reason, never
        // leaves it "running".
        outcome = Outcome{JobStatus::failed, result.error().text()};
    }
    if (!land_outcome(job.id, *outcome, queue, policy, stop)) return ok_v;
    // A request made during this run is spent now; the next run starts clean.
    control->exchange(runner::kRun);
    if (!result.ok()) return result.error();
    return ok_v;
}

AppResult<bool> process_next(queue::JobQueue& queue, runner::StageRunner& runner, const RetryPolicy& policy,
                             std::stop_token stop) {
    CW_TRY_ASSIGN(auto row, queue.claim_next());
    if (!row) return false;
    const std::string id = row->id;
    // However the run ends, the worker holds the job no more.
    struct Release {
        queue::JobQueue& queue;
        const std::string& id;
        ~Release() { queue.release(id); }
    } release{queue, id};
    auto job = Job::try_from(*row);
    if (!job.ok()) {
        // A row that cannot be read would stay "running" for good: fail it.
        land_outcome(id, Outcome{JobStatus::failed, job.error().message()}, queue, policy, stop, Row::unreadable);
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
        land_outcome(job->id, Outcome{JobStatus::failed, *thrown}, queue, policy, stop);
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

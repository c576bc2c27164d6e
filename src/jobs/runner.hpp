#pragma once
// What the worker hands a stage and what a stage gives back: the stage
// context with its progress channel and the job's control flag, the three
// kinds of stage error, and the interface through which a stage is run.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/mod.hpp"
#include "jobs/model.hpp"
#include "util/result.hpp"

namespace clipwren::jobs::events {
class JobEvents;
}
namespace clipwren::jobs::calls {
class StageCalls;
}

namespace clipwren::jobs::runner {

// A job's control byte, shared between the queue, the worker and the stages.
using Control = std::atomic<std::uint8_t>;
inline constexpr std::uint8_t kRun = 0;
inline constexpr std::uint8_t kPause = 1;
inline constexpr std::uint8_t kCancel = 2;

// How a stage ended when it did not succeed.
struct StageError {
    enum class Kind { interrupted, transient, fatal };
    Kind kind = Kind::fatal;
    std::string message;  // empty for interrupted

    // The stage stopped because a pause or cancel was asked for.
    static StageError interrupted() { return {Kind::interrupted, {}}; }
    // Another attempt may pass; the worker runs the stage again.
    static StageError transient(std::string m) { return {Kind::transient, std::move(m)}; }
    // Another attempt would fail the same way; the job fails.
    static StageError fatal(std::string m) { return {Kind::fatal, std::move(m)}; }

    bool operator==(const StageError&) const = default;
};

using StageResult = Result<void, StageError>;

// Time between progress writes to the job row.
inline constexpr std::chrono::milliseconds kProgressWriteInterval{250};

// One attempt of one stage of one job.
class StageCtx {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    StageCtx(model::Job job, std::filesystem::path dir, std::shared_ptr<Control> control, db::Db db,
             std::shared_ptr<events::JobEvents> events, model::Stage stage, Clock clock = {});

    // A copy of the job as the worker claimed it.
    model::Job job;
    // The job's project folder; it exists and holds `.stages`.
    std::filesystem::path dir;
    std::shared_ptr<Control> control;
    db::Db db;
    std::shared_ptr<events::JobEvents> events;
    model::Stage stage;
    // The model calls of this run: their usage, and the replies the stage
    // keeps. The stage dispatcher sets it for each run; none counts nothing
    // and keeps nothing.
    std::shared_ptr<calls::StageCalls> calls;

    // The one progress channel of a stage: `fraction` of this stage is done.
    // Sends a progress event every time; stores the job's overall progress
    // at most every 250 ms. Never fails.
    void report(double fraction, std::optional<std::string> message = std::nullopt);

    // 0 run, 1 pause requested, 2 cancel requested.
    std::uint8_t control_value() const { return control->load(); }
    // A pause or cancel has been asked for: the stage should stop and
    // return StageError::interrupted().
    bool stop_requested() const { return control_value() != kRun; }

    // The stage had nothing of its own to do for this job (no captions to
    // fetch for a file, captions that make listening needless, no picture
    // made); it still succeeds, and its job shows the stage as skipped.
    void skip() { skipped_ = true; }
    bool skipped() const { return skipped_; }
    // The stage tried and could not do what it was for (every picture
    // request failed), yet the job goes on without it; its job shows the
    // stage as such, never as skipped or done.
    void fall_short() { fell_short_ = true; }
    bool fell_short() const { return fell_short_; }

private:
    bool skipped_ = false;
    bool fell_short_ = false;
    Clock clock_;
    std::mutex progress_mu_;
    std::chrono::steady_clock::time_point last_progress_write_;
};

// Overall progress of a job while `stage` is `fraction` done.
double overall_progress(model::Stage stage, double fraction);

// Runs one stage of one job, blocking until the stage ends.
class StageRunner {
public:
    virtual ~StageRunner() = default;
    virtual StageResult run(StageCtx& ctx) = 0;
    // Once before a run of the job's stages: what an earlier run left that
    // this one must not adopt may go, so that its stage runs again.
    virtual void prepare(StageCtx& /*ctx*/) {}
};

}  // namespace clipwren::jobs::runner

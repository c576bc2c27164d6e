/*
 * Maps a stage's fraction onto the whole job's progress, then passes it to listeners and, less
 * often, to the job's row.
 */
#include "jobs/runner.hpp"

#include <algorithm>
#include <cmath>

#include "jobs/events.hpp"

namespace clipwren::jobs::runner {

double overall_progress(model::Stage stage, double fraction) {
    // NaN would pass through clamp unchanged, so it becomes 0 first.
    double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    // With fourteen stages, index 3 half done gives 3.5 / 14 = 0.25.
    double overall = (f + static_cast<double>(model::index_of(stage))) / static_cast<double>(model::kStageCount);
    return std::min(overall, 1.0);
}

// The last write time starts at construction, so reports in the first 250 ms store nothing;
// `clock_` must stay declared before it.
StageCtx::StageCtx(model::Job job_, std::filesystem::path dir_, std::shared_ptr<Control> control_, db::Db db_,
                   std::shared_ptr<events::JobEvents> events_, model::Stage stage_, Clock clock)
    : job(std::move(job_)),
      dir(std::move(dir_)),
      control(std::move(control_)),
      db(std::move(db_)),
      events(std::move(events_)),
      stage(stage_),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      last_progress_write_(clock_()) {}

void StageCtx::report(double fraction, std::optional<std::string> message) {
    const double overall = overall_progress(stage, fraction);
    if (events) events->progress(events::JobProgress{job.id, stage, overall, std::move(message)});
    {
        std::lock_guard lk(progress_mu_);
        auto now = clock_();
        if (now - last_progress_write_ < kProgressWriteInterval) return;
        // Set before the write, so a failed one also waits out the interval.
        last_progress_write_ = now;
    }
    // Progress in the row is a convenience; a failed write changes nothing else.
    (void)db.set_job_progress(job.id, overall);
}

}  // namespace clipwren::jobs::runner

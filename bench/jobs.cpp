// The job engine's own overhead: a job of fourteen stages that do nothing,
// claimed and run by the worker, and the job list over 10,000 stored jobs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "db/mod.hpp"
#include "db/sql.hpp"
#include "jobs/events.hpp"
#include "jobs/model.hpp"
#include "jobs/queue.hpp"
#include "jobs/runner.hpp"
#include "jobs/worker.hpp"
#include "support/temp_dir.hpp"

using namespace clipwren;
using Clock = std::chrono::steady_clock;

namespace {

// Each stage returns a default result at once, so the time measured around a job is the engine's
// own work.
struct NoopRunner : jobs::runner::StageRunner {
    jobs::runner::StageResult run(jobs::runner::StageCtx&) override { return {}; }
};

// Events go nowhere, as with no window open.
struct NullEvents : jobs::events::JobEvents {
    // Empty bodies leave the sender with little more than the cost of building an event and making
    // a virtual call.
    void progress(jobs::events::JobProgress) override {}
    void stage_changed(jobs::events::JobStageChanged) override {}
    void status_changed(jobs::events::JobStatusChanged) override {}
    void transcript_segment(jobs::events::TranscriptSegment) override {}
    void frame_described(jobs::events::FrameDescribed) override {}
    void article_section_written(jobs::events::ArticleSectionWritten) override {}
};

// The target counts in double, so fractions survive without a duration_cast: 1500000 ns gives 1.5.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Works on a copy, so the worst time can still be taken from the caller's list afterwards. It
// needs at least one value; of 100 times it returns index 50, the 51st smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

jobs::model::JobOptions own_video_options() {
    jobs::model::JobOptions o;
    o.ai_mode = jobs::model::AiMode::cloud;
    o.own_video = true;
    o.focus_keyword = "coffee grinder";
    return o;
}

}  // namespace

int main() {
    testing::TempDir dir;
    auto db = db::Db::open(dir / "clipwren.db");
    if (!db.ok()) {
        std::fprintf(stderr, "cannot open the database: %s\n", db.error().text().c_str());
        return 1;
    }
    auto queue = jobs::queue::JobQueue::create(db.value(), dir / "projects", std::make_shared<NullEvents>());
    NoopRunner runner;
    const jobs::worker::RetryPolicy policy{};

    // 1. Jobs of fourteen no-op stages (an own video file: no stage is passed over).
    auto video = dir / "input.mp4";
    // The unnamed stream closes at the end of this statement, so the one-byte file is complete
    // before the first job refers to it.
    std::ofstream(video) << "x";
    constexpr int kJobs = 100;
    std::vector<double> per_job;
    for (int i = 0; i < kJobs; ++i) {
        // Creating the job stays outside the clock. Jobs are made and run one by one, so the time
        // does not include a growing backlog.
        auto job = queue->create(jobs::model::NewJob{video.string(), own_video_options()});
        if (!job.ok()) return 1;
        auto start = Clock::now();
        auto ran = jobs::worker::process_next(*queue, runner, policy);
        per_job.push_back(ms(Clock::now() - start));
        // Two outcomes count as failure: an error, and a success whose value is false. Accepting
        // the second would let a call that ran no job into the figures.
        if (!ran.ok() || !ran.value()) {
            std::fprintf(stderr, "the job did not run\n");
            return 1;
        }
    }
    std::printf("job of 14 no-op stages: median %.2f ms, worst %.2f ms over %d jobs (aim: under 20 ms)\n",
                median(per_job), *std::max_element(per_job.begin(), per_job.end()), kJobs);

    {
        auto start = Clock::now();
        // The mean of 200 calls, since one is short: 50 ms in total prints as 0.25. The results
        // are dropped because only the time matters here.
        for (int i = 0; i < 200; ++i) (void)db.value().set_job_progress("x", 0.5);
        std::printf("one progress write: %.2f ms\n", ms(Clock::now() - start) / 200);
    }

    // 2. list_jobs over 10,000 stored jobs: the query, the row conversion and the reply text.
    {
        // This job is not run. It is the row that the INSERT below copies, so the stored jobs get
        // a real source, options and routing without going through the queue.
        auto base = queue->create(jobs::model::NewJob{"https://www.youtube.com/watch?v=b", own_video_options()});
        if (!base.ok()) return 1;
        auto conn = db.value().connect();
        if (!conn.ok()) return 1;
        // All rows share one transaction, so they are committed once rather than one by one.
        // CW_TRY leaves the lambda with the error, which then reaches the check on filled.
        auto filled = conn.value().transaction([&]() -> AppResult<void> {
            CW_TRY_ASSIGN(auto st, conn.value().prepare(
                                       "INSERT INTO jobs (id, source_url, source_kind, title, duration_ms, options_json, "
                                       "status, stage, progress, error, routing_json, prompt_version, created_at, "
                                       "updated_at) SELECT ?1, source_url, source_kind, 'A video title', 600000, "
                                       "options_json, 'done', NULL, 1.0, NULL, routing_json, '2025-09-z', created_at + ?2, "
                                       "updated_at FROM jobs WHERE id = ?3"));
            // From 101 to 9999 there are 9899 rows; with the 100 jobs run above and the base job
            // that makes exactly 10000.
            for (int i = static_cast<int>(kJobs) + 1; i < 10000; ++i) {
                // The number makes each id unique and, added to created_at, gives each row its own
                // creation time. The statement is prepared once and must be reset before new
                // values can be bound for the next row.
                st.bind(1, "bench-" + std::to_string(i)).bind(2, i).bind(3, base.value().id);
                CW_TRY(st.run());
                CW_TRY(st.reset());
            }
            return ok_v;
        });
        if (!filled.ok()) {
            std::fprintf(stderr, "cannot store the jobs: %s\n", filled.error().text().c_str());
            return 1;
        }
    }
    // What the command does: each row written into the reply as it is read.
    std::vector<double> list_times;
    std::size_t bytes = 0;
    for (int round = 0; round < 9; ++round) {
        auto start = Clock::now();
        auto reply = db.value().list_jobs_text();
        list_times.push_back(ms(Clock::now() - start));
        if (!reply.ok()) return 1;
        // Only the size of the last reply is kept. The stored jobs do not change between rounds,
        // so one size serves for all nine.
        bytes = reply.value().size();
    }
    // The number of jobs is read back outside the timed rounds, so the report shows what is stored
    // rather than what was planned.
    auto count = db.value().list_jobs();
    if (!count.ok()) return 1;
    std::printf("list_jobs over %zu jobs: median %.1f ms, reply %zu bytes (aim: under 50 ms)\n", count.value().size(),
                median(list_times), bytes);
    return 0;
}

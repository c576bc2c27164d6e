#pragma once
// Runs the real job worker until a job leaves the queue and its stages.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "db/mod.hpp"
#include "jobs/queue.hpp"
#include "jobs/worker.hpp"

namespace clipwren::testing {

// The job as it ended: done, failed, paused or cancelled. Retries wait 1 ms
// and a failed stage is not run again.
inline jobs::model::Job run_to_end(const std::shared_ptr<jobs::queue::JobQueue>& queue,
                                   const std::shared_ptr<jobs::runner::StageRunner>& runner, const db::Db& db,
                                   const jobs::model::Job& job, int polls = 1200) {
    jobs::worker::Worker w(queue, runner, {std::chrono::milliseconds(1), 0, std::chrono::milliseconds(1)});
    for (int i = 0; i < polls; ++i) {
        auto now = db.require_job(job.id);
        if (now.ok() && now->status != jobs::model::JobStatus::queued && now->status != jobs::model::JobStatus::running)
            return now.value();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the job did not end";
    return job;
}

}  // namespace clipwren::testing

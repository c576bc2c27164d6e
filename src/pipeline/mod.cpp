#include "pipeline/mod.hpp"

#include "jobs/calls.hpp"
#include "pipeline/write/assemble.hpp"
#include "pipeline/ingest/audio.hpp"
#include "pipeline/ingest/download.hpp"
#include "pipeline/fast/fast.hpp"
#include "pipeline/planning/frame_matching.hpp"
#include "pipeline/frames/understanding.hpp"
#include "pipeline/frames/frames.hpp"
#include "pipeline/frames/illustrate.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/planning/outline.hpp"
#include "pipeline/ingest/probe.hpp"
#include "proc/mod.hpp"
#include "pipeline/ingest/scenes.hpp"
#include "pipeline/planning/topics.hpp"
#include "pipeline/ingest/transcribe.hpp"
#include "pipeline/write/write.hpp"

#include <string>

#include "util/log.hpp"

namespace clipwren::pipeline {

using jobs::model::Depth;
using jobs::model::Stage;

namespace {

// A stage whose code is not part of this build fails the job plainly.
StageResult unavailable(PipelineRunner&, StageCtx& ctx) {
    return StageError::fatal("the " + std::string(jobs::model::as_str(ctx.stage)) +
                             " stage is not available in this version");
}

}  // namespace

PipelineRunner::PipelineRunner(std::filesystem::path data_dir, std::shared_ptr<sidecar::server::Servers> servers,
                               std::shared_ptr<ai::router::Router> router)
    : data_dir_(std::move(data_dir)), servers_(std::move(servers)), router_(std::move(router)) {}

// One row per stage, in execution order.
StageFn stage_entry(Stage stage, Depth depth) {
    switch (stage) {
        case Stage::probe: return ingest::probe::run;
        case Stage::download: return ingest::download::run;
        case Stage::subtitles: return ingest::download::run_subtitles;
        case Stage::audio: return ingest::audio::run;
        case Stage::transcribe: return ingest::transcribe::run;
        case Stage::scenes: return ingest::scenes::run;
        case Stage::frames: return frames::run;
        case Stage::frame_understanding: return frames::understanding::run;
        case Stage::topics: return planning::topics::run;
        case Stage::outline: return planning::outline::run;
        case Stage::frame_matching: return planning::frame_matching::run;
        case Stage::write:
            return depth == Depth::thorough ? write::run : fast::run;
        case Stage::illustrate: return frames::illustrate::run;
        case Stage::assemble: return write::assemble::run;
    }
    return unavailable;
}

void PipelineRunner::prepare(StageCtx& ctx) {
    if (router_) llm::forget_other_plan(*router_, ctx);
}

StageResult PipelineRunner::run(StageCtx& ctx) {
    // A run that was killed may have left a program writing into the project
    // folder; this stage must not share its files with it.
    if (auto n = proc::end_orphans(ctx.dir); n > 0) {
        log::warn("pipeline", "job {}: ended {} program(s) left from an earlier run", ctx.job.id, n);
    }
    // The write stage keeps its replies, so a run after a failure asks only
    // what it has no answer to; every stage counts what its calls cost.
    auto calls = ctx.stage == Stage::write
                     ? std::make_shared<jobs::calls::StageCalls>(ctx.dir / std::string(llm::kRepliesFile))
                     : std::make_shared<jobs::calls::StageCalls>();
    ctx.calls = calls;
    auto result = stage_entry(ctx.stage, ctx.job.options.depth)(*this, ctx);
    ctx.calls.reset();
    if (const auto spent = calls->tally(); spent != jobs::calls::Tally{}) {
        log::info("pipeline", "job {}: {} stage: {}", ctx.job.id, jobs::model::as_str(ctx.stage),
                  jobs::calls::describe(spent));
    }
    // The article is written: the replies it was written from are spent.
    // Otherwise the next run of the stage takes them up.
    calls->end(result.ok());
    return result;
}

Result<std::filesystem::path, StageError> PipelineRunner::require(sidecar::Sidecar program) const {
    auto found = sidecar::require(data_dir_, program);
    if (found.ok()) return std::move(found).value();
    const auto& problem = found.error();
    if (problem.transient) return StageError::transient(problem.message);
    return StageError::fatal(problem.message);
}

}  // namespace clipwren::pipeline

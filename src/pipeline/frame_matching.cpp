#include "pipeline/frame_matching.hpp"

#include "jobs/runner.hpp"
#include "pipeline/mod.hpp"

namespace clipwren::pipeline::frame_matching {

using jobs::runner::StageError;

Result<void, StageError> run(PipelineRunner&, jobs::runner::StageCtx& ctx) {
    // Nothing is read or written in the fast depth, not even outline.json.
    if (ctx.job.options.depth == jobs::model::Depth::fast) return {};
    return err(StageError::fatal("screenshot placement for the thorough depth is not available in this version"));
}

}  // namespace clipwren::pipeline::frame_matching

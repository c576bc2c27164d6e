#pragma once
// The frame matching stage: the screenshots each outline section shows. The
// fast writer places its screenshots itself, so a fast job skips it.
#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"

namespace clipwren::pipeline::frame_matching {

Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

}  // namespace clipwren::pipeline::frame_matching

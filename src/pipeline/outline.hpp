#pragma once
// The outline stage: the article's plan, stored as outline.json. A fast job
// gets a placeholder without sections.
#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"

namespace clipwren::pipeline::outline {

Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

}  // namespace clipwren::pipeline::outline

#pragma once
// The names a stage's header needs to declare its entry, without the runner's
// headers.

namespace clipwren::jobs::runner {
struct StageError;
class StageCtx;
}  // namespace clipwren::jobs::runner

namespace clipwren::pipeline {
class PipelineRunner;
}  // namespace clipwren::pipeline

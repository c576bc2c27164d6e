#pragma once
// The names a stage's header needs to declare its entry, or a service its
// model calls, without the runner's or the router's headers.

namespace clipwren::ai::router {
class Router;
}  // namespace clipwren::ai::router

namespace clipwren::jobs::runner {
struct StageError;
class StageCtx;
}  // namespace clipwren::jobs::runner

namespace clipwren::pipeline {
class PipelineRunner;
}  // namespace clipwren::pipeline

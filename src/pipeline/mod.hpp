#pragma once
// The stage dispatcher: hands each stage of a job to the code that runs it,
// and gives stages the checked path of an external program.
#include <filesystem>
#include <memory>

#include "jobs/runner.hpp"
#include "sidecar/mod.hpp"

namespace clipwren::sidecar::server {
class Servers;
}
namespace clipwren::ai::router {
class Router;
}

namespace clipwren::pipeline {

using jobs::runner::StageCtx;
using jobs::runner::StageError;
using jobs::runner::StageResult;

class PipelineRunner : public jobs::runner::StageRunner {
public:
    PipelineRunner(std::filesystem::path data_dir, std::shared_ptr<sidecar::server::Servers> servers,
                   std::shared_ptr<ai::router::Router> router);

    // Runs the context's stage and returns its result unchanged.
    StageResult run(StageCtx& ctx) override;
    // A plan (topics, outline) that another model than the one answering
    // its role now wrote goes, with all written from it, and is made afresh.
    void prepare(StageCtx& ctx) override;

    // A working program file, or a stage error with the lookup's text:
    // transient when its version check took too long, fatal otherwise.
    Result<std::filesystem::path, StageError> require(sidecar::Sidecar program) const;

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::shared_ptr<sidecar::server::Servers>& servers() const { return servers_; }
    const std::shared_ptr<ai::router::Router>& router() const { return router_; }

private:
    std::filesystem::path data_dir_;
    std::shared_ptr<sidecar::server::Servers> servers_;
    std::shared_ptr<ai::router::Router> router_;
};

// The shape of every stage entry point.
using StageFn = StageResult (*)(PipelineRunner& runner, StageCtx& ctx);

// The entry point of a stage; the write stage picks its writer by the job's depth.
StageFn stage_entry(jobs::model::Stage stage, jobs::model::Depth depth);

}  // namespace clipwren::pipeline

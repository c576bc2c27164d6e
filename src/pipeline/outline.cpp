#include "pipeline/outline.hpp"

#include <string>

#include "jobs/runner.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/probe.hpp"
#include "util/files.hpp"
#include "writing/model.hpp"

namespace clipwren::pipeline::outline {

using jobs::runner::StageError;

namespace {

// The fast depth's outline: the video's title and the user's keyword, no
// sections; the fast writer plans the article itself.
writing::model::Outline placeholder(const jobs::runner::StageCtx& ctx) {
    writing::model::Outline o;
    if (auto source = probe::read_source(ctx.dir)) o.title = source->title;
    o.focus_keyword = ctx.job.options.focus_keyword.value_or("");
    o.source = "fast";
    return o;
}

}  // namespace

Result<void, StageError> run(PipelineRunner&, jobs::runner::StageCtx& ctx) {
    if (ctx.job.options.depth != jobs::model::Depth::fast)
        return err(StageError::fatal("outline planning for the thorough depth is not available in this version"));
    auto bytes = placeholder(ctx).write_pretty_json();
    if (!bytes.ok()) return err(StageError::fatal(bytes.error().text()));
    if (auto wrote = files::write_bytes(ctx.dir / "outline.json", bytes.value()); !wrote.ok())
        return err(StageError::fatal(wrote.error()));
    return {};
}

}  // namespace clipwren::pipeline::outline

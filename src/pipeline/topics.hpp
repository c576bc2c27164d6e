#pragma once
// The topics stage: the video's transcript split into topics, stored as
// topics.json for the outline. A fast job only checks that there is speech.
#include <string_view>

#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"

namespace clipwren::pipeline::topics {

inline constexpr std::string_view kNoSpeech =
    "No speech was found in this video, so there is nothing to write an article from.";

Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

}  // namespace clipwren::pipeline::topics

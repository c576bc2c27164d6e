/*
 * Checks that the job's transcript holds speech and writes an empty topic list for a fast job.
 * Data goes from transcript.json through the parser to topics.json, and a failure at any step ends
 * the stage as fatal.
 */
#include "pipeline/topics.hpp"

#include <algorithm>
#include <string>

#include "jobs/runner.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/transcript.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::topics {

using jobs::runner::StageError;

Result<void, StageError> run(PipelineRunner&, jobs::runner::StageCtx& ctx) {
    auto bytes = files::read_bytes(ctx.dir / "transcript.json");
    if (!bytes.ok()) return err(StageError::fatal(bytes.error()));
    auto transcript = transcript::Transcript::read_json(bytes.value());
    if (!transcript.ok()) return err(StageError::fatal(transcript.error()));
    const auto& segments = transcript.value().segments;
    // Segments of white space alone don't count as speech, and an empty list has none.
    const bool speech = std::any_of(segments.begin(), segments.end(),
                                    [](const auto& s) { return !unicode::trim(s.text).empty(); });
    // Tested before the depth, so a silent video gets this message at either depth.
    if (!speech) return err(StageError::fatal(std::string(kNoSpeech)));

    if (ctx.job.options.depth != jobs::model::Depth::fast)
        return err(StageError::fatal("topic planning for the thorough depth is not available in this version"));

    // The fast writer plans from the facts; an empty list keeps the file's shape.
    if (auto wrote = files::write_bytes(ctx.dir / "topics.json", "[]"); !wrote.ok())
        return err(StageError::fatal(wrote.error()));
    return {};
}

}  // namespace clipwren::pipeline::topics

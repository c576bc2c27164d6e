#pragma once
// The scene stage: the moments of the job's video at which screenshots will
// be taken, written as scenes.json.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"

namespace clipwren::pipeline::ingest::scenes {

// The scene stage: scenes.json from video.mp4 and the duration in source.json.
Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

inline constexpr double kThreshold = 0.3;
inline constexpr int64_t kFillStepMs = 20000;

// "select='gt(scene,0.3)',showinfo"
std::string filter_text();

// ffmpeg's arguments for the scene detection.
std::vector<std::string> scene_args(const std::filesystem::path& video);

// The pts_time of a showinfo line, in milliseconds.
std::optional<int64_t> parse_showinfo_time(std::string_view line);

// The detected times with 0, kept inside the video, sorted, and filled with
// evenly spaced moments where the video runs long without a change.
std::vector<int64_t> with_fallback(std::vector<int64_t> detected, int64_t duration_ms, int64_t step_ms);

// The compact JSON array of scenes.json.
std::string scenes_json(const std::vector<int64_t>& moments);

}  // namespace clipwren::pipeline::ingest::scenes

#pragma once
// The audio stage: the job's video becomes audio.wav (mono, 16 kHz, 16-bit
// PCM) for speech recognition.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"

namespace clipwren::pipeline::ingest::audio {

// The audio stage: audio.wav from video.mp4.
Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

inline constexpr std::string_view kNoAudio = "this video has no audio track to transcribe";

// ffmpeg's arguments for the extraction.
std::vector<std::string> audio_args(const std::filesystem::path& video, const std::filesystem::path& wav);

// The position in milliseconds of an "out_time_us=" or "out_time_ms=" progress line.
std::optional<int64_t> parse_out_time_ms(std::string_view line);

}  // namespace clipwren::pipeline::ingest::audio

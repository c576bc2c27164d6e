#pragma once
// The probe stage: what a job's source is (yt-dlp for a link, ffprobe for a
// file), written as source.json. Also the yt-dlp command-line base and the
// plain-language reading of its errors, which every yt-dlp user shares.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"

namespace clipwren::pipeline {

// "--ignore-config", "--no-exec", "--no-playlist", "--no-warnings".
std::vector<std::string> ytdlp_base_args();

// A failed yt-dlp run in one sentence, and whether another attempt may pass.
struct YtdlpFailure {
    bool transient = true;
    std::string message;
};
YtdlpFailure classify_ytdlp_error(std::string_view stderr_text);

// The same as the stage error a yt-dlp stage returns (never interrupted).
jobs::runner::StageError friendly_ytdlp_error(std::string_view stderr_text);

// Only http and https links go to yt-dlp.
bool is_web_link(std::string_view link);
// The stage error for a link that is neither.
inline constexpr std::string_view kNotAWebLink = "the video link must start with http:// or https://";

}  // namespace clipwren::pipeline

namespace clipwren::pipeline::ingest::probe {

struct Chapter {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    std::string title;
    bool operator==(const Chapter&) const = default;
};

struct SourceInfo {
    std::string title;
    int64_t duration_ms = 0;  // 0 when unknown
    std::optional<std::string> uploader;
    std::optional<std::string> language;
    std::vector<Chapter> chapters;
    std::vector<std::string> subtitle_langs;
    std::vector<std::string> auto_caption_langs;
    std::optional<std::string> webpage_url;
    bool is_live = false;

    // The bytes of source.json: pretty JSON in field order, no final line feed.
    std::string write_json() const;
    // Reads source.json; the problem text on failure.
    static Result<SourceInfo, std::string> read_json(std::string_view bytes);

    bool operator==(const SourceInfo&) const = default;
};

// The base arguments, "-J", "--" and the link.
std::vector<std::string> probe_args(std::string_view link);

Result<SourceInfo, std::string> parse_ytdlp_json(std::string_view stdout_text);
Result<SourceInfo, std::string> parse_ffprobe_json(std::string_view stdout_text, std::string_view fallback_title);

// The file name of a path without its last extension, or "Video".
std::string fallback_title(std::string_view path);

// The probe stage: source.json and the job's title and duration.
Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

// The source.json of a project folder; none when it is missing or cannot be read.
std::optional<SourceInfo> read_source(const std::filesystem::path& dir);
// Its duration; none when it cannot be read.
std::optional<int64_t> stored_duration_ms(const std::filesystem::path& dir);

// ffprobe's arguments for reading a video file's format and streams as JSON.
std::vector<std::string> ffprobe_args(const std::filesystem::path& file);

}  // namespace clipwren::pipeline::ingest::probe

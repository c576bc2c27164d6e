#pragma once
// The download stage (the job's own video as video.mp4, or the empty
// screenshot lists for someone else's video) and the subtitles stage (one
// caption track as subs.vtt, with the marker subs.auto for automatic captions).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/ingest/probe.hpp"

namespace clipwren::pipeline::ingest::download {

// yt-dlp's command line for an own video: at most 720 pixels high, merged
// into one MP4 at `output`, one progress line per update.
std::vector<std::string> download_args(std::string_view link, const std::filesystem::path& output,
                                       const std::filesystem::path& ffmpeg);

// The fraction done of a "PROGRESS downloaded total estimate" line.
std::optional<double> parse_progress(std::string_view line);

struct CaptionChoice {
    std::string lang;
    bool automatic = false;
    bool operator==(const CaptionChoice&) const = default;
};

// A human-made caption language for the job's language option.
std::optional<std::string> choose_subtitle_lang(const ingest::probe::SourceInfo& info,
                                                const std::optional<std::string>& language);
// Human-made captions first, then automatic ones; a video's only track is
// its captions whatever its language.
std::optional<CaptionChoice> choose_captions(const ingest::probe::SourceInfo& info, const std::optional<std::string>& language);
// The video's language as its chosen captions tell it, for a video that
// names none: its only track's, or that of its automatic "-orig" track.
std::optional<std::string> language_of_captions(const ingest::probe::SourceInfo& info, const CaptionChoice& choice);

// yt-dlp's command line for one caption track written beside `tmpl`.
std::vector<std::string> subtitle_args(std::string_view link, std::string_view lang, bool automatic,
                                       const std::filesystem::path& tmpl);

// The first ".vtt" file in the folder other than subs.vtt.
std::optional<std::filesystem::path> find_vtt(const std::filesystem::path& folder);

// The download stage.
Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);
// The subtitles stage, and its best-effort path for an own video.
Result<void, jobs::runner::StageError> run_subtitles(PipelineRunner& runner, jobs::runner::StageCtx& ctx);
Result<void, jobs::runner::StageError> run_own_subtitles(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

// The fatal error of a video without a usable caption track.
jobs::runner::StageError no_captions_error();

inline constexpr std::string_view kNoCaptions =
    "This video has no captions, and Clipwren does not download videos, so there is nothing to read. If it is "
    "your own video, download it from YouTube Studio (or your video platform), answer Yes and import the file "
    "instead.";

}  // namespace clipwren::pipeline::ingest::download

/*
 * Builds the ffmpeg command that turns a video into a mono 16 kHz WAV and reads ffmpeg's progress
 * back as milliseconds; parse_out_time_ms fits the "-progress pipe:1" output that audio_args asks
 * for.
 */
#include "pipeline/audio.hpp"

#include <charconv>

#include "pipeline/transcript.hpp"

namespace clipwren::pipeline::audio {

// The "file:" prefix keeps ffmpeg from reading a colon in a name as a protocol.
std::string ffmpeg_file_arg(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    return "file:" + (ec ? p : abs).string();
}

std::vector<std::string> audio_args(const std::filesystem::path& video, const std::filesystem::path& wav) {
    return {"-y",  "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1",    "-i",
            ffmpeg_file_arg(video), "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", ffmpeg_file_arg(wav)};
}

std::optional<int64_t> parse_out_time_ms(std::string_view line) {
    if (line.size() < 12) return std::nullopt;
    std::string_view key = line.substr(0, 12);
    if (key != "out_time_us=" && key != "out_time_ms=") return std::nullopt;
    std::string_view v = pipeline::transcript::trim_white_space(line.substr(12));
    // from_chars takes "-" but not "+", so the plus goes by hand and "+-5" is refused.
    if (!v.empty() && v.front() == '+') {
        v.remove_prefix(1);
        if (!v.empty() && v.front() == '-') return std::nullopt;
    }
    if (v.empty() || v == "-") return std::nullopt;
    int64_t us = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), us);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    // Both keys carry microseconds: 1234567 gives 1234.
    return us / 1000;
}

}  // namespace clipwren::pipeline::audio

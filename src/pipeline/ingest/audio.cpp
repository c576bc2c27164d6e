/*
 * Extracts the sound of video.mp4 into audio.wav with ffmpeg. run starts the tool with the
 * arguments from audio_args, and parse_out_time_ms turns its progress lines into a share of the
 * stored duration. A video without sound ends in the kNoAudio error, whether ffmpeg says so or the
 * result holds no samples.
 */
#include "pipeline/ingest/audio.hpp"

#include <charconv>
#include <chrono>

#include "jobs/runner.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/ingest/probe.hpp"
#include "proc/mod.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::ingest::audio {

// "-progress pipe:1" writes key=value lines to standard output, which run's callback parses; "-y"
// lets a rerun overwrite an older audio.wav.
std::vector<std::string> audio_args(const std::filesystem::path& video, const std::filesystem::path& wav) {
    return {"-y",  "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1",    "-i",
            proc::ffmpeg_file_arg(video), "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", proc::ffmpeg_file_arg(wav)};
}

std::optional<int64_t> parse_out_time_ms(std::string_view line) {
    if (line.size() < 12) return std::nullopt;
    std::string_view key = line.substr(0, 12);
    // ffmpeg gives microseconds under both keys, so one division serves both:
    // "out_time_ms=2500000" is 2500 ms.
    if (key != "out_time_us=" && key != "out_time_ms=") return std::nullopt;
    std::string_view v = unicode::trim(line.substr(12));
    // from_chars takes a minus but no plus, so the plus is cut off here. "+-5" is refused, as it
    // would otherwise read as -5.
    if (!v.empty() && v.front() == '+') {
        v.remove_prefix(1);
        if (!v.empty() && v.front() == '-') return std::nullopt;
    }
    if (v.empty() || v == "-") return std::nullopt;
    int64_t us = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), us);
    // Refuses "N/A", trailing text and values too large for int64_t.
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return us / 1000;
}

StageResult run(PipelineRunner& runner, StageCtx& ctx) {
    CW_TRY_ASSIGN(auto ffmpeg, runner.require(sidecar::Sidecar::ffmpeg));
    const auto video = ctx.dir / "video.mp4";
    const auto wav = ctx.dir / "audio.wav";
    // An unknown duration counts as 0, which turns off the reports in on_line.
    const int64_t duration = ingest::probe::stored_duration_ms(ctx.dir).value_or(0);
    std::optional<std::chrono::steady_clock::time_point> last;
    auto on_line = [&](std::string_view line) {
        auto pos = parse_out_time_ms(line);
        if (!pos || duration <= 0) return;
        auto now = std::chrono::steady_clock::now();
        if (last && now - *last < std::chrono::milliseconds(250)) return;
        last = now;
        ctx.report(static_cast<double>(*pos) / static_cast<double>(duration));
    };
    CW_TRY_ASSIGN(auto out, proc::run(ctx, proc::RunOpts{ffmpeg, audio_args(video, wav), false}, on_line));
    if (!out.success) {
        // ffmpeg refuses to write a file with no stream when the video has no sound.
        if (out.stderr.find("does not contain any stream") != std::string::npos) {
            return err(StageError::fatal(std::string(kNoAudio)));
        }
        return err(StageError::fatal("could not extract the audio track: " + out.stderr));
    }
    std::error_code ec;
    auto size = std::filesystem::file_size(wav, ec);
    // 44 bytes is the length of a plain PCM WAV header, so a file no longer than that has no
    // samples.
    if (ec || size <= 44) return err(StageError::fatal(std::string(kNoAudio)));
    ctx.report(1.0);
    return ok_v;
}

}  // namespace clipwren::pipeline::ingest::audio

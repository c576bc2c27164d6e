/*
 * Picks the moments at which a video is worth a screenshot. ffmpeg plays video.mp4 through a
 * filter that logs only frames differing strongly from the one before; run collects their times
 * from the log lines, and with_fallback cleans the list and fills long quiet stretches. The
 * duration comes from source.json, so the probe stage must have run first.
 */
#include "pipeline/ingest/scenes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "jobs/runner.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/ingest/probe.hpp"
#include "proc/mod.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"
#include "util/text.hpp"

namespace clipwren::pipeline::ingest::scenes {

namespace tx = pipeline::ingest::transcript;

// select drops the frames below the threshold before showinfo sees them, so each logged frame is a
// scene change.
std::string filter_text() { return fmt::format("select='gt(scene,{})',showinfo", kThreshold); }

// The null output discards the pictures, as only the log is wanted. "vfr" stops ffmpeg from
// repeating frames to fill the gaps that select leaves.
std::vector<std::string> scene_args(const std::filesystem::path& video) {
    return {"-hide_banner", "-nostats", "-an", "-i", proc::ffmpeg_file_arg(video), "-vf", filter_text(),
            "-fps_mode", "vfr", "-f", "null", "-"};
}

// A line with "pts_time:12.5" gives 12500. Other log lines give none.
std::optional<int64_t> parse_showinfo_time(std::string_view line) {
    if (line.find("showinfo") == std::string_view::npos) return std::nullopt;
    constexpr std::string_view kKey = "pts_time:";
    std::size_t at = line.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + kKey.size());
    std::size_t next = rest.find(kKey);
    if (next != std::string_view::npos) rest = rest.substr(0, next);
    std::string_view token = unicode::first_token(rest);
    if (token.empty()) return std::nullopt;
    auto secs = text::parse_decimal(token);
    if (!secs) return std::nullopt;
    return text::round_ms(*secs * 1000.0);
}

std::vector<int64_t> with_fallback(std::vector<int64_t> detected, int64_t duration_ms, int64_t step_ms) {
    detected.push_back(0);
    // At least 1, so that the added 0 survives even when the duration is 0.
    const int64_t upper = std::max<int64_t>(duration_ms, 1);
    std::erase_if(detected, [&](int64_t t) { return t < 0 || t >= upper; });
    std::sort(detected.begin(), detected.end());
    detected.erase(std::unique(detected.begin(), detected.end()), detected.end());

    std::vector<int64_t> out;
    // A filler closer than half a step to the next moment is left out. With no changes in 65000 ms
    // and a step of 20000, the result is 0, 20000 and 40000; 60000 is not below 55000. No gap
    // exceeds one and a half steps.
    const int64_t half = step_ms / 2;
    for (std::size_t i = 0; i < detected.size(); ++i) {
        int64_t a = detected[i];
        int64_t b = i + 1 < detected.size() ? detected[i + 1] : duration_ms;
        out.push_back(a);
        // A step of zero would never advance the loop below.
        if (step_ms <= 0) continue;
        for (int64_t t = a + step_ms; t < b - half; t += step_ms) out.push_back(t);
    }
    return out;
}

std::string scenes_json(const std::vector<int64_t>& moments) {
    std::string out = "[";
    for (std::size_t i = 0; i < moments.size(); ++i) {
        if (i != 0) out += ',';
        out += std::to_string(moments[i]);
    }
    out += ']';
    return out;
}

StageResult run(PipelineRunner& runner, StageCtx& ctx) {
    CW_TRY_ASSIGN(auto ffmpeg, runner.require(sidecar::Sidecar::ffmpeg));
    auto duration = ingest::probe::stored_duration_ms(ctx.dir);
    if (!duration || *duration < 1) return err(StageError::fatal("source.json is missing or has no duration"));
    std::vector<int64_t> detected;
    auto on_line = [&](std::string_view line) {
        if (auto t = parse_showinfo_time(line)) detected.push_back(*t);
    };
    CW_TRY_ASSIGN(auto out, proc::run(ctx, proc::RunOpts{ffmpeg, scene_args(ctx.dir / "video.mp4"), false}, on_line));
    if (!out.success) return err(StageError::fatal("scene detection failed: " + out.stderr));
    auto moments = with_fallback(std::move(detected), *duration, kFillStepMs);
    auto written = files::write_bytes(ctx.dir / "scenes.json", scenes_json(moments));
    if (!written.ok()) return err(StageError::fatal(written.error()));
    ctx.report(1.0, std::to_string(moments.size()) + " candidate moments");
    return ok_v;
}

}  // namespace clipwren::pipeline::ingest::scenes

// Ingestion speed: reading a three-hour rolling caption file, and the audio
// and scene stages against plain ffmpeg runs of the same work on the same file.
//
//   bench_ingest [video-seconds]   (default 1200: a twenty-minute talk)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "db/mod.hpp"
#include "jobs/events.hpp"
#include "jobs/queue.hpp"
#include "jobs/runner.hpp"
#include "pipeline/ingest/audio.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/ingest/probe.hpp"
#include "proc/mod.hpp"
#include "pipeline/ingest/scenes.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "sidecar/mod.hpp"
#include "sidecar/server.hpp"
#include "util/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace clipwren;

namespace {

// Hours are not wrapped, while minutes and seconds are taken modulo 60. For example, 3725042 ms
// gives 01:02:05.042.
std::string stamp(int64_t ms) {
    return fmt::format("{:02}:{:02}:{:02}.{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

// Automatic captions as a video platform writes them: each cue repeats the
// line before and adds one with word timings, then a short cue holds both.
std::string rolling_captions(int64_t total_ms) {
    std::string out = "WEBVTT\nKind: captions\nLanguage: en\n\n";
    std::string previous = "welcome back everyone";
    int n = 0;
    // Each round covers two seconds and writes two cues, so three hours make 5400 rounds and 10800
    // cues. A rest shorter than two seconds is left out, and a total below 2000 ms yields the
    // header alone.
    for (int64_t t = 0; t + 2000 <= total_ms; t += 2000, ++n) {
        // The number in the last word makes each new line differ from the one before, so only the
        // deliberate repeats are equal.
        std::string words[4] = {"today", "we", "bake", "bread" + std::to_string(n)};
        std::string timed = words[0];
        // The first word carries no tag; the others start 400, 800 and 1200 ms into the cue. At t
        // = 2000 the line begins today<00:00:02.400><c> we</c>.
        for (int i = 1; i < 4; ++i) timed += fmt::format("<{}><c> {}</c>", stamp(t + 400 * i), words[i]);
        out += fmt::format("{} --> {} align:start position:0%\n{}\n{}\n\n", stamp(t), stamp(t + 1990), previous, timed);
        // The holding cue lasts only 10 ms: in the first round it runs from 00:00:01.990 to
        // 00:00:02.000, where the next round's first cue begins. It shows the new words without
        // timings.
        out += fmt::format("{} --> {} align:start position:0%\n{}\n{} {} {} {}\n\n", stamp(t + 1990), stamp(t + 2000),
                           previous, words[0], words[1], words[2], words[3]);
        previous = fmt::format("{} {} {} {}", words[0], words[1], words[2], words[3]);
    }
    return out;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps the shortest time, because other load on the machine can only lengthen a run. The start
// value is above any real time, so the first run replaces it; with no runs it would be returned as
// it is.
template <class F>
double best_of(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        f();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

// ffmpeg on its own: output to the null device, nothing read.
bool ffmpeg(const std::vector<std::string>& args) {
    proc::SpawnSpec spec;
    spec.program = "/usr/bin/ffmpeg";
    spec.args = args;
    spec.pipes = false;
    auto child = proc::Child::spawn(spec);
    if (!child.ok()) return false;
    auto status = child.value().wait();
    return status.ok() && status.value().success();
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and becomes 10, the shortest video made.
    const int video_seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1200;

    // --- captions ---
    const std::string vtt = rolling_captions(3 * 3600 * 1000);
    std::size_t segments = 0;
    // The count is carried out of the lambda for the report below. It is set again on each of the
    // five runs, from the same text.
    double parse = best_of(5, [&] { segments = pipeline::ingest::transcript::parse_rolling_vtt(vtt).size(); });
    double plain = best_of(5, [&] { pipeline::ingest::transcript::parse_vtt(vtt); });
    // Megabytes here are millions of bytes. Dividing by the best time gives the speed, so 3 MB
    // read in 0.05 s would print as 60 MB/s.
    const double mb = static_cast<double>(vtt.size()) / 1e6;
    fmt::print("rolling captions, 3 h: {:.1f} MB, {} segments\n", mb, segments);
    fmt::print("  parse_rolling_vtt: {:.1f} MB/s (aim: above 50)\n", mb / parse);
    fmt::print("  parse_vtt:         {:.1f} MB/s\n", mb / plain);

    // --- media stages ---
    testing::TempDir tmp;
    fs::path video = tmp / "talk.mp4";
    // Picture and sound are generated by ffmpeg itself at equal length, so no media file has to be
    // at hand. Making the video is not timed.
    if (!ffmpeg({"-y", "-loglevel", "error", "-f", "lavfi", "-i",
                 fmt::format("testsrc=size=320x180:rate=25:duration={}", video_seconds), "-f", "lavfi", "-i",
                 fmt::format("sine=frequency=300:sample_rate=44100:duration={}", video_seconds), "-c:v", "libx264",
                 "-preset", "ultrafast", "-c:a", "aac", video.string()})) {
        fmt::print("could not make the test video\n");
        return 1;
    }
    fs::create_directories(tmp / "programs");
    // The stages are pointed at a link to the ffmpeg that the plain runs use, so a ratio compares
    // the same program on both sides.
    fs::create_symlink("/usr/bin/ffmpeg", tmp / "programs" / "ffmpeg");
    sidecar::override_program_dir(tmp / "programs");

    auto db = db::Db::open(tmp / "data" / "clipwren.db");
    if (!db.ok()) {
        fmt::print("database: {}\n", db.error().text());
        return 1;
    }
    auto events = std::make_shared<jobs::events::RecordingEvents>();
    auto queue = jobs::queue::JobQueue::create(db.value(), tmp / "data" / "projects", events);
    jobs::model::JobOptions options;
    options.own_video = true;
    auto job = queue->create(jobs::model::NewJob{video.string(), options});
    if (!job.ok()) return 1;
    const fs::path dir = queue->project_dir(job->id);
    // The directory, the linked video and source.json stand in for the work of earlier stages, so
    // the audio and scene stages can be run directly. The hard link avoids a copy of the video.
    fs::create_directories(dir / ".stages");
    fs::create_hard_link(video, dir / "video.mp4");
    pipeline::ingest::probe::SourceInfo info;
    info.title = "talk";
    info.duration_ms = video_seconds * 1000LL;
    if (!files::write_bytes(dir / "source.json", info.write_json()).ok()) return 1;

    auto servers = std::make_shared<sidecar::server::Servers>(tmp / "data");
    pipeline::PipelineRunner runner(tmp / "data", servers, nullptr);
    // Builds a new context for each run, so no run takes over the control object of the one
    // before. Building it is part of the measured time.
    auto stage = [&](jobs::model::Stage s) {
        jobs::runner::StageCtx ctx(job.value(), dir, std::make_shared<jobs::runner::Control>(0), db.value(), events, s);
        auto r = runner.run(ctx);
        if (!r.ok()) fmt::print("  stage failed: {}\n", r.error().message);
    };

    const int runs = 5;
    // Stage and plain runs alternate so that a busy machine weighs on both alike.
    auto race = [&](auto&& stage_run, auto&& plain_run) {
        // Each round times one stage run and then one plain run, and both minima are kept apart
        // over the five rounds. The pair holds the stage first, the order in which the callers
        // unpack it.
        double best_stage = 1e300, best_plain = 1e300;
        for (int i = 0; i < runs; ++i) {
            best_stage = std::min(best_stage, best_of(1, stage_run));
            best_plain = std::min(best_plain, best_of(1, plain_run));
        }
        return std::pair{best_stage, best_plain};
    };
    // The plain run takes its arguments from the pipeline's own builder, so the ratio shows what
    // the stage adds around ffmpeg. A stage at 1.05 s against 1.00 s gives 1.05, five percent on
    // top.
    auto [audio_stage, audio_plain] = race([&] { stage(jobs::model::Stage::audio); },
                                           [&] { ffmpeg(pipeline::ingest::audio::audio_args(dir / "video.mp4", tmp / "plain.wav")); });
    auto [scene_stage, scene_plain] = race([&] { stage(jobs::model::Stage::scenes); },
                                           [&] { ffmpeg(pipeline::ingest::scenes::scene_args(dir / "video.mp4")); });

    fmt::print("media stages on a {} s video (best of {}):\n", video_seconds, runs);
    fmt::print("  audio:  stage {:.3f} s, plain ffmpeg {:.3f} s, ratio {:.3f} (aim: at most 1.1)\n", audio_stage,
               audio_plain, audio_stage / audio_plain);
    fmt::print("  scenes: stage {:.3f} s, plain ffmpeg {:.3f} s, ratio {:.3f} (aim: at most 1.1)\n", scene_stage,
               scene_plain, scene_stage / scene_plain);
    // The override names a directory inside tmp, whose lifetime ends when main returns, so it is
    // dropped first.
    sidecar::override_program_dir(std::nullopt);
    return 0;
}

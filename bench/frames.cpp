// Screenshot speed: the frames stage against plain ffmpeg taking the same
// stills one after another, and the analysis plus face detection of one
// 1280 x 720 still, also of stills of other kinds (text, a webcam face, a
// photograph), in wall and CPU time.
//
//   bench_frames [scenes]   (default 40: a scene change every 5 s of a 200 s video)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "db/mod.hpp"
#include "jobs/events.hpp"
#include "jobs/queue.hpp"
#include "jobs/runner.hpp"
#include "pipeline/frames/faces.hpp"
#include "pipeline/frames/frames.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/ingest/probe.hpp"
#include "proc/mod.hpp"
#include "sidecar/mod.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/image.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace clipwren;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Blocks until ffmpeg has ended, so a caller can time a run by reading the clock before and after
// the call. A child that cannot be started, a failed wait and an unsuccessful exit all come back
// as the same false.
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

// Paints squares of 40 x 40 pixels in random colours. The seed alone decides the picture, so each
// benchmark run gets the same stills. At 1280 x 720 that makes 32 x 18 = 576 squares; for sizes
// that 40 does not divide, std::min cuts the last row and column short.
image::Image blocks(uint32_t w, uint32_t h, unsigned seed) {
    image::Image img = image::Image::blank(w, h, 3);
    std::mt19937 rng(seed);
    for (uint32_t by = 0; by < h; by += 40)
        for (uint32_t bx = 0; bx < w; bx += 40) {
            // Braced initialisers are evaluated from left to right, so the three draws land in the
            // same channels on each build. The cast keeps the low eight bits of each draw.
            const uint8_t c[3] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
            for (uint32_t y = by; y < std::min(h, by + 40); ++y)
                for (uint32_t x = bx; x < std::min(w, bx + 40); ++x) std::copy(c, c + 3, img.at(x, y));
        }
    return img;
}

// Sorts its own copy, so the caller's list keeps its order. The list must hold at least one value.
// An even count gives the upper of the two middle values: for 40 times that is index 20, the 21st
// smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// CPU time of the whole process (every OpenCV worker thread included).
double cpu_ms() {
    timespec t{};
    // Child processes are not counted, so ffmpeg runs do not show here. With several threads busy,
    // the difference between two readings can exceed the wall time.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000 + double(t.tv_nsec) / 1e6;
}

// A face with as much again of its surroundings, as a webcam box shows it,
// 120 x 120 pixels (a face of about 60), pasted at (x, y).
void paste_webcam(image::Image& screen, const image::Image& photo, uint32_t x, uint32_t y) {
    // Scaling the 190 pixel square to 120 shrinks it by 0.63, so a face about 95 pixels wide ends
    // near 60. The conversion to RGB matters because the loop below copies three bytes for each
    // pixel.
    const image::Image cam =
        image::resize(image::to_rgb(image::crop(photo, 130, 19, 190, 190)), 120, 120, image::Filter::triangle);
    // The extra bounds drop whatever would fall past the right or bottom edge. At (1140, 580) on a
    // 1280 x 720 screen the box ends at 1260 and 700, so nothing is cut.
    for (uint32_t yy = 0; yy < cam.height && y + yy < screen.height; ++yy)
        for (uint32_t xx = 0; xx < cam.width && x + xx < screen.width; ++xx)
            std::copy(cam.at(xx, yy), cam.at(xx, yy) + 3, screen.at(x + xx, y + yy));
}

// Stills of the kinds a screen recording or a talk shows, as the frames
// stage keeps them (through JPEG); none when a part cannot be made.
std::vector<std::pair<std::string, image::Image>> kinds_of_stills(const fs::path& dir) {
    // Stays empty until the last loop, so each early return hands back no stills at all rather
    // than a partial set. The caller then prints no line per kind and still ends normally.
    std::vector<std::pair<std::string, image::Image>> out;
    // A code editor: light text on a dark background, drawn by ffmpeg.
    std::mt19937 rng(3);
    const char* words[] = {"def", "return", "import", "class", "self", "value", "result", "error",
                           "const", "auto", "std", "vector", "string", "for", "while", "if"};
    // The text and the rectangles further down draw from one generator with a fixed seed. They are
    // the same on each run, but a change to the number of draws here also moves the rectangles.
    std::string text;
    for (int line = 0; line < 40; ++line) {
        text += std::string(4 * (rng() % 4), ' ');
        // The count n is drawn once, in the loop's initialiser, and gives 2 to 11 words a line.
        // Drawing it in the condition would change the limit at each step.
        for (unsigned w = 0, n = 2 + rng() % 10; w < n; ++w) text += std::string(words[rng() % 16]) + " ";
        text += "\n";
    }
    if (!files::write_bytes(dir / "code.txt", text).ok()) return out;
    const fs::path code = dir / "code.png";
    // The colour source lasts one second and -frames:v 1 keeps a single picture of it. Reading the
    // text from a file keeps it out of the filter syntax, and expansion=none makes drawtext take
    // it literally.
    if (!ffmpeg({"-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x1e1e1e:s=1280x720:d=1", "-vf",
                 "drawtext=fontfile=/usr/share/fonts/truetype/lato/Lato-Regular.ttf:textfile=" + (dir / "code.txt").string() +
                     ":expansion=none:fontcolor=0xd4d4d4:fontsize=15:x=20:y=16:line_spacing=2",
                 "-frames:v", "1", code.string()}))
        return out;
    auto editor = image::decode_file(code);
    auto photo = image::decode_file("/usr/lib/python3/dist-packages/skimage/data/astronaut.png");
    if (!editor.ok() || !photo.ok()) return out;
    image::Image desktop = image::Image::blank(1280, 720, 3);
    std::fill(desktop.pixels.begin(), desktop.pixels.end(), uint8_t(228));
    for (int i = 0; i < 6; ++i) {
        // A rectangle may reach past the desktop: x can be 999 and w 379, which ends at 1378. The
        // std::min limits in the loops below clip it to 1280 x 720.
        const uint32_t x = rng() % 1000, y = rng() % 500, w = 100 + rng() % 280, h = 60 + rng() % 200;
        const uint8_t c[3] = {uint8_t(rng() % 200 + 30), uint8_t(rng() % 200 + 30), uint8_t(rng() % 200 + 30)};
        for (uint32_t yy = y; yy < std::min(720u, y + h); ++yy)
            for (uint32_t xx = x; xx < std::min(1280u, x + w); ++xx) std::copy(c, c + 3, desktop.at(xx, yy));
    }
    // A separate copy, because the editor without a face is also measured. The two differ only in
    // the pasted box, so comparing their times shows what the face adds.
    image::Image editor_cam = image::to_rgb(editor.value());
    paste_webcam(desktop, photo.value(), 1140, 580);
    paste_webcam(editor_cam, photo.value(), 1140, 580);
    const std::pair<std::string, image::Image> made[] = {
        {"flat windows and a webcam face", desktop},
        {"code editor", image::to_rgb(editor.value())},
        {"code editor and a webcam face", editor_cam},
        {"photograph (the astronaut)", image::resize(image::to_rgb(photo.value()), 1280, 720, image::Filter::triangle)}};
    for (const auto& [name, picture] : made) out.emplace_back(name, image::decode(image::encode_jpeg(picture, 90).value()).value());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to 2, as are 1 and negative counts. An
    // argument of 7 gives 7 scenes and a video of 35 s.
    const int scenes = argc > 1 ? std::max(2, std::atoi(argv[1])) : 40;
    const int seconds = scenes * 5;
    testing::TempDir tmp;
    // One picture per scene, 1280 x 720 at 25 frames a second.
    std::vector<std::string> args = {"-y", "-loglevel", "error"};
    std::string graph, labels;
    // Each still becomes an input of its own, and the filter graph joins them in order. For two
    // scenes it reads
    // [0:v]format=yuv420p[v0];[1:v]format=yuv420p[v1];[v0][v1]concat=n=2:v=1:a=0[out]. The seed i
    // + 1 differs per scene, so the picture changes at each cut.
    for (int i = 0; i < scenes; ++i) {
        const fs::path still = tmp / fmt::format("s{}.png", i);
        if (!files::write_bytes(still, image::encode_png(blocks(1280, 720, unsigned(i + 1))).value()).ok()) return 1;
        // ffmpeg applies input options only to the next -i, so they have to be repeated before
        // each still.
        for (std::string a : {"-loop", "1", "-framerate", "25", "-t", "5", "-i"}) args.push_back(a);
        args.push_back(still.string());
        graph += fmt::format("[{}:v]format=yuv420p[v{}];", i, i);
        labels += fmt::format("[v{}]", i);
    }
    graph += labels + fmt::format("concat=n={}:v=1:a=0[out]", scenes);
    const fs::path video = tmp / "talk.mp4";
    // The list needs one element type, hence c_str() for the graph among the literals. A keyframe
    // distance of up to 250 frames is 10 s at this rate, so a seek may have to decode many frames
    // before it reaches the wanted one.
    for (std::string a : {"-filter_complex", graph.c_str(), "-map", "[out]", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                          "250"})
        args.push_back(a);
    args.push_back(video.string());
    if (!ffmpeg(args)) {
        fmt::print("could not make the test video\n");
        return 1;
    }

    fs::create_directories(tmp / "programs");
    // The link leads to the same ffmpeg that the plain runs start, so that both sides of the ratio
    // use one program. The directory has to be in place before the first stage runs.
    fs::create_symlink("/usr/bin/ffmpeg", tmp / "programs" / "ffmpeg");
    sidecar::override_program_dir(tmp / "programs");
    auto db = db::Db::open(tmp / "data" / "clipwren.db");
    if (!db.ok()) return 1;
    auto events = std::make_shared<jobs::events::RecordingEvents>();
    auto queue = jobs::queue::JobQueue::create(db.value(), tmp / "data" / "projects", events);
    jobs::model::JobOptions options;
    options.own_video = true;
    options.depth = jobs::model::Depth::thorough;
    auto job = queue->create(jobs::model::NewJob{video.string(), options});
    if (!job.ok()) return 1;
    const fs::path dir = queue->project_dir(job->id);
    // From here to scenes.json the project directory is filled by hand with the video, its details
    // and the scene times, so the frames stage can run without the stages before it. The hard link
    // avoids copying the video and works because both paths lie under the same temporary
    // directory.
    fs::create_directories(dir / ".stages");
    fs::create_hard_link(video, dir / "video.mp4");
    pipeline::ingest::probe::SourceInfo info;
    info.title = "talk";
    info.duration_ms = seconds * 1000LL;
    std::string times = "[";
    // Scene starts in milliseconds, with a comma before each but the first. Three scenes give
    // [0,5000,10000], the closing bracket being added when the file is written.
    for (int i = 0; i < scenes; ++i) times += fmt::format("{}{}", i ? "," : "", i * 5000);
    if (!files::write_bytes(dir / "source.json", info.write_json()).ok() ||
        !files::write_bytes(dir / "scenes.json", times + "]").ok()) {
        return 1;
    }
    pipeline::PipelineRunner runner(tmp / "data", nullptr, nullptr);

    std::vector<double> stage_runs, plain_runs;
    // Stage and plain runs take turns, so a slow spell of the machine is less likely to fall on
    // one side only. The context and the output directory are made before the clock starts.
    for (int run = 0; run < 3; ++run) {
        jobs::runner::StageCtx ctx(job.value(), dir, std::make_shared<jobs::runner::Control>(0), db.value(), events,
                                   jobs::model::Stage::frames);
        auto start = Clock::now();
        auto r = runner.run(ctx);
        stage_runs.push_back(seconds_since(start));
        if (!r.ok()) {
            fmt::print("frames stage failed: {}\n", r.error().message);
            return 1;
        }
        fs::create_directories(tmp / "plain");
        start = Clock::now();
        for (int i = 0; i < scenes; ++i) {
            // The same time goes into the seek and the file name, so later rounds use the names of
            // the first and the directory does not grow from round to round.
            const int64_t s = pipeline::frames::seek_time(i * 5000, seconds * 1000LL);
            if (!ffmpeg(pipeline::frames::still_args(s, dir / "video.mp4", tmp / "plain" / fmt::format("{}.jpg", s)))) return 1;
        }
        plain_runs.push_back(seconds_since(start));
    }
    const double stage = median(stage_runs), plain = median(plain_runs);
    fmt::print("frames stage, {} scenes of a {} s 1280x720 video (median of 3)\n", scenes, seconds);
    fmt::print("  stage {:.2f} s, plain ffmpeg {:.2f} s: {:.2f}x (aim: at most 1.2x)\n", stage, plain, stage / plain);

    // Selection and face detection of one still as the frames stage keeps it.
    std::vector<double> analyse_ms, detect_ms, detect_cpu_ms;
    // Directory order is unspecified, so the samples get made-up times by position: 0, 5000, 10000
    // and so on. Selection thus sees rising times, though not necessarily those of the pictures.
    std::vector<pipeline::frames::FrameSample> samples;
    for (const auto& e : fs::directory_iterator(tmp / "plain")) {
        auto start = Clock::now();
        auto a = pipeline::frames::analyse(e.path());
        analyse_ms.push_back(seconds_since(start) * 1000);
        if (!a.ok()) return 1;
        samples.push_back({int64_t(samples.size()) * 5000, a->sharpness, a->dhash});
        // Decoded outside both timed spans, so the detection figure holds no decoding. The
        // analysis gets a path instead, so its figure includes the reading it does.
        auto picture = image::decode_file(e.path());
        if (!picture.ok()) return 1;
        start = Clock::now();
        const double cpu = cpu_ms();
        auto faces = pipeline::frames::faces::detect(picture.value());
        detect_cpu_ms.push_back(cpu_ms() - cpu);
        detect_ms.push_back(seconds_since(start) * 1000);
        if (!faces.ok()) return 1;
    }
    auto start = Clock::now();
    // One call is too short to time well, so 100 are timed together and the total is shared out
    // over calls and stills. With 40 stills, 40 ms in all comes to 0.01 ms per still. The last
    // argument is whole minutes: 200 s gives 3.
    for (int i = 0; i < 100; ++i) (void)pipeline::frames::select_frames(samples, seconds * 1000LL, std::size_t(seconds / 60));
    const double select_ms = seconds_since(start) * 1000 / 100 / double(samples.size());
    const double per_frame = median(analyse_ms) + median(detect_ms) + select_ms;
    // The privacy pass of a cloud job checks four stills at a time.
    std::vector<image::Image> pictures;
    // All stills are decoded before the clock is restarted, so the parallel figure covers
    // detection and thread handling only.
    for (const auto& e : fs::directory_iterator(tmp / "plain")) pictures.push_back(image::decode_file(e.path()).value());
    start = Clock::now();
    {
        // A jthread joins when it is destroyed, so the end of this inner block waits for all four.
        // Without the block the clock below would be read while they still work.
        std::vector<std::jthread> four;
        for (std::size_t t = 0; t < 4; ++t) {
            four.emplace_back([&, t] {
                // Thread t takes stills t, t + 4, t + 8 and so on. Of 40 stills, thread 1 gets 1,
                // 5, up to 37, ten in all. No still is shared, and t is captured by value because
                // the loop goes on changing it.
                for (std::size_t i = t; i < pictures.size(); i += 4) (void)pipeline::frames::faces::detect(pictures[i]);
            });
        }
    }
    // Elapsed time divided by the number of stills, not the time one detection takes. If 40 stills
    // take 2 s this gives 50 ms, while a single one may have kept its thread busy for about 200
    // ms.
    const double parallel_ms = seconds_since(start) * 1000 / double(pictures.size());
    fmt::print("one 1280x720 still (median of {}):\n", analyse_ms.size());
    fmt::print("  analyse {:.1f} ms, face detection {:.1f} ms, selection {:.3f} ms: {:.1f} ms (aim: under 30)\n",
               median(analyse_ms), median(detect_ms), select_ms, per_frame);
    fmt::print("  face detection with four stills at a time: {:.1f} ms per still\n", parallel_ms);
    fmt::print("  face detection CPU time {:.1f} ms per still\n", median(detect_cpu_ms));

    // Face detection by kind of still: its cost follows what the still shows.
    fmt::print("face detection by kind of still (median of 5; wall, CPU):\n");
    for (const auto& [name, picture] : kinds_of_stills(tmp.path())) {
        std::vector<double> wall, cpu;
        std::size_t found = 0;
        for (int run = 0; run < 5; ++run) {
            const auto begin = Clock::now();
            const double begin_cpu = cpu_ms();
            auto faces = pipeline::frames::faces::detect(picture);
            cpu.push_back(cpu_ms() - begin_cpu);
            wall.push_back(seconds_since(begin) * 1000);
            if (!faces.ok()) return 1;
            // Each run sees the same picture, so the count of the last one is kept for the report.
            found = faces->size();
        }
        fmt::print("  {}: {:.1f} ms, {:.1f} ms CPU, {} found\n", name, median(wall), median(cpu), found);
    }
    return 0;
}

/*
 * Checks the text side of ingestion without starting a program: progress and showinfo lines turned
 * into milliseconds, the exact ffmpeg argument lists, and the list of scene starts. The parsers
 * and the scene fallback are driven by tables of input and expected value, where an empty optional
 * means that the line carries no usable time.
 */
#include <gtest/gtest.h>

#include "pipeline/ingest/audio.hpp"
#include "proc/mod.hpp"
#include "pipeline/ingest/scenes.hpp"

namespace audio = clipwren::pipeline::ingest::audio;
namespace scenes = clipwren::pipeline::ingest::scenes;

// Both the _us and the _ms key are read as microseconds and divided by 1000, cutting toward zero:
// 1234567 gives 1234 and -999 gives 0. A number too large for 64 bits gives no value instead of a
// wrapped one.
TEST(OutTime, ReadsFfmpegProgressLines) {
    struct Case {
        const char* line;
        std::optional<int64_t> ms;
    };
    const Case cases[] = {
        {"out_time_us=1234567", 1234},
        {"out_time_ms=1234567", 1234},
        {"out_time_us=  42000 ", 42},
        {"out_time_us=+5", 0},
        {"out_time_us=-1500", -1},
        {"out_time_us=-999", 0},
        {"out_time_us=N/A", std::nullopt},
        {"out_time_us=", std::nullopt},
        {"out_time_us=-", std::nullopt},
        {"out_time_us=+", std::nullopt},
        {"out_time_us=99999999999999999999", std::nullopt},
        {"out_time=00:00:01.234567", std::nullopt},
        {"OUT_TIME_US=5000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(audio::parse_out_time_ms(c.line), c.ms) << c.line;
}

TEST(AudioArgs, SeventeenArgumentsWithFilePaths) {
    auto a = audio::audio_args("/p/video.mp4", "/p/audio.wav");
    std::vector<std::string> want = {"-y",  "-hide_banner", "-loglevel", "error", "-nostats", "-progress",
                                     "pipe:1", "-i", "file:/p/video.mp4", "-vn", "-ac", "1", "-ar", "16000",
                                     "-c:a", "pcm_s16le", "file:/p/audio.wav"};
    EXPECT_EQ(a, want);
    // A relative name that looks like an option or a protocol becomes an absolute file path.
    std::string arg = clipwren::proc::ffmpeg_file_arg("-concat:x.mp4");
    // rfind with position 0 can match at the start alone, so this is a prefix test; the absolute
    // folder in between depends on where the test runs.
    EXPECT_EQ(arg.rfind("file:/", 0), 0u);
    EXPECT_NE(arg.find("/-concat:x.mp4"), std::string::npos);
}

TEST(SceneArgs, TwelveArgumentsAndTheFilter) {
    EXPECT_EQ(scenes::filter_text(), "select='gt(scene,0.3)',showinfo");
    std::vector<std::string> want = {"-hide_banner", "-nostats", "-an", "-i", "file:/p/video.mp4", "-vf",
                                     "select='gt(scene,0.3)',showinfo", "-fps_mode", "vfr", "-f", "null", "-"};
    EXPECT_EQ(scenes::scene_args("/p/video.mp4"), want);
}

// Seconds are rounded here, unlike the progress times: 12.3455 s is 12345.5 ms and becomes 12346.
// Exponents are accepted, nan counts as 0, and a line without the showinfo tag is ignored even if
// it has a pts_time.
TEST(Showinfo, ReadsPtsTime) {
    struct Case {
        const char* line;
        std::optional<int64_t> ms;
    };
    const Case cases[] = {
        {"[Parsed_showinfo_1 @ 0x55] n:   0 pts:  12345 pts_time:12.3455 duration: 1", 12346},
        {"[Parsed_showinfo_1 @ 0x55] n:1 pts:7 pts_time:7 pos:1", 7000},
        {"[Parsed_showinfo_1 @ 0x55] pts_time:", std::nullopt},
        {"[Parsed_showinfo_1 @ 0x55] pts_time:abc", std::nullopt},
        {"[Parsed_showinfo_1 @ 0x55] pts_time:pts_time:3", std::nullopt},
        {"[Parsed_showinfo_1 @ 0x55] pts_time:  2.5e1", 25000},
        {"[Parsed_showinfo_1 @ 0x55] pts_time:nan", 0},
        {"something pts_time:12.3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(scenes::parse_showinfo_time(c.line), c.ms) << c.line;
}

TEST(WithFallback, FillsLongStretches) {
    using V = std::vector<int64_t>;
    struct Case {
        V detected;
        int64_t duration;
        V want;
    };
    // With a step of 20000, starts are added while more than 30000 remains before the next start
    // or the end. For 65000 that adds 20000 and 40000, then stops with 25000 left; 30000 stays
    // whole and 30001 is split. Detected times are sorted, and duplicates, negative times and
    // times at or past the duration are dropped, while 0 is present even for an empty video.
    const Case cases[] = {
        {{}, 65000, {0, 20000, 40000}},
        {{}, 25000, {0}},
        {{}, 30000, {0}},
        {{}, 30001, {0, 20000}},
        {{100000, 5000}, 120000, {0, 5000, 25000, 45000, 65000, 85000, 100000}},
        {{-5, 0, 0, 7000, 7000, 9000, 9500}, 9000, {0, 7000}},
        {{}, 0, {0}},
    };
    for (const auto& c : cases) EXPECT_EQ(scenes::with_fallback(c.detected, c.duration, 20000), c.want);
    EXPECT_EQ(scenes::scenes_json({0, 20000, 40000}), "[0,20000,40000]");
}

// The frames stage with the real ffmpeg on a generated slideshow whose
// pictures change at known times: sharp, blurred and repeated pictures.
#include <gtest/gtest.h>

#include <bit>
#include <set>

#include "ingest/stage_fixture.hpp"
#include "pictures.hpp"
#include "pipeline/frames/frames.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace fs = std::filesystem;
using jobs::model::Stage;
using writing::frames::FrameRecord;

namespace {

class FramesStage : public StageTest {
protected:
    model::Job own_job(model::Depth depth = model::Depth::thorough) {
        auto o = options(true);
        o.depth = depth;
        return add_job("https://videos.example/own", o);
    }
    std::vector<std::string> frame_files(const model::Job& job) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir(job) / "frames")) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(FramesStage, KeepsSharpDistinctStillsAtTheSceneChanges) {
    auto job = own_job();
    const fs::path d = dir(job);
    const auto a = pictures::save_png(tmp / "a.png", pictures::blocks(1600, 900, 1));
    const auto b = pictures::save_png(tmp / "b.png", pictures::blocks(1600, 900, 2));
    const auto c = pictures::save_png(tmp / "c.png", pictures::blocks(1600, 900, 3));
    // A, B blurred, C, then A again: the blurred one and the repeat go.
    pictures::slideshow(d / "video.mp4", {a, b, c, a}, 30, {1});
    media::write_file(d / "scenes.json", "[0,30000,60000,90000]");
    pictures::write_source(d, 120000);
    // Leftovers of an earlier run are cleared, untouched copies included.
    fs::create_directories(d / "frames_original");
    media::write_file(d / "frames_original" / "f00000500.jpg", "old");
    media::write_file(d / "frames.json", "[]");

    auto r = run(job, Stage::frames);
    ASSERT_TRUE(r.ok()) << r.error().message;

    auto records = pipeline::frames::read_frames(d);
    ASSERT_TRUE(records.ok()) << records.error();
    std::vector<std::string> ids;
    for (const auto& f : records.value()) ids.push_back(f.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"f00000500", "f00060500"}));
    for (const auto& f : records.value()) {
        EXPECT_EQ(f.path, "frames/" + f.id + ".jpg");
        EXPECT_EQ(f.dhash.size(), 16u);
        EXPECT_GE(f.sharpness, 12.0);
        EXPECT_FALSE(f.caption.has_value());
    }
    EXPECT_EQ(frame_files(job), (std::vector<std::string>{"f00000500.jpg", "f00060500.jpg"}));
    EXPECT_FALSE(fs::exists(d / "frames_original"));
    // Stills are at most 1280 pixels wide, with the aspect kept.
    auto still = image::decode_file(d / "frames" / "f00000500.jpg");
    ASSERT_TRUE(still.ok());
    EXPECT_EQ(still->width, 1280u);
    EXPECT_EQ(still->height, 720u);
    EXPECT_EQ(texts("SELECT id FROM frames WHERE job_id = ?1 ORDER BY timestamp_ms", job.id),
              (std::vector<std::string>{"f00000500", "f00060500"}));
    auto progress = reports();
    ASSERT_FALSE(progress.empty());
    EXPECT_NE(progress.back().find("kept 2 of 4 frames"), std::string::npos) << progress.back();
}

TEST_F(FramesStage, NoStillsAndBadScenesFail) {
    auto job = own_job();
    const fs::path d = dir(job);
    pictures::write_source(d, 0);
    // No video at all: every ffmpeg run fails.
    media::write_file(d / "scenes.json", "[0]");
    auto none = run(job, Stage::frames);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), StageError::fatal("no frames could be extracted from this video"));
    media::write_file(d / "scenes.json", "[]");
    EXPECT_EQ(run(job, Stage::frames).error(), StageError::fatal("no frames could be extracted from this video"));
    media::write_file(d / "scenes.json", "[0, \"x\"]");
    auto bad = run(job, Stage::frames);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, StageError::Kind::fatal);
    fs::remove(d / "scenes.json");
    EXPECT_EQ(run(job, Stage::frames).error().kind, StageError::Kind::fatal);
}

TEST_F(FramesStage, PauseStopsBeforeTheNextScene) {
    auto job = own_job();
    const fs::path d = dir(job);
    media::write_file(d / "scenes.json", "[0,1000]");
    pictures::write_source(d, 5000);
    EXPECT_EQ(run(job, Stage::frames, jobs::runner::kPause).error(), StageError::interrupted());
}

TEST_F(FramesStage, FastDepthThinsToTenAndShortVideosKeepOne) {
    auto job = own_job(model::Depth::fast);
    const fs::path d = dir(job);
    std::vector<fs::path> stills;
    for (unsigned i = 0; i < 12; ++i) stills.push_back(pictures::save_png(tmp / ("p" + std::to_string(i) + ".png"),
                                                                         pictures::blocks(320, 180, 10 + i, 20)));
    pictures::slideshow(d / "video.mp4", stills, 2, {});
    std::string scenes = "[";
    for (int i = 0; i < 12; ++i) scenes += (i ? "," : "") + std::to_string(i * 2000);
    media::write_file(d / "scenes.json", scenes + "]");
    // Twelve distinct stills in a video said to last an hour: the fast
    // depth keeps one per tenth of it, here all in the first bucket.
    pictures::write_source(d, 3600000);
    ASSERT_TRUE(run(job, Stage::frames).ok());
    auto kept = pipeline::frames::read_frames(d);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->size(), 1u);

    // Said to last 24 seconds: m = 1 and the cap is 1.
    pictures::write_source(d, 24000);
    ASSERT_TRUE(run(job, Stage::frames).ok());
    EXPECT_EQ(pipeline::frames::read_frames(d)->size(), 1u);
}

TEST_F(FramesStage, ScenesShownAgainAreKeptOnceAndDistinctScenesFillTheCap) {
    auto job = own_job();
    const fs::path d = dir(job);
    // Eight distinct pictures: four of ffmpeg's test sources and four noise
    // pictures, the sharpest stills of all.
    std::vector<fs::path> scenes;
    for (std::string source : {"testsrc2", "smptebars", "mandelbrot", "rgbtestsrc"}) {
        const fs::path png = tmp / (source + ".png");
        auto a = media::ffmpeg_head();
        for (std::string x : {"-f", "lavfi", "-i"}) a.push_back(x);
        a.push_back(source + "=size=640x360");
        for (std::string x : {"-frames:v", "1"}) a.push_back(x);
        a.push_back(png.string());
        ASSERT_TRUE(media::run_tool("/usr/bin/ffmpeg", a)) << source;
        scenes.push_back(png);
    }
    for (unsigned i = 0; i < 4; ++i) {
        scenes.push_back(pictures::save_png(tmp / ("noise" + std::to_string(i) + ".png"),
                                            pictures::blocks(640, 360, 50 + i, 20 + 4 * i)));
    }
    // Each shown twice, a cut every two seconds: every return comes after
    // seven others, so the last-six comparison lets it through.
    std::vector<fs::path> shown;
    std::string times = "[";
    for (int round = 0; round < 2; ++round) {
        for (std::size_t s = 0; s < scenes.size(); ++s) {
            times += (shown.empty() ? "" : ",") + std::to_string(shown.size() * 2000);
            shown.push_back(scenes[s]);
        }
    }
    pictures::slideshow(d / "video.mp4", shown, 2, {});
    media::write_file(d / "scenes.json", times + "]");
    // Said to last three minutes: the cap is six.
    pictures::write_source(d, 180000);

    auto r = run(job, Stage::frames);
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto records = pipeline::frames::read_frames(d);
    ASSERT_TRUE(records.ok()) << records.error();
    ASSERT_EQ(records->size(), 6u) << reports().back();
    std::set<int64_t> kept_scenes;
    for (const auto& f : records.value()) {
        kept_scenes.insert(f.timestamp_ms / 2000 % 8);
    }
    EXPECT_EQ(kept_scenes.size(), 6u);
    for (const auto& a : records.value()) {
        for (const auto& b : records.value()) {
            if (a.id == b.id) continue;
            const auto bits = std::popcount(std::stoull(a.dhash, nullptr, 16) ^ std::stoull(b.dhash, nullptr, 16));
            EXPECT_GT(bits, pipeline::frames::kNearDuplicateBits) << a.id << " " << b.id;
        }
    }
    EXPECT_NE(reports().back().find("kept 6 of 16 frames"), std::string::npos) << reports().back();
}

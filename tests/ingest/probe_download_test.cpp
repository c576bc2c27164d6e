// The probe and download stages with real ffprobe, real yt-dlp against a
// loopback server, and the stand-in yt-dlp for what only a platform answers.
#include <sys/stat.h>

#include "pipeline/ingest/probe.hpp"
#include "stage_fixture.hpp"
#include "support/loopback_server.hpp"

using namespace clipwren::testing::stage_names;
using clipwren::pipeline::ingest::probe::SourceInfo;

namespace {

class Ingest : public StageTest {
protected:
    SourceInfo source(const model::Job& job) {
        auto info = SourceInfo::read_json(media::read_file(dir(job) / "source.json"));
        EXPECT_TRUE(info.ok()) << (info.ok() ? "" : info.error());
        return info.ok() ? info.value() : SourceInfo{};
    }
    std::string serve(const fs::path& folder) {
        EXPECT_TRUE(server.server().set_mount_point("/media", folder.string()));
        server.start();
        return server.url("/media");
    }
    clipwren::testing::LoopbackServer server;
};

ino_t inode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

}  // namespace

TEST_F(Ingest, ProbeReadsALocalFileWithFfprobe) {
    auto video = media::video(tmp / "My talk.final.mp4", 2, true);
    auto job = add_job(video.string(), options(true));
    auto r = run(job, model::Stage::probe);
    ASSERT_TRUE(r.ok()) << error_text(r);
    SourceInfo s = source(job);
    EXPECT_EQ(s.title, "My talk.final");
    EXPECT_NEAR(static_cast<double>(s.duration_ms), 2000, 100);
    EXPECT_NE(media::read_file(dir(job) / "source.json").find("\"uploader\": null"), std::string::npos);
    auto row = db.require_job(job.id).value();
    EXPECT_EQ(row.title, "My talk.final");
    EXPECT_EQ(row.duration_ms, s.duration_ms);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_NE(reports()[0].find(R"("message":"My talk.final")"), std::string::npos);
}

TEST_F(Ingest, ProbeRefusesFilesThatAreNoVideo) {
    auto sound = tmp / "sound.mp4";
    media::run_tool("/usr/bin/ffmpeg", {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac",
                                        sound.string()});
    auto job = add_job(sound.string(), options(true));
    EXPECT_EQ(run(job, model::Stage::probe).error(), StageError::fatal("this file has no video track"));

    auto junk = tmp / "junk.mp4";
    media::write_file(junk, "not a video at all");
    auto bad = add_job(junk.string(), options(true));
    auto r = run(bad, model::Stage::probe);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, StageError::Kind::fatal);
    EXPECT_EQ(r.error().message.rfind("could not read this file as a video: ", 0), 0u) << r.error().message;
    EXPECT_FALSE(fs::exists(dir(bad) / "source.json"));
}

TEST_F(Ingest, ProbeOfALinkWithTheRealDownloader) {
    fs::create_directories(tmp / "served");
    media::video(tmp / "served" / "clip.mp4", 2, true);
    std::string base = serve(tmp / "served");
    real_ytdlp();
    auto job = add_job(base + "/clip.mp4", options(false));
    auto r = run(job, model::Stage::probe);
    ASSERT_TRUE(r.ok()) << error_text(r);
    SourceInfo s = source(job);
    EXPECT_EQ(s.title, "clip");
    EXPECT_FALSE(s.is_live);
    EXPECT_TRUE(s.subtitle_langs.empty());
}

TEST_F(Ingest, ProbeOfALinkAsThePlatformAnswers) {
    struct Case {
        json probe;
        std::optional<StageError> want;
    };
    const Case cases[] = {
        {{{"stdout", json({{"title", "Live"}, {"is_live", true}}).dump()}},
         StageError::fatal("live streams can't be processed until they have ended")},
        {{{"stderr", "ERROR: [vimeo] 1: Private video. Log in to see it\n"}, {"exit", 1}},
         StageError::fatal("This video is private or needs you to be signed in, so Clipwren can't access it.")},
        {{{"stderr", "ERROR: HTTP Error 429: Too Many Requests\n"}, {"exit", 1}},
         StageError::transient("The site is rate-limiting requests. Retrying shortly.")},
        {{{"stdout", "<html>"}}, std::nullopt},
        {{{"stdout", json({{"title", "Ok"}, {"duration", 12.5}, {"subtitles", {{"en", {1}}}}}).dump()}}, std::nullopt},
    };
    for (const auto& c : cases) {
        fake_ytdlp({{"probe", c.probe}});
        auto job = add_job("https://vimeo.com/123456", options(false));
        auto r = run(job, model::Stage::probe);
        if (c.want) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.want);
        } else if (c.probe["stdout"] == "<html>") {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message.rfind("unexpected yt-dlp output: ", 0), 0u);
        } else {
            ASSERT_TRUE(r.ok()) << error_text(r);
            EXPECT_EQ(source(job).subtitle_langs, std::vector<std::string>{"en"});
            EXPECT_EQ(db.require_job(job.id).value().duration_ms, 12500);
        }
    }
    // Every run put the link after the separator.
    for (const auto& call : ytdlp_calls()) {
        ASSERT_GE(call.size(), 2u);
        EXPECT_EQ(call[call.size() - 2], "--");
    }
}

TEST_F(Ingest, DownloadOfSomeoneElsesVideoFetchesNothing) {
    fake_ytdlp(json::object());
    auto job = add_job("https://www.youtube.com/watch?v=x", options(false));
    media::write_file(dir(job) / "scenes.json", "[1,2]");
    ASSERT_TRUE(run(job, model::Stage::download).ok());
    EXPECT_EQ(media::read_file(dir(job) / "scenes.json"), "[]");
    EXPECT_EQ(media::read_file(dir(job) / "frames.json"), "[]");
    EXPECT_FALSE(fs::exists(dir(job) / "video.mp4"));
    EXPECT_FALSE(fs::exists(data() / "bin" / "calls.log"));
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_NE(reports()[0].find("nothing is downloaded: the text comes from the captions"), std::string::npos);
}

TEST_F(Ingest, DownloadImportsAnOwnFileAsAHardLinkAndNeverWritesThroughIt) {
    auto mine = media::video(tmp / "mine.mp4", 1, true);
    const std::string original = media::read_file(mine);
    auto job = add_job(mine.string(), options(true));
    ASSERT_TRUE(run(job, model::Stage::download).ok());
    EXPECT_EQ(inode(dir(job) / "video.mp4"), inode(mine));
    // A rerun replaces the link; the person's file keeps its content.
    ASSERT_TRUE(run(job, model::Stage::download).ok());
    EXPECT_EQ(inode(dir(job) / "video.mp4"), inode(mine));
    EXPECT_EQ(media::read_file(mine), original);

    fs::remove(mine);
    auto r = run(job, model::Stage::download);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, StageError::Kind::fatal);
    EXPECT_EQ(r.error().message.rfind("could not copy the video file: ", 0), 0u) << r.error().message;
}

// A file reached through a symbolic link (relative, in another folder) is
// linked to its target: the project's copy works wherever the link pointed from.
TEST_F(Ingest, DownloadImportsTheTargetOfASymbolicLink) {
    fs::create_directories(tmp / "videos");
    fs::create_directories(tmp / "links");
    auto mine = media::video(tmp / "videos" / "mine.mp4", 1, true);
    fs::create_symlink("../videos/mine.mp4", tmp / "links" / "clip.mp4");
    auto job = add_job((tmp / "links" / "clip.mp4").string(), options(true));
    ASSERT_TRUE(run(job, model::Stage::download).ok());
    const fs::path out = dir(job) / "video.mp4";
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(out)));
    EXPECT_EQ(inode(out), inode(mine));
    EXPECT_EQ(media::read_file(out), media::read_file(mine));
}

TEST_F(Ingest, DownloadOfAnOwnLinkWithTheRealDownloader) {
    fs::create_directories(tmp / "served");
    media::video(tmp / "served" / "talk.mp4", 2, true);
    std::string base = serve(tmp / "served");
    real_ytdlp();
    auto o = options(true);
    o.ai_images = true;
    auto job = add_job(base + "/talk.mp4", o);
    ASSERT_TRUE(run(job, model::Stage::probe).ok());
    EXPECT_EQ(source(job).duration_ms, 0);  // a direct link tells no duration
    events->clear();
    // Leftovers of an interrupted download are never taken for the result.
    media::write_file(dir(job) / "video.download.mp4", "partial");
    media::write_file(dir(job) / "video.mp4", "old");
    auto r = run(job, model::Stage::download);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(media::read_file(dir(job) / "video.mp4"), media::read_file(tmp / "served" / "talk.mp4"));
    EXPECT_EQ(media::read_file(dir(job) / "frames.json"), "[]");
    for (const auto& e : fs::directory_iterator(dir(job))) {
        EXPECT_FALSE(e.path().filename().string().starts_with("video.download")) << e.path();
    }
    EXPECT_NE(reports().back().find("\"progress\":" + json(2.0 / 14).dump()), std::string::npos) << reports().back();
    // The downloaded file's own duration now stands in source.json and on the job.
    EXPECT_NEAR(static_cast<double>(source(job).duration_ms), 2000, 100);
    EXPECT_EQ(db.require_job(job.id).value().duration_ms, source(job).duration_ms);
}

TEST_F(Ingest, DownloadReportsProgressAndChecksTheResult) {
    auto job = add_job("https://vimeo.com/99999", options(true));
    fake_ytdlp({{"download", {{"lines", {"[download] starting", "PROGRESS 256 1024 NA", "PROGRESS 1024 1024 NA",
                                         "PROGRESS 300 1000 NA"}},
                              {"bytes", "a video"}}}});
    ASSERT_TRUE(run(job, model::Stage::download).ok());
    EXPECT_EQ(media::read_file(dir(job) / "video.mp4"), "a video");
    auto seen = reports();
    ASSERT_GE(seen.size(), 3u);
    // The first progress line is reported while the download runs.
    EXPECT_NE(seen[0].find("\"progress\":" + json((1 + 0.25) / 14).dump()), std::string::npos) << seen[0];
    auto args = ytdlp_calls().back();
    EXPECT_EQ(args[9], "bv*[height<=?720]+ba/b[height<=?720]");
    EXPECT_EQ(args.back(), "https://vimeo.com/99999");

    // Success without a file: transient, and the earlier video is not taken for it.
    fake_ytdlp({{"download", {{"lines", json::array()}}}});
    EXPECT_EQ(run(job, model::Stage::download).error(),
              StageError::transient("the download finished but no video file was produced"));
    // A failed run leaves nothing behind.
    fake_ytdlp({{"download", {{"bytes", "half"}, {"stderr", "ERROR: Video unavailable\n"}, {"exit", 1}}}});
    EXPECT_EQ(run(job, model::Stage::download).error(), StageError::fatal("This video is unavailable or has been removed."));
    EXPECT_FALSE(fs::exists(dir(job) / "video.mp4"));
    EXPECT_FALSE(fs::exists(dir(job) / "video.download.mp4"));
}

TEST_F(Ingest, DownloadIsInterruptedByAPause) {
    auto job = add_job("https://vimeo.com/99999", options(true));
    fake_ytdlp({{"download", {{"lines", {"PROGRESS 1 10 NA"}}, {"hang", true}}}});
    EXPECT_EQ(run(job, model::Stage::download, 1).error(), StageError::interrupted());
    EXPECT_FALSE(fs::exists(dir(job) / "video.mp4"));
}

// The subtitles stage with the stand-in yt-dlp, and the audio and scene
// stages with the real ffmpeg on small made-up videos.
#include "pipeline/ingest/download.hpp"
#include "pipeline/ingest/probe.hpp"
#include "stage_fixture.hpp"

using namespace clipwren::testing::stage_names;
using clipwren::pipeline::ingest::probe::SourceInfo;

namespace {

// One cue is enough here, since these tests compare the stored file byte for byte and don't look
// at its timing.
const char* kVtt = "WEBVTT\n\n00:00.000 --> 00:01.000\nhello\n";
// Taken from the download code itself, so comparing with it checks both the kind and the message
// without repeating the text here.
const StageError kNoCaptions = clipwren::pipeline::ingest::download::no_captions_error();

class Captions : public StageTest {
protected:
    // Writes source.json by hand instead of running the probe stage, so a test can choose exactly
    // which human and automatic tracks the stage sees. Without a language the stage has to work
    // out the video's own from those tracks.
    model::Job link_job(bool own, const std::vector<std::string>& subs, const std::vector<std::string>& autos,
                        std::optional<std::string> language = std::nullopt) {
        auto o = options(own);
        o.language = std::move(language);
        auto job = add_job("https://www.youtube.com/watch?v=abc", o);
        SourceInfo s;
        s.title = "t";
        s.subtitle_langs = subs;
        s.auto_caption_langs = autos;
        media::write_file(dir(job) / "source.json", s.write_json());
        return job;
    }
    void captions(const json& files, int exit = 0, const std::string& stderr_text = "") {
        fake_ytdlp({{"subtitles", {{"files", files}, {"exit", exit}, {"stderr", stderr_text}}}});
    }
};

}  // namespace

// The job asks for "de" and the only German track is "de-DE", so a regional variant must match.
// The downloaded subs.de-DE.vtt ends up as subs.vtt, the fixed name the transcribe stage reads.
TEST_F(Captions, HumanTrackBecomesSubsVttAndClearsAnOldMarker) {
    auto job = link_job(false, {"de-DE", "en"}, {}, "de");
    media::write_file(dir(job) / "subs.auto", "");
    media::write_file(dir(job) / "old.en.vtt", "stale");  // a leftover the search must not pick
    captions({{"subs.de-DE.vtt", kVtt}});
    auto r = run(job, model::Stage::subtitles);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(media::read_file(dir(job) / "subs.vtt"), kVtt);
    // A marker left from an earlier run would make these human captions be read as automatic ones.
    EXPECT_FALSE(fs::exists(dir(job) / "subs.auto"));
    EXPECT_FALSE(fs::exists(dir(job) / "old.en.vtt"));
    auto args = ytdlp_calls().back();
    // The exact count keeps the positions checked below meaningful. Index 14 is "--", so exactly
    // one argument follows it and cannot be taken for an option.
    EXPECT_EQ(args.size(), 16u);
    EXPECT_EQ(args[7], "de-DE");
    EXPECT_EQ(args[13], (dir(job) / "subs").string());
    EXPECT_EQ(args[14], "--");
}

// The only human track is "en", which doesn't match "de", so the stage turns to the automatic
// list. The marker is what later tells the transcribe stage which kind of captions it has.
TEST_F(Captions, AutomaticTrackWritesTheMarker) {
    auto job = link_job(false, {"en"}, {"de", "de-orig", "en"}, "de");
    captions({{"subs.de-orig.vtt", kVtt}});
    ASSERT_TRUE(run(job, model::Stage::subtitles).ok());
    EXPECT_TRUE(fs::exists(dir(job) / "subs.auto"));
    EXPECT_EQ(ytdlp_calls().back()[12], "--write-auto-subs");
}

TEST_F(Captions, FailuresOfSomeoneElsesVideo) {
    // No usable track: nothing runs.
    fake_ytdlp(json::object());
    // "fr" is in neither list. For someone else's video that is an error, while the same situation
    // in an own video passes.
    auto none = link_job(false, {"en"}, {"en", "en-orig"}, "fr");
    EXPECT_EQ(run(none, model::Stage::subtitles).error(), kNoCaptions);
    EXPECT_FALSE(fs::exists(data() / "bin" / "calls.log"));
    // Unreadable source.json.
    media::write_file(dir(none) / "source.json", "{");
    // Source data that cannot be parsed gives the same error as having no usable track.
    EXPECT_EQ(run(none, model::Stage::subtitles).error(), kNoCaptions);

    // No language is set, so the lone human track counts as the video's own and the downloader
    // does run.
    auto job = link_job(false, {"en"}, {});
    captions(json::object());  // success without a file
    EXPECT_EQ(run(job, model::Stage::subtitles).error(), kNoCaptions);
    captions(json::object(), 1, "ERROR: Private video\n");
    // A private video is recognised from the error output and is fatal, while the unknown error
    // below stays transient and carries the downloader's line without its newline.
    EXPECT_EQ(run(job, model::Stage::subtitles).error().kind, StageError::Kind::fatal);
    captions(json::object(), 1, "ERROR: something odd\n");
    EXPECT_EQ(run(job, model::Stage::subtitles).error(),
              StageError::transient("The video downloader failed: ERROR: something odd"));
}

TEST_F(Captions, StoringTheCaptionsMustWork) {
    // Only an automatic track exists, so a successful run would also write the marker. The failed
    // store must leave none behind.
    auto job = link_job(false, {}, {"en"});
    // subs.vtt cannot be replaced (a folder with content stands there).
    fs::create_directories(dir(job) / "subs.vtt" / "x");
    captions({{"subs.en.vtt", kVtt}});
    auto r = run(job, model::Stage::subtitles);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, StageError::Kind::fatal);
    EXPECT_FALSE(fs::exists(dir(job) / "subs.auto"));
    // An old marker that cannot be removed would make human captions read as rolling ones.
    fs::remove_all(dir(job) / "subs.vtt");
    auto human = link_job(false, {"en"}, {});
    // A folder with content cannot be removed as a plain file. The script set above still applies
    // and delivers subs.en.vtt, so the download itself works and the marker is what fails.
    fs::create_directories(dir(human) / "subs.auto" / "x");
    r = run(human, model::Stage::subtitles);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("could not remove subs.auto", 0), 0u) << r.error().message;
}

TEST_F(Captions, OwnVideoIsBestEffortAndFileIsSkipped) {
    // Human tracks in two other languages, none the video's: nothing runs (a lone one would be its captions).
    auto own = link_job(true, {"fr", "es"}, {"en"});
    fake_ytdlp(json::object());
    ASSERT_TRUE(run(own, model::Stage::subtitles).ok());
    EXPECT_FALSE(fs::exists(data() / "bin" / "calls.log"));

    auto failing = link_job(true, {"en"}, {});
    captions(json::object(), 1, "ERROR: Unable to download webpage\n");
    // The downloader exits with 1, yet the stage succeeds without captions, because an own video
    // can still go through speech recognition.
    ASSERT_TRUE(run(failing, model::Stage::subtitles).ok());
    EXPECT_FALSE(fs::exists(dir(failing) / "subs.vtt"));

    captions({{"subs.en.vtt", kVtt}});
    // The same job runs again with a working script, so the earlier failure left nothing that
    // blocks a later success.
    ASSERT_TRUE(run(failing, model::Stage::subtitles).ok());
    EXPECT_TRUE(fs::exists(dir(failing) / "subs.vtt"));
    EXPECT_FALSE(fs::exists(dir(failing) / "subs.auto"));

    auto video = media::video(tmp / "f.mp4", 1, false);
    auto file = add_job(video.string(), options(true));
    // With the bin folder gone there is no downloader to start, and a local file must still pass.
    // This job has no source.json either.
    fs::remove_all(data() / "bin");
    ASSERT_TRUE(run(file, model::Stage::subtitles).ok());
}

namespace {

class Media : public StageTest {
protected:
    // Probe and download run for real, because the later stages read the source.json and video.mp4
    // they leave in the job folder. Events are cleared last, so the reports a test sees come from
    // the stage it runs itself.
    model::Job video_job(const fs::path& video) {
        auto job = add_job(video.string(), options(true));
        EXPECT_TRUE(run(job, model::Stage::probe).ok());
        EXPECT_TRUE(run(job, model::Stage::download).ok());
        events->clear();
        return job;
    }
};

}  // namespace

TEST_F(Media, AudioTrackBecomesMono16kWav) {
    auto job = video_job(media::video(tmp / "v.mp4", 2, true));
    auto r = run(job, model::Stage::audio);
    ASSERT_TRUE(r.ok()) << error_text(r);
    std::string wav = media::read_file(dir(job) / "audio.wav");
    // Two seconds of 16-bit mono at 16000 Hz are 64000 bytes after the 44-byte header. The lower
    // bound leaves room for a track that comes out slightly short.
    ASSERT_GT(wav.size(), 44u + 60000u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav[22], 1);  // one channel
    // The sample rate is stored low byte first: 16000 is 0x3E80, so byte 24 is 0x80 and byte 25 is
    // 0x3E. Without the casts 0x80 could be negative as a char and spoil the result.
    EXPECT_EQ(static_cast<unsigned char>(wav[24]) | static_cast<unsigned char>(wav[25]) << 8, 16000);
    EXPECT_NE(reports().back().find("\"progress\":" + json(4.0 / 14).dump()), std::string::npos);
}

// Probe and download accept a silent video, so the audio stage is the one that has to refuse it.
TEST_F(Media, VideoWithoutSoundHasNoAudioTrackToTranscribe) {
    auto job = video_job(media::video(tmp / "silent.mp4", 1, false));
    EXPECT_EQ(run(job, model::Stage::audio).error(), StageError::fatal("this video has no audio track to transcribe"));
}

TEST_F(Media, AudioOfABrokenVideoAndAPause) {
    auto job = video_job(media::video(tmp / "v.mp4", 1, true));
    // Replaced only after the download stage has passed, so the damage is first met by the audio
    // stage.
    media::write_file(dir(job) / "video.mp4", "garbage");
    auto r = run(job, model::Stage::audio);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("could not extract the audio track: ", 0), 0u) << r.error().message;
    // The video is still garbage, so getting the interruption instead of the extraction error
    // shows that a request already set at the start wins.
    EXPECT_EQ(run(job, model::Stage::audio, 2).error(), StageError::interrupted());
}

TEST_F(Media, ScenesAtKnownCuts) {
    auto job = video_job(media::scene_video(tmp / "cuts.mp4", {2, 4}, 6));
    auto r = run(job, model::Stage::scenes);
    ASSERT_TRUE(r.ok()) << error_text(r);
    // Times are in milliseconds. The start counts as a moment of its own, so two cuts give three
    // entries, and the end at 6000 is not listed.
    EXPECT_EQ(media::read_file(dir(job) / "scenes.json"), "[0,2000,4000]");
    EXPECT_NE(reports().back().find("\"message\":\"3 candidate moments\""), std::string::npos) << reports().back();
}

TEST_F(Media, ScenesFillALongStillStretchAndNeedADuration) {
    auto job = video_job(media::scene_video(tmp / "still.mp4", {}, 45));
    ASSERT_TRUE(run(job, model::Stage::scenes).ok());
    // With no cuts in 45 seconds, a moment is added at 20 s. None follows at 40 s, where only 5 s
    // would remain.
    EXPECT_EQ(media::read_file(dir(job) / "scenes.json"), "[0,20000]");

    // A SourceInfo with only a title replaces the probed one, so the stage fails although
    // video.mp4 is still there and readable.
    SourceInfo s;
    s.title = "x";
    media::write_file(dir(job) / "source.json", s.write_json());  // duration 0
    EXPECT_EQ(run(job, model::Stage::scenes).error(), StageError::fatal("source.json is missing or has no duration"));
}

// The download and caption command lines, progress lines, the caption
// language choice and the search for yt-dlp's caption file.
#include <gtest/gtest.h>

#include <fstream>

#include "pipeline/ingest/download.hpp"
#include "support/temp_dir.hpp"

namespace dl = clipwren::pipeline::ingest::download;
using clipwren::pipeline::ingest::probe::SourceInfo;

// The link is whatever the user entered, so it comes after "--", where yt-dlp no longer reads
// options; a link that starts with a dash cannot become a switch. The checks go by position, so an
// argument added or dropped near the front shifts the indexes after it.
TEST(DownloadArgs, LinkLastAfterTheSeparator) {
    auto a = dl::download_args("https://v.example/a", "/p/video.mp4.part-dl", "/usr/bin/ffmpeg");
    ASSERT_EQ(a.size(), 20u);
    EXPECT_EQ(a[4], "--newline");
    EXPECT_EQ(a[5], "--no-part");
    // The template prints downloaded, total and estimated total in the order parse_progress reads
    // them. yt-dlp writes NA for a value it does not know, hence the NA cases in the Progress
    // test.
    EXPECT_EQ(a[7], "PROGRESS %(progress.downloaded_bytes)s %(progress.total_bytes)s %(progress.total_bytes_estimate)s");
    // The question mark in <=? lets a format of unknown height through. After the slash comes the
    // fallback for pages without separate video and audio: one combined file.
    EXPECT_EQ(a[9], "bv*[height<=?720]+ba/b[height<=?720]");
    EXPECT_EQ(a[11], "vcodec:h264,res,acodec:m4a");
    EXPECT_EQ(a[15], "/usr/bin/ffmpeg");
    EXPECT_EQ(a[16], "-o");
    EXPECT_EQ(a[17], "/p/video.mp4.part-dl");
    EXPECT_EQ(a[18], "--");
    EXPECT_EQ(a[19], "https://v.example/a");
}

// The human form is compared whole, the automatic one by length and position: 16 arguments become
// 17, with --write-auto-subs at index 12 and the output path and link moved up by one.
TEST(SubtitleArgs, HumanAndAutomatic) {
    auto human = dl::subtitle_args("https://v/1", "de", false, "/p/subs");
    std::vector<std::string> want = {"--ignore-config", "--no-exec", "--no-playlist", "--no-warnings",
                                     "--skip-download", "--write-subs", "--sub-langs", "de", "--sub-format", "vtt",
                                     "--convert-subs", "vtt", "-o", "/p/subs", "--", "https://v/1"};
    EXPECT_EQ(human, want);
    auto automatic = dl::subtitle_args("https://v/1", "de-orig", true, "/p/subs");
    ASSERT_EQ(automatic.size(), 17u);
    EXPECT_EQ(automatic[12], "--write-auto-subs");
    EXPECT_EQ(automatic[13], "-o");
    EXPECT_EQ(automatic[16], "https://v/1");
}

TEST(Progress, Lines) {
    // An empty f means the line gives no fraction, either because it is not a progress line or
    // because its numbers are not usable.
    struct Case {
        const char* line;
        std::optional<double> f;
    };
    // Without a total the estimate is used: 512 of 2048 gives 0.25. A total of 0 gives nothing
    // even beside an estimate of 1024. More downloaded than the total, 2048 of 1024, is held at
    // 1.0. Runs of blanks separate fields, but a blank before PROGRESS or lower-case letters make
    // it another line.
    const Case cases[] = {
        {"PROGRESS 512 1024 NA", 0.5},   {"PROGRESS 512 NA 2048", 0.25}, {"PROGRESS 512 NA NA", std::nullopt},
        {"PROGRESS NA 1024 2048", std::nullopt}, {"PROGRESS 2048 1024 NA", 1.0}, {"PROGRESS 512 0 1024", std::nullopt},
        {"PROGRESS  10 \t 40   NA", 0.25}, {" PROGRESS 1 2 3", std::nullopt}, {"progress 1 2 3", std::nullopt},
        {"PROGRESS", std::nullopt},      {"PROGRESS ", std::nullopt},     {"PROGRESS 1.5e3 3e3 NA", 0.5},
    };
    for (const auto& c : cases) EXPECT_EQ(dl::parse_progress(c.line), c.f) << c.line;
}

TEST(CaptionChoice, Table) {
    using V = std::vector<std::string>;
    // The bool in CaptionChoice is true for an automatic track. An empty want means the video gets
    // no captions from its page.
    struct Case {
        std::optional<std::string> asked;
        std::optional<std::string> video_lang;
        V subs;
        V autos;
        std::optional<dl::CaptionChoice> want;
    };
    // A request for "de" takes "de-DE", and for automatic tracks "de-orig" wins over a plain "de".
    // The request "auto" counts as none, so the video's own language decides. With a German video,
    // an automatic "de-AT" beats a lone French human track, which is taken when nothing German
    // exists. Two human tracks with no language to go by give no choice, and live_chat is not
    // counted as a track.
    const Case cases[] = {
        {"de", {}, {"de-DE", "en"}, {}, dl::CaptionChoice{"de-DE", false}},
        {"de", {}, {"en"}, {"de", "de-orig", "en"}, dl::CaptionChoice{"de-orig", true}},
        {"fr", {}, {"en"}, {"en", "en-orig"}, std::nullopt},
        {{}, "en-US", {"en-GB", "fr"}, {}, dl::CaptionChoice{"en-GB", false}},
        {"auto", "pt-BR", {}, {"en", "pt"}, dl::CaptionChoice{"pt", true}},
        {{}, {}, {"es", "fr"}, {"de-orig", "en"}, dl::CaptionChoice{"de-orig", true}},
        {{}, "ja", {}, {"en", "ko-orig"}, dl::CaptionChoice{"ko-orig", true}},
        {"EN", {}, {"en"}, {}, std::nullopt},
        {"en", {}, {"en-GB", "en-US"}, {}, dl::CaptionChoice{"en-GB", false}},
        {{}, "de", {"fr"}, {"de-AT", "en"}, dl::CaptionChoice{"de-AT", true}},
        // A video's only human track is its captions, whatever the language; the job's language may still ask
        // for another.
        {{}, {}, {"fr"}, {"en-US", "es"}, dl::CaptionChoice{"fr", false}},
        {{}, {}, {"de"}, {}, dl::CaptionChoice{"de", false}},
        {{}, {}, {"es-419", "live_chat"}, {}, dl::CaptionChoice{"es-419", false}},
        {{}, {}, {}, {"it"}, dl::CaptionChoice{"it", true}},
        {"en", {}, {"de"}, {}, std::nullopt},
        {{}, {}, {"de", "fr"}, {}, std::nullopt},
        {{}, "de", {"fr"}, {}, dl::CaptionChoice{"fr", false}},
        {{}, {}, {"english"}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SourceInfo info;
        info.language = c.video_lang;
        info.subtitle_langs = c.subs;
        info.auto_caption_langs = c.autos;
        // A dash in the failure message stands for a value that was not set.
        EXPECT_EQ(dl::choose_captions(info, c.asked), c.want) << c.asked.value_or("-") << " " << c.video_lang.value_or("-");
    }
}

// The language is worked out only when the page named none: a single human track gives its own
// tag, and live_chat beside it does not make it two.
TEST(CaptionChoice, TheVideosLanguageFromItsOnlyTrack) {
    SourceInfo info;
    info.subtitle_langs = {"de"};
    EXPECT_EQ(dl::language_of_captions(info, {"de", false}), "de");
    info.subtitle_langs = {"es-419", "live_chat"};
    EXPECT_EQ(dl::language_of_captions(info, {"es-419", false}), "es-419");
    info.subtitle_langs = {"de", "fr"};
    EXPECT_EQ(dl::language_of_captions(info, {"de", false}), std::nullopt);  // one of two says nothing
    // The -orig ending marks the track in the spoken language and is cut from the answer. A plain
    // automatic "en" may be a translation, so it tells nothing about the video.
    info.auto_caption_langs = {"it-orig", "en", "de"};
    EXPECT_EQ(dl::language_of_captions(info, {"it-orig", true}), "it");
    EXPECT_EQ(dl::language_of_captions(info, {"en", true}), std::nullopt);
    info.language = "pt";
    EXPECT_EQ(dl::language_of_captions(info, {"it-orig", true}), std::nullopt);  // the page's own word stands
}

// Only a name with a language part and a lower-case .vtt ending is taken, so the first three files
// are passed over. A missing folder gives an empty result, not an exception.
TEST(FindVtt, SkipsSubsVttAndOtherCases) {
    clipwren::testing::TempDir dir;
    std::ofstream(dir / "subs.vtt") << "old";
    std::ofstream(dir / "subs.en.VTT") << "x";
    std::ofstream(dir / "notes.txt") << "x";
    EXPECT_FALSE(dl::find_vtt(dir.path()).has_value());
    std::ofstream(dir / "subs.en.vtt") << "new";
    EXPECT_EQ(dl::find_vtt(dir.path()), dir / "subs.en.vtt");
    EXPECT_FALSE(dl::find_vtt(dir / "missing").has_value());
}

// The record files of ingestion (source.json, transcript.json), the program
// outputs they come from, and the reading of yt-dlp's errors.
#include <gtest/gtest.h>

#include "pipeline/ingest/probe.hpp"
#include "pipeline/ingest/transcribe.hpp"
#include "pipeline/ingest/transcript.hpp"

namespace pl = clipwren::pipeline;
namespace probe = clipwren::pipeline::ingest::probe;
using probe::SourceInfo;

// The first matching rule decides, so the order of the rules is part of what is tested: a text
// with both "unavailable" and error 429 is fatal, and an unsupported link stays fatal although it
// contains the word "connection". Letter case is ignored, as the first row shows.
TEST(YtdlpError, TableRowsInOrder) {
    struct Case {
        const char* text;
        bool transient;
        const char* message;
    };
    const char* kPrivate = "This video is private or needs you to be signed in, so Clipwren can't access it.";
    const char* kGone = "This video is unavailable or has been removed.";
    const char* kUnsupported = "This link isn't a video page Clipwren can read. Try the direct video URL.";
    const char* kNet = "Couldn't reach the video site. Check your internet connection.";
    // When no rule matches, the last line is quoted, without its line ending: "first\nsecond\n"
    // gives "second". One final line break is removed and no more, so "first\n\n" ends in an empty
    // line and quotes nothing, while an empty text says "unknown error". These unmatched errors
    // are transient.
    const Case cases[] = {
        {"ERROR: [youtube] x: Private Video. Sign In if you've been granted access", false, kPrivate},
        {"ERROR: Video unavailable\nERROR: HTTP Error 429: Too Many Requests", false, kGone},
        {"ERROR: Unsupported URL: https://a/ (connection)", false, kUnsupported},
        {"ERROR: HTTP Error 429: Too Many Requests", true, "The site is rate-limiting requests. Retrying shortly."},
        {"ERROR: [Errno 104] Connection reset by peer", true, kNet},
        {"first\nsecond\n", true, "The video downloader failed: second"},
        {"first\r\nsecond\r\n", true, "The video downloader failed: second"},
        {"first\n\n", true, "The video downloader failed: "},
        {"", true, "The video downloader failed: unknown error"},
        {"oops\nSOMETHING BROKE", true, "The video downloader failed: SOMETHING BROKE"},
    };
    for (const auto& c : cases) {
        auto f = pl::classify_ytdlp_error(c.text);
        EXPECT_EQ(f.transient, c.transient) << c.text;
        EXPECT_EQ(f.message, c.message) << c.text;
    }
}

TEST(YtdlpArgs, BaseAndProbe) {
    std::vector<std::string> base = {"--ignore-config", "--no-exec", "--no-playlist", "--no-warnings"};
    EXPECT_EQ(pl::ytdlp_base_args(), base);
    // The link looks like an option on purpose. The four base arguments are followed by -J, the
    // separator and the link, which makes seven.
    auto p = probe::probe_args("--exec=touch /tmp/x");
    // Asserted because the indexes below would read past the end of a shorter list.
    ASSERT_EQ(p.size(), 7u);
    EXPECT_EQ(p[4], "-J");
    EXPECT_EQ(p[5], "--");  // the link is never read as an option
    EXPECT_EQ(p[6], "--exec=touch /tmp/x");
}

// One answer covers the conversions together: seconds to milliseconds, chapters, and the two
// language lists, which follow different rules.
TEST(YtdlpJson, Fields) {
    auto r = probe::parse_ytdlp_json(R"({
        "title": "Bread", "duration": 0.0025, "uploader": "Anna", "language": "en-US",
        "webpage_url": "https://v.example/1", "is_live": false,
        "chapters": [{"start_time": 0, "end_time": 1.5, "title": "a"}, {"start_time": 2, "end_time": 3},
                     {"start_time": 3, "end_time": 4.25, "title": "c"}],
        "subtitles": {"fr": [{}], "live_chat": [{}], "de": [{}], "es": []},
        "automatic_captions": {"live_chat": [{}], "en": [{}]}
    })");
    ASSERT_TRUE(r.ok()) << r.error();
    const SourceInfo& s = r.value();
    EXPECT_EQ(s.title, "Bread");
    // 0.0025 s is 2.5 ms and is rounded up to 3, where cutting off would give 2.
    EXPECT_EQ(s.duration_ms, 3);
    // The second chapter has no title and is left out; the others keep their own times and do not
    // close the gap.
    EXPECT_EQ(s.chapters, (std::vector<probe::Chapter>{{0, 1500, "a"}, {3000, 4250, "c"}}));
    // Languages come out sorted. "es" is dropped because its list is empty, and live_chat is
    // dropped as it is no subtitle language.
    EXPECT_EQ(s.subtitle_langs, (std::vector<std::string>{"de", "fr"}));
    // The automatic list does not filter live_chat, so the two lists cannot share one rule without
    // changing this result.
    EXPECT_EQ(s.auto_caption_langs, (std::vector<std::string>{"en", "live_chat"}));
    EXPECT_EQ(s.uploader, "Anna");
    EXPECT_EQ(s.language, "en-US");
    EXPECT_EQ(s.webpage_url, "https://v.example/1");
    EXPECT_FALSE(s.is_live);
}

// The number is removed when three things hold together: the title ends in digits in brackets, the
// id ends in the same number after a hyphen, and the extractor is one of the two generic ones.
// Each row that keeps its title breaks one of them: an id without the number, a named site, or a
// letter instead of digits.
TEST(YtdlpJson, ThePageReadersNumberLeavesTheTitle) {
    struct Row {
        const char* json;
        const char* title;
    };
    const Row rows[] = {
        {R"j({"title": "Trimming clips (1)", "id": "watch-1", "extractor_key": "HTML5MediaEmbed"})j", "Trimming clips"},
        {R"j({"title": "Trimming clips (12)", "id": "watch-12", "extractor_key": "Generic"})j", "Trimming clips"},
        // A title's own number, or another site's title, stays.
        {R"j({"title": "Best of 2024 (2)", "id": "abc", "extractor_key": "HTML5MediaEmbed"})j", "Best of 2024 (2)"},
        {R"j({"title": "Trimming clips (1)", "id": "watch-1", "extractor_key": "Youtube"})j", "Trimming clips (1)"},
        {R"j({"title": "Trimming clips (x)", "id": "watch-x", "extractor_key": "HTML5MediaEmbed"})j", "Trimming clips (x)"},
        {R"j({"title": " (1)", "id": "watch-1", "extractor_key": "HTML5MediaEmbed"})j", "Untitled video"},
    };
    // The last row consists of nothing but the number; the title left after removal is empty, and
    // the default takes its place.
    for (const auto& r : rows) EXPECT_EQ(probe::parse_ytdlp_json(r.json).value().title, r.title) << r.json;
}

// A null value counts the same as a missing one and gets the default.
TEST(YtdlpJson, DefaultsAndErrors) {
    auto bare = probe::parse_ytdlp_json(R"({"duration": null, "chapters": null, "is_live": null})");
    ASSERT_TRUE(bare.ok());
    // The values are given by position in the order in which SourceInfo declares its fields, so a
    // field added in the middle shifts the ones behind it.
    EXPECT_EQ(bare.value(), (SourceInfo{"Untitled video", 0, {}, {}, {}, {}, {}, {}, false}));
    // An empty title that the site itself sent is kept; the default is for a missing one.
    EXPECT_EQ(probe::parse_ytdlp_json(R"({"title": "", "duration": 0.25})").value().title, "");
    EXPECT_EQ(probe::parse_ytdlp_json(R"({"duration": 0.25})").value().duration_ms, 250);
    EXPECT_TRUE(probe::parse_ytdlp_json(R"({"is_live": true})").value().is_live);
    auto bad = probe::parse_ytdlp_json("WARNING: not json");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("unexpected yt-dlp output: ", 0), 0u);
}

// A title tag wins over the name passed in, which is used when there is no tag. The duration is a
// string of seconds: "12.3455" is rounded to 12346 ms.
TEST(FfprobeJson, VideoTrackTitleAndDuration) {
    auto r = probe::parse_ffprobe_json(
        R"({"streams": [{"codec_type": "audio"}, {"codec_type": "video"}],
            "format": {"duration": "12.3455", "tags": {"title": "Tagged"}}})",
        "file");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (SourceInfo{"Tagged", 12346, {}, {}, {}, {}, {}, {}, false}));
    auto untitled = probe::parse_ffprobe_json(R"({"streams": [{"codec_type": "video"}], "format": {"duration": 5}})", "clip");
    EXPECT_EQ(untitled.value().title, "clip");
    // The video is still accepted, with a duration of 0, so an unexpected type here is no error.
    EXPECT_EQ(untitled.value().duration_ms, 0);  // a number, not a string
    // A list without a video track and a missing list of streams lead to the same message.
    for (const char* text : {R"({"streams": [{"codec_type": "audio"}]})", R"({"format": {}})"}) {
        auto no_video = probe::parse_ffprobe_json(text, "x");
        ASSERT_FALSE(no_video.ok());
        EXPECT_EQ(no_video.error(), "this file has no video track");
    }
    // Empty output is a parse error with its own message, not a file without a video track.
    EXPECT_EQ(probe::parse_ffprobe_json("", "x").error().rfind("unexpected ffprobe output: ", 0), 0u);
}

// The last extension is removed and earlier dots stay, while a leading dot belongs to the name.
// "/" and ".." leave no usable name and give "Video". Each byte that is no UTF-8 becomes one
// U+FFFD.
TEST(FallbackTitle, StemOfTheFileName) {
    EXPECT_EQ(probe::fallback_title("/home/a/My talk.final.mp4"), "My talk.final");
    EXPECT_EQ(probe::fallback_title("/home/a/.hidden"), ".hidden");
    EXPECT_EQ(probe::fallback_title("clip"), "clip");
    EXPECT_EQ(probe::fallback_title("/"), "Video");
    EXPECT_EQ(probe::fallback_title("/a/.."), "Video");
    EXPECT_EQ(probe::fallback_title("/a/\xFF\xFE.mp4"), "\uFFFD\uFFFD");
}

// The exact text is fixed: the order of the keys, two spaces of indent, null written out for
// absent values, and no line break at the end.
TEST(SourceJson, BytesOfALocalFile) {
    SourceInfo s{"Clip", 5000, {}, {}, {}, {}, {}, {}, false};
    EXPECT_EQ(s.write_json(), R"({
  "title": "Clip",
  "duration_ms": 5000,
  "uploader": null,
  "language": null,
  "chapters": [],
  "subtitle_langs": [],
  "auto_caption_langs": [],
  "webpage_url": null,
  "is_live": false
})");
    // Every field differs from its default here, so one that is lost in writing or reading makes
    // the comparison fail.
    SourceInfo full{"T", 1, "U", "en", {{0, 10, "c"}}, {"de", "en"}, {"en-orig"}, "https://w/", true};
    EXPECT_EQ(SourceInfo::read_json(full.write_json()).value(), full);
    EXPECT_EQ(SourceInfo::read_json(s.write_json()).value(), s);
}

TEST(SourceJson, ReaderRules) {
    // Keys may come in any order, unknown ones are skipped and white space around the object is
    // allowed. auto_caption_langs and uploader may be missing, but subtitle_langs may not, as the
    // first bad row shows.
    auto ok = SourceInfo::read_json(
        R"( {"is_live": false, "subtitle_langs": ["en"], "chapters": [], "duration_ms": 7, "title": "x", "extra": 1} )");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_TRUE(ok.value().auto_caption_langs.empty());
    EXPECT_FALSE(ok.value().uploader.has_value());
    struct Case {
        const char* text;
        const char* starts;
    };
    // The third row has a title at the top level but none inside the chapter, so required fields
    // are checked in nested objects too. The last row has text after the object; its empty start
    // matches any message, so there just the refusal is tested.
    const Case bad[] = {
        {R"({"is_live": false, "chapters": [], "duration_ms": 7, "title": "x"})", "missing field `subtitle_langs`"},
        {R"({"is_live": false, "subtitle_langs": [], "chapters": [], "duration_ms": 7, "title": "x", "title": "y"})",
         "duplicate field `title`"},
        {R"({"is_live": false, "subtitle_langs": [], "chapters": [{"start_ms": 1, "end_ms": 2}], "duration_ms": 7, "title": "x"})",
         "missing field `title`"},
        {R"({"is_live": "no", "subtitle_langs": [], "chapters": [], "duration_ms": 7, "title": "x"})", "invalid type"},
        {R"({"is_live": false, "subtitle_langs": [], "chapters": [], "duration_ms": 7, "title": "x"} x)", ""},
    };
    for (const auto& c : bad) {
        auto r = SourceInfo::read_json(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().rfind(c.starts, 0), 0u) << r.error();
    }
}

TEST(TranscriptJson, RoundTripAndReaderRules) {
    // Covers the optional parts in both states: no language, one segment with words and one
    // without.
    clipwren::writing::transcript::Transcript t{"auto-captions", std::nullopt, {{1, 2, "a", {{1, 2, "a"}}}, {3, 4, "b", {}}}};
    EXPECT_EQ(clipwren::writing::transcript::Transcript::read_json(t.write_json()).value(), t);

    // Words may be missing and give an empty list, a null language reads as absent, and the
    // unknown speaker key is skipped.
    auto lenient = clipwren::writing::transcript::Transcript::read_json(
        R"({"segments": [{"text": "x", "end_ms": 2, "start_ms": 1, "speaker": "A"}], "source": "subtitles", "language": null})");
    ASSERT_TRUE(lenient.ok()) << lenient.error();
    EXPECT_TRUE(lenient.value().segments[0].words.empty());
    EXPECT_FALSE(lenient.value().language.has_value());
    EXPECT_TRUE(clipwren::writing::transcript::Transcript::read_json(R"({"source": "s", "segments": []})").ok());

    // Beyond missing and repeated fields, the rows test that times are whole numbers that fit: 1.5
    // is refused, and so is 9223372036854775808, which is one more than a signed 64-bit integer
    // can hold. A word without its text, extra content after the object and a source that is a
    // number are refused as well.
    const char* bad[] = {
        R"({"source": "s", "segments": [{"start_ms": 1, "end_ms": 2}]})",
        R"({"source": "s"})",
        R"({"source": "s", "segments": [], "source": "t"})",
        R"({"source": "s", "segments": [{"start_ms": 1.5, "end_ms": 2, "text": "x"}]})",
        R"({"source": "s", "segments": [{"start_ms": 9223372036854775808, "end_ms": 2, "text": "x"}]})",
        R"({"source": "s", "segments": [{"start_ms": 1, "end_ms": 2, "text": "x", "words": [{"start_ms": 1, "end_ms": 2}]}]})",
        R"({"source": "s", "segments": []} [])",
        R"({"source": 5, "segments": []})",
    };
    for (const char* text : bad) {
        auto r = clipwren::writing::transcript::Transcript::read_json(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_FALSE(r.error().empty());
    }
    // The message names the missing field, so the cause can be found from the error alone.
    EXPECT_EQ(clipwren::writing::transcript::Transcript::read_json(bad[0]).error().rfind("missing field `text`", 0), 0u);
}

TEST(WhisperReply, ReadsAndRefuses) {
    namespace tr = clipwren::pipeline::ingest::transcribe;
    // Times are in seconds here and may be written as whole numbers or fractions, unlike those in
    // transcript.json.
    auto r = tr::WhisperResponse::read_json(
        R"({"task": "transcribe", "language": "english", "segments": [{"text": " hi", "start": 0, "end": 1.5,
            "words": [{"word": "hi", "start": 0, "end": 1}]}]})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().language, "english");
    ASSERT_EQ(r.value().segments.size(), 1u);
    EXPECT_EQ(r.value().segments[0].words[0].word, "hi");
    // An empty object is a valid reply without a language, so callers have to handle a missing
    // one.
    auto empty = tr::WhisperResponse::read_json("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty.value().language.has_value());
    // A segment that is present must be complete: leaving out its end is an error, and a time
    // given as a string is not converted. A repeated key is refused rather than letting one of its
    // values win.
    for (const char* text : {"not json", R"({"segments": [{"text": "x", "start": 0}]})",
                             R"({"segments": [{"text": "x", "start": "0", "end": 1}]})",
                             R"({"language": "en", "language": "de"})"}) {
        EXPECT_FALSE(tr::WhisperResponse::read_json(text).ok()) << text;
    }
}

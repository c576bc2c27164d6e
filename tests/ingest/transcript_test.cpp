/*
 * Checks the caption readers and the transcript JSON writer against exact expected results.
 * Literal caption text, or a fixture file read whole, passes through the timestamp, cue or segment
 * functions, with times in milliseconds. The plain and the rolling reader treat repeated text
 * differently: the first joins a repeat only to the cue before it, the second remembers several
 * recent lines. The tests share no state and can run in any order.
 */
#include "support/paths.hpp"
#include "pipeline/ingest/transcript.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tx = clipwren::pipeline::ingest::transcript;
using clipwren::writing::transcript::Segment;

namespace {

// Binary mode keeps the file's own line ends for the parser. A file that cannot be opened gives an
// empty string.
std::string fixture(const std::string& name) {
    std::ifstream in(clipwren::testing::fixtures_dir() / "vtt" / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Timestamp, ReadsTheFormsCaptionsUse) {
    struct Case {
        const char* text;
        std::optional<int64_t> ms;
    };
    // Two or three fields are needed, and only the last may carry a fraction. Fields may pass 59:
    // 75 minutes is 75 x 60000 = 4500000.
    const Case cases[] = {
        {"00:01:02.345", 62345},
        {"01:02.345", 62345},  // minutes and seconds alone
        {"00:01:02,345", 62345},
        {" 1:2:3.5 ", 3723500},
        {"0:0.0025", 3},  // half a millisecond rounds away from zero
        {"00:75:00", 4500000},
        {"+1:00", 60000},
        {"-1:00", -60000},
        {"123:00:00.000", 442800000},
        {"1:1e1", 70000},
        {"02.345", std::nullopt},
        {"1:2:3:4", std::nullopt},
        {"a:00.000", std::nullopt},
        {"1.5:00", std::nullopt},
        {"1:", std::nullopt},
        {"+-1:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tx::ts(c.text), c.ms) << c.text;
    // Far beyond the 64-bit range the result saturates instead of failing.
    EXPECT_TRUE(tx::ts("9223372036854775807:00:00").has_value());
}

TEST(PlainCaptions, FixtureGivesMergedCleanSegments) {
    auto segs = tx::parse_vtt(fixture("plain.vtt"));
    std::vector<Segment> want = {
        {1000, 6250, "Welcome to the bakery.", {}},
        {6250, 8000, "Flour & water <only>, nothing else \xE2\x80\x94 \"really\" 'it's' &eacute;asy", {}},
        {10000, 12000, "karaoke style text 00:00:12.000 -- 00:00:13.000 runs on", {}},
    };
    EXPECT_EQ(segs, want);
}

TEST(PlainCaptions, CarriageReturnsParseLikeLineFeeds) {
    std::string lf = fixture("plain.vtt");
    std::string crlf;
    // The added \r must neither stay in the text nor hide the blank line that ends a cue.
    for (char c : lf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(tx::parse_vtt(crlf), tx::parse_vtt(lf));
}

TEST(PlainCaptions, MergesOnlyTheDirectNeighbour) {
    // The third cue stays apart because "other" stands between it and the first. The fourth
    // repeats its neighbour but ends at 2500, and the end must not move back from 3000.
    const char* text =
        "00:00.000 --> 00:01.000\nsame\n\n"
        "00:01.000 --> 00:02.000\nother\n\n"
        "00:02.000 --> 00:03.000\nsame\n\n"
        "00:03.000 --> 00:02.500\nsame\n";
    std::vector<Segment> want = {{0, 1000, "same", {}}, {1000, 2000, "other", {}}, {2000, 3000, "same", {}}};
    EXPECT_EQ(tx::parse_vtt(text), want);
}

TEST(PlainCaptions, TextWithoutCuesGivesNothing) {
    EXPECT_TRUE(tx::parse_vtt("").empty());
    EXPECT_TRUE(tx::parse_vtt("WEBVTT\n\n").empty());
    EXPECT_TRUE(tx::parse_vtt("WEBVTT\n\nNOTE nothing here\n").empty());
}

TEST(CueCleaning, MarkupAndEntities) {
    struct Case {
        const char* line;
        const char* want;  // nullptr: the cue cleans to nothing
    };
    // Tags are removed before entities are decoded, so an escaped tag survives as visible text.
    // The ampersand is decoded before the angle brackets, so a doubly escaped bracket still ends
    // as a plain one.
    const Case cases[] = {
        {"<b>bold</b> <i>it</i> <v.loud Bob>voice</v> <c.red>class</c>", "bold it voice class"},
        {"a > b", "a b"},
        {"kept <unclosed and dropped", "kept"},
        {"&amp;lt;tag&amp;gt;", "<tag>"},
        {"&lt;b&gt;shown&lt;/b&gt;", "<b>shown</b>"},
        {"&copy; &#x27; &apos;", "&copy; &#x27; &apos;"},
        {"\t spaced \xC2\xA0 out\xE3\x80\x80", "spaced out"},
        {"<c></c>", nullptr},
    };
    for (const auto& c : cases) {
        auto cues = tx::vtt_cues(std::string("00:00.000 --> 00:01.000\n") + c.line + "\n");
        if (c.want == nullptr) {
            EXPECT_TRUE(cues.empty()) << c.line;
            continue;
        }
        ASSERT_EQ(cues.size(), 1u) << c.line;
        EXPECT_EQ(cues[0].lines, std::vector<std::string>{c.want}) << c.line;
    }
}

TEST(CueCleaning, TagLineIsNotABlankLine) {
    // The tag line cleans to nothing, yet the cue goes on: its end is judged by the raw line, and
    // the truly empty one closes it.
    auto cues = tx::vtt_cues("00:00.000 --> 00:01.000\n<i>\nafter\n\nnot part of it\n");
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].lines, std::vector<std::string>{"after"});
}

TEST(RollingCaptions, FixtureKeepsEachLineOnce) {
    auto segs = tx::parse_rolling_vtt(fixture("rolling.vtt"));
    std::vector<Segment> want = {
        {0, 2510, "hello everyone and", {}},
        {2510, 5010, "welcome to the show", {}},
        {5010, 7000, "today we bake", {}},
        {7000, 9000, "bread bread bread bread", {}},
    };
    EXPECT_EQ(segs, want);
}

TEST(RollingCaptions, LineIsNewAgainAfterFourOthers) {
    std::string text;
    const char* lines[] = {"one", "two", "three", "four", "five", "one", "five"};
    // Seven cues of one second each. At i = 5 four other lines have come since "one", so it opens
    // the sixth segment; at i = 6 the earlier "five" is only two cues back, so the end moves from
    // 6000 to 7000.
    for (int i = 0; i < 7; ++i) {
        text += "00:0" + std::to_string(i) + ".000 --> 00:0" + std::to_string(i + 1) + ".000\n" + lines[i] + "\n\n";
    }
    auto segs = tx::parse_rolling_vtt(text);
    ASSERT_EQ(segs.size(), 6u);
    EXPECT_EQ(segs[5].text, "one");
    EXPECT_EQ(segs[5].end_ms, 7000);  // "five" was still recent and only extended it
}

TEST(RollingCaptions, EmptyCueNeitherAddsNorExtends) {
    // The middle cue cleans to nothing, so the third still meets "first" as the latest text and
    // moves its end from 1000 to 10000, across the gap.
    const char* text =
        "00:00.000 --> 00:01.000\nfirst\n\n"
        "00:01.000 --> 00:09.000\n<c> </c>\n\n"
        "00:09.000 --> 00:10.000\nfirst\n";
    std::vector<Segment> want = {{0, 10000, "first", {}}};
    EXPECT_EQ(tx::parse_rolling_vtt(text), want);
    // The plain reader also ignores the empty cue and merges the repeated text.
    EXPECT_EQ(tx::parse_vtt(text), want);
    // Repeats before any segment are simply ignored.
    EXPECT_TRUE(tx::parse_rolling_vtt("00:00.000 --> 00:01.000\n<i></i>\n").empty());
}

TEST(TranscriptJson, WritesTheExactBytes) {
    clipwren::writing::transcript::Transcript t{"whisper", "en", {{1500, 2500, "Tab\there \"q\" \\ \x01 \xC3\xA9", {{1500, 2000, "Tab"}}},
                                       {3000, 4000, "two", {}}}};
    // The raw string holds the escapes as the output must carry them, such as a backslash and a t
    // for the tab. Comparing text instead of parsed JSON also pins key order and indentation.
    const char* want = R"({
  "source": "whisper",
  "language": "en",
  "segments": [
    {
      "start_ms": 1500,
      "end_ms": 2500,
      "text": "Tab\there \"q\" \\ \u0001 é",
      "words": [
        {
          "start_ms": 1500,
          "end_ms": 2000,
          "text": "Tab"
        }
      ]
    },
    {
      "start_ms": 3000,
      "end_ms": 4000,
      "text": "two",
      "words": []
    }
  ]
})";
    EXPECT_EQ(t.write_json(), want);
    // A missing language is written as null, not left out, and an empty list stays on one line.
    clipwren::writing::transcript::Transcript empty{"subtitles", std::nullopt, {}};
    EXPECT_EQ(empty.write_json(), "{\n  \"source\": \"subtitles\",\n  \"language\": null,\n  \"segments\": []\n}");
}

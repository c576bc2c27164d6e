// Outside text as it is shown and logged: bounded on a character boundary,
// without bidi or control characters, and one log line whatever it holds.
#include <gtest/gtest.h>

#include <string>

#include "util/log.hpp"
#include "util/shown.hpp"
#include "util/unicode.hpp"

namespace cw = clipwren;

namespace {

// Nothing a person would not see, nothing that reorders what is around it
// (a line feed only in a paragraph).
bool inert(std::string_view s, bool paragraph = false) {
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = cw::unicode::next(s, i);
        if (c == '\n' && paragraph) continue;
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
        if (control || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return false;
    }
    return true;
}

const std::string kForged = "done\n2026-12-18T00:00:00.000000Z  WARN clipwren_lib::publishing: INJECTED LINE";

}  // namespace

TEST(Shown, OutsideTextsAreBoundedAndInert) {
    struct Case {
        std::string in;
        std::string message;  // as cw::shown::message gives it; empty: only bounded and inert
    };
    const std::string mb(1 << 20, 'x');
    std::string many;
    for (int i = 0; i < 200'000; ++i) many += "model-" + std::to_string(i) + "\n";
    const Case cases[] = {
        {"Incorrect API key", "Incorrect API key"},
        {"\x1b[2J\x1b[31mred\x07", "[2J[31mred"},
        {std::string("a\0b", 3), "ab"},
        {"one\r\ntwo\rthree\xC2\x85" "four\u2028five\u2029six\tseven", "one two three four five six seven"},
        {"\u202eDETCENNOCSID yek\u202c", "DETCENNOCSID yek"},
        {"invoice\u202e4pm.exe\u202c.mp4", "invoice4pm.exe.mp4"},
        {"\u202d\u202a\u202b\u2066\u2067\u2068x\u2069", "x"},
        {"caf\xE9 \xFF", "caf\uFFFD \uFFFD"},
        {"<b>bold</b> & <script>alert(1)</script>", "<b>bold</b> & <script>alert(1)</script>"},
        {kForged, "done 2026-12-18T00:00:00.000000Z  WARN clipwren_lib::publishing: INJECTED LINE"},
        {"  \n\t spaced \n ", "spaced"},
        {mb, ""},
        {many, ""},
    };
    for (const auto& c : cases) {
        const std::string m = cw::shown::message(c.in);
        const std::string t = cw::shown::title(c.in);
        EXPECT_LE(cw::unicode::char_count(m), cw::shown::kMessageChars);
        EXPECT_LE(cw::unicode::char_count(t), cw::shown::kTitleChars);
        EXPECT_TRUE(inert(m)) << m;
        EXPECT_TRUE(inert(t)) << t;
        if (!c.message.empty()) EXPECT_EQ(m, c.message);
    }
    // Cut at the limit, with the ellipsis in it.
    const std::string cut = cw::shown::message(mb);
    EXPECT_EQ(cw::unicode::char_count(cut), cw::shown::kMessageChars);
    EXPECT_EQ(cut, std::string(cw::shown::kMessageChars - 1, 'x') + "\u2026");
    EXPECT_EQ(cw::shown::title(mb), std::string(cw::shown::kTitleChars - 1, 'x') + "\u2026");
    EXPECT_EQ(cw::shown::message(std::string(cw::shown::kMessageChars, 'y')), std::string(cw::shown::kMessageChars, 'y'));
    // Blanks before a long tail of more text still count as more.
    EXPECT_EQ(cw::shown::text("abc" + std::string(100, ' ') + "d", 5), "abc\u2026");
}

TEST(Shown, CutsOnACharacterBoundary) {
    // An accent written as its own code point stays with its letter, a flag's two halves together.
    const std::string accent = std::string(8, 'a') + "e\u0301" + "zzzz";
    EXPECT_EQ(cw::shown::text(accent, 10), std::string(8, 'a') + "\u2026");
    const std::string flags = std::string(7, 'a') + "\U0001F1EB\U0001F1F7" + "zzzz";
    EXPECT_EQ(cw::shown::text(flags, 9), std::string(7, 'a') + "\u2026");
    EXPECT_EQ(cw::shown::text("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u2026");
    EXPECT_EQ(cw::shown::text("anything", 0), "");
}

TEST(Shown, ParagraphsKeepTheirBreaks) {
    EXPECT_EQ(cw::shown::text("one\r\ntwo\x1b\u2028three\n\n\n\nfour", 100, cw::shown::Breaks::keep), "one\ntwo\nthree\n\nfour");
    EXPECT_TRUE(inert(cw::shown::text(kForged, 300, cw::shown::Breaks::keep), true));
}

TEST(Shown, PathsScrubbedRepliesAndLogPieces) {
    EXPECT_EQ(cw::shown::path("/media/stick/caf\xE9.mp4"), "/media/stick/caf\uFFFD.mp4");
    EXPECT_EQ(cw::shown::path("/tmp/invoice\u202e4pm.exe\u202c.mp4"), "/tmp/invoice4pm.exe.mp4");
    const std::string key = "sk-live-0123456789abcdef";
    const std::string reply = cw::shown::scrubbed("Incorrect key " + key + "\x1b[2J" + std::string(1 << 20, 'k'), {key});
    EXPECT_EQ(reply.find(key), std::string::npos) << reply;
    EXPECT_LE(cw::unicode::char_count(reply), cw::shown::kMessageChars);
    EXPECT_TRUE(inert(reply));
    // A log piece is cut, never cleaned: the log escapes it.
    EXPECT_EQ(cw::shown::for_log("a\nb"), "a\nb");
    EXPECT_EQ(cw::unicode::char_count(cw::shown::for_log(std::string(1 << 20, 'x'))), cw::shown::kMessageChars);
}

TEST(Log, RecordsEscapeWhatCouldForgeALineOrActOnATerminal) {
    EXPECT_EQ(cw::log::escaped("a\nb\r\tc"), "a\\nb\\r\\tc");
    EXPECT_EQ(cw::log::escaped("\x1b[2J\x07"), "\\x1b[2J\\x07");
    EXPECT_EQ(cw::log::escaped(std::string("nul\0", 4)), "nul\\x00");
    EXPECT_EQ(cw::log::escaped("\xC2\x85|\u2028|\u2029|\u202e|\u2066"), "\\u0085|\\u2028|\\u2029|\\u202e|\\u2066");
    EXPECT_EQ(cw::log::escaped("caf\xE9"), "caf\\xe9");
    EXPECT_EQ(cw::log::escaped("caf\u00e9 \u65e5\u672c \U0001F600 \uFFFD"), "caf\u00e9 \u65e5\u672c \U0001F600 \uFFFD");

    ::testing::internal::CaptureStdout();
    cw::log::warn("shown_test", "reply: {}", cw::shown::for_log(kForged + "\x1b[2J"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::size_t lines = 0;
    for (char c : out) lines += c == '\n';
    EXPECT_EQ(lines, 1u) << out;
    const auto at = out.find("clipwren_lib::shown_test: reply: ");
    ASSERT_NE(at, std::string::npos) << out;
    // Only the level may be coloured; the message holds no escape character.
    EXPECT_EQ(out.find('\x1b', at), std::string::npos) << out;
    EXPECT_NE(out.find("done\\n2026-12-18T00:00:00.000000Z  WARN clipwren_lib::publishing: INJECTED LINE\\x1b[2J"),
              std::string::npos)
        << out;
}

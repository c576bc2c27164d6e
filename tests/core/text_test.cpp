#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <random>

#include "util/text.hpp"
#include "util/unicode.hpp"

using namespace clipwren;

// U+3000, U+00A0 and U+2029 are white space; U+200B (zero width) is not.
TEST(Unicode, WhiteSpaceIsTheUnicodePropertyAndInvalidBytesAreText) {
    const std::string ideographic = "\xE3\x80\x80", nbsp = "\xC2\xA0", para = "\xE2\x80\xA9", zw = "\xE2\x80\x8B";
    EXPECT_EQ(unicode::trim(ideographic + " a b" + nbsp + para), "a b");
    EXPECT_EQ(unicode::trim(zw + "a"), zw + "a");
    EXPECT_EQ(unicode::trim("\xFF "), "\xFF");
    EXPECT_EQ(unicode::trim(" \t\n"), "");
    EXPECT_EQ(unicode::collapse_white_space(" a" + nbsp + nbsp + "b\n"), "a b");
    // A lone no-break or ideographic space is the writer's; any other run is one space.
    const std::string narrow = "\xE2\x80\xAF";
    EXPECT_EQ(unicode::tidy_white_space(" choix" + nbsp + ": Jan," + narrow + "\u00BB" + nbsp + nbsp + "b\n"),
              "choix" + nbsp + ": Jan," + narrow + "\u00BB b");
    EXPECT_EQ(unicode::tidy_white_space("\u203B1" + ideographic + "\u3053\u308C " + ideographic + "x" + nbsp),
              "\u203B1" + ideographic + "\u3053\u308C x");
    EXPECT_EQ(unicode::first_token(nbsp + "12.5 rest"), "12.5");
    const auto pieces = unicode::split_white_space("a" + ideographic + "\xFF\x80 b ");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[1], "\xFF\x80");
    EXPECT_TRUE(unicode::has_white_space("a" + para));
    EXPECT_FALSE(unicode::has_white_space("a" + zw));
    EXPECT_EQ(unicode::char_count("\xC3\xA9t\xC3\xA9"), 3u);
    EXPECT_EQ(unicode::take_chars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
    EXPECT_EQ(unicode::to_lower("\xC3\x89T\xC3\x89 ABC"), "\xC3\xA9t\xC3\xA9 abc");
}

TEST(Text, Utf8NumbersAndAscii) {
    EXPECT_TRUE(text::valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
        EXPECT_FALSE(text::valid_utf8(bad)) << bad;
    }
    EXPECT_EQ(text::lower_ascii("AbC\xC3\x89"), "abc\xC3\x89");
    EXPECT_EQ(text::parse_decimal("+1.5e1"), 15.0);
    EXPECT_FALSE(text::parse_decimal("1.5s"));
    EXPECT_FALSE(text::parse_decimal("nan(1)"));
    EXPECT_EQ(text::round_ms(2.5), 3);
    EXPECT_EQ(text::round_ms(-2.5), -3);
    EXPECT_EQ(text::round_ms(1e300), INT64_MAX);
}

namespace {

std::string utf8(char32_t c) {
    std::string s;
    unicode::append(s, c);
    return s;
}

// How ICU itself reads the bytes, as the text helpers did before they were one module.
icu::UnicodeString icu_text(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string icu_first_chars(std::string_view s, int32_t n) {
    icu::UnicodeString u = icu_text(s);
    if (u.countChar32() > n) u.truncate(u.moveIndex32(0, n));
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

// The table of white space, the byte scan that trims and splits, and ICU's
// property agree on every code point.
TEST(Unicode, WhiteSpaceAgreesWithTheIcuPropertyEverywhere) {
    std::size_t spaces = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const bool icu_says = u_isUWhiteSpace(static_cast<UChar32>(c));
        ASSERT_EQ(unicode::is_white_space(c), icu_says) << std::hex << static_cast<uint32_t>(c);
        const std::string s = utf8(c);
        ASSERT_EQ(unicode::trim(s).empty(), icu_says) << std::hex << static_cast<uint32_t>(c);
        ASSERT_EQ(unicode::has_white_space("a" + s + "b"), icu_says) << std::hex << static_cast<uint32_t>(c);
        ASSERT_EQ(unicode::split_white_space("a" + s + "b").size(), icu_says ? 2u : 1u);
        spaces += icu_says;
    }
    EXPECT_EQ(spaces, 25u);
}

// An ill-formed sequence (its longest valid prefix, or one byte) is one
// character U+FFFD, the same in every helper that counts, cuts or repairs.
TEST(Unicode, IllFormedSequencesAreOneCharacterEach) {
    struct Case {
        std::string bytes;
        std::vector<std::size_t> steps;  // byte length of each character in turn
    };
    const Case cases[] = {
        {"\xFF", {1}},
        {"\x80\x80", {1, 1}},
        {"\xE2\x80" "a", {2, 1}},              // cut short before an ASCII letter
        {"\xF0\x9F\x98", {3}},                 // a four-byte form missing its last byte
        {"\xC0\xAF", {1, 1}},                  // overlong
        {"\xED\xA0\x80", {1, 1, 1}},           // a surrogate
        {"\xF4\x90\x80\x80", {1, 1, 1, 1}},    // past U+10FFFF
        {"\xE2\x80\xE2\x80\x83", {2, 3}},      // cut short, then an em space
        {std::string("a\0b", 3), {1, 1, 1}},   // NUL is a character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        std::vector<std::size_t> steps;
        for (std::size_t i = 0; i < c.bytes.size();) {
            const std::size_t at = i;
            const char32_t cp = unicode::next(c.bytes, i);
            steps.push_back(i - at);
            std::size_t back = i;
            EXPECT_EQ(unicode::prev(c.bytes, back), cp);
            EXPECT_EQ(back, at);
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(unicode::char_count(c.bytes), c.steps.size());
        EXPECT_EQ(unicode::take_chars(c.bytes, 1).size(), c.steps.front());
        EXPECT_EQ(unicode::char_count(text::lossy_utf8(c.bytes)), c.steps.size());
    }
    EXPECT_EQ(unicode::collapse_white_space("\xE2\x80 \xE2\x80\x83x"), "\xE2\x80 x");
}

// Counting, cutting and repairing agree with ICU's own reading on random
// bytes, so the callers that used ICU's string for these read the same.
TEST(Unicode, CountAndCutAgreeWithIcuOnRandomBytes) {
    const unsigned char alphabet[] = {'a', ' ', '\n', 0x80, 0x85, 0x9F, 0xA0, 0xBF, 0xC2, 0xC3,
                                      0xE2, 0xE3, 0xED, 0xF0, 0xF4, 0x90, 0xFF, 0x00};
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1), len(0, 12);
    for (int round = 0; round < 20000; ++round) {
        std::string s;
        for (std::size_t n = len(rng); n > 0; --n) s += static_cast<char>(alphabet[pick(rng)]);
        const icu::UnicodeString u = icu_text(s);
        ASSERT_EQ(unicode::char_count(s), static_cast<std::size_t>(u.countChar32())) << testing::PrintToString(s);
        std::string repaired;
        u.toUTF8String(repaired);
        ASSERT_EQ(text::lossy_utf8(s), repaired) << testing::PrintToString(s);
        for (int32_t n = 0; n <= 4; ++n) {
            ASSERT_EQ(text::lossy_utf8(unicode::take_chars(s, static_cast<std::size_t>(n))), icu_first_chars(s, n))
                << testing::PrintToString(s) << " " << n;
        }
    }
}

// The whole-text lower case applies context and is the same in every locale;
// the character fold does neither context nor locale and keeps its origins.
TEST(Unicode, WholeTextLowerAndCharacterFold) {
    struct Case {
        std::string in, lower, folded;
    };
    const Case cases[] = {
        {"ABC d", "abc d", "abc d"},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"},  // ΟΔΟΣ
        {"\xC4\xB0x", "i\xCC\x87x", "i\xCC\x87x"},                      // İ keeps its dot
        {"\xE2\x84\xAA" "M", "km", "km"},                               // the Kelvin sign
        {"\xE1\xBA\x9E", "\xC3\x9F", "\xC3\x9F"},                       // capital sharp s
        {"I\xC3\x89\xFF", "i\xC3\xA9\xEF\xBF\xBD", "i\xC3\xA9\xEF\xBF\xBD"},  // ill-formed becomes U+FFFD
    };
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale before = icu::Locale::getDefault();
    for (const char* locale : {"en", "tr", "lt"}) {
        icu::Locale::setDefault(icu::Locale(locale), status);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(locale) + " " + testing::PrintToString(c.in));
            EXPECT_EQ(unicode::to_lower(c.in), c.lower);
            EXPECT_EQ(unicode::fold(c.in).text, c.folded);
        }
    }
    icu::Locale::setDefault(before, status);
    ASSERT_TRUE(U_SUCCESS(status));

    const auto f = unicode::fold("\xC4\xB0x");
    EXPECT_EQ(f.from, (std::vector<std::size_t>{0, 0, 0, 2, 3}));
    EXPECT_EQ(unicode::upper_first("\xC3\x9F" "a"), "Ssa");  // title case
    EXPECT_EQ(unicode::lower_char(U'\u03A3'), "\xCF\x83");
}

TEST(Text, TrimAsciiKeepsOtherWhiteSpace) {
    const std::pair<std::string, std::string> cases[] = {
        {" \t\r\n\f\va b\v", "a b"},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
        {" \xE3\x80\x80 ", "\xE3\x80\x80"},
        {"", ""},
        {" \n ", ""},
        {" true\n", "true"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::trim_ascii(in), out) << testing::PrintToString(in);
}

// A capital of one letter is the letter's title case in the language: it
// keeps its accents and its letter.
TEST(Text, UpperFirstIsTitleCaseInEveryLanguage) {
    struct Case {
        std::string in, language, out;
    };
    const Case cases[] = {
        {"\u03cc\u03c4\u03b1\u03bd", "el", "\u038c\u03c4\u03b1\u03bd"},          // όταν: Όταν, not Οταν
        {"\u03ae\u03c4\u03b1\u03bd \u03b5\u03b4\u03ce", "el-GR", "\u0389\u03c4\u03b1\u03bd \u03b5\u03b4\u03ce"},
        {"\u03cc\u03c4\u03b1\u03bd", "", "\u038c\u03c4\u03b1\u03bd"},
        {"\u01c6ungla", "hr", "\u01c5ungla"},  // the digraph ǆ opens as ǅ, not Ǆ
        {"\u00dfa", "de", "Ssa"},
        {"istanbul", "tr", "\u0130stanbul"},
        {"istanbul", "az", "\u0130stanbul"},
        {"istanbul", "en", "Istanbul"},
        {"ijsbaan", "nl", "IJsbaan"},
        {"ijsbaan", "en", "Ijsbaan"},
        {"\u0451\u043b\u043a\u0430", "ru", "\u0401\u043b\u043a\u0430"},
        {"\u00e9t\u00e9", "fr", "\u00c9t\u00e9"},
        {"\u201e\u03cc\u03c4\u03b1\u03bd", "el", "\u201e\u03cc\u03c4\u03b1\u03bd"},  // only the first character
        {"1st place", "en", "1st place"},
        {"x", "en", "X"},
        {"", "el", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::upper_first(c.in, c.language), c.out) << c.language << " " << c.in;

    // In each offered language a capital stands for the same letter, accents
    // and all (lower-cased it gives the letter back), and is no longer small.
    const char* languages[] = {"en", "nl", "de", "fr", "es", "it", "pt", "sv", "da", "no", "fi", "pl", "cs", "tr", "ru", "uk", "ar",
                               "he", "hi", "id", "ja", "ko", "zh", "vi", "th", "el", "ro", "hu", "bg", "hr", "sk", "sl", "ca"};
    const char* words[] = {"\u00e9l", "\u00fcber", "\u0142\u00f3d\u017a", "\u0161ah", "\u0151r", "\u0219a", "\u0103n",
                           "\u00e7a", "\u00f1u", "\u00e5r", "\u00f8l", "\u1ebfn", "\u03ac\u03bb\u03bb\u03bf",
                           "\u03ce\u03c1\u03b1", "\u0457\u0436\u0430", "\u0451\u0436", "\u0491\u0430\u043d\u043e\u043a"};
    for (const char* language : languages) {
        for (const char* word : words) {
            const std::string up = unicode::upper_first(word, language);
            std::size_t i = 0, j = 0;
            const char32_t first = unicode::next(up, i);
            EXPECT_FALSE(unicode::is_lower(first)) << language << " " << word;
            EXPECT_EQ(unicode::to_lower(up.substr(0, i)), std::string(word).substr(0, (unicode::next(word, j), j)))
                << language << " " << word << " -> " << up;
            EXPECT_EQ(up.substr(i), std::string(word).substr(j)) << language << " " << word;
        }
    }
}

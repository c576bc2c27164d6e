#include <gtest/gtest.h>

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
    EXPECT_EQ(unicode::first_token(nbsp + "12.5 rest"), "12.5");
    const auto pieces = unicode::split_whitespace("a" + ideographic + "\xFF\x80 b ");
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

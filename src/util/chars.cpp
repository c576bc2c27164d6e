/*
 * Decodes and encodes single code points in UTF-8, and builds character classes, case maps and the
 * folded copy on top of that. Each step answers ASCII directly and asks ICU only about the rest.
 * Unreadable input becomes U+FFFD instead of an error, so callers need no failure path. Whole-text
 * helpers pass straight on to the unicode module.
 */
#include "util/chars.hpp"

#include "util/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace clipwren::chars {

// Reads s[i] unchecked, so `i` must be below s.size(). It moves by at least one byte even on bad
// input, which lets loops such as the one in fold end.
char32_t next(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    UChar32 cp = 0;
    auto pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), cp);
    i = static_cast<std::size_t>(pos);
    return cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp);
}

// Needs `i` above 0, because it looks at the byte before it.
char32_t prev(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i - 1]);
    if (c < 0x80) {
        --i;
        return c;
    }
    UChar32 cp = 0;
    auto pos = static_cast<int32_t>(i);
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, pos, cp);
    i = static_cast<std::size_t>(pos);
    return cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp);
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
        return;
    }
    char buf[4];
    int32_t n = 0;
    UBool bad = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, static_cast<UChar32>(c), bad);
    // ICU reports surrogates and values above U+10FFFF here; the bytes written instead are U+FFFD
    // in UTF-8.
    if (bad) {
        out += "\xEF\xBF\xBD";
        return;
    }
    out.append(buf, static_cast<std::size_t>(n));
}

bool is_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alpha(char32_t c) {
    // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61), so one range test covers both cases. The
    // neighbours stay out: '@' becomes 0x60 and '[' becomes 0x7B.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_upper(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return u_isUUppercase(static_cast<UChar32>(c));
}

bool is_lower(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return u_isULowercase(static_cast<UChar32>(c));
}

namespace {

std::string map_one(char32_t c, bool upper) {
    // Two units, since a code point above U+FFFF takes a surrogate pair.
    UChar src[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale name selects ICU's root rules, so the user's language (Turkish dotless i,
    // for one) cannot change the result.
    int32_t len = upper ? u_strToUpper(dst, 8, src, n, "", &status) : u_strToLower(dst, 8, src, n, "", &status);
    std::string out;
    if (U_FAILURE(status)) {
        // A failed mapping leaves the character as it was.
        append(out, c);
        return out;
    }
    for (int32_t i = 0; i < len;) {
        UChar32 cp = 0;
        U16_NEXT(dst, i, len, cp);
        append(out, static_cast<char32_t>(cp));
    }
    return out;
}

}  // namespace

std::string lower(std::string_view s) { return unicode::to_lower(s); }

std::string lower_char(char32_t c) {
    if (c < 0x80) return std::string(1, static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return map_one(c, false);
}

std::string upper_char(char32_t c) {
    if (c < 0x80) return std::string(1, static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    return map_one(c, true);
}

std::string upper_first(std::string_view s) {
    if (s.empty()) return {};
    std::size_t i = 0;
    char32_t c = next(s, i);
    std::string out = upper_char(c);
    // After next, `i` is the start of the second character, so "ßa" gives "SS" plus "a".
    out.append(s.substr(i));
    return out;
}

Folded fold(std::string_view s) {
    Folded f;
    f.text.reserve(s.size());
    f.from.reserve(s.size() + 1);
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        char32_t c = next(s, i);
        if (c < 0x80) {
            f.text += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            f.from.push_back(at);
            continue;
        }
        std::string m = lower_char(c);
        f.text += m;
        // One entry per mapped byte: "İa" (3 bytes) folds to 4 bytes, with `from` = 0, 0, 0, 2, 3.
        f.from.insert(f.from.end(), m.size(), at);
    }
    // The end entry lets origin() take the end of a match that reaches the end of the text; an
    // empty text still gets it.
    f.from.push_back(s.size());
    return f;
}

// The white-space helpers are those of util/unicode; these names keep the
// text rules in one vocabulary.
std::string_view trim(std::string_view s) { return unicode::trim(s); }
std::vector<std::string_view> split_whitespace(std::string_view s) { return unicode::split_whitespace(s); }
std::string collapse_whitespace(std::string_view s) { return unicode::collapse_white_space(s); }
std::size_t count(std::string_view s) { return unicode::char_count(s); }
std::string_view take(std::string_view s, std::size_t n) { return unicode::take_chars(s, n); }

}  // namespace clipwren::chars

/*
 * Handles UTF-8 text by code point with ICU. Trimming, cutting, counting and splitting all step
 * through the text with next(), so they agree on where a character ends. The views returned point
 * into the caller's text, which must outlive them; to_lower returns a string of its own.
 */
#include "brand/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace clipwren::brand::unicode {

namespace {

// Code point at byte i and the offset after it; invalid bytes count as one
// non-space character each.
UChar32 next(std::string_view s, std::size_t& i) {
    UChar32 c = 0;
    auto len = static_cast<int32_t>(s.size());
    auto pos = static_cast<int32_t>(i);
    // Moves pos by at least one byte, which is what ends the loops built on it, and makes c
    // negative for an ill-formed sequence.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
    i = static_cast<std::size_t>(pos);
    return c;
}

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::string_view trim(std::string_view s) {
    // begin equal to the size means nothing but white space so far. For " a b " begin becomes 1
    // and end 4, giving "a b".
    std::size_t begin = s.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        UChar32 c = next(s, i);
        if (!is_space(c)) {
            if (begin == s.size()) begin = at;
            end = i;
        }
    }
    if (begin == s.size()) return {};
    return s.substr(begin, end - begin);
}

std::string_view take_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    // Stops only between characters: one character of "éa" is the two bytes of "é".
    for (std::size_t k = 0; k < n && i < s.size(); ++k) next(s, i);
    return s.substr(0, i);
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) next(s, i);
    return n;
}

std::string to_lower(std::string_view s) {
    // Pure ASCII is mapped in place, without a conversion to UTF-16 and back.
    bool ascii = true;
    for (unsigned char c : s) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    std::string out;
    if (ascii) {
        out.assign(s);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the system language; Turkish rules would map
    // "I" to a dotless i.
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    // npos means no piece is open.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        UChar32 c = next(s, i);
        if (is_space(c)) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

}  // namespace clipwren::brand::unicode

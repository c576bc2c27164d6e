#include "util/chars.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace clipwren::chars {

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

bool ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

std::string map_one(char32_t c, bool upper) {
    UChar src[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = upper ? u_strToUpper(dst, 8, src, n, "", &status) : u_strToLower(dst, 8, src, n, "", &status);
    std::string out;
    if (U_FAILURE(status)) {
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

std::string lower(std::string_view s) {
    std::string out(s);
    if (ascii(s)) {
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    out.clear();
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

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
        f.from.insert(f.from.end(), m.size(), at);
    }
    f.from.push_back(s.size());
    return f;
}

std::string_view trim(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t j = b;
        if (!is_space(next(s, j))) break;
        b = j;
    }
    std::size_t e = s.size();
    while (e > b) {
        std::size_t j = e;
        if (!is_space(prev(s, j))) break;
        e = j;
    }
    return s.substr(b, e - b);
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t at = i;
        char32_t c = next(s, i);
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

std::string collapse_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (auto w : split_whitespace(s)) {
        if (!out.empty()) out += ' ';
        out.append(w);
    }
    return out;
}

std::size_t count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) next(s, i);
    return n;
}

std::string_view take(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) next(s, i);
    return s.substr(0, i);
}

}  // namespace clipwren::chars

#include "util/unicode.hpp"

#include <memory>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace clipwren::unicode {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {

// Byte length of the white-space character at p, or 0. Works on the UTF-8
// bytes directly so long texts (captions) are never decoded whole.
inline std::size_t ws_len(const char* p, const char* end) {
    auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
    std::size_t left = static_cast<std::size_t>(end - p);
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    if (b == 0xC2 && left >= 2) return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
    if (left < 3) return 0;
    if (b == 0xE1) return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;
    if (b == 0xE2) {
        if (at(1) == 0x80) {
            unsigned c = at(2);
            return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) ? 3 : 0;
        }
        return (at(1) == 0x81 && at(2) == 0x9F) ? 3 : 0;
    }
    if (b == 0xE3) return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;
    return 0;
}

// Length of the white space that ends at `end`, or 0.
inline std::size_t ws_len_back(const char* begin, const char* end) {
    for (std::size_t n = 1; n <= 3 && static_cast<std::size_t>(end - begin) >= n; ++n) {
        if (ws_len(end - n, end) == n) return n;
    }
    return 0;
}

// The offset after the code point at byte i; an invalid byte is one step.
void next(std::string_view s, std::size_t& i) {
    UChar32 c = 0;
    auto len = static_cast<int32_t>(s.size());
    auto pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
    (void)c;
    i = static_cast<std::size_t>(pos);
}

}  // namespace

std::string_view trim(std::string_view s) {
    const char* b = s.data();
    const char* e = s.data() + s.size();
    while (b < e) {
        std::size_t n = ws_len(b, e);
        if (n == 0) break;
        b += n;
    }
    while (e > b) {
        std::size_t n = ws_len_back(b, e);
        if (n == 0) break;
        e -= n;
    }
    return std::string_view(b, static_cast<std::size_t>(e - b));
}

bool has_white_space(std::string_view s) {
    const char* p = s.data();
    const char* e = p + s.size();
    for (; p < e; ++p) {
        if (ws_len(p, e) != 0) return true;
    }
    return false;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    const char* p = s.data();
    const char* e = p + s.size();
    while (p < e) {
        std::size_t n = ws_len(p, e);
        if (n != 0) {
            p += n;
            continue;
        }
        const char* q = p;
        while (q < e && ws_len(q, e) == 0) ++q;
        out.emplace_back(p, static_cast<std::size_t>(q - p));
        p = q;
    }
    return out;
}

std::string collapse_white_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const char* p = s.data();
    const char* e = p + s.size();
    bool pending_space = false;
    while (p < e) {
        std::size_t n = ws_len(p, e);
        if (n != 0) {
            pending_space = !out.empty();
            p += n;
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
        }
        out.push_back(*p++);
    }
    return out;
}

std::string_view first_token(std::string_view s) {
    const char* p = s.data();
    const char* e = p + s.size();
    while (p < e) {
        std::size_t n = ws_len(p, e);
        if (n == 0) break;
        p += n;
    }
    const char* q = p;
    while (q < e && ws_len(q, e) == 0) ++q;
    return std::string_view(p, static_cast<std::size_t>(q - p));
}

std::string_view take_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) next(s, i);
    return s.substr(0, i);
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) next(s, i);
    return n;
}

std::string to_lower(std::string_view s) {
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
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

std::string to_latin_ascii(std::string_view s) {
    // Building the transliterator takes a while; it is made once and shared.
    static std::mutex mu;
    static std::unique_ptr<icu::Transliterator> t;
    static bool tried = false;
    std::lock_guard lock(mu);
    if (!tried) {
        tried = true;
        UErrorCode status = U_ZERO_ERROR;
        t.reset(icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) t.reset();
    }
    if (!t) return std::string(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    t->transliterate(u);
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace clipwren::unicode

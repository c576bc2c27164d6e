/*
 * Decodes strings, literals and numbers for a pull scanner that moves one cursor, `p_`, towards
 * `end_` over text held elsewhere. Token calls skip white space, then consume bytes as they check
 * them, so a false answer can leave the cursor inside a token and the output partly written; the
 * caller must then start over with the full reader. Strings go run by run: plain bytes are passed
 * in bulk, escapes are decoded singly, and UTF-8 is checked once at the closing quote, only if a
 * non-ASCII byte was seen.
 */
#include "util/json_scan.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "util/text.hpp"

namespace clipwren::json {

namespace {

// Expects a code point that is no surrogate and at most 0x10FFFF, which `string` ensures. For
// example 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

bool Scanner::skip_run() {
    // A local pointer: the member would be stored back at every byte.
    const char* p = p_;
    bool wide = false;
    for (;;) {
        p = plain_run_end(p, end_);
        // A stop below 0x80 is a quote, backslash or control character, left for the caller to
        // judge; a non-ASCII byte is stepped over and the run goes on.
        if (p == end_ || static_cast<unsigned char>(*p) < 0x80) break;
        wide = true;
        ++p;
    }
    p_ = p;
    return wide;
}

bool Scanner::plain_string(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    const bool wide = skip_run();
    // A backslash ends up here too, with the opening quote already taken, so `string` cannot be
    // tried from this point.
    if (p_ == end_ || *p_ != '"') return false;
    // The view points into the scanned text and lives only as long as it does.
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return !wide || text::valid_utf8(out);
}

// What follows the word is not looked at; on a mismatch only white space has been taken.
bool Scanner::literal(std::string_view word) {
    skip_space();
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
}

bool Scanner::hex4(unsigned& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = *p_++;
        cp <<= 4;
        if (c >= '0' && c <= '9') cp |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') cp |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') cp |= static_cast<unsigned>(c - 'A' + 10);
        else return false;
    }
    return true;
}

bool Scanner::string(std::string& out) {
    if (!take('"')) return false;
    // `out` may already hold text; the UTF-8 check must cover only what this call appends.
    const std::size_t start = out.size();
    bool wide = false;
    for (;;) {
        const char* run = p_;
        if (skip_run()) wide = true;
        out.append(run, p_);
        if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
        if (*p_ == '"') {
            ++p_;
            return !wide || text::valid_utf8(std::string_view(out).substr(start));
        }
        ++p_;  // the backslash
        if (p_ == end_) return false;
        const char e = *p_++;
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(cp)) return false;
                // A low surrogate is valid only as the second half of a pair.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned low = 0;
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                    p_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return false;
        }
    }
}

bool Scanner::number(Number& out) {
    skip_space();
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    // A leading zero stands alone: of "01" only the 0 is taken, and the 1 is left for the next
    // call.
    if (*p_ == '0') {
        ++p_;
    } else {
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
        integral = false;
        ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        integral = false;
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (integral) {
        const bool negative = *start == '-';
        const char* digits = start + (negative ? 1 : 0);
        // Up to 18 digits fit either way; longer ones are the library's.
        if (p_ - digits > 18) return false;
        // Eighteen digits stay below 10^18, so neither the sum nor its negation can overflow.
        std::int64_t n = 0;
        for (const char* d = digits; d != p_; ++d) n = n * 10 + (*d - '0');
        out = Number{true, negative ? -n : n, 0};
        return true;
    }
    double d = 0;
    auto res = std::from_chars(start, p_, d);
    // An overflowing number such as 1e999 is refused here.
    if (res.ec != std::errc() || res.ptr != p_ || !std::isfinite(d)) return false;
    out = Number{false, 0, d};
    return true;
}

}  // namespace clipwren::json

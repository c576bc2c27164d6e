/*
 * Turns raw bytes into well-formed UTF-8 and reads plain ASCII text and numbers. lossy_utf8 and
 * valid_utf8 step over ASCII bytes themselves and leave other sequences to valid_sequence, so both
 * agree on what is valid. The functions keep no state between calls, and trim_ascii returns a view
 * that lives only as long as the caller's bytes.
 */
#include "util/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace clipwren::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at p (0 when it is invalid), or the
// number of bytes of its longest valid prefix through `prefix`.
std::size_t valid_sequence(const unsigned char* p, std::size_t n, std::size_t& prefix) {
    unsigned char b = p[0];
    prefix = 0;
    std::size_t need;
    // lo and hi bound the second byte alone, where the range depends on the first: E0 and F0
    // exclude overlong forms, ED the surrogates, F4 values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    prefix = 1;
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= n) return 0;
        unsigned char c = p[i];
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (c < l || c > h) return 0;
        prefix = i + 1;
    }
    return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    std::size_t i = 0, copied = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t prefix = 0;
        std::size_t len = valid_sequence(p + i, n - i, prefix);
        if (len > 0) {
            i += len;
            continue;
        }
        if (out.empty()) out.reserve(n + 8);
        out.append(bytes.data() + copied, i - copied);
        out.append(kReplacement);
        // A broken sequence counts as one character: in 61 E2 82 7A the prefix is 2, so E2 82
        // gives a single U+FFFD and reading goes on at 7A. A lone 80 has prefix 0 and must still
        // advance by 1, or the loop would not end.
        i += prefix == 0 ? 1 : prefix;
        copied = i;
    }
    // Each replacement leaves copied past zero, so zero means the input was valid and is returned
    // as it is.
    if (copied == 0) return std::string(bytes);
    out.append(bytes.data() + copied, n - copied);
    return out;
}

bool valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t prefix = 0;
        std::size_t len = valid_sequence(p + i, n - i, prefix);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<double> parse_decimal(std::string_view s) {
    // from_chars takes no leading plus, so it is removed here; the inner check keeps "+-5" from
    // then passing as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    // from_chars would take "nan(...)"; only the plain words are numbers here.
    if (s.find('(') != std::string_view::npos) return std::nullopt;
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    // Text left over, as in "12px", rejects the whole.
    if (p != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Tiny values round to zero, huge ones saturate later.
        bool neg = s.front() == '-';
        auto epos = s.find_first_of("eE");
        bool huge = epos != std::string_view::npos && s.substr(epos + 1).find('-') == std::string_view::npos;
        v = huge ? (neg ? -HUGE_VAL : HUGE_VAL) : 0.0;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return v;
}

int64_t round_ms(double ms) {
    // Not-a-number fails both range tests below and has no integer value to cast to, so it goes
    // first.
    if (std::isnan(ms)) return 0;
    double r = std::round(ms);
    // As a double the constant is 2^63, the first value that no longer fits.
    if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

std::string remove_all(std::string_view s, std::string_view what) {
    // An empty `what` is found at i without moving it, so the loop below would not end.
    if (what.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (true) {
        std::size_t p = s.find(what, i);
        if (p == std::string_view::npos) break;
        out.append(s, i, p - i);
        i = p + what.size();
    }
    out.append(s, i);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace clipwren::text

#pragma once
// A pull reader over JSON text, token by token, for readers that go straight
// into their own structs. It takes only the plain case: at anything unusual
// (a very long integer, a lone surrogate escape, bytes that are not UTF-8, an
// error of any kind) a call answers false, and the caller gives way to the
// full reader, which reads the text the same way or says what is wrong.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace clipwren::json {

// The bytes of a JSON string's text that end a run of plain ones: the quote,
// the backslash, control characters, and non-ASCII. Eight bytes are tested at
// once: a set high bit marks such a byte, and the lowest one is exact (a
// borrow can only mark bytes after it).
inline std::uint64_t string_stops(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    const auto zero_bytes = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t control = (w - ones * 0x20) & ~w & highs;
    return control | zero_bytes(w ^ (ones * '"')) | zero_bytes(w ^ (ones * '\\')) | (w & highs);
}

// The `n` (under eight) bytes at `p` in the low bytes of a word, the rest
// zero, read without touching a byte past them.
inline std::uint64_t load_short(const char* p, std::size_t n) {
    if (n >= 4) {
        std::uint32_t low;
        std::uint32_t high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + n - 4, 4);
        return low | (static_cast<std::uint64_t>(high) << ((n - 4) * 8));
    }
    if (n == 0) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
    return byte(0) | (byte(n / 2) << (n / 2 * 8)) | (byte(n - 1) << ((n - 1) * 8));
}

// The marks of `string_stops` in the first `n` (under eight) bytes only.
inline std::uint64_t first_bytes(std::uint64_t marks, std::size_t n) {
    return marks & ((std::uint64_t{1} << (n * 8)) - 1);
}

// The first byte from `p` that ends a run of plain bytes, or `end`.
inline const char* plain_run_end(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (const std::uint64_t stops = string_stops(w); stops != 0) {
                return p + std::countr_zero(stops) / 8;
            }
            p += 8;
        }
        const auto n = static_cast<std::size_t>(end - p);
        const std::uint64_t stops = first_bytes(string_stops(load_short(p, n)), n);
        return stops != 0 ? p + std::countr_zero(stops) / 8 : end;
    } else {
        for (; p != end; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        }
        return p;
    }
}

// Whether the `n` bytes at `a` and at `b` are the same, for short texts:
// words compared in place, with no call.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
    const auto word = [](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    const auto half = [](const char* p) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            if (word(a + i) != word(b + i)) return false;
        }
        return word(a + n - 8) == word(b + n - 8);
    }
    if (n >= 4) return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // Whether only white space is left.
    bool at_end() {
        skip_space();
        return p_ == end_;
    }
    // The next byte after white space, not taken; '\0' at the end.
    char peek() {
        skip_space();
        return p_ == end_ ? '\0' : *p_;
    }
    // Takes `c` when it comes next after white space.
    bool take(char c) {
        if (peek() != c) return false;
        ++p_;
        return true;
    }
    // The word (true, false, null) next after white space.
    bool literal(std::string_view word);
    // A string next after white space; its decoded text is appended to `out`.
    bool string(std::string& out);
    // A string without escapes next after white space, as it stands in the
    // text (a member name, a value's name); false for one with escapes.
    bool plain_string(std::string_view& out);
    // Takes the string whose text is exactly `plain` (no character in it
    // that would need an escape) when it comes next after white space.
    bool take_string(std::string_view plain) {
        if (peek() != '"' || static_cast<std::size_t>(end_ - p_) < plain.size() + 2 ||
            !same_bytes(p_ + 1, plain.data(), plain.size()) || p_[plain.size() + 1] != '"') {
            return false;
        }
        p_ += plain.size() + 2;
        return true;
    }
    // true or false next after white space.
    bool boolean(bool& out) {
        switch (peek()) {
            case 't': out = true; return word("true");
            case 'f': out = false; return word("false");
            default: return false;
        }
    }
    // null next after white space; nothing is taken otherwise.
    bool null() { return peek() == 'n' && word("null"); }

    // A number next after white space: integers of up to 18 digits exactly,
    // other numbers as the nearest finite double.
    struct Number {
        bool integral = true;
        std::int64_t integer = 0;
        double floating = 0;
    };
    bool number(Number& out);

private:
    // `w` at the current byte: its length known here, the comparison is a
    // word's, not a call.
    template <std::size_t N>
    bool word(const char (&w)[N]) {
        if (static_cast<std::size_t>(end_ - p_) < N - 1 || std::memcmp(p_, w, N - 1) != 0) return false;
        p_ += N - 1;
        return true;
    }
    void skip_space() {
        // Compact text has none: one test passes every byte above the space.
        if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return;
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool hex4(unsigned& cp);
    // Moves past the bytes a string holds as they are; whether any was non-ASCII.
    bool skip_run();

    const char* p_;
    const char* end_;
};

}  // namespace clipwren::json

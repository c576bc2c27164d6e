#pragma once
// Bytes from outside (program output, HTTP bodies) as UTF-8 text, and the
// plain ASCII and number readings every module shares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace clipwren::text {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);

// ASCII letters lowered; every other byte as it is.
std::string lower_ascii(std::string_view s);

// Without ASCII white space (space, tab, CR, LF, FF, VT) at both ends: for
// protocol text and stored literals, where other white space is content.
std::string_view trim_ascii(std::string_view s);

// The text without any occurrence of `what` (an empty `what` removes nothing).
std::string remove_all(std::string_view s, std::string_view what);

// The value of one hexadecimal digit, or -1 for any other character.
int hex_value(char c);

// One of the 32 printable ASCII characters that are neither letters, digits nor the space.
inline bool is_ascii_punct(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// The parts with `sep` between each two.
template <class Strings>
std::string join(const Strings& parts, std::string_view sep) {
    std::string out;
    bool first = true;
    for (const auto& p : parts) {
        if (!first) out += sep;
        out += p;
        first = false;
    }
    return out;
}

// The whole text as a decimal float: optional sign, digits with an optional
// point and exponent, or the words for infinity and not-a-number.
std::optional<double> parse_decimal(std::string_view s);

// Milliseconds as a signed 64-bit value: rounded half away from zero,
// clamped to the range, not-a-number as 0.
int64_t round_ms(double ms);

}  // namespace clipwren::text

#pragma once
// Unicode character classes and case maps for the text rules: code points
// decoded from UTF-8, the Alphabetic, numeric (Nd, Nl, No), White_Space,
// Uppercase and Lowercase classes, full case mappings, and a lower-cased copy
// that remembers where each of its characters came from.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace clipwren::chars {

// The code point at byte `i`, advancing `i` past it; an invalid byte reads
// as U+FFFD and one byte.
char32_t next(std::string_view s, std::size_t& i);
// The code point that ends at byte `i` (exclusive), moving `i` to its start.
char32_t prev(std::string_view s, std::size_t& i);
void append(std::string& out, char32_t c);

bool is_space(char32_t c);    // White_Space
bool is_alpha(char32_t c);    // Alphabetic
bool is_numeric(char32_t c);  // general categories Nd, Nl, No
inline bool is_alnum(char32_t c) { return is_alpha(c) || is_numeric(c); }
bool is_upper(char32_t c);  // Uppercase
bool is_lower(char32_t c);  // Lowercase
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Full lower-case mapping of the whole text (context rules such as the final sigma apply).
std::string lower(std::string_view s);
// Full mapping of one character, without context (may be several characters).
std::string lower_char(char32_t c);
std::string upper_char(char32_t c);
// The text with its first character replaced by that character's full upper-case mapping.
std::string upper_first(std::string_view s);

// A lower-cased copy made one character at a time, with the byte offset in
// the original where each byte of the copy came from: a match found in the
// copy is cut from the original at `origin(pos)`, whatever the lengths the
// mapping changed (İ, the Kelvin sign).
struct Folded {
    std::string text;
    std::vector<std::size_t> from;  // one entry per byte of text, plus the end

    std::size_t origin(std::size_t pos) const { return from[pos]; }
};
Folded fold(std::string_view s);

// Without Unicode white space at both ends.
std::string_view trim(std::string_view s);
// The pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);
// The pieces joined by single spaces.
std::string collapse_whitespace(std::string_view s);
// Code points.
std::size_t count(std::string_view s);
// The first `n` code points (the whole text when it is shorter).
std::string_view take(std::string_view s, std::size_t n);

}  // namespace clipwren::chars

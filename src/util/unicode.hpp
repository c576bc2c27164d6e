#pragma once
// Character-level text helpers: Unicode white space (trimming, splitting,
// collapsing), lengths by code point and full lower-case mapping. They work
// on UTF-8 bytes; invalid bytes count as one character that is not white space.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace clipwren::unicode {

// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// Without Unicode white space at both ends.
std::string_view trim(std::string_view s);

// True when the text holds Unicode white space anywhere.
bool has_white_space(std::string_view s);

// The pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);

// The pieces joined with one space: runs of white space become one space, none at the ends.
std::string collapse_white_space(std::string_view s);

// The first run of characters that are not white space.
std::string_view first_token(std::string_view s);

// The first `n` code points (the whole text when it is shorter).
std::string_view take_chars(std::string_view s, std::size_t n);
std::size_t char_count(std::string_view s);

// Full Unicode lower-case mapping.
std::string to_lower(std::string_view s);

// The text in Latin letters without marks ("Привет" becomes "Privet", "東京"
// "dong jing"); what has no Latin form stays as it is.
std::string to_latin_ascii(std::string_view s);

}  // namespace clipwren::unicode

#pragma once
// Character-level text helpers for user-written texts: white space and
// lengths by Unicode code point, and full lower-case mapping.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace clipwren::brand::unicode {

// Without Unicode white space at both ends.
std::string_view trim(std::string_view s);
// The first `n` code points (the whole text when it is shorter).
std::string_view take_chars(std::string_view s, std::size_t n);
std::size_t char_count(std::string_view s);
// Full Unicode lower-case mapping.
std::string to_lower(std::string_view s);
// The pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);

}  // namespace clipwren::brand::unicode

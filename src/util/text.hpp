#pragma once
// Bytes from outside (program output, HTTP bodies) as UTF-8 text.
#include <string>
#include <string_view>

namespace clipwren::text {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace clipwren::text

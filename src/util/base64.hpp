#pragma once
// Standard Base64 (RFC 4648, "+" and "/", with padding).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace clipwren::base64 {

std::string encode(std::string_view bytes);
// None when the text is not Base64; blanks and line breaks are skipped.
std::optional<std::vector<unsigned char>> decode(std::string_view text);

}  // namespace clipwren::base64

#pragma once
// What a picture file holds, read from its first bytes, never from its name.
#include <optional>
#include <string_view>

namespace clipwren::image_type {

enum class Kind { jpeg, png, other };

Kind sniff(std::string_view bytes);

// "image/jpeg", "image/png"; none for other bytes.
std::optional<std::string_view> media_type(Kind kind);

}  // namespace clipwren::image_type

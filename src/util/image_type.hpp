#pragma once
// What a picture file holds, read from its first bytes, never from its name.
#include <cstdint>
#include <optional>
#include <string_view>

namespace clipwren::image_type {

enum class Kind { jpeg, png, other };

Kind sniff(std::string_view bytes);

// "image/jpeg", "image/png"; none for other bytes.
std::optional<std::string_view> media_type(Kind kind);
// "jpg", "png"; none for other bytes.
std::optional<std::string_view> extension(Kind kind);

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The pixel size from the PNG header or the JPEG frame header, without
// decoding the picture; none when the bytes are neither or are cut short.
std::optional<Size> size(std::string_view bytes);

}  // namespace clipwren::image_type

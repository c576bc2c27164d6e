/*
 * Recognises a JPEG or PNG picture by its leading bytes and names the matching media type; other
 * content has none.
 */
#include "util/image_type.hpp"

namespace clipwren::image_type {

namespace {

constexpr std::string_view kPngMagic{"\x89PNG\r\n\x1a\n", 8};

}  // namespace

Kind sniff(std::string_view bytes) {
    // Input shorter than three bytes matches neither signature and ends as other.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3)) return Kind::jpeg;
    if (bytes.starts_with(kPngMagic)) return Kind::png;
    return Kind::other;
}

std::optional<std::string_view> media_type(Kind kind) {
    switch (kind) {
        case Kind::jpeg: return "image/jpeg";
        case Kind::png: return "image/png";
        case Kind::other: break;
    }
    return std::nullopt;
}

}  // namespace clipwren::image_type

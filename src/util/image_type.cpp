#include "util/image_type.hpp"

namespace clipwren::image_type {

namespace {

constexpr std::string_view kPngMagic{"\x89PNG\r\n\x1a\n", 8};

std::uint32_t be16(std::string_view b, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
           static_cast<unsigned char>(b[at + 1]);
}

std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

std::optional<Size> jpeg_size(std::string_view b) {
    std::size_t i = 2;
    while (i + 4 <= b.size()) {
        if (static_cast<unsigned char>(b[i]) != 0xFF) return std::nullopt;
        unsigned char marker = static_cast<unsigned char>(b[i + 1]);
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            i += 2;
            continue;
        }
        std::uint32_t len = be16(b, i + 2);
        if (len < 2) return std::nullopt;
        // Start-of-frame markers, every coding but the table and marker codes.
        bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (i + 9 > b.size()) return std::nullopt;
            return Size{be16(b, i + 7), be16(b, i + 5)};
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
        i += 2 + len;
    }
    return std::nullopt;
}

}  // namespace

Kind sniff(std::string_view bytes) {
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

std::optional<std::string_view> extension(Kind kind) {
    switch (kind) {
        case Kind::jpeg: return "jpg";
        case Kind::png: return "png";
        case Kind::other: break;
    }
    return std::nullopt;
}

std::optional<Size> size(std::string_view bytes) {
    switch (sniff(bytes)) {
        case Kind::png:
            // The signature, then the IHDR chunk: length, type, width, height.
            if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
            return Size{be32(bytes, 16), be32(bytes, 20)};
        case Kind::jpeg: return jpeg_size(bytes);
        case Kind::other: break;
    }
    return std::nullopt;
}

}  // namespace clipwren::image_type

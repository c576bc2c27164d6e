#pragma once
// Pictures in memory: JPEG and PNG codecs (libjpeg-turbo, libpng), the pixel
// layouts grey, RGB and RGBA, resampling with the four named filters,
// copying and drawing blocks.
//
// The filters are ours rather than a library's because the results must be
// exactly the separable Triangle, Catmull-Rom, Lanczos3 and Nearest filters,
// widened by the scale factor when shrinking.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace clipwren::image {

// 8-bit pixels row by row, `channels` bytes each: 1 grey, 3 RGB, 4 RGBA.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    std::vector<std::uint8_t> pixels;

    static Image blank(std::uint32_t width, std::uint32_t height, std::uint32_t channels);
    std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
        return pixels.data() + (std::size_t(y) * width + x) * channels;
    }
    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
        return pixels.data() + (std::size_t(y) * width + x) * channels;
    }
};

// Pictures with more pixels than this are refused before they are decoded.
inline constexpr std::uint64_t kMaxPixels = 40'000'000;

// JPEG or PNG, recognised from the content, as grey, RGB or RGBA as stored
// (palettes and 16-bit samples become 8-bit RGB or RGBA). The error is the
// codec's text.
Result<Image, std::string> decode(std::string_view bytes);
// The file's bytes decoded; a read error gives the system's text.
Result<Image, std::string> decode_file(const std::filesystem::path& path);
// The stored width and height without decoding the pixels.
Result<std::pair<std::uint32_t, std::uint32_t>, std::string> dimensions(std::string_view bytes);

// JPEG of the grey or RGB picture (RGBA drops its alpha) at `quality` 1..100.
Result<std::string, std::string> encode_jpeg(const Image& img, int quality);
// PNG of the picture in its own layout.
Result<std::string, std::string> encode_png(const Image& img);

// Luma with the Rec. 709 weights (0.2126, 0.7152, 0.0722); alpha is ignored.
Image to_grey(const Image& img);
Image to_rgb(const Image& img);
// Grey and RGB become opaque.
Image to_rgba(const Image& img);

enum class Filter { nearest, triangle, catmull_rom, lanczos3 };

// The picture resampled to exactly width x height (each at least 1).
Image resize(const Image& img, std::uint32_t width, std::uint32_t height, Filter filter);

// round(height x target / width), halves away from zero, at least 1.
std::uint32_t scaled_height(std::uint32_t width, std::uint32_t height, std::uint32_t target_width);

// The block of up to width x height pixels at (x, y), cut to the picture.
Image crop(const Image& img, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
// `top`'s pixels replace those of `base` at (x, y); both in one layout.
// What falls outside `base` is skipped.
void replace(Image& base, const Image& top, std::int64_t x, std::int64_t y);
// The RGBA `top` drawn over the RGBA `base` at (x, y) by its alpha.
void blend(Image& base, const Image& top, std::int64_t x, std::int64_t y);

}  // namespace clipwren::image

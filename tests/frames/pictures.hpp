/*
 * Repeatable pixels are made in memory, written to disk as PNG or JPEG, and can then be passed by
 * path to ffmpeg, which joins the stills into one video. The savers and the video builder return
 * the path they were given, so calls can be nested. A failed encode or write counts as a failure
 * of the calling test. A small source.json can be added to supply a title and a length.
 */
#pragma once
// Pictures for the screenshot tests: random blocks (sharp, and far apart in
// hash from other seeds), written as PNG, and short videos made of them by
// the real ffmpeg.
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ingest/media.hpp"
#include "pipeline/ingest/probe.hpp"
#include "util/files.hpp"
#include "util/image.hpp"

namespace clipwren::testing::pictures {

// A photograph with one face, from Debian's python3-skimage.
inline constexpr const char* kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// The same seed gives the same picture: the C++ standard fixes the output of mt19937, and a plain
// remainder avoids the distributions, whose results differ between libraries.
inline image::Image blocks(uint32_t w, uint32_t h, unsigned seed, uint32_t block = 40) {
    image::Image img = image::Image::blank(w, h, 3);
    std::mt19937 rng(seed);
    std::vector<uint8_t> colours;
    // Rounded up, so that a partial block at the right or bottom edge has a colour too: 512 pixels
    // in blocks of 40 make 13 columns, the last 32 pixels wide.
    const uint32_t bw = (w + block - 1) / block, bh = (h + block - 1) / block;
    for (uint32_t i = 0; i < bw * bh * 3; ++i) colours.push_back(uint8_t(rng() % 256));
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t b = (y / block) * bw + x / block;
            std::copy(colours.begin() + b * 3, colours.begin() + b * 3 + 3, img.at(x, y));
        }
    return img;
}

inline std::filesystem::path save_png(const std::filesystem::path& path, const image::Image& img) {
    auto png = image::encode_png(img);
    EXPECT_TRUE(png.ok());
    EXPECT_TRUE(files::write_bytes(path, png.value()).ok());
    return path;
}

inline std::filesystem::path save_jpeg(const std::filesystem::path& path, const image::Image& img, int quality = 92) {
    auto jpeg = image::encode_jpeg(img, quality);
    EXPECT_TRUE(jpeg.ok());
    EXPECT_TRUE(files::write_bytes(path, jpeg.value()).ok());
    return path;
}

// One still picture per segment, `seconds` each at one frame a second;
// segments whose index is in `blurred` are blurred by ffmpeg.
inline std::filesystem::path slideshow(const std::filesystem::path& out, const std::vector<std::filesystem::path>& stills,
                                       int seconds, const std::vector<std::size_t>& blurred) {
    auto a = media::ffmpeg_head();
    const std::string length = std::to_string(seconds);
    for (const auto& s : stills) {
        // ffmpeg applies these options to the next input only, so they are repeated before each
        // -i. Without -t a looped still would never end.
        for (std::string x : {"-loop", "1", "-framerate", "1", "-t"}) a.push_back(x);
        a.push_back(length);
        a.push_back("-i");
        a.push_back(s.string());
    }
    std::string graph, labels;
    for (std::size_t i = 0; i < stills.size(); ++i) {
        const bool blur = std::find(blurred.begin(), blurred.end(), i) != blurred.end();
        // concat wants inputs of equal size, pixel format and pixel shape. The filters here settle
        // the last two; the stills must already share one size.
        graph += "[" + std::to_string(i) + ":v]" + (blur ? "gblur=sigma=30," : "") +
                 "format=yuv420p,setsar=1[v" + std::to_string(i) + "];";
        labels += "[v" + std::to_string(i) + "]";
    }
    graph += labels + "concat=n=" + std::to_string(stills.size()) + ":v=1:a=0[out]";
    for (std::string x : {"-filter_complex", graph.c_str(), "-map", "[out]", "-c:v", "libx264", "-preset", "ultrafast",
                          "-r", "1"})
        a.push_back(x);
    a.push_back(out.string());
    media::run_tool("/usr/bin/ffmpeg", a);
    return out;
}

inline void write_source(const std::filesystem::path& dir, int64_t duration_ms) {
    pipeline::ingest::probe::SourceInfo info;
    info.title = "Test video";
    info.duration_ms = duration_ms;
    EXPECT_TRUE(files::write_bytes(dir / "source.json", info.write_json()).ok());
}

}  // namespace clipwren::testing::pictures

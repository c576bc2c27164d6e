// Measuring a still and the image layer under it: grey conversion, the
// resampling filters, the and the codecs.
#include <gtest/gtest.h>

#include "pipeline/frames/frames.hpp"
#include "pipeline/ingest/probe.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/image.hpp"

using namespace clipwren;
using image::Image;

namespace {

// One byte per pixel, so filling the vector sets the whole picture.
Image grey(uint32_t w, uint32_t h, uint8_t v) {
    Image img = Image::blank(w, h, 1);
    std::fill(img.pixels.begin(), img.pixels.end(), v);
    return img;
}

// analyse() takes a path, so each picture goes through a file. PNG is lossless, which lets the
// tests expect exact hashes and variances from the pixels they set.
std::filesystem::path save_png(const clipwren::testing::TempDir& dir, const std::string& name, const Image& img) {
    auto png = image::encode_png(img);
    EXPECT_TRUE(png.ok());
    auto path = dir / name;
    EXPECT_TRUE(files::write_bytes(path, png.value()).ok());
    return path;
}

}  // namespace

// Covers the inputs with nothing to measure, which give zeros, and those that cannot be read,
// which must give an error instead of zeros.
TEST(Analyse, UniformAndTinyPictures) {
    clipwren::testing::TempDir dir;
    auto flat = pipeline::frames::analyse(save_png(dir, "flat.png", grey(300, 200, 128)));
    ASSERT_TRUE(flat.ok());
    EXPECT_EQ(flat->sharpness, 0.0);
    EXPECT_EQ(flat->dhash, 0u);
    // Alternating black and white columns have strong contrast, but with two rows no pixel has a
    // neighbour both above and below, so there is no interior to measure and sharpness is 0.
    Image stripes = grey(50, 2, 0);
    for (uint32_t x = 0; x < 50; x += 2) *stripes.at(x, 0) = *stripes.at(x, 1) = 255;
    EXPECT_EQ(pipeline::frames::analyse(save_png(dir, "low.png", stripes))->sharpness, 0.0);
    EXPECT_FALSE(pipeline::frames::analyse(dir / "missing.jpg").ok());
    ASSERT_TRUE(files::write_bytes(dir / "junk.jpg", "not a picture").ok());
    EXPECT_FALSE(pipeline::frames::analyse(dir / "junk.jpg").ok());
}

// Nine columns give eight left-to-right comparisons per row, and eight rows make 64 bits. A bit is
// set when the left pixel is brighter than the one to its right; equal pixels leave it clear.
TEST(Analyse, HashBitOrder) {
    clipwren::testing::TempDir dir;
    // 9 x 8, brightening to the right: no comparison holds.
    Image up = grey(9, 8, 0);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 9; ++x) *up.at(x, y) = uint8_t(10 + 20 * x);
    EXPECT_EQ(pipeline::frames::analyse(save_png(dir, "up.png", up))->dhash, 0u);
    Image down = up;
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 9; ++x) *down.at(x, y) = uint8_t(250 - 20 * x);
    // Values fall from 250 to 90 across each row, so every comparison holds and all 64 bits are
    // set.
    EXPECT_EQ(pipeline::frames::analyse(save_png(dir, "down.png", down))->dhash, ~0ull);
    Image first = grey(9, 8, 100);
    *first.at(0, 0) = 200;
    // Only the top left pixel is brighter than its right neighbour, and that first comparison
    // lands in the highest bit.
    EXPECT_EQ(pipeline::frames::analyse(save_png(dir, "first.png", first))->dhash, 0x8000000000000000ull);
    Image last = grey(9, 8, 100);
    *last.at(8, 7) = 50;
    // Darkening the bottom right pixel makes only the last comparison hold, which is the lowest
    // bit. Together with the case above this fixes the order as row by row, highest bit first.
    EXPECT_EQ(pipeline::frames::analyse(save_png(dir, "last.png", last))->dhash, 1u);
}

TEST(Analyse, SharpnessIsTheLaplacianVariance) {
    clipwren::testing::TempDir dir;
    // One bright pixel in the middle of a 5 x 5 picture: the interior 3 x 3
    // Laplacians are -4v in the centre and v at its four neighbours.
    Image dot = grey(5, 5, 0);
    *dot.at(2, 2) = 100;
    // The four interior corners have a Laplacian of 0 but still count in n. The sum is 0 and the
    // squares add up to 200000, so the variance is 200000 / 9, about 22222.2.
    const double n = 9, sum = -400 + 4 * 100, sq = 160000 + 4 * 10000;
    EXPECT_DOUBLE_EQ(pipeline::frames::analyse(save_png(dir, "dot.png", dot))->sharpness, sq / n - (sum / n) * (sum / n));
}

TEST(ImageLayer, GreyResizeAndCodecs) {
    Image rgb = Image::blank(2, 1, 3);
    rgb.pixels = {255, 0, 0, 0, 0, 255};
    // The results fit the Rec. 709 weights: red gives 255 x 0.2126 = 54.2 and blue 255 x 0.0722 =
    // 18.4, stored as 54 and 18.
    EXPECT_EQ(image::to_grey(rgb).pixels, (std::vector<uint8_t>{54, 18}));

    // Width only is limited, halves rounded away from zero.
    EXPECT_EQ(image::scaled_height(1920, 1080, 640), 360u);
    // 1920 x 640 / 1080 is 1137.8, which rounds up to 1138.
    EXPECT_EQ(image::scaled_height(1080, 1920, 640), 1138u);
    EXPECT_EQ(image::scaled_height(1280, 720, 896), 504u);
    // The exact height would be 0.002, but a picture must keep at least one row.
    EXPECT_EQ(image::scaled_height(5000, 1, 10), 1u);

    // Shrinking a flat picture keeps it flat with every filter; Nearest
    // doubling repeats pixels.
    for (auto f : {image::Filter::nearest, image::Filter::triangle, image::Filter::catmull_rom, image::Filter::lanczos3}) {
        // Neither side shrinks by a whole factor, so source pixels are shared unevenly. The value
        // stays at 77 only if each output pixel's weights add up to one, including the negative
        // ones of the sharper filters.
        Image small = image::resize(grey(64, 32, 77), 10, 7, f);
        EXPECT_EQ(small.width, 10u);
        EXPECT_EQ(small.height, 7u);
        EXPECT_TRUE(std::all_of(small.pixels.begin(), small.pixels.end(), [](uint8_t v) { return v == 77; }));
    }
    Image two = grey(2, 1, 0);
    two.pixels = {10, 200};
    EXPECT_EQ(image::resize(two, 4, 1, image::Filter::nearest).pixels, (std::vector<uint8_t>{10, 10, 200, 200}));
    // Both pixels weigh the same here: (10 + 200) / 2 = 105.
    EXPECT_EQ(image::resize(two, 1, 1, image::Filter::triangle).pixels, (std::vector<uint8_t>{105}));

    Image rgba = Image::blank(3, 2, 4);
    // 3 x 2 pixels with 4 channels are 24 bytes, so the largest value is 230 and nothing wraps.
    for (std::size_t i = 0; i < rgba.pixels.size(); ++i) rgba.pixels[i] = uint8_t(i * 10);
    auto png = image::encode_png(rgba);
    ASSERT_TRUE(png.ok());
    auto back = image::decode(png.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->channels, 4u);
    EXPECT_EQ(back->pixels, rgba.pixels);
    // JPEG has no alpha, so four channels go in and three come back. Its pixels are not compared
    // because the format is lossy.
    auto jpeg = image::encode_jpeg(rgba, 90);
    ASSERT_TRUE(jpeg.ok());
    auto decoded = image::decode(jpeg.value());
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->channels, 3u);
    EXPECT_EQ(image::dimensions(jpeg.value()).value(), (std::pair<uint32_t, uint32_t>{3, 2}));
    // Cut-off data and a bare GIF signature must both come back as errors, not as a partial
    // picture.
    EXPECT_FALSE(image::decode(jpeg.value().substr(0, 20)).ok());
    EXPECT_FALSE(image::decode("GIF89a").ok());

}

// The local face detector on real photographs of faces (the astronaut, the
// cameraman and the small face set that Debian's python3-skimage ships),
// also pasted small into screens, and on pictures without one.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <random>
#include <iterator>
#include <string>

#include "frames/pictures.hpp"
#include "ingest/media.hpp"
#include "pipeline/frames/faces.hpp"
#include "pipeline/frames/privacy.hpp"
#include "support/temp_dir.hpp"
#include "util/image.hpp"

using namespace clipwren;
using pipeline::frames::faces::detect;
using pipeline::frames::faces::to_region;
namespace fp = pipeline::frames::privacy;

namespace {

// A photograph and where its face is, in its pixels.
struct Face {
    image::Image photo;
    uint32_t x, y, side;
};

// A screen of a screen recording: a light desktop with a few windows.
image::Image screen(unsigned seed) {
    image::Image s = image::Image::blank(1280, 720, 3);
    std::fill(s.pixels.begin(), s.pixels.end(), uint8_t(228));
    std::mt19937 rng(seed);
    for (int i = 0; i < 6; ++i) {
        const uint32_t x = rng() % 1000, y = rng() % 500, w = 100 + rng() % 280, h = 60 + rng() % 200;
        const uint8_t c[3] = {uint8_t(rng() % 200 + 30), uint8_t(rng() % 200 + 30), uint8_t(rng() % 200 + 30)};
        for (uint32_t yy = y; yy < std::min(720u, y + h); ++yy)
            for (uint32_t xx = x; xx < std::min(1280u, x + w); ++xx) std::copy(c, c + 3, s.at(xx, yy));
    }
    return s;
}

// Pastes the face with as much again of its surroundings (a webcam box),
// scaled so the face is `size` pixels wide, at (x, y); returns the face's box.
std::array<uint32_t, 4> paste(image::Image& screen, const Face& f, uint32_t size, uint32_t x, uint32_t y) {
    const uint32_t margin = f.side / 2;
    const uint32_t left = f.x > margin ? f.x - margin : 0, top = f.y > margin ? f.y - margin : 0;
    const uint32_t w = std::min(f.photo.width - left, f.side * 2), h = std::min(f.photo.height - top, f.side * 2);
    const double scale = double(size) / f.side;
    const image::Image part = image::resize(image::to_rgb(image::crop(f.photo, left, top, w, h)),
                                            uint32_t(w * scale), uint32_t(h * scale), image::Filter::triangle);
    for (uint32_t yy = 0; yy < part.height && y + yy < screen.height; ++yy)
        for (uint32_t xx = 0; xx < part.width && x + xx < screen.width; ++xx)
            std::copy(part.at(xx, yy), part.at(xx, yy) + 3, screen.at(x + xx, y + yy));
    return {x + uint32_t((f.x - left) * scale), y + uint32_t((f.y - top) * scale), size, size};
}

double mean_change(const image::Image& a, const image::Image& b, const std::array<uint32_t, 4>& box) {
    double sum = 0;
    for (uint32_t y = box[1]; y < box[1] + box[3]; ++y)
        for (uint32_t x = box[0]; x < box[0] + box[2]; ++x)
            for (int c = 0; c < 3; ++c) sum += std::abs(int(a.at(x, y)[c]) - int(b.at(x, y)[c]));
    return sum / double(box[2] * box[3] * 3);
}

}  // namespace

TEST(Faces, FindsAndCoversFacesOf40To70PixelsInScreens) {
    clipwren::testing::TempDir tmp;
    const std::string data = "/usr/lib/python3/dist-packages/skimage/data/";
    std::vector<Face> faces;
    auto astronaut = image::decode_file(data + "astronaut.png");
    auto camera = image::decode_file(data + "camera.png");
    ASSERT_TRUE(astronaut.ok() && camera.ok());
    faces.push_back({astronaut.value(), 177, 66, 95});
    faces.push_back({camera.value(), 175, 118, 82});
    // Faces of the small face set, 25 pixels each, written out by skimage itself.
    ASSERT_TRUE(media::run_tool("/usr/bin/python3", {"-c", R"(
import sys, numpy, skimage.data, skimage.io
faces = skimage.data.lfw_subset()
for i in range(6):
    skimage.io.imsave(sys.argv[1] + '/face%d.png' % i, (faces[i * 17] * 255).round().astype(numpy.uint8))
)", tmp.path().string()}));
    for (int i = 0; i < 6; ++i) {
        auto small = image::decode_file(tmp / ("face" + std::to_string(i) + ".png"));
        ASSERT_TRUE(small.ok());
        // The set's faces fill their pictures; the box is the face without the hair and chin.
        faces.push_back({image::to_rgb(small.value()), 3, 2, 19});
    }

    int found = 0, covered = 0;
    std::string missed;
    for (unsigned i = 0; i < 18; ++i) {
        const Face& f = i < 12 ? faces[i % 2] : faces[2 + i - 12];
        const uint32_t size = 40 + (i * 11) % 31;
        const uint32_t places[6][2] = {{30, 30}, {1100, 40}, {40, 560}, {1090, 540}, {613, 311}, {333, 457}};
        const auto& at = places[(i / 2) % 6];
        image::Image shot = screen(i);
        const auto box = paste(shot, f, size, std::min(at[0], 1280 - 2 * size), std::min(at[1], 720 - 2 * size));
        // Through JPEG, as the frames stage keeps stills.
        auto still = image::decode(image::encode_jpeg(shot, 90).value()).value();
        auto regions = detect(still);
        ASSERT_TRUE(regions.ok()) << regions.error();
        const double cx = (box[0] + box[2] / 2.0) / 12.8, cy = (box[1] + box[3] / 2.0) / 7.2;
        const bool hit = std::any_of(regions->begin(), regions->end(), [&](const fp::Region& r) {
            return cx >= r.x && cx <= r.x + r.w && cy >= r.y && cy <= r.y + r.h;
        });
        found += hit;
        if (!hit) missed += " " + std::to_string(i) + " (" + std::to_string(size) + " px)";
        // Covered as the privacy pass covers: merged, grown and blurred.
        fp::Findings findings;
        fp::merge_detected(findings, regions.value());
        image::Image rgba = image::to_rgba(still);
        for (const auto& finding : findings) fp::apply(rgba, finding, jobs::model::HideFaces::blur);
        if (mean_change(image::to_rgb(rgba), image::to_rgb(still), box) > 8.0) ++covered;
    }
    EXPECT_GE(found, 17) << "missed:" << missed;
    EXPECT_GE(covered, 17);
}

TEST(Faces, FindsTheFaceInAPhotograph) {
    auto photo = image::decode_file(clipwren::testing::pictures::kAstronaut);
    ASSERT_TRUE(photo.ok()) << photo.error();
    auto found = detect(photo.value());
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_EQ(found->size(), 1u);
    // The cameraman, his face turned aside to the camera's finder.
    auto camera = image::decode_file("/usr/lib/python3/dist-packages/skimage/data/camera.png");
    ASSERT_TRUE(camera.ok());
    auto turned = detect(camera.value());
    ASSERT_TRUE(turned.ok());
    EXPECT_TRUE(std::any_of(turned->begin(), turned->end(), [](const auto& r) {
        return r.x < 45.0 && r.x + r.w > 40.0 && r.y < 35.0 && r.y + r.h > 30.0;
    }));
    // Found through the detector's own module, with OpenCV loaded into the process alongside it.
    std::ifstream maps("/proc/self/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_NE(mapped.find("/clipwren-faces.so"), std::string::npos);
    EXPECT_NE(mapped.find("libopencv_objdetect"), std::string::npos);
    const auto& f = found->front();
    // The face is in the upper middle of the picture, right of centre.
    EXPECT_GT(f.x, 30.0);
    EXPECT_LT(f.x + f.w, 70.0);
    EXPECT_LT(f.y, 30.0);
    EXPECT_GT(f.w, 10.0);

    // Scaled beyond 1000 pixels wide, the same face is found at the same place in percent.
    auto big = image::resize(photo.value(), 1600, 1600, image::Filter::triangle);
    auto again = detect(big);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(std::any_of(again->begin(), again->end(), [&](const auto& g) {
        return std::abs(g.x - f.x) < 3.0 && std::abs(g.y - f.y) < 3.0;
    }));
}

TEST(Faces, NoFacesInPatternsAndFlatPictures) {
    for (const auto& img : {clipwren::testing::pictures::blocks(1280, 720, 4), image::Image::blank(640, 360, 3),
                            image::Image::blank(1, 1, 1)}) {
        auto found = detect(img);
        ASSERT_TRUE(found.ok());
        EXPECT_TRUE(found->empty());
    }
}

TEST(Faces, BoxesBecomePercentKeptInsideThePicture) {
    auto r = to_region(-10, 0, 100, 50, 1000, 500);
    ASSERT_TRUE(r.has_value());
    EXPECT_DOUBLE_EQ(r->x, 0.0);
    EXPECT_DOUBLE_EQ(r->w, 10.0);
    EXPECT_FALSE(to_region(0, 0, 9, 50, 1000, 500).has_value());
    auto edge = to_region(995, 0, 100, 50, 1000, 500);
    ASSERT_TRUE(edge.has_value());
    EXPECT_DOUBLE_EQ(edge->x, 99.0);
    EXPECT_DOUBLE_EQ(edge->w, 1.0);
}

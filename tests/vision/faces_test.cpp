// The local face detector on a real photograph with a face (the astronaut
// picture that Debian's python3-skimage ships) and on pictures without one.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "frames/pictures.hpp"
#include "pipeline/faces.hpp"
#include "util/image.hpp"

using namespace clipwren;
using pipeline::faces::detect;
using pipeline::faces::to_region;

namespace {


}  // namespace

TEST(Faces, FindsTheFaceInAPhotograph) {
    auto photo = image::decode_file(clipwren::testing::pictures::kAstronaut);
    ASSERT_TRUE(photo.ok()) << photo.error();
    auto found = detect(photo.value());
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_EQ(found->size(), 1u);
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

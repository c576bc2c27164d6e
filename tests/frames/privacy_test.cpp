// Hiding faces and what the screenshot prompt names: reading the model's
// boxes, combining them with the local detector, covering them (checked by
// pixels) and the pass over a job's screenshots.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "fixture.hpp"
#include "pipeline/frames/privacy.hpp"
#include "pipeline/frames/understanding.hpp"
#include "proc/mod.hpp"
#include "support/run_again.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace fp = pipeline::frames::privacy;
using ai::types::ProviderError;
using fp::Kind;
using fp::Region;
using jobs::model::HideFaces;

namespace {


// The inner braces hold a string and a value, which nlohmann reads as one key of an object, not as
// an array of two.
std::string regions(const nlohmann::json& list) { return nlohmann::json{{"regions", list}}.dump(); }

class Privacy : public VisionTest {
protected:
    // Falls back to an empty image because the ASSERT macros cannot be used in a function that
    // returns a value; the EXPECT still marks the test as failed.
    image::Image decode(const std::filesystem::path& p) {
        auto img = image::decode_file(p);
        EXPECT_TRUE(img.ok());
        return img.ok() ? img.value() : image::Image{};
    }
};

// Mean absolute difference of two same-sized RGB pictures inside a pixel box.
double difference(const image::Image& a, const image::Image& b, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    // The right and bottom limits are exclusive, so a box can be written with a block's left plus
    // width. The result runs from 0 to 255.
    double sum = 0;
    std::size_t n = 0;
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x) {
            for (int c = 0; c < 3; ++c) sum += std::abs(int(a.at(x, y)[c]) - int(b.at(x, y)[c]));
            ++n;
        }
    // n counts pixels and each adds three channels, hence n * 3. An empty box gives 0 instead of a
    // division by zero.
    return n ? sum / double(n * 3) : 0;
}

}  // namespace

TEST(RegionReply, StrictReadingToPercentAndSanitising) {
    // Accepted are an empty list, a bare nested array with the label first and the corners after
    // it, and objects with an unknown label or extra keys.
    EXPECT_TRUE(fp::parse_locate(R"({"regions":[]})").ok());
    EXPECT_TRUE(fp::parse_locate(R"([[["face",1,2,3,4.5]]])").ok());
    EXPECT_TRUE(fp::parse_locate(R"({"regions":[{"label":"x","x1":1,"y1":2,"x2":3,"y2":4,"score":1}],"n":1})").ok());
    // Refused are code fences, text after the JSON, a corner given as a string or null, a repeated
    // key, and an object without regions.
    for (const char* bad : {R"(```{"regions":[]}```)", R"({"regions":[]} done)", R"({"regions":[{"label":"face","x1":"12","y1":0,"x2":1,"y2":1}]})",
                            R"({"regions":[{"label":"face","x1":null,"y1":0,"x2":1,"y2":1}]})", R"({"regions":[],"regions":[]})", "{}"}) {
        EXPECT_FALSE(fp::parse_locate(bad).ok()) << bad;
    }
    // Corners in the wrong order are swapped: x runs from 100 to 500 of 896, so it starts at 11.16
    // percent and is 44.64 percent wide.
    auto swapped = fp::to_percent({"face", 500, 0, 100, 100}, 896, 504);
    EXPECT_NEAR(swapped.x, 11.1607, 1e-3);
    EXPECT_NEAR(swapped.w, 44.6428, 1e-3);
    // A picture size of zero must not lead to a division by zero; a box one pixel wide then counts
    // as the full 100 percent.
    auto zero = fp::to_percent({"face", 0, 0, 1, 1}, 0, 0);
    EXPECT_DOUBLE_EQ(zero.w, 100.0);

    // The least width lies between these two: 11 of 800 pixels is 1.375 percent and is dropped, 12
    // of 800 is 1.5 percent and is kept.
    EXPECT_FALSE(fp::sanitise(fp::to_percent({"face", 0, 0, 11, 100}, 800, 100), "face").has_value());
    EXPECT_TRUE(fp::sanitise(fp::to_percent({"face", 0, 0, 12, 100}, 800, 100), "face").has_value());
    // The left edge is pulled back to 99 and the width cut to the 1 percent that remains. That is
    // below the least width, so the size is judged before the cut; otherwise a region at the very
    // edge would be lost.
    auto edge = fp::sanitise({99.5, 0, 10, 10}, "webcam");
    ASSERT_TRUE(edge.has_value());
    EXPECT_EQ(edge->first, Kind::Webcam);
    EXPECT_EQ(edge->second, (Region{99, 0, 1, 10}));
    // Labels are matched by exact case, so "Face" becomes Other and is still covered. From -50 to
    // 150 of 800 pixels is 25 percent wide; the start moves to 0 and the width stays 25, so the
    // box is shifted rather than cropped.
    auto wide = fp::sanitise(fp::to_percent({"face", -50, 0, 150, 10}, 800, 100), "Face");
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(wide->first, Kind::Other);
    EXPECT_DOUBLE_EQ(wide->second.x, 0.0);
    EXPECT_DOUBLE_EQ(wide->second.w, 25.0);
    // NaN fails ordinary comparisons, so a range check alone could let it through to the pixel
    // arithmetic.
    EXPECT_FALSE(fp::sanitise({std::nan(""), 0, 10, 10}, "face").has_value());
}

TEST_F(Privacy, SearchAttemptsFallbackAndTheBoxCap) {
    const fp::Ask ask{true, "the whiteboard"};
    // An empty list is a valid answer, not a failure, so it must not cause a second request.
    model->push(reply(regions(nlohmann::json::array())));
    auto none = fp::locate_or_fallback(route(), ask, "aW1n", 896, 504);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(model->requests().size(), 1u);
    EXPECT_EQ(model->requests()[0].schema->name, "regions");
    EXPECT_EQ(model->requests()[0].max_tokens, 600u);

    // Two unreadable replies use up both attempts, and the result is an empty list, not an error.
    // The model keeps all requests so far, so index 2 is the second attempt here, with its own
    // temperature and a limit raised from 600 to 2500 tokens.
    model->push(reply("```json\n{}\n```"));
    model->push(reply("not json"));
    auto fell = fp::locate_or_fallback(route(), ask, "aW1n", 896, 504);
    ASSERT_TRUE(fell.ok());
    EXPECT_TRUE(fell->empty());
    EXPECT_EQ(model->requests()[2].temperature, 0.3f);
    EXPECT_EQ(model->requests()[2].max_tokens, 2500u);

    // An auth error is passed on at once. The count rises only from 3 to 4, so there was no second
    // attempt.
    model->push(ProviderError::auth("no"));
    auto auth = fp::locate_or_fallback(route(), ask, "aW1n", 896, 504);
    ASSERT_FALSE(auth.ok());
    EXPECT_EQ(model->requests().size(), 4u);

    // Eight boxes are kept; a flood of boxes is cut to the cap.
    nlohmann::json many = nlohmann::json::array();
    // Each box is 50 of 896 pixels wide, about 5.6 percent, and lies inside the picture, so none
    // is dropped for its size and only the cap shortens the list.
    for (int i = 0; i < 500; ++i) many.push_back({{"label", "face"}, {"x1", i}, {"y1", 0}, {"x2", i + 50}, {"y2", 50}});
    model->push(reply(regions(many)));
    auto capped = fp::locate(route(), ask, "aW1n", 896, 504);
    ASSERT_TRUE(capped.ok());
    EXPECT_EQ(capped->size(), fp::kMaxRegions);
}

TEST(Combine, UnionOfLocalAndModelFaces) {
    fp::Findings list = {{Kind::Face, {50, 50, 10, 10}}, {Kind::Webcam, {0, 0, 20, 20}}, {Kind::Face, {5, 70, 10, 10}}};
    fp::Findings same = list;
    // When the local detector finds nothing, the model's boxes stay as they are.
    fp::merge_detected(same, {});
    EXPECT_EQ(same, list);
    // The local face overlaps the first model face only: that one is
    // replaced, the face the detector missed stays.
    fp::merge_detected(list, {{52, 52, 10, 10}});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].first, Kind::Webcam);
    EXPECT_EQ(list[1], (fp::Finding{Kind::Face, {5, 70, 10, 10}}));
    // The local box is widened by a quarter of its size on each side: 52 - 2.5 is 49.5, and 10 + 5
    // is 15. It goes to the end of the list, after the findings that were kept.
    EXPECT_EQ(list[2], (fp::Finding{Kind::Face, {49.5, 49.5, 15, 15}}));
    fp::Findings edge;
    // The widened box stays inside the picture. The first would start at -0.5 and is moved to 0
    // with its width of 15 intact; the second starts at 87.5, where only 12.5 percent is left.
    fp::merge_detected(edge, {{2, 0, 10, 10}, {90, 0, 10, 10}});
    EXPECT_EQ(edge[0].second.x, 0.0);
    EXPECT_EQ(edge[0].second.w, 15.0);
    EXPECT_EQ(edge[1].second.x, 87.5);
    EXPECT_EQ(edge[1].second.w, 12.5);
}

TEST(Combine, PeopleSteadyWebcamBoxAndMedian) {
    auto rec = [](std::optional<std::string> type, std::optional<std::string> caption) {
        writing::frames::FrameRecord r;
        r.frame_type = type;
        r.caption = caption;
        return r;
    };
    // The frame type alone is enough, without a caption. A caption is read without regard to case,
    // but the word "man" does not settle it, and "interface" must not count because it contains
    // "face".
    EXPECT_TRUE(fp::looks_like_person(rec("person_talking", std::nullopt)));
    EXPECT_TRUE(fp::looks_like_person(rec("slide", "A MAN AT A DESK")));
    EXPECT_FALSE(fp::looks_like_person(rec("slide", "a slide about a man")));
    EXPECT_FALSE(fp::looks_like_person(rec("slide", "a new interface")));
    EXPECT_FALSE(fp::looks_like_person(rec(std::nullopt, std::nullopt)));

    const Region cam{70, 70, 25, 25};
    // Empty entries stand for pictures without a box. A box in five of ten is too few to be
    // steady; six of ten is enough.
    std::vector<std::optional<Region>> five(10);
    for (int i = 0; i < 5; ++i) five[i] = cam;
    EXPECT_FALSE(fp::stable_box(five).has_value());
    std::vector<std::optional<Region>> six(10);
    // The six boxes drift from 70.0 to 70.5 and still count as one place. The result is the upper
    // of the two middle values, 70.3, as median does below with 3 for the values 1 to 4.
    for (int i = 0; i < 6; ++i) six[i] = Region{70.0 + i * 0.1, 70, 25, 25};
    auto steady = fp::stable_box(six);
    ASSERT_TRUE(steady.has_value());
    EXPECT_DOUBLE_EQ(steady->x, 70.3);
    // Every entry has a box, but they split evenly between two places that do not overlap, so
    // neither has enough support.
    std::vector<std::optional<Region>> split = {cam, cam, cam, Region{0, 0, 10, 10}, Region{0, 0, 10, 10}, Region{0, 0, 10, 10}};
    EXPECT_FALSE(fp::stable_box(split).has_value());
    EXPECT_DOUBLE_EQ(fp::iou({0, 0, 10, 10}, {0, 0, 10, 5}), 0.5);
    EXPECT_DOUBLE_EQ(fp::iou({0, 0, 10, 10}, {10, 0, 10, 10}), 0.0);
    EXPECT_EQ(fp::median({4, 1, 3, 2}), 3);
    EXPECT_EQ(fp::median({5}), 5);
}

TEST(Cover, BlocksMosaicAndTheCoverMarkByPixels) {
    // A face gets a margin of 35 percent of its size on each side: 200 pixels from x = 100 gain 70
    // left and right, which gives 30 and 340.
    EXPECT_EQ(fp::block_of(Kind::Face, {10, 10, 20, 20}, 1000, 500), (fp::Block{30, 15, 340, 170}));
    // A webcam gets only 8 percent: 320 pixels from 896 gain 25.6 on each side, so the start 870.4
    // is rounded down to 870 and the width 371.2 up to 372.
    EXPECT_EQ(fp::block_of(Kind::Webcam, {70, 70, 25, 25}, 1280, 720), (fp::Block{870, 489, 372, 209}));
    const auto edge = fp::block_of(Kind::Other, {99, 99, 1, 1}, 100, 100);
    EXPECT_LE(edge.left + edge.width, 100u);
    EXPECT_GE(edge.width, 1u);

    // Blocks of 10 pixels are finer than the mosaic's tiles, so each full tile averages several
    // colours and the change is easy to measure.
    const image::Image original = image::to_rgba(pictures::blocks(1000, 500, 7, 10));
    // Blur: a mosaic inside the block, nothing changed outside it.
    image::Image blurred = original;
    fp::apply(blurred, {Kind::Face, {10, 10, 20, 20}}, HideFaces::blur);
    auto rgb_b = image::to_rgb(blurred), rgb_o = image::to_rgb(original);
    // The block covers x from 30 to 370 and y from 15 to 185. Outside it the difference must be
    // exactly 0, since nothing has been through JPEG here.
    EXPECT_GT(difference(rgb_b, rgb_o, 30, 15, 370, 185), 20.0);
    EXPECT_EQ(difference(rgb_b, rgb_o, 0, 0, 1000, 15), 0.0);
    EXPECT_EQ(difference(rgb_b, rgb_o, 370, 0, 1000, 500), 0.0);
    // Tiles of 28 pixels: neighbours inside one tile are equal.
    EXPECT_EQ(std::vector<uint8_t>(blurred.at(31, 16), blurred.at(31, 16) + 4),
              std::vector<uint8_t>(blurred.at(50, 30), blurred.at(50, 30) + 4));

    // Logo: the fill colour at the block's corner, the white mark at its centre.
    image::Image logo = original;
    fp::apply(logo, {Kind::Face, {10, 10, 20, 20}}, HideFaces::logo);
    EXPECT_EQ(std::vector<uint8_t>(logo.at(31, 16), logo.at(31, 16) + 4), (std::vector<uint8_t>{37, 99, 235, 255}));
    const uint8_t* centre = logo.at(200, 84);  // the mark's head; the mark is 146 x 146 at (127, 27)
    EXPECT_GT(centre[0], 200);
    EXPECT_GT(centre[1], 200);
    EXPECT_EQ(difference(image::to_rgb(logo), rgb_o, 370, 0, 1000, 500), 0.0);
    // An Other region in logo mode is a mosaic; a 9-pixel block has no mark.
    image::Image other = original;
    fp::apply(other, {Kind::Other, {50, 50, 10, 10}}, HideFaces::logo);
    EXPECT_NE(std::vector<uint8_t>(other.at(505, 255), other.at(505, 255) + 4), (std::vector<uint8_t>{37, 99, 235, 255}));
    // The block is the whole picture, 20 by 9 pixels. Row 4 is the middle one, where a mark would
    // show, so blue along all of it proves plain fill.
    image::Image tiny = image::to_rgba(image::Image::blank(20, 9, 3));
    fp::apply(tiny, {Kind::Webcam, {0, 0, 100, 100}}, HideFaces::logo);
    for (uint32_t x = 0; x < 20; ++x) EXPECT_EQ(tiny.at(x, 4)[2], 235);
}

TEST_F(Privacy, BlursTheFaceInAPhotographAndNeverTwice) {
    job.options.hide_faces = HideFaces::blur;
    auto photo = image::decode_file(clipwren::testing::pictures::kAstronaut);
    ASSERT_TRUE(photo.ok());
    auto face = add_frame(500, photo.value());
    auto plain = add_frame(1000, pictures::blocks(512, 512, 9));
    face.caption = "An astronaut in front of a flag";
    face.frame_type = "person_talking";
    const auto before = decode(project / face.path);
    // The model finds nothing at all; the local detector finds the face.
    for (int i = 0; i < 2; ++i) model->push(reply(regions(nlohmann::json::array())));
    auto c = ctx();
    auto r = fp::run(route(), *c, {face, plain});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(std::filesystem::exists(project / "frames_original" / "f00000500.jpg"));
    const auto after = decode(project / face.path);
    // The face (upper middle) changed; the bottom corner did not (beyond re-encoding).
    EXPECT_GT(difference(after, before, 200, 60, 300, 160), 10.0);
    EXPECT_LT(difference(after, before, 0, 400, 100, 512), 3.0);
    EXPECT_NE(progress().back().find("screenshots checked, 1 of 2 edited"), std::string::npos) << progress().back();

    // A second pass starts from the untouched copies: the same picture again.
    const auto first_bytes = files::read_bytes(project / face.path).value();
    for (int i = 0; i < 2; ++i) model->push(reply(regions(nlohmann::json::array())));
    ASSERT_TRUE(fp::run(route(), *c, {face, plain}).ok());
    EXPECT_EQ(files::read_bytes(project / face.path).value(), first_bytes);
}

TEST_F(Privacy, FailsClosed) {
    job.options.hide_faces = HideFaces::logo;
    auto a = add_frame(500, pictures::blocks(640, 360, 1));
    auto b = add_frame(1000, pictures::blocks(640, 360, 2));
    const auto untouched = files::read_bytes(project / a.path).value();
    // An auth failure on the second check: fatal, and no file is covered.
    model->push(reply(regions(nlohmann::json::array())));
    model->push(ProviderError::auth("revoked"));
    auto c = ctx();
    auto r = fp::run(route(), *c, {a, b});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::fatal);
    EXPECT_EQ(files::read_bytes(project / a.path).value(), untouched);

    // The model cannot answer: the screenshot is hidden whole and the user is told.
    for (int i = 0; i < 4; ++i) model->push(ProviderError::server("overloaded"));
    auto unchecked = fp::run(route(), *c, {a});
    ASSERT_TRUE(unchecked.ok());
    const auto covered = decode(project / a.path);
    // Two opposite corners, far from the mark in the middle, show the blue of the fill. The
    // tolerance of 8 allows for JPEG rounding.
    EXPECT_NEAR(covered.at(5, 5)[2], 235, 8);
    EXPECT_NEAR(covered.at(630, 350)[2], 235, 8);
    EXPECT_NE(progress().back().find("could not check 1 of them"), std::string::npos) << progress().back();
}

TEST_F(Privacy, PromptOnlyCoversTheModelsBoxesAsMosaic) {
    job.options.screenshot_prompt = "the notebook";
    auto a = add_frame(500, pictures::blocks(640, 360, 3));
    const auto before = decode(project / a.path);
    // The outer braces make the array, the next pair the one object in it.
    model->push(reply(regions({{{"label", "other"}, {"x1", 0}, {"y1", 0}, {"x2", 320}, {"y2", 180}}})));
    auto c = ctx();
    ASSERT_TRUE(fp::run(route(), *c, {a}).ok());
    const auto requests = model->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& text = std::get<ai::types::TextPart>(requests[0].messages[0].parts[1]).text;
    EXPECT_NE(text.find("the notebook"), std::string::npos);
    const auto after = decode(project / a.path);
    // The first area lies within the box's corners. The second starts at x = 400 and y = 250, well
    // clear of 320 and 180, which leaves room for a margin around the box.
    EXPECT_GT(difference(after, before, 0, 0, 300, 160), 10.0);
    EXPECT_LT(difference(after, before, 400, 250, 640, 360), 3.0);
}

// The face detector's module cannot be found: this test runs again in a
// child of this program whose loader ignores the program's library path,
// where hiding faces must fail the stage, not pass screenshots unchecked.
TEST_F(Privacy, WithoutTheFaceDetectorTheStageFailsClosed) {
    // The variable is set only for the child. It keeps the child from starting another one and
    // sends it on to the real checks below.
    if (std::getenv("CLIPWREN_TEST_WITHOUT_FACE_MODULE") == nullptr) {
        const auto self = std::filesystem::read_symlink("/proc/self/exe");
        const auto log = tmp / "child.log";
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        proc::SpawnSpec spec;
        // The dynamic loader is started as the program, with the test binary as its argument,
        // because its options can only be given that way. The path is that of glibc on x86-64.
        spec.program = "/lib64/ld-linux-x86-64.so.2";
        // The filter repeats this test's name and must change with it, or the child would run no
        // test.
        spec.args = {"--inhibit-rpath", "", self.string(),
                     "--gtest_filter=Privacy.WithoutTheFaceDetectorTheStageFailsClosed"};
        spec.pipes = false;
        spec.output_fd = fd;
        spec.extra_env = clipwren::testing::run_again_env();
        spec.extra_env.insert(spec.extra_env.end(), {{"CLIPWREN_TEST_WITHOUT_FACE_MODULE", "1"}, {"LD_LIBRARY_PATH", ""}});
        auto child = proc::Child::spawn(spec);
        ::close(fd);
        ASSERT_TRUE(child.ok());
        auto status = child.value().wait();
        ASSERT_TRUE(status.ok());
        const auto output = files::read_bytes(log).value_or("");
        EXPECT_TRUE(status.value().success()) << output;
        // The exit status alone is not enough, since GoogleTest also succeeds when the filter
        // matches nothing; this line shows that the one test ran and passed.
        EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
        return;
    }
    // From here on only the child runs.
    job.options.hide_faces = HideFaces::blur;
    auto a = add_frame(500, pictures::blocks(640, 360, 1));
    a.caption = "A slide";
    a.frame_type = "slide";
    // run_with is given no records, so they must be on disk before the stage starts.
    write_frames({a});
    const auto untouched = files::read_bytes(project / a.path).value();
    model->push(reply(regions(nlohmann::json::array())));
    auto c = ctx();
    auto r = pipeline::frames::understanding::run_with(route(), *c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::fatal);
    EXPECT_NE(r.error().message.find("the face detector could not be loaded"), std::string::npos) << r.error().message;
    EXPECT_EQ(files::read_bytes(project / a.path).value(), untouched);
}

// Collecting a document's pictures from the job's folder, and UTC time texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "export/website.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace clipwren::exports::website {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The explicit length has to match the literal: 4 marker bytes plus the 10 of "jpeg-bytes" make
// 14.
const std::string kJpeg("\xFF\xD8\xFF\xE0jpeg-bytes", 14);
const std::string kPng("\x89PNG\r\n\x1a\nrest", 12);

// `src` is taken as json, not as a string, so that a test can also pass a value of the wrong type,
// as `frame(5)` does.
json frame(json src, json ts = 0) {
    return {{"type", "videoFrame"}, {"attrs", {{"src", std::move(src)}, {"alt", "a"}, {"caption", "c"}, {"timestampMs", ts}}}};
}

TEST(CollectImages, OnlyFilesInsideTheFramesFolder) {
    testing::TempDir dir;
    fs::create_directories(dir / "p/frames/sub");
    fs::create_directories(dir / "outside");
    ASSERT_TRUE(clipwren::files::write_bytes(dir / "p/frames/f00000500.jpg", kJpeg).ok());
    ASSERT_TRUE(clipwren::files::write_bytes(dir / "p/frames/sub/f00000500.jpg", kJpeg).ok());
    // PNG bytes under a .jpg name, so the extension and the content disagree.
    ASSERT_TRUE(clipwren::files::write_bytes(dir / "p/frames/shot.jpg", kPng).ok());
    ASSERT_TRUE(clipwren::files::write_bytes(dir / "p/source.json", "{}").ok());
    ASSERT_TRUE(clipwren::files::write_bytes(dir / "outside/secret.jpg", kJpeg).ok());
    // The link itself lies inside the frames folder but its target does not, so a check of the
    // path text alone would let it through.
    fs::create_symlink(dir / "outside/secret.jpg", dir / "p/frames/link.jpg");
    json doc = {{"content",
                 {frame("frames/f00000500.jpg", 1500), frame("frames/f00000500.jpg"), frame("frames/sub/f00000500.jpg"),
                  frame("frames/shot.jpg", 1.5), frame("../outside/secret.jpg"), frame((dir / "p/frames/f00000500.jpg").string()),
                  frame("frames/../source.json"), frame("source.json"), frame("frames/link.jpg"), frame("frames/missing.jpg"),
                  frame(5), json{{"type", "paragraph"}},
                  json{{"type", "bulletList"}, {"content", {frame("frames/f00000500.jpg")}}}}}};
    auto images = collect_images(doc, dir / "p");
    // Thirteen nodes give three images: the repeated `src` adds no second copy, and the paths that
    // leave the folder, the missing file and the numeric `src` add nothing.
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].name, "f00000500.jpg");
    EXPECT_EQ(images[0].bytes, kJpeg);
    // The second node with this `src` has timestamp 0, so 1500 shows that the first one supplies
    // the attributes.
    EXPECT_EQ(images[0].timestamp_ms, 1500);
    EXPECT_EQ(images[0].alt, "a");
    EXPECT_EQ(images[0].caption, "c");
    // Same file name from another folder: kept apart, not overwritten.
    EXPECT_EQ(images[1].name, "f00000500-2.jpg");
    EXPECT_EQ(images[1].src, "frames/sub/f00000500.jpg");
    // A PNG is named for what it is.
    EXPECT_EQ(images[2].name, "shot.png");
    EXPECT_EQ(images[2].kind, image_type::Kind::png);
    // The node's 1.5 is not a whole number and becomes 0; it is not cut down to 1.
    EXPECT_EQ(images[2].timestamp_ms, 0);
}

TEST(CollectImages, NothingFromADocumentWithoutContent) {
    testing::TempDir dir;
    EXPECT_TRUE(collect_images(json::object(), dir.path()).empty());
    // Here `content` exists but is a string, not a list of nodes.
    EXPECT_TRUE(collect_images(json{{"content", "x"}}, dir.path()).empty());
}

TEST(IsoUtc, Dates) {
    EXPECT_EQ(iso_utc(0), "1970-01-01T00:00:00Z");
    // Times before the epoch must round down to the previous day, not towards zero.
    EXPECT_EQ(iso_utc(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(iso_utc(951782400), "2000-02-29T00:00:00Z");
    // 400 years of 365 days are 146000 days, 97 short of a full Gregorian cycle of 146097, so the
    // date lands 97 days after 1570-01-01. The LL keeps the product, about -12.6 billion, out of
    // 32-bit range.
    EXPECT_EQ(iso_utc(-86400LL * 365 * 400), "1570-04-08T00:00:00Z");
    EXPECT_EQ(iso_utc(1765843200 + 3661), "2025-12-16T01:01:01Z");
}

}  // namespace
}  // namespace clipwren::exports::website

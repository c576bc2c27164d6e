// frames.json: the exact layout, the reading rules, and which records may
// name a file.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pipeline/frames/frames.hpp"

using namespace clipwren::pipeline::frames;
using clipwren::writing::frames::FrameRecord;

namespace {

// The path is derived from the id and the id from the time, so the three agree, as is_safe_record
// requires of id and path. Records for different times differ in nothing else.
FrameRecord still(int64_t t) {
    FrameRecord r;
    r.id = still_id(t);
    r.timestamp_ms = t;
    r.path = frame_path(r.id);
    r.dhash = dhash_text(15);
    r.sharpness = round_sharpness(12.25);
    return r;
}

}  // namespace

TEST(FrameRecords, IdsHashesAndRounding) {
    EXPECT_EQ(still_id(0), "f00000000");
    EXPECT_EQ(frame_path(still_id(0)), "frames/f00000000.jpg");
    EXPECT_EQ(still_id(12500), "f00012500");
    // Eight digits is a least width, not a limit: a longer time makes a longer id and is never
    // cut, which could give two pictures the same name.
    EXPECT_EQ(still_id(100000000), "f100000000");
    EXPECT_EQ(dhash_text(15), "000000000000000f");
    EXPECT_EQ(dhash_text(~0ull), "ffffffffffffffff");
    EXPECT_EQ(round_sharpness(12.34), 12.3);
    // 12.25 and -0.25 are exact in binary, so they are true ties, and ties go away from zero.
    // Rounding to even would give 12.2 and -0.2.
    EXPECT_EQ(round_sharpness(12.25), 12.3);
    EXPECT_EQ(round_sharpness(-0.25), -0.3);
    // JSON has no NaN, so an undefined sharpness becomes 0.0, a number the file can hold.
    EXPECT_EQ(round_sharpness(std::numeric_limits<double>::quiet_NaN()), 0.0);
}

TEST(FrameRecords, WritesTheFixedLayout) {
    EXPECT_EQ(frames_json({}), "[]");
    FrameRecord a = still(500);
    FrameRecord b = still(1000);
    b.caption = "A \"chart\"\n";
    b.frame_type = "slide";
    b.visible_text = "Préis | 5 €";
    b.usefulness = 1.0;
    FrameRecord c = still(2000);
    // Kept out of the exact comparison below: NaN does not equal itself, and it comes back from
    // the file as no value at all.
    c.usefulness = std::numeric_limits<double>::quiet_NaN();
    const std::string text = frames_json({a, b});
    // Fields without a value are written as null, not left out; text outside ASCII stays as it is,
    // 1.0 keeps its decimal, and no newline ends the file.
    EXPECT_EQ(text,
              "[\n  {\n    \"id\": \"f00000500\",\n    \"timestamp_ms\": 500,\n    \"path\": \"frames/f00000500.jpg\",\n"
              "    \"dhash\": \"000000000000000f\",\n    \"sharpness\": 12.3,\n    \"caption\": null,\n"
              "    \"frame_type\": null,\n    \"visible_text\": null,\n    \"usefulness\": null\n  },\n"
              "  {\n    \"id\": \"f00001000\",\n    \"timestamp_ms\": 1000,\n    \"path\": \"frames/f00001000.jpg\",\n"
              "    \"dhash\": \"000000000000000f\",\n    \"sharpness\": 12.3,\n    \"caption\": \"A \\\"chart\\\"\\n\",\n"
              "    \"frame_type\": \"slide\",\n    \"visible_text\": \"Préis | 5 €\",\n    \"usefulness\": 1.0\n  }\n]");
    auto back = parse_frames(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), (std::vector<FrameRecord>{a, b}));
    auto nan = parse_frames(frames_json({c}));
    ASSERT_TRUE(nan.ok());
    EXPECT_FALSE(nan.value()[0].usefulness.has_value());
}

TEST(FrameRecords, ReadingRules) {
    // The closing brace is left off so that a case can add more fields before it.
    const std::string base = R"({"id":"f00000001","timestamp_ms":1,"path":"frames/f00000001.jpg","dhash":"0","sharpness":1)";
    struct Case {
        std::string text;
        bool ok;
    };
    // Unknown keys and a null caption are allowed, and so is white space at the end. A repeated
    // key, a missing or null dhash, other text after the list, or an object at the top is refused.
    const Case cases[] = {
        {"[" + base + "}]", true},
        {"[" + base + R"(,"note":"x","caption":null})" + "]", true},
        {"[" + base + R"(,"caption":"a","caption":"b"})" + "]", false},
        {R"([{"id":"f00000001","timestamp_ms":1,"path":"frames/f00000001.jpg","sharpness":1}])", false},
        {R"([{"id":"f00000001","timestamp_ms":1,"path":"frames/f00000001.jpg","dhash":null,"sharpness":1}])", false},
        {"[" + base + "}] x", false},
        {"[" + base + "}]  \n", true},
        {"{}", false},
        {"[]", true},
    };
    for (const auto& c : cases) {
        auto r = parse_frames(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
    }
    auto missing = parse_frames(R"([{"id":"f1","timestamp_ms":1,"path":"frames/f1.jpg","sharpness":1}])");
    ASSERT_FALSE(missing.ok());
    // The message must name the missing field, so that a damaged file can be traced to its cause.
    EXPECT_NE(missing.error().find("dhash"), std::string::npos) << missing.error();
}

TEST(FrameRecords, OnlyOurOwnIdsAndPathsNameAFile) {
    struct Case {
        std::string id, path;
        bool safe;
    };
    // A usable id is "f" or "ai" with a number after it, and the path must be the one that belongs
    // to that id. In "../x" the path does match the id, so the check of the id alone has to refuse
    // it.
    const Case cases[] = {
        {"f00000500", "frames/f00000500.jpg", true},
        {"ai3", "frames/ai3.jpg", true},
        {"f00000500", "frames/f00000501.jpg", false},
        {"../x", "frames/../x.jpg", false},
        {"f1/../../etc", "frames/f1/../../etc.jpg", false},
        {"f", "frames/f.jpg", false},
        {"ai", "frames/ai.jpg", false},
        {"g1", "frames/g1.jpg", false},
        {"f1", "/etc/passwd", false},
    };
    for (const auto& c : cases) {
        FrameRecord r;
        r.id = c.id;
        r.path = c.path;
        EXPECT_EQ(is_safe_record(r), c.safe) << c.id << " " << c.path;
        // record_file must agree with is_safe_record: for a refused record it gives no path, so
        // nothing outside the frames folder can be opened through it.
        EXPECT_EQ(record_file("/p", r).has_value(), c.safe);
    }
}

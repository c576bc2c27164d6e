// Choosing the screenshots: sharpness, near-duplicates, the top-up, the cap
// and the even thinning of the fast depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "pipeline/frames/frames.hpp"

using namespace clipwren::pipeline::frames;
using clipwren::writing::frames::FrameRecord;

namespace {

// A hash `bits` bits away from `base` (the lowest bits flipped).
uint64_t away(uint64_t base, int bits) { return base ^ (bits >= 64 ? ~0ull : ((1ull << bits) - 1)); }

// Timestamps come out in the order of the positions, so comparing against a literal list checks
// the order of the selection as well as its members.
std::vector<int64_t> times(const std::vector<FrameSample>& s, const std::vector<std::size_t>& pos) {
    std::vector<int64_t> out;
    for (auto p : pos) out.push_back(s[p].timestamp_ms);
    return out;
}

// Distinct hashes: each sample's own 16-bit block set.
uint64_t distinct(int i) { return 0xFFFFull << ((i % 4) * 16) ^ (uint64_t(i) << 1); }

}  // namespace

TEST(SelectFrames, WorkedExample) {
    const uint64_t a = 0;
    std::vector<FrameSample> s = {
        {0, 50.0, a},
        {1000, 40.0, away(a, 3)},
        {2000, 8.0, 0xFF00FF00FF00FF00ull},
        {3000, 30.0, 0x00000000FFFFFFFFull},
    };
    // Only 0 and 3000 pass: 1000 is 3 bits from 0 and 2000 is blurred at 8.0. The minum of three
    // brings one back, and it is the blurred still, not the near-duplicate, although that one is
    // sharper at 40.0.
    EXPECT_EQ(times(s, select_frames(s, 100000, 3)), (std::vector<int64_t>{0, 2000, 3000}));
}

TEST(SelectFrames, NearDuplicatesAndTheLastSix) {
    // Six differing bits still count as the same picture and seven do not. The hour-long duration
    // keeps the cap out of the way.
    std::vector<FrameSample> six = {{0, 20, 0}, {1, 20, away(0, 6)}};
    EXPECT_EQ(select_frames(six, 3600000, 1).size(), 1u);
    std::vector<FrameSample> seven = {{0, 20, 0}, {1, 20, away(0, 7)}};
    EXPECT_EQ(select_frames(seven, 3600000, 1).size(), 2u);

    // A picture that comes back after six others passes the first pass, but
    // only its sharper copy is kept, whichever comes first.
    std::vector<FrameSample> back = {{0, 20, 0}};
    // Each hash fills its own byte, so the six lie at least 8 bits from the first picture and 12
    // or more from each other. The extra four bits at i == 1 matter for the returning hash 3:
    // without them it would be only 6 bits from 0xFF and count as a copy of that sample too.
    for (int i = 1; i <= 6; ++i) back.push_back({i * 1000, 20, 0xFFull << (i * 8 - 8) | (i == 1 ? 0xF00000000000ull : 0)});
    back.push_back({7000, 25, away(0, 2)});
    auto chosen = select_frames(back, 3600000, 1);
    EXPECT_EQ(chosen.size(), 7u);
    EXPECT_EQ(chosen.front(), 1u);
    EXPECT_EQ(chosen.back(), back.size() - 1);
    // At 15 the returning copy is still sharp enough to be kept, so it loses only by comparison
    // with the first picture's 20.
    back.back().sharpness = 15;
    chosen = select_frames(back, 3600000, 1);
    EXPECT_EQ(chosen.front(), 0u);
    EXPECT_EQ(chosen.back(), back.size() - 2);
}

TEST(SelectFrames, TheCapKeepsDistinctScenesNotCopiesOfTheSharpest) {
    // Eight scenes shown three times, the first two far sharper than the
    // rest: the cap of six takes six scenes, one still each.
    std::vector<FrameSample> s;
    for (int round = 0; round < 3; ++round) {
        for (int scene = 0; scene < 8; ++scene) {
            // The later rounds are sharper, so the two leading scenes have six stills around 500
            // between them. Ranking by sharpness alone would fill the cap of six with those. With
            // one still per scene, the other four places go to scenes 4 to 7, at 24 to 27 plus the
            // round.
            const double sharpness = (scene < 2 ? 500.0 : 20.0 + scene) + round;
            s.push_back({int64_t(round * 8 + scene) * 1000, sharpness, uint64_t(scene + 1) * 0x9E3779B97F4A7C15ull ^ uint64_t(round & 1)});
        }
    }
    auto chosen = select_frames(s, 180000, 3);
    ASSERT_EQ(chosen.size(), 6u);
    std::vector<int> scenes;
    // A timestamp is (round * 8 + scene) seconds, so the remainder by 8 gives the scene back
    // whichever round was kept.
    for (auto p : chosen) scenes.push_back(int(s[p].timestamp_ms / 1000) % 8);
    std::sort(scenes.begin(), scenes.end());
    EXPECT_EQ(scenes, (std::vector<int>{0, 1, 4, 5, 6, 7}));
    for (auto p : chosen) {
        for (auto q : chosen) {
            if (p != q) EXPECT_GT(std::popcount(s[p].dhash ^ s[q].dhash), kNearDuplicateBits);
        }
    }
}

TEST(SelectFrames, TopUpTakesTheSharpestWhenAllAreBlurred) {
    std::vector<FrameSample> s = {{0, 3.0, distinct(0)}, {1000, 9.5, distinct(1)}, {2000, 1.0, distinct(2)}};
    EXPECT_EQ(times(s, select_frames(s, 60000, 1)), (std::vector<int64_t>{1000}));
    // A NaN sharpness compares false with everything. The sample is expected to be chosen over the
    // one at 3.0, not dropped as blurred.
    std::vector<FrameSample> nan = {{0, 3.0, 1}, {1000, std::nan(""), 0xFFFF0000}};
    EXPECT_EQ(times(nan, select_frames(nan, 60000, 1)), (std::vector<int64_t>{1000}));
}

TEST(SelectFrames, TheCapKeepsTheSharpestInTimeOrder) {
    struct Case {
        int64_t duration;
        std::size_t min_count;
        std::size_t expected;
    };
    // The expected sizes of the shorter cases follow two stills a minute, with at least one:
    // 600000 ms gives 20, 90000 gives 3 and 0 still gives 1.
    for (const Case& c : {Case{600000, 10, 20}, Case{3600000, 60, 100}, Case{90000, 1, 3}, Case{0, 1, 1}}) {
        std::vector<FrameSample> s;
        // Hashes far apart: i spread over all 64 bits.
        for (int i = 0; i < 100; ++i) s.push_back({int64_t(i) * 1000, 13.0 + i, uint64_t(i) * 0x9E3779B97F4A7C15ull});
        auto chosen = select_frames(s, c.duration, c.min_count);
        ASSERT_LE(chosen.size(), c.expected) << c.duration;
        // Sharpness rises with the position, so a cap of 20 leaves positions 80 to 99 and the
        // front is 100 - 20 = 80.
        if (c.expected <= 20) {
            ASSERT_EQ(chosen.size(), c.expected) << c.duration;
            // The sharpest are the latest here; they come back in time order.
            EXPECT_EQ(chosen.front(), 100 - c.expected);
            EXPECT_TRUE(std::is_sorted(chosen.begin(), chosen.end()));
        }
    }
}

TEST(ThinEvenly, OnePerBucketTheSharpestAndTheEarliestOnTies) {
    std::vector<FrameSample> s = {{0, 10, 0},      {9999, 30, 0}, {10000, 5, 0},
                                  {95000, 7, 0},   {100000, 9, 0}, {150000, 9, 0}};
    std::vector<std::size_t> all = {0, 1, 2, 3, 4, 5};
    // Ten buckets over 100000 ms are 10000 ms wide: 9999 beats 0 in the first, and 10000 opens the
    // second. Times at or past the end fall into the last bucket, where 100000 beats 95000 on
    // sharpness and 150000 by being earlier.
    EXPECT_EQ(times(s, thin_evenly(s, all, 100000, 10)), (std::vector<int64_t>{9999, 10000, 100000}));
    std::vector<FrameSample> ties = {{1000, 10, 0}, {2000, 10, 0}};
    EXPECT_EQ(times(ties, thin_evenly(ties, {0, 1}, 100000, 10)), (std::vector<int64_t>{1000}));
}

TEST(SeekTimes, ClampedBeforeTheEnd) {
    // A still is taken 500 ms after the cut, but no later than 200 ms before the end: 59500 + 500
    // is held at 59800. For a 150 ms video that limit is negative, and the result is 0.
    EXPECT_EQ(seek_time(0, 60000), 500);
    EXPECT_EQ(seek_time(30000, 60000), 30500);
    EXPECT_EQ(seek_time(59800, 60000), 59800);
    EXPECT_EQ(seek_time(59500, 60000), 59800);
    EXPECT_EQ(seek_time(0, 0), 0);
    EXPECT_EQ(seek_time(0, 150), 0);
    // With -ss before -i ffmpeg seeks in the input instead of decoding up to the time. The quotes
    // keep the comma of min() from ending the filter, and -2 gives an even height that keeps the
    // aspect.
    auto args = still_args(12500, "/p/video.mp4", "/p/frames/f00012500.jpg");
    EXPECT_EQ(args, (std::vector<std::string>{"-y", "-v", "error", "-ss", "12.500", "-i", "/p/video.mp4", "-frames:v", "1",
                                              "-vf", "scale='min(1280,iw)':-2", "-q:v", "3", "/p/frames/f00012500.jpg"}));
    EXPECT_EQ(still_args(5, "v", "s")[4], "0.005");
}

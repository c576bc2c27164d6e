/*
 * Checks the parts of speech recognition that need no server: cutting samples into chunks, writing
 * and reading WAV bytes, and turning recognised segments into transcript times. The chunk tests
 * build their audio in memory and place quiet windows at known positions, so each expected cut is
 * a plain sum in samples.
 */
#include <gtest/gtest.h>

#include "pipeline/ingest/transcribe.hpp"

namespace tr = clipwren::pipeline::ingest::transcribe;
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

namespace {

// One second of audio, so 290 * S is the sample at 290 s. The bare 800 and 400 below are a 50 ms
// window and its middle, which holds only at 16000 samples a second.
constexpr std::size_t S = tr::kSampleRate;

// The sign flips with each sample while the size stays the same, so no window is quieter than
// another until a test overwrites one.
std::vector<int16_t> tone(std::size_t n, int16_t level = 1000) {
    std::vector<int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (i % 2) ? level : static_cast<int16_t>(-level);
    return v;
}

}  // namespace

TEST(ChunkRanges, ShortAudioIsOneChunk) {
    // 310 s is the 300 s chunk plus the 10 s search margin, the longest audio that stays whole.
    EXPECT_EQ(tr::chunk_ranges(std::vector<int16_t>(310 * S), 300, 10), (Ranges{{0, 310 * S}}));
    EXPECT_EQ(tr::chunk_ranges(std::vector<int16_t>(17), 300, 10), (Ranges{{0, 17}}));
}

TEST(ChunkRanges, SilenceCutsAtTheFirstWindow) {
    // One sample past the limit starts the search; in silence the earliest window wins.
    std::size_t n = 310 * S + 1;
    // The search runs from 290 s to 310 s and cuts in the middle of the chosen window, hence +
    // 400. The rest, almost 20 s, is long enough to stand alone.
    std::size_t cut = 290 * S + 400;
    EXPECT_EQ(tr::chunk_ranges(std::vector<int16_t>(n), 300, 10), (Ranges{{0, cut}, {cut, n}}));
}

TEST(ChunkRanges, CutsAtTheQuietestWindow) {
    std::size_t n = 700 * S;
    auto samples = tone(n);
    // A quiet 50 ms at 305 s and another, quieter one at 296 s.
    std::fill(samples.begin() + 305 * S, samples.begin() + 305 * S + 800, int16_t{3});
    std::fill(samples.begin() + 296 * S, samples.begin() + 296 * S + 800, int16_t{0});
    auto r = tr::chunk_ranges(samples, 300, 10);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], (std::pair<std::size_t, std::size_t>{0, 296 * S + 400}));
    // The next search is centred one chunk after the chosen cut.
    EXPECT_EQ(r[1].first, 296 * S + 400);
    EXPECT_EQ(r[2].second, n);
    for (std::size_t i = 0; i + 1 < r.size(); ++i) EXPECT_EQ(r[i].second, r[i + 1].first);
}

TEST(ChunkRanges, ShortLastPieceIsMerged) {
    // Loud everywhere except near 309.9 s: the cut would leave 4 s, so it is merged back.
    std::size_t n = 314 * S;
    auto samples = tone(n);
    std::size_t quiet = 309 * S + 14400;  // a window start on the 800-sample grid from 290 s
    std::fill(samples.begin() + quiet, samples.begin() + quiet + 800, int16_t{0});
    // The cut would fall at 4958400 + 400 = 4958800 of 5024000 samples. The 65200 left are under
    // the 80000 that make 5 s.
    EXPECT_EQ(tr::chunk_ranges(samples, 300, 10), (Ranges{{0, n}}));
    // A last piece of exactly 5 s stays on its own.
    std::size_t q = 305 * S;
    // The total is 310 s plus 400 samples, just long enough to be searched at all.
    std::size_t n5 = q + 400 + 5 * S;
    auto loud = tone(n5);
    std::fill(loud.begin() + q, loud.begin() + q + 800, int16_t{0});
    EXPECT_EQ(tr::chunk_ranges(loud, 300, 10), (Ranges{{0, q + 400}, {q + 400, n5}}));
}

TEST(ChunkRanges, MostNegativeSampleCountsAsLoud) {
    std::size_t n = 620 * S;
    // -32768 has no positive twin in 16 bits. If its size were taken in that type it would stay
    // negative and seem quieter than 32767, and the cut would miss 300 s.
    std::vector<int16_t> samples(n, int16_t{-32768});
    std::fill(samples.begin() + 300 * S, samples.begin() + 300 * S + 800, int16_t{32767});
    auto r = tr::chunk_ranges(samples, 300, 10);
    EXPECT_EQ(r[0].second, 300 * S + 400);
}

TEST(Wav, BytesAndSamplesRoundTrip) {
    std::vector<int16_t> s = {0, 1, -1, 32767, -32768};
    std::string w = tr::wav_bytes(s.data(), s.size());
    ASSERT_EQ(w.size(), 44u + 10u);
    EXPECT_EQ(w.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<unsigned char>(w[4]), 46u);  // 2 x 5 + 36
    EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(w.substr(36, 4), "data");
    EXPECT_EQ(static_cast<unsigned char>(w[24]) | static_cast<unsigned char>(w[25]) << 8, 16000);
    EXPECT_EQ(static_cast<unsigned char>(w[28]) | static_cast<unsigned char>(w[29]) << 8, 32000 & 0xFFFF);
    auto back = tr::wav_samples(w);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), s);
}

TEST(Wav, ReadsPastOtherChunks) {
    auto le32 = [](uint32_t v) {
        std::string o;
        for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>(v >> (8 * i)));
        return o;
    };
    std::string f = "RIFF" + le32(0) + "WAVE";
    // A reader that did not skip the padding byte would look for the next chunk name one byte
    // early and miss the data.
    f += "LIST" + le32(3) + "abc" + '\0';  // odd size, padded
    // Five of the declared 100 bytes exist: two whole samples, low byte first, and one odd byte
    // that is dropped. The explicit length keeps the zero bytes in the string.
    f += "data" + le32(100) + std::string("\x01\x00\x02\x00\x03", 5);  // declared past the end, odd tail
    auto s = tr::wav_samples(f);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value(), (std::vector<int16_t>{1, 2}));

    struct Case {
        std::string bytes;
        const char* problem;
    };
    const Case bad[] = {
        {"RIFF", "not a WAV file"},
        {"RIFX" + le32(0) + "WAVE", "not a WAV file"},
        {"RIFF" + le32(0) + "WAVE" + "fmt " + le32(16) + std::string(16, '\0'), "WAV file has no audio data"},
        {"RIFF" + le32(0) + "WAVE" + "dat", "WAV file has no audio data"},
    };
    for (const auto& c : bad) {
        auto r = tr::wav_samples(c.bytes);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.problem);
    }
}

TEST(ToSegments, ShiftsByTheChunkOffsetAndDropsBlanks) {
    std::vector<tr::WhisperSegment> in = {
        {" Hello there ", 1.5, 2.0625, {{" Hello", 1.5, 1.8}, {"  ", 1.8, 1.9}, {"there ", 1.9, 2.0}}},
        {" \n ", 2.0, 3.0, {}},
        {"Next", 2.5, 3.0, {}},
    };
    // The offset is in milliseconds and the input in seconds: 1.5 s becomes 1500 + 300025 =
    // 301525. Blank text is dropped among words as well as segments, so both lists shrink from
    // three to two.
    auto out = tr::to_segments(in, 300025);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].start_ms, 301525);
    EXPECT_EQ(out[0].end_ms, 302088);  // 2062.5 rounds away from zero
    EXPECT_EQ(out[0].text, "Hello there");
    ASSERT_EQ(out[0].words.size(), 2u);
    EXPECT_EQ(out[0].words[1].text, "there");
    EXPECT_EQ(out[0].words[1].start_ms, 301925);
    EXPECT_EQ(out[1].text, "Next");
    EXPECT_EQ(out[1].start_ms, 302525);
}

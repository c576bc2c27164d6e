/*
 * Prepares audio for transcription and turns the replies into transcript segments. wav_samples
 * unpacks a WAV file, chunk_ranges picks quiet places to cut the samples, and wav_bytes packs a
 * run of samples as a WAV file again. On the way back, WhisperResponse::read_json parses a reply,
 * and to_segments shifts its times by the offset it is given. The functions share no state; sample
 * positions and millisecond offsets link them.
 */
#include "pipeline/transcribe.hpp"

#include <nlohmann/json.hpp>

#include "pipeline/transcript_json.hpp"
#include "util/json.hpp"

#include <cstdlib>
#include <limits>

namespace clipwren::pipeline::transcribe {

namespace tx = pipeline::transcript;

// --- audio ------------------------------------------------------------------------

namespace {

// Reads a little-endian number byte by byte, whatever the machine's own order. The caller must
// make sure that four bytes exist at this position.
uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

// Walks the RIFF chunks until "data" and reads its bytes as 16-bit little-endian samples. The
// format chunk is skipped like others, so sample rate and channel count are not checked here.
Result<std::vector<int16_t>, std::string> wav_samples(std::string_view bytes) {
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
        return err(std::string("not a WAV file"));
    }
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        std::string_view id = bytes.substr(pos, 4);
        // Held in 64 bits so that adding a size near the 32-bit limit to a position cannot wrap.
        uint64_t size = le32(bytes, pos + 4);
        std::size_t body = pos + 8;
        if (id == "data") {
            // A declared size beyond the end of the file is cut to what is there. An odd last byte
            // is dropped: 7 bytes give 3 samples.
            std::size_t end = static_cast<std::size_t>(std::min<uint64_t>(body + size, bytes.size()));
            std::size_t count = (end - body) / 2;
            std::vector<int16_t> samples(count);
            for (std::size_t i = 0; i < count; ++i) {
                auto lo = static_cast<unsigned char>(bytes[body + 2 * i]);
                auto hi = static_cast<unsigned char>(bytes[body + 2 * i + 1]);
                samples[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
            }
            return samples;
        }
        // RIFF chunks are padded to an even length, so a chunk of 5 bytes is stepped over as 6.
        uint64_t next = body + size + (size % 2);
        if (next > bytes.size()) break;
        pos = static_cast<std::size_t>(next);
    }
    return err(std::string("WAV file has no audio data"));
}

// Returns half-open ranges that follow one another and cover the samples from 0 to n.
// search_seconds must not exceed chunk_seconds, or nominal - w would wrap below zero.
std::vector<std::pair<std::size_t, std::size_t>> chunk_ranges(const std::vector<int16_t>& samples,
                                                              int chunk_seconds, int search_seconds) {
    constexpr std::size_t kWindow = 800;
    const std::size_t n = samples.size();
    const std::size_t c = static_cast<std::size_t>(chunk_seconds) * kSampleRate;
    const std::size_t w = static_cast<std::size_t>(search_seconds) * kSampleRate;
    // Audio up to one chunk plus the search margin stays whole: with 10 and 2 seconds, that is up
    // to 12 seconds.
    if (n <= c + w) return {{0, n}};

    std::vector<std::size_t> cuts{0};
    std::size_t nominal = c;
    do {
        // Stopping a window short of the end keeps the inner loop inside the samples.
        std::size_t limit = std::min(nominal + w, n - kWindow);
        std::size_t cut = nominal;
        uint64_t best = std::numeric_limits<uint64_t>::max();
        for (std::size_t start = nominal - w; start < limit; start += kWindow) {
            uint64_t energy = 0;
            for (std::size_t i = start; i < start + kWindow; ++i) {
                // Widened before abs, because -32768 has no positive counterpart in 16 bits.
                energy += static_cast<uint64_t>(std::abs(static_cast<int32_t>(samples[i])));
            }
            // The strict comparison keeps the earliest of equally quiet windows. The cut goes to
            // the window's middle: one starting at sample 8000 gives 8400.
            if (energy < best) {
                best = energy;
                cut = start + kWindow / 2;
            }
        }
        cuts.push_back(cut);
        // Measured from the real cut and not from a fixed grid, so an early cut doesn't lengthen
        // the next chunk.
        nominal = cut + c;
    } while (nominal + w < n);
    cuts.push_back(n);

    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) ranges.emplace_back(cuts[i], cuts[i + 1]);
    // A tail under 5 seconds joins the range before it. With 10 and 2 seconds, 13 seconds of audio
    // cut at 9 would leave a tail of 4, so the result is one range of 13.
    if (ranges.size() >= 2 && ranges.back().second - ranges.back().first < 5 * kSampleRate) {
        ranges.pop_back();
        ranges.back().second = n;
    }
    return ranges;
}

std::string wav_bytes(const int16_t* samples, std::size_t count) {
    std::string out;
    out.reserve(44 + 2 * count);
    const auto data_len = static_cast<uint32_t>(2 * count);
    out += "RIFF";
    // The RIFF size leaves out its own 8-byte start: the 44-byte header less 8 is 36, plus the
    // samples.
    put32(out, data_len + 36);
    out += "WAVEfmt ";
    put32(out, 16);
    // Format 1 is plain PCM and the second 1 is one channel; with 2 bytes a sample, the byte rate
    // below is twice the sample rate.
    put16(out, 1);
    put16(out, 1);
    put32(out, kSampleRate);
    put32(out, kSampleRate * 2);
    put16(out, 2);
    put16(out, 16);
    out += "data";
    put32(out, data_len);
    for (std::size_t i = 0; i < count; ++i) put16(out, static_cast<uint16_t>(samples[i]));
    return out;
}

namespace {

// Addition can overflow only when both numbers have the same sign, so the sign of b tells which
// limit to return.
int64_t add_saturating(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

}  // namespace

// Reply times are seconds from the start of a piece; the offset moves them onto the full
// recording. A start of 1.25 with an offset of 600000 becomes 601250 ms.
std::vector<tx::Segment> to_segments(const std::vector<WhisperSegment>& segments, int64_t offset_ms) {
    std::vector<tx::Segment> out;
    for (const auto& s : segments) {
        std::string_view text = tx::trim_white_space(s.text);
        // A segment without text is dropped together with its words.
        if (text.empty()) continue;
        tx::Segment seg{add_saturating(offset_ms, tx::round_ms(s.start * 1000.0)),
                        add_saturating(offset_ms, tx::round_ms(s.end * 1000.0)), std::string(text), {}};
        for (const auto& w : s.words) {
            std::string_view word = tx::trim_white_space(w.word);
            if (word.empty()) continue;
            seg.words.push_back({add_saturating(offset_ms, tx::round_ms(w.start * 1000.0)),
                                 add_saturating(offset_ms, tx::round_ms(w.end * 1000.0)), std::string(word)});
        }
        out.push_back(std::move(seg));
    }
    return out;
}

// --- replies -------------------------------------------------------------------------

namespace {

using json::Error;
using json::Reader;
using json::Value;

// The member pointer names the field to fill, so one function serves the start and end of both
// words and segments.
template <class R>
Result<void, Error> read_seconds(const Reader& r, const Value& v, double R::*field, R& out) {
    CW_TRY_ASSIGN(out.*field, json::read_f64(r, v));
    return ok_v;
}

template <class R>
Result<void, Error> read_text(const Reader& r, const Value& v, std::string R::*field, R& out) {
    CW_TRY_ASSIGN(out.*field, json::read_string(r, v));
    return ok_v;
}

// Pairs a reply key with the function that stores its value. The three tables nest: the response
// reads segments through read_segment, which reads words through read_word.
const json::Field<WhisperWord> kWordFields[] = {
    {{"word", true, true}, [](const Reader& r, const Value& v, WhisperWord& w) { return read_text(r, v, &WhisperWord::word, w); }},
    {{"start", true, true}, [](const Reader& r, const Value& v, WhisperWord& w) { return read_seconds(r, v, &WhisperWord::start, w); }},
    {{"end", true, true}, [](const Reader& r, const Value& v, WhisperWord& w) { return read_seconds(r, v, &WhisperWord::end, w); }},
};

Result<void, Error> read_word(const Reader& r, const Value& v, WhisperWord& w) {
    return json::read_record(r, v, "WhisperWord", kWordFields, w);
}

const json::Field<WhisperSegment> kSegmentFields[] = {
    {{"text", true, true},
     [](const Reader& r, const Value& v, WhisperSegment& s) { return read_text(r, v, &WhisperSegment::text, s); }},
    {{"start", true, true},
     [](const Reader& r, const Value& v, WhisperSegment& s) { return read_seconds(r, v, &WhisperSegment::start, s); }},
    {{"end", true, true},
     [](const Reader& r, const Value& v, WhisperSegment& s) { return read_seconds(r, v, &WhisperSegment::end, s); }},
    {{"words", false, false},
     [](const Reader& r, const Value& v, WhisperSegment& s) -> Result<void, Error> {
         CW_TRY_ASSIGN(s.words, tx::read_list<WhisperWord>(r, v, read_word));
         return ok_v;
     }},
};

Result<void, Error> read_segment(const Reader& r, const Value& v, WhisperSegment& s) {
    return json::read_record(r, v, "WhisperSegment", kSegmentFields, s);
}

const json::Field<WhisperResponse> kResponseFields[] = {
    {{"language", false, false},
     [](const Reader& r, const Value& v, WhisperResponse& w) -> Result<void, Error> {
         CW_TRY_ASSIGN(w.language, json::read_optional<std::string>(r, v, json::read_string));
         return ok_v;
     }},
    {{"segments", false, false},
     [](const Reader& r, const Value& v, WhisperResponse& w) -> Result<void, Error> {
         CW_TRY_ASSIGN(w.segments, tx::read_list<WhisperSegment>(r, v, read_segment));
         return ok_v;
     }},
};

}  // namespace

Result<WhisperResponse, std::string> WhisperResponse::read_json(std::string_view body) {
    auto r = json::read_text<WhisperResponse>(body, [](const Reader& rd, const Value& v) -> json::JsonResult<WhisperResponse> {
        WhisperResponse w;
        CW_TRY(json::read_record(rd, v, "WhisperResponse", kResponseFields, w));
        return w;
    });
    // Callers get the parser's error as plain text, without needing the JSON types.
    if (!r.ok()) return err(r.error().text());
    return std::move(r).value();
}

}  // namespace clipwren::pipeline::transcribe

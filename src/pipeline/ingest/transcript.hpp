#pragma once
// The WebVTT caption readers (plain captions and rolling automatic captions)
// that make the time-coded text of a video (writing/transcript.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "writing/transcript.hpp"

namespace clipwren::pipeline::ingest::transcript {

// One caption cue: times in milliseconds and its cleaned, non-empty lines.
struct Cue {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    std::vector<std::string> lines;
    bool operator==(const Cue&) const = default;
};

// A caption timestamp ("01:02:03.456", "02:03,5") in milliseconds.
std::optional<int64_t> ts(std::string_view text);

// The cues of a WebVTT (or SubRip) text, in file order.
std::vector<Cue> vtt_cues(std::string_view text);

// Captions written by people: one segment per cue, equal neighbours merged.
std::vector<writing::transcript::Segment> parse_vtt(std::string_view text);

// Automatic captions whose cues repeat earlier lines: each line appears once.
std::vector<writing::transcript::Segment> parse_rolling_vtt(std::string_view text);

}  // namespace clipwren::pipeline::ingest::transcript

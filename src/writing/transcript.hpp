#pragma once
// The time-coded text of a video: the records stored in transcript.json and
// in the transcript table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace clipwren::writing::transcript {

struct Word {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    std::string text;
    bool operator==(const Word&) const = default;
};

struct Segment {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    std::string text;
    std::vector<Word> words;
    bool operator==(const Segment&) const = default;
};

struct Transcript {
    std::string source;  // "subtitles", "auto-captions" or "whisper"
    std::optional<std::string> language;
    std::vector<Segment> segments;

    // The bytes of transcript.json: pretty JSON, two-space indent, no final line feed.
    std::string write_json() const;
    // Reads transcript.json; the problem text on failure.
    static Result<Transcript, std::string> read_json(std::string_view bytes);

    bool operator==(const Transcript&) const = default;
};

}  // namespace clipwren::writing::transcript

#pragma once
// The record of one kept still: the element of frames.json and one row of
// the frames table.
#include <cstdint>
#include <optional>
#include <string>

namespace clipwren::writing::frames {

struct FrameRecord {
    std::string id;            // "f" and the timestamp as eight digits, or "ai" and a number
    int64_t timestamp_ms = 0;  // milliseconds into the video
    std::string path;          // relative to the job's project folder
    std::string dhash;
    double sharpness = 0.0;
    std::optional<std::string> caption;
    std::optional<std::string> frame_type;
    std::optional<std::string> visible_text;
    std::optional<double> usefulness;

    bool operator==(const FrameRecord&) const = default;
};

}  // namespace clipwren::writing::frames

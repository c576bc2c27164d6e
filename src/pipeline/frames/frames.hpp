#pragma once
// The job's screenshots: the record of one kept still (the element of
// frames.json and one row of the frames table), the file's reader and
// writer, the analysis and selection of stills, and the frames stage that
// takes a still at every scene change and keeps the sharp, distinct ones.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"
#include "writing/frames.hpp"

namespace clipwren::pipeline::frames {

// --- records and frames.json ---------------------------------------------------

// "f" and the time zero-padded to at least eight digits.
std::string still_id(int64_t timestamp_ms);
// "frames/" + id + ".jpg".
std::string frame_path(std::string_view id);
// 16 lower-case hexadecimal digits.
std::string dhash_text(uint64_t hash);
// round(value x 10) / 10, halves away from zero; 0.0 when not finite.
double round_sharpness(double value);

// The pretty text of frames.json: two-space indentation, all nine keys of
// every record in field order, absent values and non-finite floats as null.
std::string frames_json(const std::vector<writing::frames::FrameRecord>& records);
// The records of frames.json; the error carries the reader's text.
Result<std::vector<writing::frames::FrameRecord>, std::string> parse_frames(std::string_view text);

// Whether a record's id has one of the two forms we write ("f" and digits,
// "ai" and digits) and its path is exactly frames/{id}.jpg, so the path can
// be joined to the project folder.
bool is_safe_record(const writing::frames::FrameRecord& r);
// The project folder's file of a record; none when the record fails is_safe_record.
std::optional<std::filesystem::path> record_file(const std::filesystem::path& dir, const writing::frames::FrameRecord& r);

// frames.json of the project folder written whole; the system's text on failure.
Result<void, std::string> write_frames(const std::filesystem::path& dir, const std::vector<writing::frames::FrameRecord>& records);
// frames.json of the project folder read; the read or parse error's text.
Result<std::vector<writing::frames::FrameRecord>, std::string> read_frames(const std::filesystem::path& dir);

// --- analysis and selection ----------------------------------------------------

struct FrameSample {
    int64_t timestamp_ms = 0;
    double sharpness = 0.0;  // unrounded
    uint64_t dhash = 0;
};

struct Analysis {
    double sharpness = 0.0;
    uint64_t dhash = 0;
};

// Sharpness (variance of the 4-neighbour Laplacian on at most 640 pixels of
// width in grey) and the 64-bit difference hash of a still file.
Result<Analysis, std::string> analyse(const std::filesystem::path& still);

inline constexpr double kMinSharpness = 12.0;
inline constexpr int kNearDuplicateBits = 6;
inline constexpr std::size_t kRecentCompared = 6;

// Positions of the kept samples, ascending by time; no two of them are
// near-identical (hashes 6 bits or fewer apart).
std::vector<std::size_t> select_frames(const std::vector<FrameSample>& samples, int64_t duration_ms,
                                       std::size_t min_count);
// At most one position per equal stretch of the video, the sharpest.
std::vector<std::size_t> thin_evenly(const std::vector<FrameSample>& samples, const std::vector<std::size_t>& selection,
                                     int64_t duration_ms, std::size_t buckets);

// --- the stage -------------------------------------------------------------------

// s = min(t + 500, max(d - 200, 0)).
int64_t seek_time(int64_t scene_ms, int64_t duration_ms);
// ffmpeg's arguments that take the still at `seek_ms` into `still`.
std::vector<std::string> still_args(int64_t seek_ms, const std::filesystem::path& video,
                                    const std::filesystem::path& still);

// Clears the stills of an earlier run, together with the untouched copies
// the privacy pass kept of them, and makes the folder `frames` again.
Result<void, std::string> reset_frame_folders(const std::filesystem::path& dir);

// The frames stage: frames/, frames.json and the frames rows from scenes.json.
Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

}  // namespace clipwren::pipeline::frames

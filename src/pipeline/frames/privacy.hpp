#pragma once
// The privacy pass: where faces, a webcam view and what the job's screenshot
// prompt names are in each screenshot (the vision model and the local face
// detector), and covering them in the screenshot files, which are always
// redrawn from the untouched copies kept in frames_original.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/types.hpp"
#include "jobs/model.hpp"
#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"

namespace clipwren::image {
struct Image;
}
namespace clipwren::writing::frames {
struct FrameRecord;
}
namespace clipwren::pipeline::frames::vision {
struct Route;
}

namespace clipwren::pipeline::frames::privacy {

enum class Kind { Face, Webcam, Other };

// A box in percent of the picture: top-left corner and size.
struct Region {
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Region&) const = default;
};

using Finding = std::pair<Kind, Region>;
using Findings = std::vector<Finding>;

// --- the region search ---------------------------------------------------------

struct RegionReply {
    std::string label;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct Attempt {
    float temperature;
    std::uint32_t max_tokens;
};
inline constexpr Attempt kLocateAttempts[] = {{0.0f, 600}, {0.3f, 2500}};
// More boxes than this in one reply are not drawn: a reply cannot make the
// pass paint a picture over and over.
inline constexpr std::size_t kMaxRegions = 32;

// The reply read strictly: one JSON object (or its array form), numbers for
// every coordinate; the reader's text on failure.
Result<std::vector<RegionReply>, std::string> parse_locate(std::string_view text);

// A pixel box of the sent W x H picture in percent, corners in either order.
Region to_percent(const RegionReply& r, std::uint32_t W, std::uint32_t H);
// The box cleaned and kept inside the picture, or none.
std::optional<Finding> sanitise(const Region& box, std::string_view label);

Result<ai::types::CompletionRequest, std::string> request(std::string image_base64, std::uint32_t width,
                                                          std::uint32_t height, bool hide_faces, float temperature,
                                                          const std::string& extra, std::uint32_t max_tokens);

struct Ask {
    bool hide_faces = false;
    std::string extra;
};

// The two attempts; the findings or the last provider error.
ai::types::ProviderResult<Findings> locate(const frames::vision::Route& route, const Ask& ask, const std::string& image_base64,
                                           std::uint32_t width, std::uint32_t height);
// locate, with every failure but auth, privacy and other replaced by no findings.
ai::types::ProviderResult<Findings> locate_or_fallback(const frames::vision::Route& route, const Ask& ask,
                                                       const std::string& image_base64, std::uint32_t width,
                                                       std::uint32_t height);

// --- combining --------------------------------------------------------------------

// Local faces replace the model's face boxes where they overlap them; a
// model face that no local face overlaps stays.
void merge_detected(Findings& findings, const std::vector<Region>& faces);
bool looks_like_person(const writing::frames::FrameRecord& record);
// Intersection over union; 0 when the boxes do not overlap both ways.
double iou(const Region& a, const Region& b);
std::optional<Region> stable_box(const std::vector<std::optional<Region>>& candidates);
double median(std::vector<double> values);

// --- covering -------------------------------------------------------------------

inline constexpr std::uint8_t kFill[4] = {37, 99, 235, 255};

struct Block {
    std::uint32_t left = 0, top = 0, width = 1, height = 1;
    bool operator==(const Block&) const = default;
};
// The grown region as pixels of a W x H picture.
Block block_of(Kind kind, const Region& r, std::uint32_t W, std::uint32_t H);

void apply(image::Image& rgba, const Finding& finding, jobs::model::HideFaces mode);
Result<void, std::string> save_jpeg(const image::Image& rgba, const std::filesystem::path& path);

// --- the pass ---------------------------------------------------------------------

// Runs over every record; changes no record, only the files.
Result<void, jobs::runner::StageError> run(const frames::vision::Route& route, jobs::runner::StageCtx& ctx,
                                           const std::vector<writing::frames::FrameRecord>& records);

}  // namespace clipwren::pipeline::frames::privacy

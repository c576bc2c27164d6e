#pragma once
// The frame understanding stage: a vision model describes every screenshot
// without a caption, prices on screen are read twice more and kept only when
// the readings agree, and the privacy pass hides what the job asks to hide.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ai/types.hpp"
#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"

namespace clipwren::pipeline::frames::vision {
struct Route;
}

namespace clipwren::pipeline::frames::understanding {

struct Described {
    std::string caption;
    std::string frame_type;
    std::string visible_text;
    double usefulness = 0.0;
    bool operator==(const Described&) const = default;
};

struct Attempt {
    float temperature;
    std::uint32_t max_tokens;
};
inline constexpr Attempt kDescribeAttempts[] = {{0.0f, 250}, {0.4f, 1000}};
inline constexpr std::uint32_t kVisionWidth = 896;

// The reply read strictly as one JSON value (object or its array form).
Result<Described, std::string> parse_described(std::string_view text);
Described normalise(Described d);
// A JPEG at most 896 pixels wide for the model; the bytes unchanged when
// they are no wider or cannot be decoded or encoded.
std::string shrink_for_vision(const std::string& bytes);
Result<ai::types::CompletionRequest, std::string> request(std::string image_base64, std::uint32_t max_tokens,
                                                          float temperature);
// `language` is the video's: the decimal mark of the prices it shows.
ai::types::ProviderResult<Described> describe(const frames::vision::Route& route, const std::filesystem::path& file,
                                              std::string_view language);

// --- prices ---------------------------------------------------------------------

inline constexpr std::string_view kUnreadablePrice = "a price is shown here (it could not be read reliably)";

bool has_price(std::string_view text);
ai::types::ProviderResult<std::vector<std::string>> read_prices(const frames::vision::Route& route, const std::string& bytes,
                                                                const std::string& hint, float scale);
std::string settle_prices(std::string_view visible, const std::vector<std::string>& first,
                          const std::vector<std::string>& second, std::string_view language);
std::string verified_text(const frames::vision::Route& route, const std::string& bytes, const std::string& visible,
                          std::string_view language);

// --- the stage ----------------------------------------------------------------------

Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);
// The stage with the route given (the dispatcher passes the job's).
Result<void, jobs::runner::StageError> run_with(const frames::vision::Route& route, jobs::runner::StageCtx& ctx);

}  // namespace clipwren::pipeline::frames::understanding

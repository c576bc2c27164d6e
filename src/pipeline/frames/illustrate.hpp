#pragma once
// The illustrations stage: AI pictures for articles without screenshots,
// one per chosen section, from the OpenAI image generation API, stored as
// frame records and figure blocks.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"

namespace clipwren::writing::article {
struct ArticleSection;
}
namespace clipwren::jobs::runner {
class StageCtx;
}

namespace clipwren::pipeline::frames::illustrate {

inline constexpr std::string_view kDefaultModel = "gpt-image-1-mini";
inline constexpr std::string_view kDefaultQuality = "medium";
inline constexpr std::string_view kDefaultBase = "https://api.openai.com/v1";
// Largest reply body read, and largest picture decoded from it.
inline constexpr std::uint64_t kMaxReplyBytes = 48u << 20;
inline constexpr std::uint32_t kMaxSide = 4096;

// The stored setting with white space and quotes trimmed, or the default.
std::string setting(const jobs::runner::StageCtx& ctx, std::string_view key, std::string_view fallback);
std::string image_prompt(std::string_view heading, std::string_view paragraph);
// The service's error message in a reply body, else its first 200 characters.
std::string api_message(std::string_view body);

struct GenerateError {
    // stopped: the job's pause or cancel dropped the request.
    enum class Kind { refused, failed, stopped } kind = Kind::failed;
    std::string message;
    bool operator==(const GenerateError&) const = default;
};

// "{base}/images/generations" with the base's trailing slashes removed.
std::string endpoint(std::string_view base);
// The compact request body, keys in ascending order.
std::string request_body(std::string_view model, std::string_view quality, std::string_view prompt);

// One picture as JPEG bytes. The key goes only over https (or plain http to
// this computer), never through a redirect. `cancelled` is polled while the
// request runs; once it says true the request is dropped.
Result<std::string, GenerateError> generate(std::string_view base, std::string_view key, std::string_view model,
                                            std::string_view quality, std::string_view prompt,
                                            std::function<bool()> cancelled = {});

std::vector<std::size_t> pick_sections(const std::vector<writing::article::ArticleSection>& sections,
                                       std::size_t count);
void insert_figure(writing::article::ArticleSection& section, const std::string& frame_id, const std::string& caption);

Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

}  // namespace clipwren::pipeline::frames::illustrate

#pragma once
// What the vision calls of the screenshot stages share: the job's route to
// the vision model, the request of one picture and one prompt, and the
// prompts and reply schemas of the three questions asked about a screenshot.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ai/types.hpp"
#include "jobs/model.hpp"
#include "util/result.hpp"

namespace clipwren::ai::router {
class Router;
}
namespace clipwren::jobs::runner {
class StageCtx;
}
namespace clipwren::jobs::calls {
class StageCalls;
}

namespace clipwren::pipeline::frames::vision {

// The vision route of one job: its router, routing map and AI mode.
// Shared, so a vision call that a stopped stage abandoned keeps its router.
struct Route {
    std::shared_ptr<ai::router::Router> router;
    jobs::model::Routing routing;
    jobs::model::AiMode mode = jobs::model::AiMode::local;
    // The model calls of the stage's run, which the calls' usage adds to;
    // none counts nothing.
    std::shared_ptr<jobs::calls::StageCalls> calls;
    // The job's control flag: a pause or cancel drops the request in flight.
    std::shared_ptr<std::atomic<std::uint8_t>> control;

    static Route of(std::shared_ptr<ai::router::Router> router, const jobs::runner::StageCtx& ctx);
    // Router::complete with the role describe_frames, streamed text ignored.
    ai::types::ProviderResult<ai::types::Completion> complete(ai::types::CompletionRequest request) const;
};

// Auth, privacy and other errors end a vision question at once; the rest
// let the next attempt follow.
bool ends_attempts(const ai::types::ProviderError& e);

// How many vision calls of a job may be in flight: 4 when the job is not
// local and routes "describe_frames" to exactly "cloud", else 1.
std::size_t width(const jobs::model::Job& job);

// One user message holding the picture (base64 JPEG) and then the text, the
// named schema, the temperature and token limit, the light flag set.
ai::types::CompletionRequest request(std::string image_base64, std::string text, std::string schema_name,
                                     const nlohmann::json& schema, float temperature, std::uint32_t max_tokens);

// The named prompt rendered with its variables: "frame_describe" (none),
// "price_read" (hint) and "frame_locate" (width, height, hide_faces, extra).
Result<std::string, std::string> render(std::string_view name, const nlohmann::json& vars);

nlohmann::json frame_description_schema();
nlohmann::json price_read_schema();
nlohmann::json frame_regions_schema();

}  // namespace clipwren::pipeline::frames::vision

/*
 * Sends one picture and one prompt to the model that describes frames. A caller builds a Route
 * from the stage's context, renders a prompt, packs it with request and hands that to
 * Route::complete, which adds the stop check, calls the router and records the tokens used. On an
 * error, ends_attempts tells whether another try makes sense, and width limits how many calls run
 * side by side.
 */
#include "pipeline/frames/vision.hpp"

#include <nlohmann/json.hpp>

#include "ai/router.hpp"
#include "jobs/calls.hpp"
#include "jobs/runner.hpp"
#include "prompts/mod.hpp"
#include "writing/schema.hpp"

namespace clipwren::pipeline::frames::vision {

using nlohmann::json;

// Copies the routing map and mode and shares the counters and the control flag, so the Route does
// not refer to ctx afterwards.
Route Route::of(std::shared_ptr<ai::router::Router> router, const jobs::runner::StageCtx& ctx) {
    return Route{std::move(router), ctx.job.routing, ctx.job.options.ai_mode, ctx.calls, ctx.control};
}

ai::types::ProviderResult<ai::types::Completion> Route::complete(ai::types::CompletionRequest request) const {
    if (router == nullptr) return err(ai::types::ProviderError::other("no model router"));
    if (auto flag = control) {
        // The lambda holds its own shared pointer to the flag, so the flag outlives the stage if
        // need be. Any state but kRun cancels.
        request.cancelled = [flag] { return flag->load() != jobs::runner::kRun; };
    }
    auto reply = router->complete(routing, ai::router::Role::DescribeFrames, mode, std::move(request),
                                  [](std::string_view) {});
    // A failed reply adds nothing to the counts.
    if (reply.ok() && calls) {
        const auto& u = reply.value().usage;
        calls->record(u.input_tokens, u.cache_read_tokens, u.cache_write_tokens, u.output_tokens);
    }
    return reply;
}

bool ends_attempts(const ai::types::ProviderError& e) {
    using K = ai::types::ProviderError::Kind;
    return e.kind() == K::Auth || e.kind() == K::Privacy || e.kind() == K::Other;
}

std::size_t width(const jobs::model::Job& job) {
    // Local mode wins over the routing map, even if that says "cloud".
    if (job.options.ai_mode == jobs::model::AiMode::local) return 1;
    auto it = job.routing.find("describe_frames");
    return it != job.routing.end() && it->second == "cloud" ? 4 : 1;
}

ai::types::CompletionRequest request(std::string image_base64, std::string text, std::string schema_name,
                                     const json& schema, float temperature, std::uint32_t max_tokens) {
    ai::types::CompletionRequest r;
    ai::types::Message m;
    m.role = ai::types::MessageRole::User;
    m.parts.emplace_back(ai::types::ImagePart{std::move(image_base64)});
    m.parts.emplace_back(ai::types::TextPart{std::move(text)});
    r.messages.push_back(std::move(m));
    r.schema = ai::types::ReplySchema::make(std::move(schema_name), schema);
    r.temperature = temperature;
    r.max_tokens = max_tokens;
    r.light = true;
    return r;
}

Result<std::string, std::string> render(std::string_view name, const json& vars) { return prompts::render(name, vars); }

json frame_description_schema() { return writing::schema::frame_description_schema(); }
json price_read_schema() { return writing::schema::price_read_schema(); }
json frame_regions_schema() { return writing::schema::frame_regions_schema(); }

}  // namespace clipwren::pipeline::frames::vision

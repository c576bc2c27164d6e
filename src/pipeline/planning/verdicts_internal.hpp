#pragma once
// What the two listing routines (facts for the fast writer, points for the
// thorough writer) share: a chunk with its screen lines, the prompt texts
// made from it, and one structured call on the planning route.
#include <nlohmann/json.hpp>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/runner.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "prompts/mod.hpp"

namespace clipwren::pipeline::planning::verdicts {

// The log name of every part of the verdicts stage.
inline constexpr std::string_view kLog = "pipeline::planning::verdicts";

}  // namespace clipwren::pipeline::planning::verdicts

namespace clipwren::pipeline::planning::verdicts::detail {

struct Chunk {
    std::span<const writing::transcript::Segment> segments;
    // Frames inside the chunk's span, both bounds included, and those in the
    // gaps on either side that lie nearer to this chunk than to its neighbour
    // (before the first chunk and after the last one too).
    std::vector<ScreenLine> screen;
    std::size_t words = 0;
};

// The segments cut into chunks under the word budget, each with its screen lines.
std::vector<Chunk> make_chunks(std::span<const writing::transcript::Segment> segments, std::uint64_t budget,
                               std::span<const writing::frames::FrameRecord> frames);
// "[{start_ms}] {text}" per segment, one per line.
std::string transcript_text(std::span<const writing::transcript::Segment> segs);
// "[{time}] {text}" per screen line, or "(nothing readable)".
std::string screen_text(const std::vector<ScreenLine>& screen);

// One structured call with the template `name`; a reply that gives no usable
// answer becomes the stage error `unusable` makes of its problems text.
template <class T>
Result<llm::Reply<T>, jobs::runner::StageError> call(
    ai::router::Router& router, jobs::runner::StageCtx& ctx, std::string_view name, const nlohmann::json& context,
    const nlohmann::json& schema, std::string step, std::uint32_t budget,
    const std::function<jobs::runner::StageError(const std::string&)>& unusable) {
    auto prompt = prompts::render(name, context);
    if (!prompt.ok()) return err(jobs::runner::StageError::fatal(prompt.error()));
    llm::Call c{std::nullopt, std::move(prompt).value(), schema, std::move(step), budget, 0.0f,
                ai::router::Role::Outline};
    auto r = llm::json_call<T>(
        llm::target_of(router, ctx), c, [](const nlohmann::json& v) { return T::from_json_value(v); },
        [](const T&) { return std::vector<std::string>{}; });
    if (r.ok()) return std::move(r).value();
    CW_TRY(llm::stage_failure(r.error()));
    return err(unusable(r.error().message));
}

}  // namespace clipwren::pipeline::planning::verdicts::detail

// One outline section written by the model from its own material.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "pipeline/llm.hpp"
#include "pipeline/planning/topics.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "jobs/runner.hpp"
#include "pipeline/write/passes_internal.hpp"
#include "pipeline/write/section.hpp"
#include "prompts/mod.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "writing/model.hpp"
#include "writing/schema.hpp"

namespace clipwren::pipeline::write {

namespace {



// A frame without a caption gets one made from its time, and missing visible text becomes an empty
// string, so the prompt template finds all four keys filled in.
nlohmann::json frame_object(const FrameRecord& f) {
    return {{"id", f.id},
            {"timestamp_ms", f.timestamp_ms},
            {"caption", f.caption ? *f.caption : fmt::format("video frame at {}", minutes_seconds(f.timestamp_ms))},
            {"visible_text", f.visible_text.value_or("")}};
}

}  // namespace

// Asks the model for one section as JSON and reads it into a SectionOutput. The check's findings
// come back beside the value as the reply's problems, which write_one_section hands on to
// finalize_section.
Result<llm::Reply<SectionOutput>, llm::CallError> detail::section_call(
    ai::router::Router& router, StageCtx& ctx, std::string system, std::string prompt,
    const std::vector<std::string>& frame_ids, const std::unordered_set<std::string>& known,
    const writing::validate::SourceText& source, std::uint32_t budget, float temperature, bool translating) {
    // The bound grows with the frames and the budget, in whole numbers: 2 frames and a budget of
    // 300 give 2 + 5 + 3 = 10.
    const nlohmann::json schema =
        writing::schema::section_schema_bounded(frame_ids, frame_ids.size() + budget / 60 + 3);
    // The call's own limit is wider than the section budget: 300 becomes 4 * 300 + 600 = 1800.
    const llm::Call call{std::move(system), std::move(prompt), schema, "section", 4 * budget + 600, temperature,
                         ai::router::Role::Write};
    return llm::json_call<SectionOutput>(
        llm::target_of(router, ctx), call, llm::record_reader<SectionOutput>(), [&](const SectionOutput& s) {
            return writing_problems(ctx.job.options, s, source, known, translating);
        });
}

std::vector<std::string> ids_of(std::span<const FrameRecord> frames) {
    std::vector<std::string> ids;
    ids.reserve(frames.size());
    for (const auto& f : frames) ids.push_back(f.id);
    return ids;
}

// Gathers the values the write_section prompt is rendered from. The transcript and screen text are
// passed in because the caller has already corrected the one and cut the other to the section's
// window. The index must be a valid position in the outline's sections, as it is not checked here.
nlohmann::json write_context(const WriteRequest& r, std::span<const FrameRecord> frames, std::string_view transcript,
                             std::string_view screen_text) {
    const auto& outline = r.outline;
    const auto& os = outline.sections[r.index];
    std::string previous;
    // The first section has nothing before it and gets an empty string. Later ones get the planned
    // heading and key points of the section before, not its written text, such as "Setup — unbox;
    // charge".
    if (r.index > 0) {
        const auto& p = outline.sections[r.index - 1];
        previous = fmt::format("{} — {}", p.heading, text::join(p.key_points, "; "));
    }
    nlohmann::json frame_list = nlohmann::json::array();
    for (const auto& f : frames) frame_list.push_back(frame_object(f));
    return {{"video_title", r.video_title},
            {"screen_text", screen_text},
            {"article_title", outline.title},
            {"heading", os.heading},
            {"key_points", os.key_points},
            {"previous", std::move(previous)},
            {"frames", std::move(frame_list)},
            {"transcript", transcript},
            {"focus_keyword", outline.focus_keyword},
            {"secondary_keywords", text::join(outline.secondary_keywords, ", ")},
            {"angle", outline.angle},
            {"verdicts", planning::verdicts::for_prompt(r.points, r.spans, r.index)},
            {"elsewhere", planning::verdicts::elsewhere_for_prompt(r.points, r.spans, r.index)}};
}

// Writes one section from start to end: budget and system prompt, then the frames, transcript and
// screen text of its time window, then the model call, then the finishing or the fallback. The
// input it used is returned with the section, so that later passes work from the same material.
Result<WrittenSection, StageError> write_one_section(const WriteRequest& r) {
    const auto& os = r.outline.sections[r.index];
    // This one number goes into the system prompt, the model call, the section context and the
    // returned input, so they all work to the same length.
    const std::uint32_t budget = section_budget(span_words(os, r.segments), r.words_per_section);
    CW_TRY_ASSIGN(auto system, llm::system_prompt(r.ctx, budget, r.target_words));

    auto frames = section_frames(os, r.frames);
    const auto [from, to] = section_window(os);
    // The window may start below zero, so the start is raised to 0 for the transcript lines.
    auto lines = planning::topics::transcript_lines(r.segments, std::max<std::int64_t>(0, from), to, r.context_budget);
    const auto info = screen_info(r.frames, from, to);
    // Two corrections in a row: the lines are first corrected with the frames of this window, then
    // the phrases of that result are. The final text is what the prompt, the context and the
    // returned input all carry.
    CW_TRY_ASSIGN(auto corrected, correct_with_screen(r.router, r.ctx, lines, r.frames, from, to));
    std::string transcript = r.screen.correct_phrases(corrected, from, to);

    auto prompt = prompts::render("write_section", write_context(r, frames, transcript, info.text));
    if (!prompt.ok()) return err(StageError::fatal(prompt.error()));

    // The ids are kept twice: as a list in frame order for the schema and the returned input, and
    // as a set for looking up the ids a reply uses.
    auto ids = ids_of(frames);
    std::unordered_set<std::string> known(ids.begin(), ids.end());
    auto reply = detail::section_call(r.router, r.ctx, std::move(system), std::move(prompt).value(), ids, known,
                                      r.source, budget, 0.4f, r.translating);

    // Built only after the call, because the id set and the frames are moved into it and both were
    // needed until then.
    const SectionContext context{.router = r.router,
                                 .ctx = r.ctx,
                                 .section = os,
                                 .frame_ids = std::move(known),
                                 .source = r.source,
                                 .screen = r.screen,
                                 .frames = r.frames,
                                 .segments = r.segments,
                                 .screen_text = info.text,
                                 .frame_notes = info.notes,
                                 .transcript = transcript,
                                 .section_frames = std::move(frames),
                                 .earlier = earlier_text(r.done),
                                 .budget = budget,
                                 .translating = r.translating};
    WrittenSection out;
    if (reply.ok()) {
        // Counted before the value is moved into finalize_section. The difference from kept_words
        // is what the finishing changed.
        out.written_words = text_words(reply.value().value.blocks);
        CW_TRY_ASSIGN(out.section,
                      finalize_section(std::move(reply.value().value), std::move(reply.value().problems), context));
        out.kept_words = text_words(out.section.blocks);
    } else {
        // Some failures end the stage here through the returned error. For the rest the section is
        // built without a model reply, and neither word count is set.
        CW_TRY(llm::stage_failure(reply.error(), kLog, fmt::format("section {} could not be written", os.id),
                                  "using the key-point fallback"));
        out.section = fallback_section_tidy(context, reply.error().message);
    }
    // The transcript and ids are moved only now, when the finishing or the fallback is done with
    // the context.
    out.input = SectionInput{std::move(transcript), info.text, info.notes, std::move(ids), budget};
    return out;
}

}  // namespace clipwren::pipeline::write

#pragma once
// The model passes over one section of a thorough article: writing it from
// its material, finalising an answer into the stored section, the review
// against what the video said and showed, and the last edit for coherence.
// Each model answer is a proposal: fixed guards decide what is kept.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/stage_fwd.hpp"
#include "pipeline/write/write.hpp"
#include "pipeline/write/section.hpp"
#include "util/result.hpp"

namespace clipwren::writing::model {
struct Outline;
struct OutlineSection;
}  // namespace clipwren::writing::model
namespace clipwren::writing::validate {
struct SourceText;
}
namespace clipwren::pipeline::planning::verdicts {
struct Verdict;
}

namespace clipwren::pipeline::write {

using jobs::runner::StageCtx;
using jobs::runner::StageError;
using writing::article::SectionOutput;

// --- writing one section -----------------------------------------------------------

// What the writing pass knows when it writes section `index` of the outline.
struct WriteRequest {
    ai::router::Router& router;
    StageCtx& ctx;
    const writing::model::Outline& outline;
    std::size_t index = 0;
    std::span<const FrameRecord> frames;
    std::span<const Segment> segments;
    const writing::validate::SourceText& source;
    const Screen& screen;
    std::span<const planning::verdicts::Verdict> points;
    // (start_ms, end_ms) of every outline section, in outline order.
    std::span<const std::pair<std::int64_t, std::int64_t>> spans;
    // The sections finished so far, in outline order.
    std::span<const ArticleSection> done;
    std::uint32_t words_per_section = 0;
    std::uint32_t target_words = 0;
    // Transcript words a section's lines may hold.
    std::uint64_t context_budget = 0;
    bool translating = false;
    std::string_view video_title;
};

// A section written in this run and what the later passes read of it.
struct WrittenSection {
    ArticleSection section;
    SectionInput input;
    // Words of text the model wrote, and what the checks left of them.
    std::uint64_t written_words = 0;
    std::uint64_t kept_words = 0;
};

// The section from the model's answer, finalised; or its key points when
// the model gives no usable answer. A provider failure or a prompt that
// cannot be rendered is the error.
Result<WrittenSection, StageError> write_one_section(const WriteRequest& request);

// The ids of the screenshots, in order.
std::vector<std::string> ids_of(std::span<const FrameRecord> frames);

// The "write_section" prompt's context: its 13 keys, every one present.
nlohmann::json write_context(const WriteRequest& request, std::span<const FrameRecord> frames,
                             std::string_view transcript, std::string_view screen_text);

// --- finalising an answer ------------------------------------------------------------

// The answer as the stored section: quote placed (dropped when translating),
// checked against the transcript and the screenshots, tidied against the
// screen, quotes confirmed, trimmed to the budget, unsupported sentences
// removed, every chosen screenshot shown, heading mended, notes recorded.
// `problems` are the check's problems still open after the last attempt.
Result<ArticleSection, StageError> finalize_section(SectionOutput answer, std::vector<std::string> problems,
                                                    const SectionContext& context);

// The "Check this section: {}" notes of the problems still open: a number
// problem goes when the final text holds no number the source lacks.
std::vector<std::string> open_problem_notes(const std::vector<std::string>& problems,
                                            const std::vector<Block>& blocks,
                                            const writing::validate::SourceText& source);

// --- the review ---------------------------------------------------------------------

// A section the writer could not write with the model (its key points shown).
bool is_fallback(const ArticleSection& section);

// Whether a reviewed version of `new_words` prose words replaces a section
// of `old_words`.
bool review_replaces(std::uint64_t old_words, std::uint64_t new_words, const std::vector<std::string>& findings,
                     bool fallback);

// A new version of the section from a model that sees it next to what the
// video said and showed for that part, finalised like a written section;
// none when the model gives no usable answer or the version is too thin.
// `verdicts` are the section's points as {kind, statement}; `elsewhere` the
// statements of points that other sections report.
Result<std::optional<ArticleSection>, StageError> review_section(std::string_view article_title,
                                                                 std::string_view system_prompt,
                                                                 const std::vector<std::string>& findings,
                                                                 const nlohmann::json& verdicts,
                                                                 const std::vector<std::string>& elsewhere,
                                                                 const SectionContext& context,
                                                                 const ArticleSection& section);

// --- the last edit --------------------------------------------------------------------

// The section rewritten as connected text, taken only when it keeps enough
// of its words, loses none of its points (`points` against `sections`, the
// section at `index`) and the ground check finds nothing new in it; none
// otherwise. `facts` are the section's points as {kind, statement}, without
// the positive ones.
Result<std::optional<ArticleSection>, StageError> cohere_section(std::string_view article_title,
                                                                 std::string_view system_prompt,
                                                                 const nlohmann::json& facts,
                                                                 std::span<const ArticleSection> sections,
                                                                 std::size_t index,
                                                                 std::span<const planning::verdicts::Verdict> points,
                                                                 const SectionContext& context,
                                                                 const ArticleSection& section);

}  // namespace clipwren::pipeline::write

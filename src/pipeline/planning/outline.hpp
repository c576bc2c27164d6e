#pragma once
// The outline stage: the article's plan, stored as outline.json. A fast job
// gets a placeholder without sections; a thorough one asks the model once and
// falls back to sections built from the topics.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"

namespace clipwren::jobs::model {
struct JobOptions;
}
namespace clipwren::pipeline::ingest::probe {
struct Chapter;
}
namespace clipwren::writing::model {
struct Topic;
struct Outline;
struct OutlineReply;
struct OutlineSection;
}

namespace clipwren::pipeline::planning::outline {

// How many sections an article of this budget and length asks for.
struct SectionRange {
    std::uint32_t min = 2;
    std::uint32_t max = 3;
    bool operator==(const SectionRange&) const = default;
};
SectionRange section_range(std::uint32_t word_budget, std::int64_t duration_ms);

// What is wrong with the model's outline; empty when acceptable.
std::vector<std::string> check_outline(const writing::model::OutlineReply& reply, std::int64_t duration_ms,
                                       std::uint32_t min, std::uint32_t max);
// One section per topic, the closest neighbours merged down to `max`.
writing::model::Outline fallback_outline(std::span<const writing::model::Topic> topics, std::string_view title,
                                         std::int64_t duration_ms, std::uint32_t max);
// Blank headings dropped, spans clamped, sorted, overlaps cut, sections
// longer than 15 minutes split, numbered "s1", "s2", ...
writing::model::Outline normalize_outline(std::string_view title, std::string_view summary,
                                          std::vector<writing::model::OutlineSection> sections,
                                          std::int64_t duration_ms);
// A section for each chapter of 20 seconds or more that no section half covers.
std::vector<writing::model::OutlineSection> ensure_chapter_coverage(
    std::vector<writing::model::OutlineSection> sections, std::span<const ingest::probe::Chapter> chapters);
// The job's focus keyword may stand in the article as typed.
bool keyword_usable_without_model(const jobs::model::JobOptions& options);

Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

}  // namespace clipwren::pipeline::planning::outline

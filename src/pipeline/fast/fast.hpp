#pragma once
// The fast writer: the whole article in one model call from the facts of
// the video, then bound to those facts (a word-stem test, the problems and
// prices put back, a sentence-by-sentence model check), the screenshots
// placed, and the article finished, checked and written to article.json.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pipeline/checks/notes.hpp"
#include "pipeline/write/extras.hpp"
#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"
#include "writing/article.hpp"

namespace clipwren::ai::router {
class Router;
}
namespace clipwren::writing::frames {
struct FrameRecord;
}
namespace clipwren::pipeline::planning::verdicts {
struct Verdict;
}
namespace clipwren::writing::validate {
struct SourceText;
}
namespace clipwren::jobs::model {
struct JobOptions;
}

namespace clipwren::pipeline::fast {

using writing::article::ArticleSection;
using writing::article::Block;

// The 0-based positions of the facts that one section names.
using CitedFacts = std::set<std::size_t>;

// --- the reply -------------------------------------------------------------------------

struct FastSection {
    std::string heading;
    std::vector<std::int64_t> fact_ids;  // "factIds": 1-based positions in the facts shown
    std::vector<Block> blocks;
};

// The whole article in one answer. By key or by position; null is refused.
struct FastArticle {
    std::string focus_keyword;
    std::string title;
    std::string summary;
    std::string intro;
    std::string conclusion;
    std::string meta_title;
    std::string meta_description;
    std::string slug;
    std::vector<std::string> keywords;
    std::vector<FastSection> sections;
    std::vector<writing::article::FaqItem> faq;
    write::extras::ExtrasReply lists;

    static json::JsonResult<FastArticle> from_json_value(const nlohmann::json& v);
};

// --- the stage ---------------------------------------------------------------------------

inline constexpr std::string_view kTooFewFacts =
    "Too few facts could be taken from this video to write an article from it. It says or shows fewer than three "
    "statements, steps, prices or limits that can be stated plainly; try a longer video or one with more speech.";

// min(job target, max(500, 2.2 x the words of the facts)).
std::uint32_t article_word_target(std::uint32_t job_target, std::uint64_t fact_words);

struct SectionRange {
    std::uint32_t min = 2;
    std::uint32_t max = 3;
    bool operator==(const SectionRange&) const = default;
};
// How many sections to ask for, from the article's words and the video's length.
SectionRange section_range(std::uint32_t words, std::int64_t duration_ms);
// The range the prompt asks for: never fewer sections than the quality gate
// will want for a transcript of `spoken_words`, so an article written to the
// prompt's minimum is not refused for it.
SectionRange asked_range(std::uint32_t words, std::int64_t duration_ms, std::uint64_t spoken_words);

// "mm:ss" of a fact's time, minutes not wrapped at the hour.
std::string fact_time(std::int64_t timestamp_ms);
// The facts as the prompt shows them: {id, time, kind, statement}.
nlohmann::json fact_rows(const std::vector<planning::verdicts::Verdict>& facts);
// The ids of 1..fact_count as 0-based positions; the rest ignored.
CitedFacts cited_facts(const std::vector<std::int64_t>& ids, std::size_t fact_count);

// What the reply must mend: too few or empty sections, and numbers neither
// the facts nor the video hold.
std::vector<std::string> fast_article_problems(const FastArticle& reply, const std::set<std::string>& fact_numbers,
                                               const writing::validate::SourceText& source);

// The write stage of the fast depth.
Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

// --- binding the text to the facts ---------------------------------------------------

// Sentences of fewer words pass the stem test whatever they say.
inline constexpr std::size_t kShortSentenceWords = 5;
// Share of a sentence's stems the facts must hold.
inline constexpr double kMinCoverage = 0.4;
// Sentences sent to one model check.
inline constexpr std::size_t kCheckBatch = 140;

// The sentences of the text that are short or that the facts cover, joined by one space.
std::string grounded_sentences(std::string_view text, std::string_view facts_text, std::string_view language);
// Paragraphs and list items through the stem test; what comes out empty goes.
// What it took out is added to `removed` when one is given.
std::vector<Block> ground_blocks(std::vector<Block> blocks, std::string_view facts_text, checks::notes::Removed* removed,
                                 std::string_view language);

// Every price, limitation and problem the article does not yet say, put in
// as its own paragraph in the section that names it (else the nearest in
// time), after that section's last paragraph, reading the article's
// numbers in `language`. The number of paragraphs added.
std::uint64_t ensure_required(std::vector<ArticleSection>& sections, const std::vector<planning::verdicts::Verdict>& facts,
                              const std::vector<CitedFacts>& cited, std::string_view language);

// The model's check of every sentence against the facts' verified excerpts
// (`excerpts`, the video's own words), in batches; the
// sentences it finds unsupported or repeated go, unless it flags nearly all
// of them. Each section gets warnings of what went, or that it could not be
// checked when its batch gave no usable answer. Sentences are cut as the
// article's `language` cuts them. The number removed, or the
// stage error of a model call; `removed` gets the counts when one is given.
Result<std::uint64_t, jobs::runner::StageError> check_all(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                          std::vector<ArticleSection>& sections,
                                                          std::string_view excerpts, std::string_view language,
                                                          checks::notes::Removed* removed = nullptr);

// --- screenshots ---------------------------------------------------------------------

// A section of this many words takes two screenshots, a shorter one one.
inline constexpr std::uint64_t kTwoFramesWords = 120;
// How far outside a section's time range a screenshot may lie.
inline constexpr std::int64_t kFrameReachMs = 5000;

// The most useful described screenshots near each section, each used once,
// as figures after the section's first paragraph.
void place_frames(std::vector<ArticleSection>& sections, const std::vector<writing::frames::FrameRecord>& frames,
                  std::string_view language);

}  // namespace clipwren::pipeline::fast

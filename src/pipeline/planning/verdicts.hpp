#pragma once
// The points taken out of a video (facts, steps, strengths, problems, limits
// and prices), their cache files, and the word-stem tests that say whether a
// text already says a point and whether a point's evidence is in the video.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"
#include "writing/validate.hpp"

namespace clipwren::writing::transcript {
struct Segment;
}
namespace clipwren::writing::frames {
struct FrameRecord;
}
namespace clipwren::ai::router {
class Router;
}
namespace clipwren::writing::article {
struct ArticleSection;
}
namespace clipwren::jobs::runner {
struct StageError;
class StageCtx;
}

namespace clipwren::pipeline::planning::verdicts {

// The stems of a text and how much of one text another says; the writing
// and checking stages compare texts by them too.
using writing::validate::coverage;
using writing::validate::kStopWords;
using writing::validate::stems;

struct Verdict {
    std::string kind;
    std::string statement;
    std::string evidence;
    std::int64_t timestamp_ms = 0;
    bool operator==(const Verdict&) const = default;
};

// The reply of the calls that list points.
struct Reply {
    std::vector<Verdict> verdicts;
    static Result<Reply, std::string> from_json_value(const nlohmann::json& v);
};

// The bytes of facts.json and verdicts.json: two-space pretty JSON, no final
// line break, "[]" for none.
std::string write_list(const std::vector<Verdict>& list);
Result<std::vector<Verdict>, std::string> read_list(std::string_view bytes);

// The text already says the point: its numbers for a price, else its stems.
// `language` is the text's: the decimal mark its numbers are read with.
bool is_covered(const Verdict& v, std::string_view text, std::string_view language);
bool same_kind_family(std::string_view a, std::string_view b);
// Family index: 0 facts and steps, 1 positives, 2 prices, 3 the rest.
int kind_family(std::string_view kind);
// Phrases of the language (English where we have none of its own) that make
// a point about the reviewer, or a problem only guessed at.
bool about_the_reviewer(std::string_view text, std::string_view language);
bool not_a_real_problem(std::string_view text, std::string_view language);

// Runs of consecutive segments under a word budget; a lone segment over the
// budget makes its own run.
std::vector<std::span<const writing::transcript::Segment>> chunks(std::span<const writing::transcript::Segment> segments,
                                                         std::uint64_t budget);

using ScreenLine = std::pair<std::int64_t, std::string>;

// The point with its statement collapsed and its time set where its
// evidence was found, or nothing when the evidence is not in the chunk.
std::optional<Verdict> grounded(Verdict v, std::span<const writing::transcript::Segment> segments,
                                std::span<const ScreenLine> screen, std::string_view language);

// --- facts for the fast writer ---------------------------------------------------------

inline constexpr std::uint64_t kFactsWordLimit = 6000;

// One line the model pointed at: its number among the offered lines.
struct Pick {
    std::uint64_t line = 0;
    std::string kind;
};
struct Picks {
    std::vector<Pick> picks;
    static Result<Picks, std::string> from_json_value(const nlohmann::json& v);
};

// The facts of the video from its transcript and screen text, cached in
// facts.json. An answer the model could not give fails transiently rather
// than leaving a short list cached as the video's facts.
Result<std::vector<Verdict>, jobs::runner::StageError> extract_facts(
    ai::router::Router& router, jobs::runner::StageCtx& ctx, std::span<const writing::transcript::Segment> segments,
    std::span<const writing::frames::FrameRecord> frames, std::uint64_t word_limit);

// Facts made from the picked lines (offered in order, numbered from 1) that
// neither repeat `have` nor each other.
std::vector<Verdict> from_picks(Picks&& picks, std::span<const writing::transcript::Segment* const> offered,
                                const std::vector<Verdict>& have, std::string_view language);

// Both texts cover each other at 0.7 or more.
bool covers_both_ways(std::string_view a, std::string_view b);

// --- points for the thorough writer ------------------------------------------------------

// The strengths, problems, limits and prices of the video, cached in
// verdicts.json; chunks of at most min(budget, 1500) words. A call that gives
// no usable answer fails transiently and nothing is cached.
Result<std::vector<Verdict>, jobs::runner::StageError> extract(ai::router::Router& router,
                                                               jobs::runner::StageCtx& ctx,
                                                               std::span<const writing::transcript::Segment> segments,
                                                               std::span<const writing::frames::FrameRecord> frames,
                                                               std::uint64_t budget);
// Repeats of a statement or evidence, near repeats of one kind, then at most
// 4 prices, 7 strengths and 9 problems and limits; sorted by time.
std::vector<Verdict> thin_points(std::vector<Verdict>&& merged);

// --- placing points in sections ----------------------------------------------------------

// A section's time range [start, end).
using Range = std::pair<std::int64_t, std::int64_t>;

// The section nearest to a time: inside its range, else closest to a bound
// (first on ties); 0 without ranges.
std::size_t nearest_section(std::int64_t t, std::span<const Range> ranges);
std::vector<Range> ranges_of(std::span<const writing::article::ArticleSection> sections);

// The heading, then each block's text (paragraph, caption, list items,
// sub-heading, quote), one per line.
std::string section_text(const writing::article::ArticleSection& section);
std::string article_text(std::span<const writing::article::ArticleSection> sections);
// The points' verified excerpts, the video's own words, one "[ms] excerpt"
// line each, in time order, once each: what model text is checked against,
// never the points' statements.
std::string excerpts_text(std::span<const Verdict> points);

// The points of any kind that belong to section `index`, as {kind, statement}.
nlohmann::json for_prompt(std::span<const Verdict> points, std::span<const Range> ranges, std::size_t index);
// The statements of the problems, limits and prices that other sections report.
std::vector<std::string> elsewhere_for_prompt(std::span<const Verdict> points, std::span<const Range> ranges,
                                              std::size_t index);
// One finding per problem, limit or price of the section that its text
// (in `language`) does not say.
std::vector<std::string> missing_for_section(std::span<const Verdict> points,
                                             std::span<const writing::article::ArticleSection> sections,
                                             std::size_t index, std::string_view language);
// Appends the problems, limits and prices a section does not say as one
// paragraph after its last paragraph; the number of statements appended.
std::uint64_t append_missing(std::vector<writing::article::ArticleSection>& sections, std::span<const Verdict> points,
                             std::string_view language);
// Removes the sentences and list items that repeat a problem, limit or price
// from every section but its own, cutting sentences as `language` does; the
// number removed.
std::uint64_t remove_elsewhere(std::vector<writing::article::ArticleSection>& sections,
                               std::span<const Verdict> points, std::string_view language);

}  // namespace clipwren::pipeline::planning::verdicts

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

namespace clipwren::pipeline::transcript {
struct Segment;
}
namespace clipwren::pipeline::frames {
struct FrameRecord;
}
namespace clipwren::ai::router {
class Router;
}
namespace clipwren::jobs::runner {
struct StageError;
class StageCtx;
}

namespace clipwren::pipeline::verdicts {

// Words that never give a stem.
inline constexpr std::array<std::string_view, 40> kStopWords = {
    "could", "would", "should", "there", "their", "which", "about", "during", "while", "these",
    "those", "being", "where", "other", "after", "before", "because", "still", "using", "shows",
    "showed", "that", "this", "with", "from", "they", "them", "then", "than", "when",
    "what", "have", "does", "into", "only", "also", "very", "more", "some", "each"};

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

// Sorted, distinct stems: the first five characters of each word of the
// comparison form longer than three characters that is not a stop word.
std::vector<std::string> stems(std::string_view text);
// The share of the stems of `a` that are stems of `b`; 1.0 when `a` has none.
double coverage(std::string_view a, std::string_view b);
// The text already says the point: its numbers for a price, else its stems.
bool is_covered(const Verdict& v, std::string_view text);
bool same_kind_family(std::string_view a, std::string_view b);
// Family index: 0 facts and steps, 1 positives, 2 prices, 3 the rest.
int kind_family(std::string_view kind);
bool about_the_reviewer(std::string_view text);
bool not_a_real_problem(std::string_view text);

// Runs of consecutive segments under a word budget; a lone segment over the
// budget makes its own run.
std::vector<std::span<const transcript::Segment>> chunks(std::span<const transcript::Segment> segments,
                                                         std::uint64_t budget);

using ScreenLine = std::pair<std::int64_t, std::string>;

// The point with its statement collapsed and its time set where its
// evidence was found, or nothing when the evidence is not in the chunk.
std::optional<Verdict> grounded(Verdict v, std::span<const transcript::Segment> segments,
                                std::span<const ScreenLine> screen);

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
    ai::router::Router& router, jobs::runner::StageCtx& ctx, std::span<const transcript::Segment> segments,
    std::span<const frames::FrameRecord> frames, std::uint64_t word_limit);

// Facts made from the picked lines (offered in order, numbered from 1) that
// neither repeat `have` nor each other.
std::vector<Verdict> from_picks(Picks&& picks, std::span<const transcript::Segment* const> offered,
                                const std::vector<Verdict>& have);

// Both texts cover each other at 0.7 or more.
bool covers_both_ways(std::string_view a, std::string_view b);

}  // namespace clipwren::pipeline::verdicts

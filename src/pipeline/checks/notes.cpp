/*
 * Turns counts of removed text into fixed English warnings and parses those warnings back into
 * counts, so a section's warnings are themselves the store of its numbers. One table of wordings
 * drives both directions, and a warning is recognised only when it matches that wording exactly.
 * Removal warnings must be on the sections before the article notes are added, because the reasons
 * given there are recounted from them. The remaining functions compare warnings with the fixed
 * notes to decide which sections may serve as evidence.
 */
#include "pipeline/checks/notes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "pipeline/checks/ground.hpp"

namespace clipwren::pipeline::checks::notes {

namespace {

// The member pointer ties a wording to its counter, so adding, printing and parsing can loop over
// one table instead of naming the fields.
struct Kind {
    std::uint64_t Removed::*count;
    std::string_view one, many, why_one, why_many;
};

// The row order is the order of the warnings, and a row's index is what parse returns. Noun and
// reason together must stay unique: "sentence" and "list item" share a reason and are told apart
// by the noun alone. A counter without a row would be missing from sums and warnings.
constexpr Kind kKinds[] = {
    {&Removed::unsupported, "sentence", "sentences", "the video does not say it", "the video does not say them"},
    {&Removed::repeated, "sentence", "sentences", "it repeats earlier text", "they repeat earlier text"},
    {&Removed::copied, "sentence", "sentences", "it was too close to the speaker's own words",
     "they were too close to the speaker's own words"},
    {&Removed::quotes, "quote", "quotes", "the video does not say it word for word",
     "the video does not say them word for word"},
    {&Removed::list_items, "list item", "list items", "the video does not say it", "the video does not say them"},
    {&Removed::presenter, "sentence", "sentences", "it named the presenter", "they named the presenter"},
};

// "1 sentence was removed because …it." or "3 sentences were removed because …them."
std::string counted(const Kind& k, std::uint64_t n) {
    if (n == 1) return fmt::format("1 {} was removed because {}.", k.one, k.why_one);
    return fmt::format("{} {} were removed because {}.", n, k.many, k.why_many);
}

// The kind and count of a warning that `counted` wrote; none for any other text.
std::optional<std::pair<std::size_t, std::uint64_t>> parse(std::string_view w) {
    // Stopping at 18 digits keeps n below 10^18, so the sum below cannot overflow. A longer number
    // leaves digits unread and then matches no wording.
    std::size_t digits = 0;
    while (digits < w.size() && digits < 18 && w[digits] >= '0' && w[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < digits; ++i) n = n * 10 + static_cast<std::uint64_t>(w[i] - '0');
    // Writing the sentence again and comparing the whole of it avoids a second grammar to keep in
    // step. "1 sentences were…" or a leading zero matches nothing and counts as an ordinary note.
    for (std::size_t k = 0; k < std::size(kKinds); ++k)
        if (counted(kKinds[k], n) == w) return std::pair{k, n};
    return std::nullopt;
}

}  // namespace

Removed& Removed::operator+=(const Removed& o) {
    for (const auto& k : kKinds) this->*k.count += o.*k.count;
    return *this;
}

std::vector<std::string> warnings_of(const Removed& r) {
    std::vector<std::string> out;
    for (const auto& k : kKinds)
        if (r.*k.count) out.push_back(counted(k, r.*k.count));
    return out;
}

void add_warnings(writing::article::ArticleSection& section, const Removed& r) {
    for (auto& w : warnings_of(r)) section.warnings.push_back(std::move(w));
    // Merging after the append is what sums old and new: a section holding a warning for 2
    // unsupported sentences that gains 1 more ends with a single warning for 3.
    combine(section.warnings);
}

void combine(std::vector<std::string>& warnings) {
    std::vector<std::string> out;
    // For each kind, the position in the output of its first warning; unset means the kind has not
    // been met.
    std::optional<std::size_t> at[std::size(kKinds)];
    std::uint64_t sum[std::size(kKinds)] = {};
    for (auto& w : warnings) {
        auto kind = parse(w);
        if (!kind) {
            // Other notes stay once each, in their order.
            if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
            continue;
        }
        sum[kind->first] += kind->second;
        if (!at[kind->first]) {
            at[kind->first] = out.size();
            // An empty string holds the place, since the sum is known only after the last warning
            // has been read; the loop below fills it.
            out.emplace_back();
        }
    }
    for (std::size_t k = 0; k < std::size(kKinds); ++k)
        if (at[k]) out[*at[k]] = counted(kKinds[k], sum[k]);
    warnings = std::move(out);
}

Removed counts_of(const std::vector<std::string>& warnings) {
    Removed r;
    // Several warnings of one kind add up, so the result is the same before and after combine.
    for (const auto& w : warnings)
        if (auto kind = parse(w)) r.*kKinds[kind->first].count += kind->second;
    return r;
}

bool is_unchecked_note(std::string_view warning) {
    return warning == checks::ground::kUncheckedNote || warning == kFramingUnchecked;
}

std::string most_removed(const Removed& why) {
    std::vector<std::string_view> reasons;
    // Reasons are compared by their text because two kinds can share one. With unsupported 2,
    // repeated 1 and list_items 3 the note reads "because the video does not say it and because it
    // repeats earlier text".
    for (std::size_t k = 0; k < std::size(kKinds); ++k)
        if (why.*kKinds[k].count && std::find(reasons.begin(), reasons.end(), kKinds[k].why_one) == reasons.end())
            reasons.push_back(kKinds[k].why_one);
    std::string because;
    for (std::size_t i = 0; i < reasons.size(); ++i) {
        if (i > 0) because += i + 1 == reasons.size() ? " and because " : ", because ";
        because += reasons[i];
    }
    if (because.empty()) because = "of the length and text rules";
    return fmt::format("The checks took out more than half of what the model wrote, because {}. Read the article "
                       "closely before publishing.",
                       because);
}

bool is_unchecked(const writing::article::ArticleSection& section) {
    return std::any_of(section.warnings.begin(), section.warnings.end(),
                       [](const std::string& w) { return w == checks::ground::kUncheckedNote; });
}

bool is_checked(const writing::article::ArticleSection& section) {
    // The fallback note is found by a fragment, the other two by their whole text. The framing
    // notes do not count here: they sit on the first section but speak of other texts, so they
    // must not cost that section its place as evidence.
    return std::none_of(section.warnings.begin(), section.warnings.end(), [](const std::string& w) {
        return w == checks::ground::kUncheckedNote || w == kUnreliable || w.find(kFallbackMark) != std::string::npos;
    });
}

std::vector<writing::article::ArticleSection> checked_only(const std::vector<writing::article::ArticleSection>& sections) {
    std::vector<writing::article::ArticleSection> out;
    std::copy_if(sections.begin(), sections.end(), std::back_inserter(out), is_checked);
    return out;
}

std::vector<writing::article::ArticleSection> written_from(const std::vector<writing::article::ArticleSection>& sections) {
    auto out = checked_only(sections);
    return out.empty() ? sections : out;
}

std::size_t unchecked_sections(const std::vector<writing::article::ArticleSection>& sections) {
    return static_cast<std::size_t>(std::count_if(sections.begin(), sections.end(), is_unchecked));
}

void add_article_notes(std::vector<writing::article::ArticleSection>& sections, Framing framing,
                       std::uint64_t kept_words, std::uint64_t written_words) {
    if (sections.empty()) return;
    Removed why;
    // Summed from the warnings as they stand, so removals not yet noted on a section give no
    // reason.
    for (const auto& s : sections) why += counts_of(s.warnings);
    auto& first = sections.front().warnings;
    if (framing == Framing::unchecked) first.emplace_back(kFramingUnchecked);
    if (framing == Framing::unreliable) first.emplace_back(kFramingUnreliable);
    // Doubling avoids the rounding of a division. Of 100 written words, 49 kept gives the note and
    // 50 does not; with no words written there is none.
    if (2 * kept_words < written_words) first.push_back(most_removed(why));
}

std::string log_line(const Removed& r, std::size_t unchecked, std::size_t fallback) {
    // The last two arguments follow the sentence, fallback before unchecked, the reverse of the
    // parameter order. Both have the same type, so the compiler would not notice a swap.
    return fmt::format(
        "checks: {} sentence(s) removed as unsupported, {} as repeated, {} as too close to the speaker's words, {} "
        "quote(s) and {} list item(s) removed; {} section(s) on their key points; {} section(s) could not be checked",
        r.unsupported, r.repeated, r.copied, r.quotes, r.list_items, fallback, unchecked);
}

}  // namespace clipwren::pipeline::checks::notes

#pragma once
// What the checks did to the model's text, as plain-language section
// warnings for the person who edits the article, and as totals for the
// job's log.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "writing/article.hpp"

namespace clipwren::pipeline::checks::notes {

// What the checks took out of one section (or of the whole article).
struct Removed {
    std::uint64_t unsupported = 0;  // sentences the video does not say
    std::uint64_t repeated = 0;     // sentences that only repeat earlier text
    std::uint64_t copied = 0;       // sentences too close to the speaker's words
    std::uint64_t quotes = 0;       // quotes the video does not hold word for word
    std::uint64_t list_items = 0;   // list items the video does not say
    std::uint64_t presenter = 0;    // sentences and items that named the presenter

    std::uint64_t total() const { return unsupported + repeated + copied + quotes + list_items + presenter; }
    Removed& operator+=(const Removed& o);
};

// One warning per kind of removal with its count, in the order of the fields.
std::vector<std::string> warnings_of(const Removed& r);
// The warnings added to the section's own, counts of one kind summed.
void add_warnings(writing::article::ArticleSection& section, const Removed& r);
// Warnings of one kind of removal summed into one (the first one's place),
// other notes kept once each: for sections merged or checked twice.
void combine(std::vector<std::string>& warnings);
// The counts the removal warnings among these hold.
Removed counts_of(const std::vector<std::string>& warnings);

// A section whose check flagged nearly every sentence: the answer is not believed and nothing goes.
inline constexpr std::string_view kUnreliable =
    "This section could not be checked against the video reliably. Read it before publishing.";
// The framing (summary, introduction, conclusion, FAQ) kept as written though no check could read it.
inline constexpr std::string_view kFramingUnchecked =
    "The summary, introduction, conclusion and FAQ could not be checked against the video: the model gave no usable "
    "answer. Read them before publishing.";
// The framing kept as written though its check was not believed (it flagged
// nearly everything, or a cut would have taken most of a text).
inline constexpr std::string_view kFramingUnreliable =
    "The summary, introduction, conclusion and FAQ could not be checked against the video reliably. Read them before "
    "publishing.";
// The checks kept less than half of the words the model wrote, all of it for want of support in the video.
inline constexpr std::string_view kMostRemoved =
    "The checks took out more than half of what the model wrote, because the video does not say it. Read the "
    "article closely before publishing.";
// The same note naming every reason the removals had; without a counted
// reason it says the length and text rules took the words.
std::string most_removed(const Removed& why);

// A check that flags more than nine in ten of what it was given is not
// believed: what it flagged stays, with the unreliable note. Of one or two
// texts, flagging all is as likely a true verdict as any other.
inline constexpr bool believed(std::size_t flagged, std::size_t total) {
    return total <= 2 || flagged * 100 <= total * 90;
}

// What came of the check of the framing texts.
enum class Framing : std::uint8_t { checked, unchecked, unreliable };

// What the note of a section shown as its plan's key points says: those are
// the plan's words, no evidence for anything else.
inline constexpr std::string_view kFallbackMark = "could not be written automatically";

// A warning that marks text nobody could check.
bool is_unchecked_note(std::string_view warning);
bool is_unchecked(const writing::article::ArticleSection& section);
// Neither unchecked, nor with a check that was not believed, nor shown as
// its plan's key points: fit to be evidence.
bool is_checked(const writing::article::ArticleSection& section);
// The sections fit to be evidence, in order: what model text written from
// the article is checked against.
std::vector<writing::article::ArticleSection> checked_only(const std::vector<writing::article::ArticleSection>& sections);
// What such text is written from: the checked sections, or all of them when
// none is (its check then finds no evidence and says so).
std::vector<writing::article::ArticleSection> written_from(const std::vector<writing::article::ArticleSection>& sections);
// Sections that carry a warning saying they are unchecked.
std::size_t unchecked_sections(const std::vector<writing::article::ArticleSection>& sections);
// The notes on the whole article, put on its first section where the editor
// starts reading: the framing that could not be checked (or not reliably), and
// checks that left less than half of the words the model wrote, with the
// reasons the sections' own notes count.
void add_article_notes(std::vector<writing::article::ArticleSection>& sections, Framing framing,
                       std::uint64_t kept_words, std::uint64_t written_words);

// The job log's line of totals.
std::string log_line(const Removed& r, std::size_t unchecked_sections, std::size_t fallback_sections);

}  // namespace clipwren::pipeline::checks::notes

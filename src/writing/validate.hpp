#pragma once
// What model text is compared with: the comparison form of a text, the
// canonical numbers written in it, the transcript prepared for checks, and
// the check of one written section (numbers said, quotes found, figures of
// known frames, at most two quotes).
#include <array>
#include <cstdint>
#include <set>
#include <unordered_set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "writing/transcript.hpp"
#include "writing/article.hpp"

namespace clipwren::writing::validate {

// Letters and digits lower-cased, every other run one space, none at the ends.
std::string normalize(std::string_view text);

// One run of ASCII digits with single "." or "," between digits: "1,000" is
// "1000", "3,14" is "3.14", "1.234,56" is "1234.56". A lone separator before
// three digits is read by the language's decimal mark (a code such as "en"
// or "de"): in English "3.141" is 3.141 and "1,000" 1000, in German "3,141"
// is 3.141 and "1.000" 1000; with an empty language it groups thousands.
// After a lone 0 it is always the decimal point ("0.125").
std::string canonical_number(std::string_view run, std::string_view language);

// The canonical numbers written in the text, in order, repeats kept, read
// in the text's language.
std::vector<std::string> numbers_in(std::string_view text, std::string_view language);

// A canonical number by its value, written the shortest way: "349.00" is
// "349", "2.50" is "2.5", "007" is "7". Numbers equal in value have the same.
std::string number_value(std::string_view canonical);

// The numbers that the words say, spelled out in the language (a code such
// as "en" or "de"; English when it is empty or unknown), read with ICU's
// rule-based number format: "forty thousand" is 40000, "three hundred and
// forty-nine" 349, "vierzigtausend" 40000. Each as number_value gives it.
std::vector<std::string> spelled_numbers(std::string_view text, std::string_view language);

// What the words may say that look like the language's number words but
// that its spell-out rules do not read: a number word with an ending or a
// case form the rules lack (Czech "dvou", Arabic "خمس"), such a form before
// or onto a multiplier as the rules write it, which says the whole number
// and no part of it alone (Czech "dvou set" 200, Ukrainian "двох тисяч"
// 2000 and "двохсот" 200), a run of numeral characters they cannot parse.
// Each as number_value gives it. Here and in spelled_numbers an apostrophe
// between letters stays inside the word where the language's number words
// hold one (Ukrainian "п'ять", "п’ять" and "пʼять" are one word).
std::vector<std::string> unread_numbers(std::string_view text, std::string_view language);

// Numbers said with a scale word, in the language or in English: "a
// million" is 1000000, "1.2 million" 1200000, "1,5 Millionen" 1500000; the
// language's compact scale words written onto the digits in any script,
// inside a word too: "价格是2万元" 20000, "２万円" 20000, "1.5万円" 15000,
// "2万5000円" 25000, "2 หมื่นบาท" 20000.
std::vector<std::string> scaled_numbers(std::string_view text, std::string_view language);
// Numbers said with a half: "two and a half" is 2.5, as are "zweieinhalb",
// "deux heures et demie", "dos y medio", "due ore e mezza", "dwie i pół",
// "dvě a půl", "два с половиной" and "ढाई"; the fractions the languages say
// in words ("półtorej" 1.5, "půl" 0.5, "три четверти" 0.75), and with a
// scale word after them the amount ("полторы тысячи" 1500). The text is normalized.
std::vector<std::string> halves(std::string_view normalized, std::string_view language);

// The transcript as the checks read it.
struct SourceText {
    std::string normalized_text;
    // Byte offset in normalized_text where a segment begins, and its start.
    std::vector<std::pair<std::size_t, std::int64_t>> segment_starts;
    // Numbers said (in digits or in number words) or, after with_screen, shown.
    std::set<std::string> number_set;
    // The same numbers by value (number_value).
    std::set<std::string> value_set;
    // What words the reader could not read may say (unread_numbers): such a
    // number is unknown, never wrong.
    std::set<std::string> unread_set;

    // The transcript's language: its number words, and its decimal mark.
    std::string language = "en";

    // `language` is the transcript's, for the numbers it spells out in words
    // and the decimal point of the numbers written in digits.
    static SourceText make(const std::vector<writing::transcript::Segment>& segments, std::string_view language);
    SourceText with_screen(const std::vector<std::string>& screen_texts) &&;
    // numbers_in read with the source's decimal mark: what supports_number compares.
    std::vector<std::string> numbers(std::string_view text) const { return numbers_in(text, language); }
    // A number the source holds, or one equal in value ("349.00" is supported by "349" and "349" by "349.00"),
    // or one a word it could not read may say.
    bool supports_number(const std::string& number) const;
    void add_number(std::string number);
};

// A section after its repairs, the notes on what was removed and the
// problems that remain (for a repair turn of the model).
struct SectionCheck {
    article::SectionOutput section;
    std::vector<std::string> notes;
    std::vector<std::string> problems;
};

SectionCheck check_section(article::SectionOutput section, const std::unordered_set<std::string>& known_frames,
                           const SourceText& source);

// The problem check_section gives for numbers the source does not hold.
inline constexpr std::string_view kNumberProblemStart = "these numbers do not appear in the transcript: ";
inline constexpr std::string_view kNumberProblemEnd = ". Only use numbers that were actually said";
// That problem, told by its own wording rather than by a word another problem may hold.
bool is_number_problem(std::string_view problem);

// Words that never give a stem.
inline constexpr std::array<std::string_view, 40> kStopWords = {
    "could", "would", "should", "there", "their", "which", "about", "during", "while", "these",
    "those", "being", "where", "other", "after", "before", "because", "still", "using", "shows",
    "showed", "that", "this", "with", "from", "they", "them", "then", "than", "when",
    "what", "have", "does", "into", "only", "also", "very", "more", "some", "each"};

// Sorted, distinct stems: the first five characters of each word of the
// comparison form longer than three characters that is not a stop word.
std::vector<std::string> stems(std::string_view text);
// How many of the stems `a` has are stems `b` has (both as `stems` gives them).
std::size_t shared_stems(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The share of the stems of `a` that are stems of `b`; 1.0 when `a` has none.
double coverage(std::string_view a, std::string_view b);

}  // namespace clipwren::writing::validate

#pragma once
// How much of a text the video says: the share of a text's word stems that
// also occur in a source text.
#include <array>
#include <string_view>

namespace clipwren::pipeline::verdicts {

// Common English function words left out of the stems: 40 words of more than
// three letters, all from the English stop-word list of NLTK (the only words
// of such a list that can matter, since shorter words make no stem).
inline constexpr std::array<std::string_view, 40> kStopWords = {
    "that",  "with",  "this",  "have",  "from",  "they",  "will",  "there",   "their", "what",
    "about", "which", "when",  "your",  "them",  "than",  "then",  "been",    "were",  "some",
    "into",  "more",  "only",  "other", "these", "those", "very",  "just",    "over",  "such",
    "here",  "where", "while", "because", "after", "before", "being", "does", "each",  "both"};

// The share (0.0 to 1.0) of the distinct stems of `text` found among the stems
// of `source`; 1.0 when the text has none. A stem is the first five characters
// of a word of the comparison form that has more than three characters and is
// not a stop word.
double coverage(std::string_view text, std::string_view source);

}  // namespace clipwren::pipeline::verdicts

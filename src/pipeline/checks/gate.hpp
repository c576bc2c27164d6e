#pragma once
// The last steps before an article is stored: tidy its structure (sections
// with one heading merged, sections left without text removed, repeated FAQ
// answers dropped) and decide whether it is good enough to show.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "writing/article.hpp"

namespace clipwren::pipeline::checks::gate {

// Equal heading keys: lower-cased whole, letters and digits only.
bool same_heading(std::string_view a, std::string_view b);
// A paragraph or quote with a word, or a list with an item (even a blank one).
bool has_text(const std::vector<writing::article::Block>& blocks);
// The sections without text that `which` picks (every one without it) go:
// their figures and notes move to the kept section before them, or to the
// first kept one when none comes before. The number of sections removed.
std::size_t drop_textless(std::vector<writing::article::ArticleSection>& sections,
                          const std::function<bool(const writing::article::ArticleSection&)>& which = {});
// The number of parts taken out.
std::size_t tidy(writing::article::Article& article);
// The fewest sections with text that `check` accepts for a transcript of
// `source_words` words.
std::uint32_t min_sections(std::uint64_t source_words);
// None when the article passes; else the message to show.
std::optional<std::string> check(const writing::article::Article& article, std::uint64_t source_words);

}  // namespace clipwren::pipeline::checks::gate

#pragma once
// The model-free audit of an article: fixed rules that read the framing, the
// search texts or one section and return findings (short instructions for a
// model's edit), the small text tests they share, and the framing audit that
// hands the framing's findings to a model and screens its rewrite.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/checks/ground.hpp"
#include "util/result.hpp"
#include "writing/article.hpp"

namespace clipwren::jobs::model {
enum class ContentType : std::uint8_t;
}

namespace clipwren::pipeline::checks::audit {

using writing::article::Article;
using writing::article::ArticleSection;
using writing::article::Block;
using writing::article::FaqItem;

// A sentence of the framing that holds one of these (lower-cased) goes.
inline constexpr const std::array<std::string_view, 9>& OVERUSED_PHRASES = checks::ground::BANNED_PHRASES;

// Lower-cased, only letters and numbers kept: "Cloud-Backup Pro" is "cloudbackuppro".
std::string squash(std::string_view text);
// The squashed keyword is not empty and is part of the squashed text.
bool has_keyword(std::string_view text, std::string_view keyword);

// The search-text findings: title, meta title, meta description and the
// keyword near the start. Empty for a keyword without letters or numbers.
std::vector<std::string> seo_issues(const Article& article, std::string_view keyword);
// The search-text findings are asked for: not for courses, podcasts and interviews.
bool seo_checks_apply(jobs::model::ContentType type);

// `video_text`: the video's own words as `ground::video_text` writes them, or
// empty; a text is not taken to talk about its sources where it uses them.
std::vector<std::string> framing_findings(const Article& article, std::string_view keyword, bool seo_checks,
                                          bool first_person, std::string_view video_text = {});
// `heading_keyword_seen`: an earlier section's heading already holds the keyword.
// `language`: the article's, which cuts its sentences.
std::vector<std::string> section_findings(const ArticleSection& section, std::string_view keyword,
                                          bool heading_keyword_seen, bool first_person, std::string_view language,
                                          std::string_view video_text = {});
// The section has problems, or a paragraph opens by pointing back ("However", "This ").
bool needs_editing(const ArticleSection& section, const std::vector<std::string>& problems);

// I, my, we and the like outside double-quoted passages.
bool uses_first_person(std::string_view text);
// The first sentence opens with a remark on why the topic matters.
bool generic_opener(std::string_view text, std::string_view language);
// The typed test entries ("asdf", "lorem") found, sorted and distinct.
std::vector<std::string> test_words_in(std::string_view text);

// Paragraph texts, figure captions, list items, sub-headings and quotes in block order.
std::vector<std::string> block_texts(const std::vector<Block>& blocks);
// Each FAQ item's question, then its answer.
std::vector<std::string> parts_of(const std::vector<FaqItem>& faq);
// The section's block texts without exact repeats, one per line; no heading.
std::string section_text(const ArticleSection& section);
// Every section as "## heading" and its text, separated by an empty line.
std::string article_source(const Article& article);

// Lets the model rewrite the framing (title, summary, intro, conclusion,
// meta title and description, FAQ) against its findings, and keeps the
// rewrite only when it passes every screen, the framing check of the whole
// new summary, intro, conclusion and FAQ against the checked sections among
// them; the article is replaced whole or left as it was. With `force` the
// call is made even without findings. `video_text` as for framing_findings.
Result<bool, jobs::runner::StageError> audit_framing(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                     Article& article, std::string_view focus_keyword,
                                                     std::string_view system_prompt, bool force,
                                                     std::string_view video_text = {});

}  // namespace clipwren::pipeline::checks::audit

#pragma once
// The structured article the writers produce and every later step reads
// (article.json), its per-section files, the section answer of a model and
// the two word counts.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace clipwren::writing::article {

// The version tag of the writing prompts; both writers store it on the article.
inline constexpr std::string_view kPromptVersion = "2025-09-z";

// One piece of a section body, tagged by "kind" in JSON.
struct Block {
    struct Paragraph {
        std::string text;
        bool operator==(const Paragraph&) const = default;
    };
    struct Figure {
        std::string frame_id;  // "frameId"
        std::string caption;
        std::string alt;
        bool operator==(const Figure&) const = default;
    };
    struct List {
        std::vector<std::string> items;
        bool operator==(const List&) const = default;
    };
    struct Heading {
        std::uint8_t level = 3;
        std::string text;
        bool operator==(const Heading&) const = default;
    };
    struct Quote {
        std::string text;
        std::int64_t timestamp_ms = 0;  // "timestampMs"
        bool operator==(const Quote&) const = default;
    };

    std::variant<Paragraph, Figure, List, Heading, Quote> v;

    Block() = default;
    Block(Paragraph p) : v(std::move(p)) {}
    Block(Figure f) : v(std::move(f)) {}
    Block(List l) : v(std::move(l)) {}
    Block(Heading h) : v(std::move(h)) {}
    Block(Quote q) : v(std::move(q)) {}

    template <class T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <class T>
    T* as() { return std::get_if<T>(&v); }
    template <class T>
    const T* as() const { return std::get_if<T>(&v); }

    // "paragraph", "figure", "list", "heading" or "quote".
    std::string_view kind() const;

    // Read from an already parsed value by the same rules as from text.
    static json::JsonResult<Block> from_json_value(const nlohmann::json& j);

    bool operator==(const Block&) const = default;
};

struct FaqItem {
    std::string question;
    std::string answer;

    static json::JsonResult<FaqItem> from_json_value(const nlohmann::json& j);
    bool operator==(const FaqItem&) const = default;
};

// [{"answer": ..., "question": ...}, ...] (keys sorted, as every parsed value keeps them).
nlohmann::json faq_to_json(const std::vector<FaqItem>& faq);

struct Seo {
    std::string meta_title;
    std::string meta_description;
    std::string slug;
    std::vector<std::string> keywords;

    // The four keys in field order, no spaces or line breaks.
    std::string write_compact() const;
    static json::JsonResult<Seo> read_json(std::string_view bytes);
    bool operator==(const Seo&) const = default;
};

// How the article was made; the lists hold section ids.
struct Generation {
    std::string outline_source;
    std::vector<std::string> fallback_sections;
    std::vector<std::string> reviewed_sections;
    std::vector<std::string> review_kept_original;
    std::vector<std::string> audited_sections;
    std::uint64_t verdicts_found = 0;
    std::uint64_t verdicts_appended = 0;
    std::vector<std::string> seo_issues;
    std::uint64_t language_corrections = 0;
    bool operator==(const Generation&) const = default;
};

struct ArticleSection {
    std::string id;  // "x-..." marks an extra section, not one of the outline
    std::string heading;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::vector<Block> blocks;
    std::vector<std::string> warnings;

    // The bytes of one section file: pretty JSON, no final line break.
    std::string write_pretty_json() const;
    static json::JsonResult<ArticleSection> read_json(std::string_view bytes);
    bool operator==(const ArticleSection&) const = default;
};

struct Article {
    std::string title;
    std::string language;
    std::string summary;
    std::string intro;
    std::string conclusion;
    std::string prompt_version;
    std::vector<ArticleSection> sections;
    std::vector<FaqItem> faq;
    Seo seo;
    std::optional<Generation> generation;

    // The bytes of article.json: pretty JSON, no final line break.
    std::string write_pretty_json() const;
    static json::JsonResult<Article> read_json(std::string_view bytes);
    // Words of the body in any script (unicode::count_words): intro, conclusion, FAQ,
    // section headings and block texts (a figure only by its caption).
    std::uint64_t word_count() const;
    bool operator==(const Article&) const = default;
};

// The sections that carry notes for the editor, as the article screen reads
// them: [{"id", "heading", "warnings"}, ...], compact.
std::string section_notes_json(const Article& article);

// A quotation from the video that a section answer may carry.
struct QuoteOut {
    std::string text;
    std::int64_t timestamp_ms = 0;
    bool operator==(const QuoteOut&) const = default;
};

// A model's answer for one section.
struct SectionOutput {
    std::string heading;
    std::vector<Block> blocks;
    std::optional<QuoteOut> quote;

    static json::JsonResult<SectionOutput> from_json_value(const nlohmann::json& j);
    static json::JsonResult<SectionOutput> from_json_value(const json::Value& v);
    // The answer with its quote placed as a block after the first paragraph.
    SectionOutput normalized() &&;
    bool operator==(const SectionOutput&) const = default;
};

// Words of one text: runs of characters that are not Unicode white space.
std::uint64_t text_word_count(std::string_view text);

// Words of the text nodes of an editor document.
std::uint64_t doc_word_count(const nlohmann::json& doc);

// Record readers for the other data-model modules (the reply records read
// blocks and FAQ items inside their own records).
json::JsonResult<Block> read_block(const json::Reader& r, const json::Value& v);
Result<void, json::Error> read_faq_item(const json::Reader& r, const json::Value& v, FaqItem& out);
Result<void, json::Error> read_faq_list(const json::Reader& r, const json::Value& v, std::vector<FaqItem>& out);
Result<void, json::Error> read_block_list(const json::Reader& r, const json::Value& v, std::vector<Block>& out);

// Files of the job folder nest no deeper than this.
inline constexpr int kMaxFileDepth = json::kDefaultMaxDepth;

}  // namespace clipwren::writing::article

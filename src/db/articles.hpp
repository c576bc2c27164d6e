#pragma once
// The rows of the articles table as the rest of the program sees them.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace clipwren::db {

// An article as stored: the TipTap document is kept as JSON text.
struct ArticleRecord {
    std::string id;
    std::string job_id;
    std::string title;
    std::string language;
    std::string doc_json;  // the editor document, never parsed here
    int64_t word_count = 0;
    // The prompt set that produced the generated text (`None` for articles created before versioning).
    std::optional<std::string> prompt_version;
    int64_t created_at = 0;
    int64_t updated_at = 0;

    bool operator==(const ArticleRecord&) const = default;
};

// Lightweight row for lists (no document body).
struct ArticleSummary {
    std::string id;
    std::string job_id;
    std::string title;
    int64_t word_count = 0;
    int64_t updated_at = 0;

    bool operator==(const ArticleSummary&) const = default;
};

// What is kept with an article beside its document: the writer's notes
// (compact JSON, the sections that carry them) and the search metadata
// (compact JSON). None: stored before they were kept with the article.
struct ArticleNotes {
    std::optional<std::string> notes_json;
    std::optional<std::string> seo_json;
};

// Wire form: every field in declaration order, an absent value as null,
// doc_json as a string holding the document's text.
void to_json(nlohmann::ordered_json& j, const ArticleRecord& a);
void to_json(nlohmann::ordered_json& j, const ArticleSummary& a);

}  // namespace clipwren::db

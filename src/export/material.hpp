#pragma once
// The loaders every export and publishing command starts with: the job's
// stored article row with its editor document, and with article.json.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "db/articles.hpp"
#include "error.hpp"
#include "writing/article.hpp"

namespace clipwren {
struct AppState;
}

namespace clipwren::exports::material {

inline constexpr std::string_view kNoArticle = "This video has no article yet.";
inline constexpr std::string_view kNoArticleFile = "The article file is missing. Generate the article again.";

struct ArticleAndDoc {
    db::ArticleRecord record;
    nlohmann::json doc;
};

struct PublishMaterial {
    db::ArticleRecord record;
    nlohmann::json doc;
    writing::article::Article article;
};

// NotFound "This video has no article yet." without a row; Internal with the
// parser's text when the stored document is not JSON.
AppResult<ArticleAndDoc> article_and_doc(const AppState& state, const std::string& job_id);
// The same, and article.json from the job's project folder: NotFound "The
// article file is missing. Generate the article again." when it cannot be
// read, Internal with the parser's text when it does not parse.
AppResult<PublishMaterial> publish_material(const AppState& state, const std::string& job_id);

struct ExportMaterial {
    db::ArticleRecord record;
    nlohmann::json doc;
    writing::article::Seo seo;
    // What the export has to go without, in words for the user; none when
    // nothing is missing.
    std::optional<std::string> missing;
};

// What an export of the article screen works from: the stored article and
// its search metadata, kept with the article, else read from article.json.
// When neither holds them, the title stands in and `missing` says so; the
// article is never made again for it.
AppResult<ExportMaterial> export_material(const AppState& state, const std::string& job_id);

// article.json of the job whose stored id is `job_id`: Internal when the id
// would lead out of the projects folder.
AppResult<std::filesystem::path> article_file(const AppState& state, const std::string& job_id);
// The file's bytes, or none when it (or its folder) does not exist; any other
// failure (no permission, a folder in its place) is Internal.
AppResult<std::optional<std::string>> read_article_file(const std::filesystem::path& path);

}  // namespace clipwren::exports::material

/*
 * Loads a job's article row and parses its stored JSON, and for publishing adds the article read
 * from article.json in the project folder, turning a missing row, a missing file or unreadable
 * JSON into an error result.
 */
#include "commands/material.hpp"

#include "db/mod.hpp"
#include "jobs/queue.hpp"
#include "lib.hpp"
#include "util/files.hpp"

namespace clipwren::commands {

AppResult<ArticleAndDoc> article_and_doc(const AppState& state, const std::string& job_id) {
    CW_TRY_ASSIGN(auto row, state.queue->db().get_article_for_job(job_id));
    if (!row) return err(AppError::not_found(std::string(kNoArticle)));
    ArticleAndDoc out{std::move(*row), nullptr};
    try {
        // Parsed from out.record, because row was moved from above and its text can no longer be
        // relied on.
        out.doc = nlohmann::json::parse(out.record.doc_json);
    } catch (const std::exception& e) {
        return err(AppError::from_json_error(e.what()));
    }
    return out;
}

AppResult<PublishMaterial> publish_material(const AppState& state, const std::string& job_id) {
    CW_TRY_ASSIGN(auto loaded, article_and_doc(state, job_id));
    auto text = files::read_bytes(state.queue->project_dir(job_id) / "article.json");
    if (!text) return err(AppError::not_found(std::string(kNoArticleFile)));
    auto article = writing::article::Article::read_json(*text);
    if (!article.ok()) return err(AppError::from_json_error(article.error().text()));
    return PublishMaterial{std::move(loaded.record), std::move(loaded.doc), std::move(article).value()};
}

}  // namespace clipwren::commands

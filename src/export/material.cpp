/*
 * Turns a job id into what exporting and publishing work on: the stored row, its editor document
 * parsed from the row's JSON text, and article data from disk. Both larger loaders begin with
 * article_and_doc() and then use the id held in the row it returned, which article_file() checks
 * before it becomes a path. publish_material() needs article.json and fails without it;
 * export_material() tries the kept notes, then the file, then falls back on the title.
 */
#include "export/material.hpp"

#include "db/mod.hpp"
#include "jobs/queue.hpp"
#include "lib.hpp"
#include "util/files.hpp"

namespace clipwren::exports::material {

AppResult<ArticleAndDoc> article_and_doc(const AppState& state, const std::string& job_id) {
    CW_TRY_ASSIGN(auto row, state.queue->db().get_article_for_job(job_id));
    if (!row) return err(AppError::not_found(std::string(kNoArticle)));
    // The row is moved first, so the parse below has to read doc_json from out.record; `row` no
    // longer holds it.
    ArticleAndDoc out{std::move(*row), nullptr};
    try {
        out.doc = nlohmann::json::parse(out.record.doc_json);
    } catch (const std::exception& e) {
        return err(AppError::from_json_error(e.what()));
    }
    return out;
}

AppResult<std::filesystem::path> article_file(const AppState& state, const std::string& job_id) {
    // The id comes from a stored row; it still must name one folder right
    // inside the projects folder.
    const auto& projects = state.queue->projects_dir();
    // The view is given its length of 3 so that the NUL counts as one of the characters looked
    // for. "a/b" fails here, as do an empty id, "." and "..".
    bool plain = !job_id.empty() && job_id != "." && job_id != ".." &&
                 job_id.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
    auto dir = (projects / job_id).lexically_normal();
    if (!plain || dir.parent_path() != projects.lexically_normal()) {
        return err(AppError::internal("job id " + job_id + " does not name a project folder"));
    }
    return dir / "article.json";
}

AppResult<std::optional<std::string>> read_article_file(const std::filesystem::path& path) {
    std::error_code ec;
    // With `ec` the call reports instead of throwing. Only a path that is not there gives the
    // empty result; other troubles go on to read_bytes(), whose error is then returned with the
    // path.
    auto st = std::filesystem::status(path, ec);
    if (st.type() == std::filesystem::file_type::not_found) return std::optional<std::string>();
    auto bytes = ::clipwren::files::read_bytes(path);
    if (!bytes.ok()) return err(AppError::from_file_error(bytes.error() + ": " + path.string()));
    return std::optional<std::string>(std::move(bytes).value());
}

AppResult<PublishMaterial> publish_material(const AppState& state, const std::string& job_id) {
    CW_TRY_ASSIGN(auto loaded, article_and_doc(state, job_id));
    CW_TRY_ASSIGN(auto path, article_file(state, loaded.record.job_id));
    CW_TRY_ASSIGN(auto text, read_article_file(path));
    if (!text) return err(AppError::not_found(std::string(kNoArticleFile)));
    auto article = writing::article::Article::read_json(*text);
    if (!article.ok()) return err(AppError::from_json_error(article.error().text()));
    return PublishMaterial{std::move(loaded.record), std::move(loaded.doc), std::move(article).value()};
}

AppResult<ExportMaterial> export_material(const AppState& state, const std::string& job_id) {
    CW_TRY_ASSIGN(auto loaded, article_and_doc(state, job_id));
    ExportMaterial out{std::move(loaded.record), std::move(loaded.doc), {}, std::nullopt};
    CW_TRY_ASSIGN(auto kept, state.queue->db().get_article_notes_for_job(out.record.job_id));
    // Kept metadata that does not parse is no error: control falls through to article.json below.
    if (kept && kept->seo_json) {
        auto seo = writing::article::Seo::read_json(*kept->seo_json);
        if (seo.ok()) {
            out.seo = std::move(seo).value();
            return out;
        }
    }
    // An article stored before its metadata was kept with it.
    std::string why;
    auto path = article_file(state, out.record.job_id);
    // A bad id ends the export, while the failures after it only fill `why`.
    if (!path.ok()) return path.error();
    auto text = read_article_file(path.value());
    if (!text.ok()) {
        why = text.error().message();
    } else if (!text.value()) {
        why = "its file " + path.value().string() + " is missing";
    } else {
        auto article = writing::article::Article::read_json(*text.value());
        if (article.ok()) {
            out.seo = std::move(article.value().seo);
            return out;
        }
        why = path.value().string() + " is damaged (" + article.error().text() + ")";
    }
    out.seo.meta_title = out.record.title;
    out.seo.slug = out.record.title;
    out.missing = "The search description and keywords of this article could not be read (" + why +
                  "), so the export has none; the file is named after the title.";
    return out;
}

}  // namespace clipwren::exports::material

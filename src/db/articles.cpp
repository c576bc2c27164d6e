// Article rows and the screenshot rows of a job.
#include "db/articles.hpp"

#include <nlohmann/json.hpp>

#include "db/mod.hpp"
#include "db/sql.hpp"
#include "pipeline/frames.hpp"

namespace clipwren::db {

void to_json(nlohmann::ordered_json& j, const ArticleRecord& a) {
    j = nlohmann::ordered_json::object();
    j["id"] = a.id;
    j["job_id"] = a.job_id;
    j["title"] = a.title;
    j["language"] = a.language;
    j["doc_json"] = a.doc_json;
    j["word_count"] = a.word_count;
    j["prompt_version"] = a.prompt_version ? nlohmann::ordered_json(*a.prompt_version) : nullptr;
    j["created_at"] = a.created_at;
    j["updated_at"] = a.updated_at;
}

void to_json(nlohmann::ordered_json& j, const ArticleSummary& a) {
    j = nlohmann::ordered_json::object();
    j["id"] = a.id;
    j["job_id"] = a.job_id;
    j["title"] = a.title;
    j["word_count"] = a.word_count;
    j["updated_at"] = a.updated_at;
}

AppResult<std::optional<ArticleRecord>> Db::get_article_for_job(std::string_view job_id) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("SELECT id, job_id, title, language, doc_json, word_count, prompt_version, "
                                        "created_at, updated_at FROM articles WHERE job_id = ?1"));
    st.bind(1, job_id);
    return st.first([](const Stmt& row) -> AppResult<ArticleRecord> {
        ArticleRecord a;
        CW_TRY_ASSIGN(a.id, row.text(0));
        CW_TRY_ASSIGN(a.job_id, row.text(1));
        CW_TRY_ASSIGN(a.title, row.text(2));
        CW_TRY_ASSIGN(a.language, row.text(3));
        CW_TRY_ASSIGN(a.doc_json, row.text(4));
        CW_TRY_ASSIGN(a.word_count, row.int64(5));
        a.prompt_version = row.opt_text(6);
        CW_TRY_ASSIGN(a.created_at, row.int64(7));
        CW_TRY_ASSIGN(a.updated_at, row.int64(8));
        return a;
    });
}

AppResult<void> Db::replace_frames(std::string_view job_id,
                                   const std::vector<pipeline::frames::FrameRecord>& frames) const {
    CW_TRY_ASSIGN(auto conn, connect());
    return conn.transaction([&]() -> AppResult<void> {
        CW_TRY_ASSIGN(auto del, conn.prepare("DELETE FROM frames WHERE job_id = ?1"));
        del.bind(1, job_id);
        CW_TRY(del.run());
        CW_TRY_ASSIGN(auto ins, conn.prepare("INSERT INTO frames (id, job_id, timestamp_ms, path, dhash, sharpness, "
                                             "caption, frame_type, visible_text, usefulness) "
                                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
        for (const auto& f : frames) {
            ins.bind(1, f.id)
                .bind(2, job_id)
                .bind(3, f.timestamp_ms)
                .bind(4, f.path)
                .bind(5, f.dhash)
                .bind(6, f.sharpness)
                .bind(7, f.caption)
                .bind(8, f.frame_type)
                .bind(9, f.visible_text)
                .bind(10, f.usefulness);
            CW_TRY(ins.run());
            CW_TRY(ins.reset());
        }
        return ok_v;
    });
}

}  // namespace clipwren::db

// Article rows and the screenshot rows of a job.
#include "db/articles.hpp"

#include <nlohmann/json.hpp>

#include "db/mod.hpp"
#include "db/scheduled.hpp"
#include "db/sql.hpp"
#include "util/ids.hpp"
#include "util/shown.hpp"
#include "util/unicode.hpp"
#include "writing/frames.hpp"

namespace clipwren::db {

// Reads and writes a job's article, the article's revisions and the job's frame rows. Each Db
// method opens its own connection, prepares its statements and returns the first error it meets;
// methods that run several writes do so inside one transaction, so that the rows change together.
// replace_article_for_job stores generated text and update_article_doc stores a new document for
// an existing article, and both add a revision. The revision's reason links them: one other than
// 'generated' makes a later replacement keep the article's row and id. The to_json overloads give
// the JSON form of the records.
void to_json(nlohmann::ordered_json& j, const ArticleRecord& a) {
    j = nlohmann::ordered_json::object();
    j["id"] = a.id;
    j["job_id"] = a.job_id;
    j["title"] = a.title;
    j["language"] = a.language;
    j["doc_json"] = a.doc_json;
    j["word_count"] = a.word_count;
    // Wrapping the string makes the conditional yield a JSON value on both sides. Without it the
    // expression would try to build a std::string from nullptr instead of giving JSON null.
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

namespace {

// read_article takes these columns by position, so a change here needs the same change there. The
// trailing space lets callers append their WHERE clause directly.
constexpr std::string_view kArticleColumns =
    "SELECT id, job_id, title, language, doc_json, word_count, prompt_version, created_at, updated_at FROM articles ";

AppResult<ArticleRecord> read_article(const Stmt& row) {
    ArticleRecord a;
    CW_TRY(row.columns(a.id, a.job_id, a.title, a.language, a.doc_json, a.word_count, a.prompt_version, a.created_at,
                       a.updated_at));
    // The title every export and publishing reads: a title stored before it
    // was bounded and made inert reaches them so too.
    a.title = shown::title(a.title);
    return a;
}

// Revisions an article keeps.
constexpr int kRevisionsKept = 50;

}  // namespace

// Gives an empty optional when the job has no article. The query needs no ORDER BY after
// replace_article_for_job has run, since that leaves the job with a single article.
AppResult<std::optional<ArticleRecord>> Db::get_article_for_job(std::string_view job_id) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare(std::string(kArticleColumns) + "WHERE job_id = ?1"));
    st.bind(1, job_id);
    return st.first(read_article);
}

AppResult<ArticleRecord> Db::require_article(std::string_view id) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare(std::string(kArticleColumns) + "WHERE id = ?1"));
    st.bind(1, id);
    CW_TRY_ASSIGN(auto row, st.first(read_article));
    // An unknown id becomes an error here, so callers get a record or a failure and have no empty
    // case to handle.
    if (!row) return AppError::not_found("article " + std::string(id));
    return std::move(*row);
}

AppResult<std::vector<ArticleSummary>> Db::list_articles() const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("SELECT id, job_id, title, word_count, updated_at FROM articles "
                                        "ORDER BY updated_at DESC"));
    return st.all([](const Stmt& row) -> AppResult<ArticleSummary> {
        ArticleSummary a;
        CW_TRY(row.columns(a.id, a.job_id, a.title, a.word_count, a.updated_at));
        return a;
    });
}

// Replaces the document and word count and records the same document as a revision. The title,
// language and prompt version stay as they were.
AppResult<void> Db::update_article_doc(std::string_view id, std::string_view doc_json, int64_t word_count,
                                       std::string_view reason) const {
    CW_TRY_ASSIGN(auto conn, connect());
    return conn.transaction([&]() -> AppResult<void> {
        // One clock reading serves both rows, so the article's updated_at equals the created_at of
        // its newest revision.
        const int64_t now = scheduled::now_ms();
        CW_TRY_ASSIGN(auto up, conn.prepare("UPDATE articles SET doc_json = ?1, word_count = ?2, updated_at = ?3 "
                                            "WHERE id = ?4"));
        up.bind(1, doc_json).bind(2, word_count).bind(3, now).bind(4, id);
        CW_TRY(up.run());
        // Must be read straight after the UPDATE, because the INSERT below would change the count.
        // Zero means no article has this id, and returning here keeps a revision from being added
        // for it.
        if (conn.changes() == 0) return AppError::not_found("article " + std::string(id));
        // The reason matters beyond display: with anything but 'generated',
        // replace_article_for_job will later keep this article's id.
        CW_TRY_ASSIGN(auto ins, conn.prepare("INSERT INTO article_revisions (article_id, doc_json, reason, created_at) "
                                             "VALUES (?1, ?2, ?3, ?4)"));
        ins.bind(1, id).bind(2, doc_json).bind(3, reason).bind(4, now);
        CW_TRY(ins.run());
        // Keeps the 50 revisions with the highest ids, whatever their reason. With 50 stored, the
        // insert above makes 51 and the lowest id is deleted. Ordering by id also settles
        // revisions written in the same millisecond, which created_at could not.
        CW_TRY_ASSIGN(auto prune, conn.prepare("DELETE FROM article_revisions WHERE article_id = ?1 AND id NOT IN "
                                               "(SELECT id FROM article_revisions WHERE article_id = ?1 "
                                               "ORDER BY id DESC LIMIT ?2)"));
        prune.bind(1, id).bind(2, kRevisionsKept);
        CW_TRY(prune.run());
        return ok_v;
    });
}

// Stores freshly generated text as the job's one article and returns its id: the old id if an
// edited article was kept, a new UUID otherwise. Callers must therefore use the returned id and
// not assume that it changed or stayed.
AppResult<std::string> Db::replace_article_for_job(std::string_view job_id, std::string_view title,
                                                  std::string_view language, std::string_view doc_json,
                                                  int64_t word_count, std::string_view prompt_version,
                                                  const std::optional<std::string>& notes_json,
                                                  const std::optional<std::string>& seo_json) const {
    CW_TRY_ASSIGN(auto conn, connect());
    return conn.transaction([&]() -> AppResult<std::string> {
        // An article the user has saved edits of stays, with those edits.
        CW_TRY_ASSIGN(auto find, conn.prepare("SELECT a.id FROM articles a WHERE a.job_id = ?1 AND EXISTS "
                                              "(SELECT 1 FROM article_revisions r WHERE r.article_id = a.id "
                                              "AND r.reason IS NOT 'generated') ORDER BY a.created_at, a.id LIMIT 1"));
        find.bind(1, job_id);
        // Empty when no article of the job has such a revision. If several do, the oldest is kept,
        // with the id breaking ties. IS NOT also counts a revision whose reason is NULL as an
        // edit, which <> would not.
        CW_TRY_ASSIGN(auto kept, find.first([](const Stmt& row) { return row.text(0); }));

        // With an article kept, this removes the job's others. With none, ?2 is NULL and `id IS
        // NOT NULL` matches every article of the job; written as <>, the comparison with NULL
        // would delete nothing.
        CW_TRY_ASSIGN(auto del, conn.prepare("DELETE FROM articles WHERE job_id = ?1 AND id IS NOT ?2"));
        del.bind(1, job_id).bind(2, kept);
        CW_TRY(del.run());
        const std::string id = kept ? *kept : ids::uuid_v4();
        const int64_t now = scheduled::now_ms();
        if (kept) {
            CW_TRY_ASSIGN(auto up, conn.prepare("UPDATE articles SET title = ?2, language = ?3, doc_json = ?4, "
                                                "word_count = ?5, prompt_version = ?6, updated_at = ?7, "
                                                "notes_json = ?8, seo_json = ?9 WHERE id = ?1"));
            // The row takes the new text but keeps its id and created_at. The saved edits live on
            // only as revisions.
            up.bind(1, id).bind(2, title).bind(3, language).bind(4, doc_json).bind(5, word_count);
            up.bind(6, prompt_version).bind(7, now).bind(8, notes_json).bind(9, seo_json);
            CW_TRY(up.run());
            // Drops the earlier generated revision, as a new one is added below. For example,
            // generated, edit, edit becomes edit, edit, generated. The edits remain, so the next
            // replacement finds them and keeps this article again.
            CW_TRY_ASSIGN(auto old, conn.prepare("DELETE FROM article_revisions WHERE article_id = ?1 "
                                                 "AND reason = 'generated'"));
            old.bind(1, id);
            CW_TRY(old.run());
        } else {
            CW_TRY_ASSIGN(auto ins, conn.prepare("INSERT INTO articles (id, job_id, title, language, doc_json, "
                                                 "word_count, prompt_version, created_at, updated_at, notes_json, "
                                                 "seo_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?8, ?7, ?7, ?9, ?10)"));
            // The numbers do not follow the column order: ?7 is the time and fills both created_at
            // and updated_at, while prompt_version is ?8.
            ins.bind(1, id).bind(2, job_id).bind(3, title).bind(4, language).bind(5, doc_json);
            ins.bind(6, word_count).bind(7, now).bind(8, prompt_version).bind(9, notes_json).bind(10, seo_json);
            CW_TRY(ins.run());
        }
        // Runs for a kept and a new article alike. Marked 'generated', this revision does not
        // count as an edit, so an article with no other kind is replaced outright next time.
        CW_TRY_ASSIGN(auto rev, conn.prepare("INSERT INTO article_revisions (article_id, doc_json, reason, created_at) "
                                             "VALUES (?1, ?2, 'generated', ?3)"));
        rev.bind(1, id).bind(2, doc_json).bind(3, now);
        CW_TRY(rev.run());
        return id;
    });
}

// An empty result means the job has no article. An article stored without notes or metadata gives
// an ArticleNotes whose fields are empty instead.
AppResult<std::optional<ArticleNotes>> Db::get_article_notes_for_job(std::string_view job_id) const {
    CW_TRY_ASSIGN(auto conn, connect());
    // The same article as `get_article_for_job` picks.
    CW_TRY_ASSIGN(auto st, conn.prepare("SELECT notes_json, seo_json FROM articles WHERE job_id = ?1"));
    st.bind(1, job_id);
    return st.first([](const Stmt& row) -> AppResult<ArticleNotes> {
        ArticleNotes n;
        CW_TRY(row.columns(n.notes_json, n.seo_json));
        return n;
    });
}

// Swaps the job's whole set of frames for the given one. An empty vector leaves the job with no
// frame rows.
AppResult<void> Db::replace_frames(std::string_view job_id,
                                   const std::vector<writing::frames::FrameRecord>& frames) const {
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
            // The one prepared statement serves every frame and must be reset before it can be
            // bound and run again. All ten values are bound anew each round, so none carries over
            // from the frame before.
            CW_TRY(ins.reset());
        }
        return ok_v;
    });
}

}  // namespace clipwren::db

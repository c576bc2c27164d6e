// Scheduled post rows and the store's clock.
#include "db/scheduled.hpp"

#include <nlohmann/json.hpp>

#include "db/mod.hpp"
#include "db/sql.hpp"

namespace clipwren::db::scheduled {

// Negative counts become 0, so an instant 5 ms before the epoch gives 0 and the stamps stored from
// here are not negative.
int64_t unix_ms(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

int64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

// Integer division drops the fraction: 1999 ms gives 1. Seconds are the unit of run_at, while
// created_at and updated_at hold milliseconds, so the two clocks must not be swapped in a query.
int64_t now_secs() { return now_ms() / 1000; }

}  // namespace clipwren::db::scheduled

namespace clipwren::db {

namespace {

// Read by position in read_post, so a column added or moved here must be added or moved there too.
// Callers append their WHERE or ORDER BY directly.
constexpr std::string_view kScheduledColumns =
    "SELECT id, job_id, target_id, target_name, target_kind, title, run_at, mode, status, remote_id, link, message, "
    "created_at, updated_at, site_url, identity FROM scheduled_posts";

// Turns the current result row into a ScheduledPost, or returns the decoding error of the column
// that failed.
AppResult<ScheduledPost> read_post(const Stmt& st) {
    ScheduledPost p;
    CW_TRY(st.columns(p.id, p.job_id, p.target_id, p.target_name, p.target_kind, p.title, p.run_at, p.mode, p.status,
                      p.remote_id, p.link, p.message, p.created_at, p.updated_at, p.site_url, p.identity));
    return p;
}

// The rows of one mode and status due at or before `now_secs`, earliest first.
AppResult<std::vector<ScheduledPost>> due_posts(const Db& db, std::string_view mode, std::string_view status,
                                                int64_t now_secs) {
    CW_TRY_ASSIGN(auto conn, db.connect());
    CW_TRY_ASSIGN(auto st, conn.prepare(std::string(kScheduledColumns) +
                                        " WHERE mode = ?1 AND status = ?2 AND run_at <= ?3 ORDER BY run_at"));
    // now_secs is in seconds like run_at. A post stays in this result on later calls until its
    // status or run_at changes, so the caller has to move it on.
    st.bind(1, mode).bind(2, status).bind(3, now_secs);
    return st.all(read_post);
}

}  // namespace

// Writes the keys in the order of the assignments, which ordered_json preserves. site_url and
// identity are left out, so a reader of this JSON does not see them.
void to_json(nlohmann::ordered_json& j, const ScheduledPost& p) {
    // An empty optional becomes an explicit null, so the key is present either way.
    auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
    j = nlohmann::ordered_json::object();
    j["id"] = p.id;
    j["job_id"] = p.job_id;
    j["target_id"] = p.target_id;
    j["target_name"] = p.target_name;
    j["target_kind"] = p.target_kind;
    j["title"] = p.title;
    j["run_at"] = p.run_at;
    j["mode"] = p.mode;
    j["status"] = p.status;
    j["remote_id"] = opt(p.remote_id);
    j["link"] = opt(p.link);
    j["message"] = opt(p.message);
    j["created_at"] = p.created_at;
    j["updated_at"] = p.updated_at;
}

AppResult<std::optional<ScheduledPost>> Db::get_scheduled_post(std::string_view id) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare(std::string(kScheduledColumns) + " WHERE id = ?1"));
    st.bind(1, id);
    return st.first(read_post);
}

// Covers every mode and status; posts with the same run_at follow in order of creation.
AppResult<std::vector<ScheduledPost>> Db::list_scheduled_posts() const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare(std::string(kScheduledColumns) + " ORDER BY run_at, created_at"));
    return st.all(read_post);
}

// Tells whether the job already has an unfinished post for this target. The answer can be outdated
// by the time the caller acts on it, so insert_scheduled_post_if_free repeats the test inside its
// INSERT; the status lists of both must stay the same.
AppResult<bool> Db::has_open_schedule(std::string_view job_id, std::string_view target_id) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("SELECT EXISTS (SELECT 1 FROM scheduled_posts WHERE job_id = ?1 AND "
                                        "target_id = ?2 AND status IN ('pending', 'scheduled', 'sending'))"));
    st.bind(1, job_id).bind(2, target_id);
    // SELECT EXISTS yields exactly one row holding 0 or 1, so the bool from step() carries no news
    // and only its error matters.
    CW_TRY(st.step());
    CW_TRY_ASSIGN(int64_t found, st.int64(0));
    return found != 0;
}

namespace {

// Stops after the column list because the two inserts continue differently: one with VALUES, the
// other with a SELECT that may yield no row.
constexpr std::string_view kInsert =
    "INSERT INTO scheduled_posts (id, job_id, target_id, target_name, target_kind, title, run_at, mode, status, "
    "remote_id, link, message, created_at, updated_at, site_url, identity) ";

// Binds ?1 to ?16 in the column order of kInsert, for both inserts. insert_scheduled_post_if_free
// also uses ?2 and ?3 in its subquery as job and target, so those two numbers cannot move without
// changing that SQL.
void bind_post(Stmt& st, const ScheduledPost& p) {
    st.bind(1, p.id)
        .bind(2, p.job_id)
        .bind(3, p.target_id)
        .bind(4, p.target_name)
        .bind(5, p.target_kind)
        .bind(6, p.title)
        .bind(7, p.run_at)
        .bind(8, p.mode)
        .bind(9, p.status)
        .bind(10, p.remote_id)
        .bind(11, p.link)
        .bind(12, p.message)
        .bind(13, p.created_at)
        .bind(14, p.updated_at)
        .bind(15, p.site_url)
        .bind(16, p.identity);
}

}  // namespace

// Inserts the post unless its job and target already have one that is pending, scheduled or
// sending. Rows that are sent, failed or cancelled do not block a new one.
AppResult<bool> Db::insert_scheduled_post_if_free(const ScheduledPost& p) const {
    CW_TRY_ASSIGN(auto conn, connect());
    // One statement: two calls for the same job and target cannot both pass.
    CW_TRY_ASSIGN(auto st, conn.prepare(std::string(kInsert) +
                                        "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16 "
                                        "WHERE NOT EXISTS (SELECT 1 FROM scheduled_posts WHERE job_id = ?2 AND "
                                        "target_id = ?3 AND status IN ('pending', 'scheduled', 'sending'))"));
    bind_post(st, p);
    CW_TRY(st.run());
    // The SELECT yields one row or none, so changes() is 1 when the post went in and 0 when an
    // open one was in the way.
    return conn.changes() == 1;
}

// Moves a post to 'scheduled' with its remote id and link, but only if its status is still
// `expected`. If fail_interrupted_sends has turned a 'sending' row into 'failed' meanwhile, a call
// expecting 'sending' matches no row and returns false.
AppResult<bool> Db::settle_wordpress_post(std::string_view id, int64_t remote_id, std::string_view link,
                                          std::string_view message, std::string_view expected) const {
    CW_TRY_ASSIGN(auto conn, connect());
    // updated_at stays as inserted: the post as the user sees it is new
    // (created_at equals updated_at), and the sender spaces its checks by it.
    CW_TRY_ASSIGN(auto st, conn.prepare("UPDATE scheduled_posts SET status = 'scheduled', remote_id = ?2, link = ?3, "
                                        "message = ?4 WHERE id = ?1 AND status = ?5"));
    st.bind(1, id).bind(2, remote_id).bind(3, link).bind(4, message).bind(5, expected);
    CW_TRY(st.run());
    return conn.changes() == 1;
}

// Records the remote post while the row stays 'sending', so the id and link are kept even if the
// send is later marked failed. updated_at is not touched, so the age fail_interrupted_sends looks
// at does not change. False means the row is gone or has left 'sending'.
AppResult<bool> Db::note_wordpress_post(std::string_view id, int64_t remote_id, std::string_view link) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("UPDATE scheduled_posts SET remote_id = ?2, link = ?3 "
                                        "WHERE id = ?1 AND status = 'sending'"));
    st.bind(1, id).bind(2, remote_id).bind(3, link);
    CW_TRY(st.run());
    return conn.changes() == 1;
}

// Works like note_wordpress_post for the identity: only a row still 'sending' takes it, and
// neither status nor updated_at changes.
AppResult<bool> Db::note_post_identity(std::string_view id, std::string_view identity) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("UPDATE scheduled_posts SET identity = ?2 WHERE id = ?1 AND status = 'sending'"));
    st.bind(1, id).bind(2, identity);
    CW_TRY(st.run());
    return conn.changes() == 1;
}

// Fills in the site address of a target's WordPress posts that have none and returns how many it
// filled. Addresses already stored are kept, so a repeat call with another address changes nothing
// for them.
AppResult<int64_t> Db::keep_post_sites(std::string_view target_id, std::string_view site_url) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("UPDATE scheduled_posts SET site_url = ?2 WHERE target_id = ?1 AND "
                                        "mode = 'wordpress' AND site_url IS NULL"));
    st.bind(1, target_id).bind(2, site_url);
    CW_TRY(st.run());
    return static_cast<int64_t>(conn.changes());
}

// Fails the posts left in 'sending' whose updated_at lies before before_ms, and returns their
// number. The bound is in milliseconds and strict: with 5000, a row stamped 4999 fails and one
// stamped 5000 stays. touch_scheduled_post moves the stamp forward and so keeps a row out of
// reach.
AppResult<int64_t> Db::fail_interrupted_sends(int64_t before_ms, std::string_view message) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("UPDATE scheduled_posts SET status = 'failed', message = ?2, updated_at = ?3 "
                                        "WHERE status = 'sending' AND updated_at < ?1"));
    st.bind(1, before_ms).bind(2, message).bind(3, scheduled::now_ms());
    CW_TRY(st.run());
    return static_cast<int64_t>(conn.changes());
}

// Inserts without looking for an open post of the same job and target; a caller that needs that
// rule uses insert_scheduled_post_if_free.
AppResult<void> Db::insert_scheduled_post(const ScheduledPost& p) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare(std::string(kInsert) +
                                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)"));
    bind_post(st, p);
    return st.run();
}

// Changes the status only if it still is expected_status, so of two callers making the same move
// to a different status one gets true and the other false. An empty run_at or link keeps the
// stored value, while an empty message clears the old one.
AppResult<bool> Db::update_scheduled_post(std::string_view id, std::string_view expected_status,
                                          std::string_view status, std::optional<int64_t> run_at,
                                          std::optional<std::string_view> link,
                                          std::optional<std::string_view> message) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("UPDATE scheduled_posts SET status = ?2, run_at = COALESCE(?3, run_at), "
                                        "link = COALESCE(?4, link), message = ?5, updated_at = ?6 "
                                        "WHERE id = ?1 AND status = ?7"));
    st.bind(1, id)
        .bind(2, status)
        .bind(3, run_at)
        .bind(4, link)
        .bind(5, message)
        .bind(6, scheduled::now_ms())
        .bind(7, expected_status);
    CW_TRY(st.run());
    return conn.changes() == 1;
}

// Renews updated_at whatever the status is. An id that matches no row is still a success, since
// the number of changes is not checked.
AppResult<void> Db::touch_scheduled_post(std::string_view id) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("UPDATE scheduled_posts SET updated_at = ?2 WHERE id = ?1"));
    st.bind(1, id).bind(2, scheduled::now_ms());
    return st.run();
}

// Only rows still carrying old_name are renamed; a post of this target stored under another name
// keeps it.
AppResult<void> Db::rename_scheduled_target(std::string_view target_id, std::string_view old_name,
                                            std::string_view new_name) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("UPDATE scheduled_posts SET target_name = ?3 WHERE target_id = ?1 AND "
                                        "target_name = ?2"));
    st.bind(1, target_id).bind(2, old_name).bind(3, new_name);
    return st.run();
}

// Deletes in any status, and succeeds as well when the row does not exist.
AppResult<void> Db::delete_scheduled_post(std::string_view id) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("DELETE FROM scheduled_posts WHERE id = ?1"));
    st.bind(1, id);
    return st.run();
}

// Posts this program has to send itself wait as 'pending'.
AppResult<std::vector<ScheduledPost>> Db::due_local_posts(int64_t now_secs) const {
    return due_posts(*this, "local", "pending", now_secs);
}

// Posts the site publishes wait as 'scheduled', the status settle_wordpress_post gives them, so
// these are the ones whose publishing time has come.
AppResult<std::vector<ScheduledPost>> Db::due_wordpress_posts(int64_t now_secs) const {
    return due_posts(*this, "wordpress", "scheduled", now_secs);
}

}  // namespace clipwren::db

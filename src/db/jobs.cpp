// Queries on the `jobs` table.
#include <algorithm>
#include <functional>
#include <optional>

#include "db/mod.hpp"
#include "db/scheduled.hpp"
#include "db/sql.hpp"
#include "jobs/model.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/shown.hpp"

namespace clipwren::db {

using jobs::model::Job;
using jobs::model::JobRow;
using jobs::model::JobRowView;
using jobs::model::JobStatus;
using jobs::model::Stage;

namespace {

// Bounds the rounds of read, check and write in change_status_core. A round is lost when the row
// no longer has the status that was read; after the third loss the caller gets an invalid_state
// error instead of an endless loop.
constexpr int kAttempts = 3;

// A text column that may not be NULL, where the statement holds it.
AppResult<void> view_text(const Stmt& st, int col, std::string_view& out) {
    // No copy is made, so `out` is good only until the statement steps again or ends. read_row
    // copies for that reason.
    auto bytes = st.opt_bytes(col);
    if (!bytes) return st.text(col).error();  // the decode error naming the column
    out = *bytes;
    return ok_v;
}

// The columns of `jobs` in table order, as SELECT * and RETURNING * give them.
AppResult<void> view_row(const Stmt& st, JobRowView& row) {
    // Columns are taken by position, so a column put anywhere but at the end of the table shifts
    // every number after it. Columns 0, 5, 6 and 10 must hold text; the nullable ones come through
    // as none. The first column that fails ends the read.
    CW_TRY(view_text(st, 0, row.id));
    row.source_url = st.opt_bytes(1);
    row.source_kind = st.opt_bytes(2);
    row.title = st.opt_bytes(3);
    row.duration_ms = st.opt_int64(4);
    CW_TRY(view_text(st, 5, row.options_json));
    CW_TRY(view_text(st, 6, row.status));
    row.stage = st.opt_bytes(7);
    CW_TRY_ASSIGN(row.progress, st.real(8));
    row.error = st.opt_bytes(9);
    CW_TRY(view_text(st, 10, row.routing_json));
    row.prompt_version = st.opt_bytes(11);
    CW_TRY_ASSIGN(row.created_at, st.int64(12));
    CW_TRY_ASSIGN(row.updated_at, st.int64(13));
    row.stop_request = st.opt_bytes(14);
    row.skipped_stages = st.opt_bytes(15);
    row.fell_short_stages = st.opt_bytes(16);
    return ok_v;
}

// The owning form of view_row, for callers whose statement ends before the row is used.
AppResult<JobRow> read_row(const Stmt& st) {
    JobRowView v;
    CW_TRY(view_row(st, v));
    auto text = [](std::optional<std::string_view> t) {
        return t ? std::optional<std::string>(std::in_place, *t) : std::nullopt;
    };
    // The braces fill the fields by position, and many neighbours have the same type, so two
    // swapped lines would still compile. The order must follow the fields of JobRow.
    return JobRow{std::string(v.id),
                  text(v.source_url),
                  text(v.source_kind),
                  text(v.title),
                  v.duration_ms,
                  std::string(v.options_json),
                  std::string(v.status),
                  text(v.stage),
                  v.progress,
                  text(v.error),
                  std::string(v.routing_json),
                  text(v.prompt_version),
                  v.created_at,
                  v.updated_at,
                  text(v.stop_request),
                  text(v.skipped_stages),
                  text(v.fell_short_stages)};
}

// Every job newest first, the later row first on a tie, read into one job
// that `visit` sees in turn. Jobs are mostly stored in the order they were
// made, so the table is read backwards as it is stored: going through the
// index on created_at would look up each row in the table a second time.
// At the first row out of that order, `restart` is called and the jobs are
// read again through the index.
template <class Visit, class Restart>
AppResult<void> each_job_newest_first(Conn& conn, Visit&& visit, Restart&& restart) {
    // Both are reused for every row, which saves building a new job each time. `visit` therefore
    // has to copy whatever it wants to keep.
    Job job;
    JobRowView row;
    const auto read_one = [&](const Stmt& st) -> AppResult<void> {
        CW_TRY(view_row(st, row));
        // Two kinds of failure part here. A column that view_row cannot take ends the whole
        // listing, while a row whose contents do not convert is logged and still passed to
        // `visit`.
        if (auto failure = job.assign(row)) {
            // A damaged row is shown, so that the user sees why and can delete it.
            log::warn("db::jobs", "job {} cannot be read: {}", job.id, failure->text());
        }
        visit(static_cast<const Job&>(job));
        return ok_v;
    };
    {
        // The inner block ends this statement before the second one is prepared on the same
        // connection.
        CW_TRY_ASSIGN(auto st, conn.prepare("SELECT * FROM jobs ORDER BY rowid DESC"));
        bool in_order = true;
        std::optional<std::int64_t> newer_created_at;
        for (;;) {
            CW_TRY_ASSIGN(bool more, st.step());
            if (!more) break;
            // Row numbers fall as the table is read, so a tie is in order.
            CW_TRY_ASSIGN(auto created_at, st.int64(12));
            // With created_at read as 300, 200, 250, the third row is newer than the one before
            // it, so the pass stops there. Two jobs have been visited by then, and the third has
            // not. Equal times pass, because the comparison is strict.
            if (newer_created_at && created_at > *newer_created_at) {
                in_order = false;
                break;
            }
            newer_created_at = created_at;
            CW_TRY(read_one(st));
        }
        // A complete pass needs no second one. An empty table also ends here, with `visit` never
        // called.
        if (in_order) return ok_v;
    }
    // The second pass starts again from the newest job, so `restart` has to drop everything
    // collected so far or those jobs would appear twice.
    restart();
    CW_TRY_ASSIGN(auto st, conn.prepare("SELECT * FROM jobs ORDER BY created_at DESC, rowid DESC"));
    for (;;) {
        CW_TRY_ASSIGN(bool more, st.step());
        if (!more) return ok_v;
        CW_TRY(read_one(st));
    }
}

// The number of jobs stored, for room made once.
AppResult<std::size_t> job_count(Conn& conn) {
    CW_TRY_ASSIGN(auto counted, conn.prepare("SELECT count(*) FROM jobs"));
    CW_TRY_ASSIGN(auto n, counted.first([](const Stmt& row) { return row.int64(0); }));
    // A missing or negative count becomes 0, since a negative number cast to size_t would ask for
    // an enormous reservation. The count and the listing are separate statements, so the number is
    // a hint for reserving and not a limit.
    return n && *n > 0 ? static_cast<std::size_t>(*n) : 0;
}

// Room for a job's text in the list: about what one with short texts takes.
constexpr std::size_t kListedJobBytes = 900;

// These words are stored in the status column and compared in WHERE clauses as well as shown in
// errors, so changing one changes what stored rows mean.
std::string name(JobStatus s) { return std::string(jobs::model::as_str(s)); }

// One statement that changes rows; the number it changed.
template <class Bind>
AppResult<std::int64_t> write(const Db& db, std::string_view sql, Bind&& bind) {
    // The count is read from the same connection that ran the statement, before it is given up. No
    // matching row is not an error here: the result is 0, and callers that need to know compare it
    // with 1.
    CW_TRY_ASSIGN(auto conn, db.connect());
    CW_TRY_ASSIGN(auto st, conn.prepare(sql));
    bind(st);
    CW_TRY(st.run());
    return conn.changes();
}

// The status change of both public forms. With `leave_running`, a job found
// running is returned unchanged and `was_running` is set.
AppResult<Job> change_status_core(const Db& db, const std::string& id, JobStatus requested,
                                  const std::optional<std::string>& error, const std::function<void()>& between,
                                  bool leave_running, bool& was_running) {
    // Cleared first, so that a value left by the caller cannot be taken for an answer when an
    // error is returned.
    was_running = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Read afresh in each round, so the check below judges the present status. A job deleted
        // in the meantime ends the loop with not_found.
        CW_TRY_ASSIGN(Job current, db.require_job(id));
        // Tested before the transition table, so a running job is handed back as it is and not
        // refused as a forbidden change.
        if (leave_running && current.status == JobStatus::running) {
            was_running = true;
            return current;
        }
        if (!jobs::model::transition_allowed(current.status, requested)) {
            return AppError::invalid_state("job is " + name(current.status) + ", cannot become " + name(requested));
        }
        // Runs once per round, between the read and the write, so a change it makes to the job's
        // status is caught by the WHERE clause below.
        if (between) between();
        // A job's error is shown on every screen that lists it, and often quotes outside text.
        std::optional<std::string> shown_error;
        // Without an error the column is set to NULL, so a status change also removes the message
        // of an earlier failure.
        if (error) shown_error = shown::message(*error);
        // The write counts only if the status is still the one read. Say `queued` was read and
        // claim_next_job then makes the job running: the WHERE clause matches nothing, `changed`
        // is 0, and the next round judges the request against `running`.
        CW_TRY_ASSIGN(auto changed,
                      // The new status answers any pause or cancel asked for.
                      write(db,
                            "UPDATE jobs SET status = ?1, error = ?2, stop_request = NULL, updated_at = ?3 "
                            "WHERE id = ?4 AND status = ?5",
                            [&](Stmt& st) {
                                st.bind(1, name(requested))
                                    .bind(2, shown_error)
                                    .bind(3, scheduled::now_ms())
                                    .bind(4, id)
                                    .bind(5, name(current.status));
                            }));
        // The row is read again to return what is stored, including the new updated_at. Another
        // writer may have moved the job on by then, so the returned status can be later than the
        // one requested.
        if (changed == 1) return db.require_job(id);
    }
    return AppError::invalid_state("job changed concurrently, try again");
}

}  // namespace

// No row gives not_found, and a row that does not convert gives the conversion's error. This is
// stricter than the listings, which still show such a job.
AppResult<Job> Db::require_job(const std::string& id) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("SELECT * FROM jobs WHERE id = ?1"));
    st.bind(1, id);
    CW_TRY_ASSIGN(auto row, st.first(read_row));
    if (!row) return AppError::not_found("job " + id);
    return Job::try_from(*row);
}

AppResult<std::vector<Job>> Db::list_jobs() const {
    CW_TRY_ASSIGN(auto conn, connect());
    std::vector<Job> out;
    CW_TRY_ASSIGN(auto count, job_count(conn));
    out.reserve(count);
    // push_back copies the job, as the reader overwrites it with the next row. On a restart the
    // partial list is emptied and filled again.
    CW_TRY(each_job_newest_first(
        conn, [&](const Job& job) { out.push_back(job); }, [&] { out.clear(); }));
    return out;
}

AppResult<std::string> Db::list_jobs_text(const std::function<void(Job&)>& amend) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto count, job_count(conn));
    std::string text;
    // An estimate plus 2 for the brackets: 10 jobs reserve 9002 bytes. Longer jobs only make the
    // string grow.
    text.reserve(count * kListedJobBytes + 2);
    std::optional<json::TextOut> out;
    bool first = true;
    // Used both for the first start and as the restart of the second pass. The old writer refers
    // to `text`, so it is ended before the text is cleared, and a new one begins with the bracket
    // and no comma due.
    const auto begin = [&] {
        out.reset();
        text.clear();
        out.emplace(text);
        out->raw('[');
        first = true;
    };
    begin();
    CW_TRY(each_job_newest_first(
        conn,
        [&](const Job& job) {
            if (!first) out->raw(',');
            first = false;
            if (amend) {
                // `amend` gets a copy because the visited job is const and belongs to the reader.
                // Without `amend` the copy is saved.
                Job shown = job;
                amend(shown);
                jobs::model::append(*out, shown);
            } else {
                jobs::model::append(*out, job);
            }
        },
        begin));
    // With no jobs the text is just "[]". The writer is ended before `text` is returned, so
    // nothing still refers to the string.
    out->raw(']');
    out.reset();
    return text;
}

AppResult<Job> Db::change_status(const std::string& id, JobStatus requested, const std::optional<std::string>& error,
                                 const std::function<void()>& between) const {
    // Only needed to satisfy the shared core; with `leave_running` false it stays false.
    bool was_running = false;
    return change_status_core(*this, id, requested, error, between, false, was_running);
}

AppResult<Job> Db::change_status_unless_running(const std::string& id, JobStatus requested, bool& was_running) const {
    // Passing no error means that a change made here clears the stored one.
    return change_status_core(*this, id, requested, std::nullopt, {}, true, was_running);
}

// No stage is stored as NULL. The count from `write` is dropped, so an id without a row is not
// reported; the other setters below do the same.
AppResult<void> Db::set_job_stage(const std::string& id, std::optional<Stage> stage) const {
    std::optional<std::string> text;
    if (stage) text = std::string(jobs::model::as_str(*stage));
    CW_TRY(write(*this, "UPDATE jobs SET stage = ?1, updated_at = ?2 WHERE id = ?3",
                 [&](Stmt& st) { st.bind(1, text).bind(2, scheduled::now_ms()).bind(3, id); }));
    return ok_v;
}

namespace {

// Joins the stages with commas in the order given. An empty list gives none, stored as NULL and
// not as an empty text.
std::optional<std::string> stage_list_text(const std::vector<Stage>& stages) {
    std::optional<std::string> text;
    for (Stage s : stages) {
        if (text) *text += ',';
        else text.emplace();
        *text += jobs::model::as_str(s);
    }
    return text;
}

}  // namespace

// Both columns are replaced on each call, so an empty list erases what was stored before.
AppResult<void> Db::set_job_stage_lists(const std::string& id, const std::vector<Stage>& skipped,
                                        const std::vector<Stage>& fell_short) const {
    CW_TRY(write(*this, "UPDATE jobs SET skipped_stages = ?1, fell_short_stages = ?2, updated_at = ?3 WHERE id = ?4",
                 [&](Stmt& st) {
                     st.bind(1, stage_list_text(skipped))
                         .bind(2, stage_list_text(fell_short))
                         .bind(3, scheduled::now_ms())
                         .bind(4, id);
                 }));
    return ok_v;
}

AppResult<void> Db::set_job_progress(const std::string& id, double progress) const {
    double clamped = std::clamp(progress, 0.0, 1.0);
    // Every comparison with NaN is false, so clamp lets it through, and SQLite would store it as
    // NULL. NaN is the one value unequal to itself; it becomes 0.0. Ordinary values are only
    // clamped: 1.7 becomes 1.0.
    if (!(progress == progress)) clamped = 0.0;  // NaN
    CW_TRY(write(*this, "UPDATE jobs SET progress = ?1, updated_at = ?2 WHERE id = ?3",
                 [&](Stmt& st) { st.bind(1, clamped).bind(2, scheduled::now_ms()).bind(3, id); }));
    return ok_v;
}

AppResult<void> Db::set_job_metadata(const std::string& id, const std::optional<std::string>& title,
                                     std::optional<std::int64_t> duration_ms) const {
    CW_TRY(write(*this,
                 "UPDATE jobs SET title = COALESCE(?1, title), duration_ms = COALESCE(?2, duration_ms), "
                 "updated_at = ?3 WHERE id = ?4",
                 [&](Stmt& st) {
                     std::optional<std::string> shown_title;
                     // Only a given title is converted. None has to stay NULL, because that is
                     // what makes COALESCE keep the stored title; this call therefore cannot clear
                     // a title or a duration.
                     if (title) shown_title = shown::title(*title);
                     st.bind(1, shown_title).bind(2, duration_ms).bind(3, scheduled::now_ms()).bind(4, id);
                 }));
    return ok_v;
}

AppResult<void> Db::set_job_prompt_version(const std::string& id, std::string_view version) const {
    CW_TRY(write(*this, "UPDATE jobs SET prompt_version = ?1, updated_at = ?2 WHERE id = ?3",
                 [&](Stmt& st) { st.bind(1, version).bind(2, scheduled::now_ms()).bind(3, id); }));
    return ok_v;
}

// stop_request and the two stage lists are not inserted; record_stop_request and
// set_job_stage_lists fill them later. Both times come from the job itself and not from the clock.
AppResult<void> Db::insert_job(const Job& job) const {
    std::optional<std::string> kind;
    if (job.source_kind) kind = std::string(jobs::model::as_str(*job.source_kind));
    std::optional<std::string> stage;
    if (job.stage) stage = std::string(jobs::model::as_str(*job.stage));
    CW_TRY(write(*this,
                 "INSERT INTO jobs (id, source_url, source_kind, title, duration_ms, options_json, status, stage, "
                 "progress, error, routing_json, prompt_version, created_at, updated_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
                 [&](Stmt& st) {
                     st.bind(1, job.id)
                         .bind(2, job.source_url)
                         .bind(3, kind)
                         .bind(4, job.title)
                         .bind(5, job.duration_ms)
                         .bind(6, jobs::model::to_text(job.options))
                         .bind(7, name(job.status))
                         .bind(8, stage)
                         .bind(9, job.progress)
                         .bind(10, job.error)
                         .bind(11, jobs::model::to_text(job.routing))
                         .bind(12, job.prompt_version)
                         .bind(13, job.created_at)
                         .bind(14, job.updated_at);
                 }));
    return ok_v;
}

AppResult<std::optional<JobRow>> Db::claim_next_job() const {
    CW_TRY_ASSIGN(auto conn, connect());
    // Choosing and marking happen in one statement, so two callers cannot claim the same job.
    // Equal times go to the row stored first. An old stop request is cleared so that it cannot
    // stop the new run, and RETURNING gives the row as changed, already `running`.
    CW_TRY_ASSIGN(auto st, conn.prepare("UPDATE jobs SET status = 'running', error = NULL, stop_request = NULL, "
                                        "updated_at = ?1 "
                                        "WHERE id = (SELECT id FROM jobs WHERE status = 'queued' "
                                        "ORDER BY created_at, rowid LIMIT 1) "
                                        "RETURNING *"));
    st.bind(1, scheduled::now_ms());
    CW_TRY_ASSIGN(auto row, st.first(read_row));
    // Finish the statement so the change is committed before the row is used.
    if (row) CW_TRY(st.step());
    return row;
}

AppResult<bool> Db::record_stop_request(const std::string& id, bool cancel) const {
    // A cancel outranks a pause; a pause never softens a cancel.
    CW_TRY_ASSIGN(auto changed,
                  write(*this,
                        cancel ? "UPDATE jobs SET stop_request = 'cancel' WHERE id = ?1 AND status = 'running'"
                               : "UPDATE jobs SET stop_request = COALESCE(stop_request, 'pause') "
                                 "WHERE id = ?1 AND status = 'running'",
                        [&](Stmt& st) { st.bind(1, id); }));
    return changed == 1;
}

// Must run before requeue_running_jobs, which would turn these jobs into queued ones that the
// WHERE clause no longer finds. CASE sees the old stop_request although the same statement clears
// it, and ELSE can only meet `pause`. Running jobs without a request are untouched.
AppResult<std::int64_t> Db::end_stopped_jobs() const {
    return write(*this,
                 "UPDATE jobs SET status = CASE stop_request WHEN 'cancel' THEN 'cancelled' ELSE 'paused' END, "
                 "stop_request = NULL, updated_at = ?1 "
                 "WHERE status = 'running' AND stop_request IN ('pause', 'cancel')",
                 [&](Stmt& st) { st.bind(1, scheduled::now_ms()); });
}

AppResult<std::optional<std::string>> Db::stop_request(const std::string& id) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("SELECT stop_request FROM jobs WHERE id = ?1"));
    st.bind(1, id);
    // The outer optional tells whether there is a row, the inner one whether the column is NULL.
    // Both cases reach the caller as none.
    CW_TRY_ASSIGN(auto row, st.first([](const Stmt& s) -> AppResult<std::optional<std::string>> { return s.opt_text(0); }));
    if (!row) return std::optional<std::string>();
    return std::move(*row);
}

// created_at is kept, so a requeued job returns to its old place in the queue, ahead of jobs made
// after it.
AppResult<std::int64_t> Db::requeue_running_jobs() const {
    return write(*this, "UPDATE jobs SET status = 'queued', updated_at = ?1 WHERE status = 'running'",
                 [&](Stmt& st) { st.bind(1, scheduled::now_ms()); });
}

// change_status cannot serve here, since it first reads the job through require_job and an
// unreadable row fails there. This statement needs only the id and the status.
AppResult<bool> Db::fail_unreadable_job(const std::string& id, const std::string& error) const {
    CW_TRY_ASSIGN(auto changed,
                  write(*this,
                        "UPDATE jobs SET status = 'failed', error = ?1, updated_at = ?2 WHERE id = ?3 AND status = 'running'",
                        [&](Stmt& st) { st.bind(1, error).bind(2, scheduled::now_ms()).bind(3, id); }));
    return changed == 1;
}

AppResult<std::optional<std::string>> Db::stored_status(const std::string& id) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("SELECT status FROM jobs WHERE id = ?1"));
    st.bind(1, id);
    // Reads one column, so it also answers for a job whose other columns would make require_job
    // fail.
    CW_TRY_ASSIGN(auto row, st.first([](const Stmt& s) { return s.text(0); }));
    return row;
}

AppResult<bool> Db::delete_job_unless_running(const std::string& id) const {
    // The test is part of the DELETE, so a job cannot start running between check and removal.
    // False covers both a running job and an unknown id; stored_status can tell them apart.
    CW_TRY_ASSIGN(auto changed, write(*this, "DELETE FROM jobs WHERE id = ?1 AND status <> 'running'",
                                      [&](Stmt& st) { st.bind(1, id); }));
    return changed == 1;
}

}  // namespace clipwren::db

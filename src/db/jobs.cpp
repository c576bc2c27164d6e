// Queries on the `jobs` table.
#include <algorithm>
#include <functional>
#include <numeric>

#include "db/mod.hpp"
#include "db/scheduled.hpp"
#include "db/sql.hpp"
#include "jobs/model.hpp"
#include "util/log.hpp"

namespace clipwren::db {

using jobs::model::Job;
using jobs::model::JobRow;
using jobs::model::JobStatus;
using jobs::model::Stage;

namespace {

constexpr int kAttempts = 3;

// A text column into `out`, keeping the room `out` already has.
AppResult<void> assign_text(const Stmt& st, int col, std::string& out) {
    auto bytes = st.opt_bytes(col);
    if (!bytes) return st.text(col).error();  // the decode error naming the column
    out.assign(*bytes);
    return ok_v;
}

void assign_opt_text(const Stmt& st, int col, std::optional<std::string>& out) {
    auto bytes = st.opt_bytes(col);
    if (!bytes) {
        out.reset();
    } else if (out) {
        out->assign(*bytes);
    } else {
        out.emplace(*bytes);
    }
}

// The columns of `jobs` in table order, as SELECT * and RETURNING * give them.
AppResult<void> read_row_into(const Stmt& st, JobRow& row) {
    CW_TRY(assign_text(st, 0, row.id));
    assign_opt_text(st, 1, row.source_url);
    assign_opt_text(st, 2, row.source_kind);
    assign_opt_text(st, 3, row.title);
    row.duration_ms = st.opt_int64(4);
    CW_TRY(assign_text(st, 5, row.options_json));
    CW_TRY(assign_text(st, 6, row.status));
    assign_opt_text(st, 7, row.stage);
    CW_TRY_ASSIGN(row.progress, st.real(8));
    assign_opt_text(st, 9, row.error);
    CW_TRY(assign_text(st, 10, row.routing_json));
    assign_opt_text(st, 11, row.prompt_version);
    CW_TRY_ASSIGN(row.created_at, st.int64(12));
    CW_TRY_ASSIGN(row.updated_at, st.int64(13));
    return ok_v;
}

AppResult<JobRow> read_row(const Stmt& st) {
    JobRow row;
    CW_TRY(read_row_into(st, row));
    return row;
}

std::string name(JobStatus s) { return std::string(jobs::model::as_str(s)); }

// One statement that changes rows; the number it changed.
template <class Bind>
AppResult<std::int64_t> write(const Db& db, std::string_view sql, Bind&& bind) {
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
    was_running = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        CW_TRY_ASSIGN(Job current, db.require_job(id));
        if (leave_running && current.status == JobStatus::running) {
            was_running = true;
            return current;
        }
        if (!jobs::model::transition_allowed(current.status, requested)) {
            return AppError::invalid_state("job is " + name(current.status) + ", cannot become " + name(requested));
        }
        if (between) between();
        CW_TRY_ASSIGN(auto changed,
                      write(db, "UPDATE jobs SET status = ?1, error = ?2, updated_at = ?3 WHERE id = ?4 AND status = ?5",
                            [&](Stmt& st) {
                                st.bind(1, name(requested))
                                    .bind(2, error)
                                    .bind(3, scheduled::now_ms())
                                    .bind(4, id)
                                    .bind(5, name(current.status));
                            }));
        if (changed == 1) return db.require_job(id);
    }
    return AppError::invalid_state("job changed concurrently, try again");
}

}  // namespace

AppResult<Job> Db::require_job(const std::string& id) const {
    CW_TRY_ASSIGN(auto conn, connect());
    CW_TRY_ASSIGN(auto st, conn.prepare("SELECT * FROM jobs WHERE id = ?1"));
    st.bind(1, id);
    CW_TRY_ASSIGN(auto row, st.first(read_row));
    if (!row) return AppError::not_found("job " + id);
    return Job::try_from(std::move(*row));
}

AppResult<std::vector<Job>> Db::list_jobs() const {
    CW_TRY_ASSIGN(auto conn, connect());
    std::vector<Job> out;
    {
        // Room for every job at once: a growing list would move each job again and again.
        CW_TRY_ASSIGN(auto counted, conn.prepare("SELECT count(*) FROM jobs"));
        CW_TRY_ASSIGN(auto n, counted.first([](const Stmt& row) { return row.int64(0); }));
        if (n && *n > 0) out.reserve(static_cast<std::size_t>(*n));
    }
    // The list is newest first, the later row first on a tie. Jobs are
    // mostly stored in the order they were made, so the table is read
    // backwards as it is stored and sorted only when that order is not
    // already right: going through the index on created_at would look up
    // each row in the table a second time.
    CW_TRY_ASSIGN(auto st, conn.prepare("SELECT *, rowid FROM jobs ORDER BY rowid DESC"));
    struct Place {
        std::int64_t created_at;
        std::int64_t rowid;
        bool operator>(const Place& o) const {
            return created_at != o.created_at ? created_at > o.created_at : rowid > o.rowid;
        }
    };
    std::vector<Place> places;
    places.reserve(out.capacity());
    // Each row becomes a job as it is read: the rows are never all held twice.
    // One row is read over and over: the texts a job does not keep (its two
    // JSON texts, its status) are written into the room the row before left.
    JobRow row;
    for (;;) {
        CW_TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        CW_TRY(read_row_into(st, row));
        CW_TRY_ASSIGN(auto rowid, st.int64(14));
        places.push_back({row.created_at, rowid});
        auto job = Job::try_from(std::move(row));
        if (!job.ok()) {
            // A damaged row is shown, so that the user sees why and can delete it.
            log::warn("db::jobs", "job {} cannot be read: {}", row.id, job.error().text());
            out.push_back(Job::unreadable(std::move(row), job.error().message()));
            continue;
        }
        out.push_back(std::move(job).value());
    }
    if (std::is_sorted(places.begin(), places.end(), std::greater<>())) return out;
    std::vector<std::size_t> order(out.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return places[a] > places[b]; });
    std::vector<Job> sorted;
    sorted.reserve(out.size());
    for (std::size_t i : order) sorted.push_back(std::move(out[i]));
    return sorted;
}

AppResult<Job> Db::change_status(const std::string& id, JobStatus requested, const std::optional<std::string>& error,
                                 const std::function<void()>& between) const {
    bool was_running = false;
    return change_status_core(*this, id, requested, error, between, false, was_running);
}

AppResult<Job> Db::change_status_unless_running(const std::string& id, JobStatus requested, bool& was_running) const {
    return change_status_core(*this, id, requested, std::nullopt, {}, true, was_running);
}

AppResult<void> Db::set_job_stage(const std::string& id, std::optional<Stage> stage) const {
    std::optional<std::string> text;
    if (stage) text = std::string(jobs::model::as_str(*stage));
    CW_TRY(write(*this, "UPDATE jobs SET stage = ?1, updated_at = ?2 WHERE id = ?3",
                 [&](Stmt& st) { st.bind(1, text).bind(2, scheduled::now_ms()).bind(3, id); }));
    return ok_v;
}

AppResult<void> Db::set_job_progress(const std::string& id, double progress) const {
    double clamped = std::clamp(progress, 0.0, 1.0);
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
                 [&](Stmt& st) { st.bind(1, title).bind(2, duration_ms).bind(3, scheduled::now_ms()).bind(4, id); }));
    return ok_v;
}

AppResult<void> Db::set_job_prompt_version(const std::string& id, std::string_view version) const {
    CW_TRY(write(*this, "UPDATE jobs SET prompt_version = ?1, updated_at = ?2 WHERE id = ?3",
                 [&](Stmt& st) { st.bind(1, version).bind(2, scheduled::now_ms()).bind(3, id); }));
    return ok_v;
}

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
    CW_TRY_ASSIGN(auto st, conn.prepare("UPDATE jobs SET status = 'running', error = NULL, updated_at = ?1 "
                                        "WHERE id = (SELECT id FROM jobs WHERE status = 'queued' "
                                        "ORDER BY created_at, rowid LIMIT 1) "
                                        "RETURNING *"));
    st.bind(1, scheduled::now_ms());
    CW_TRY_ASSIGN(auto row, st.first(read_row));
    // Finish the statement so the change is committed before the row is used.
    if (row) CW_TRY(st.step());
    return row;
}

AppResult<std::int64_t> Db::requeue_running_jobs() const {
    return write(*this, "UPDATE jobs SET status = 'queued', updated_at = ?1 WHERE status = 'running'",
                 [&](Stmt& st) { st.bind(1, scheduled::now_ms()); });
}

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
    CW_TRY_ASSIGN(auto row, st.first([](const Stmt& s) { return s.text(0); }));
    return row;
}

AppResult<bool> Db::delete_job_unless_running(const std::string& id) const {
    CW_TRY_ASSIGN(auto changed, write(*this, "DELETE FROM jobs WHERE id = ?1 AND status <> 'running'",
                                      [&](Stmt& st) { st.bind(1, id); }));
    return changed == 1;
}

}  // namespace clipwren::db

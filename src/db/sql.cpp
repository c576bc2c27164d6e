/*
 * Wraps SQLite connections and statements and shares the connections through a bounded pool. A
 * caller acquires a Conn, prepares a Stmt on it, binds, then steps or runs it; bind failures are
 * held back until that step. Destroying the Conn hands its handle to the longest-waiting caller or
 * to the idle list, while a background thread closes idle handles that are too old. The idle list,
 * the queue of waiters and the count of open slots are shared under one mutex, and a slot stays
 * counted while it passes from one caller to the next.
 */
#include "db/sql.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>

namespace clipwren::db {

namespace {

using Clock = std::chrono::steady_clock;

AppError db_error(std::string_view text) { return AppError::from_database_error(text); }

// A failed open may leave no handle to ask, so the text then comes from the result code alone.
std::string errmsg(sqlite3* db, int rc) {
    if (db != nullptr) return sqlite3_errmsg(db);
    return sqlite3_errstr(rc);
}

// sqlite3_exec needs a terminated string, hence the copy of the view. Its message is SQLite's
// allocation: it is copied into `text` before sqlite3_free, which accepts null.
AppResult<void> exec_on(sqlite3* db, std::string_view sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return ok_v;
    std::string text = msg != nullptr ? msg : errmsg(db, rc);
    sqlite3_free(msg);
    return db_error(text);
}

}  // namespace

// --- Stmt ---------------------------------------------------------------------

Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_), bind_error_(std::move(o.bind_error_)) {
    // Leaves the source without a statement, so its destructor finalizes null, which SQLite
    // ignores, and the statement is finalized once.
    o.st_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        sqlite3_finalize(st_);
        db_ = o.db_;
        st_ = o.st_;
        bind_error_ = std::move(o.bind_error_);
        o.st_ = nullptr;
    }
    return *this;
}

Stmt::~Stmt() { sqlite3_finalize(st_); }

// Keeps the first failure only, and takes its text at once because later calls on the connection
// replace SQLite's message.
void Stmt::note_bind(int rc) {
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = db_error(errmsg(db_, rc));
}

Stmt& Stmt::bind(int index, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may die before the
    // statement runs.
    note_bind(sqlite3_bind_text64(st_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Stmt& Stmt::bind(int index, std::nullptr_t) {
    note_bind(sqlite3_bind_null(st_, index));
    return *this;
}

Stmt& Stmt::bind_int64(int index, int64_t v) {
    note_bind(sqlite3_bind_int64(st_, index, v));
    return *this;
}

Stmt& Stmt::bind_double(int index, double v) {
    note_bind(sqlite3_bind_double(st_, index, v));
    return *this;
}

Stmt& Stmt::bind_blob(int index, std::string_view bytes) {
    note_bind(sqlite3_bind_blob64(st_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

// True means a row is ready, false that the statement has finished. After a failed bind nothing is
// executed and the bind error is returned.
AppResult<bool> Stmt::step() {
    if (bind_error_) return *bind_error_;
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return db_error(errmsg(db_, rc));
}

// Steps to the end and discards any rows; a write is complete only once step() reports no more.
AppResult<void> Stmt::run() {
    while (true) {
        CW_TRY_ASSIGN(bool row, step());
        if (!row) return ok_v;
    }
}

// sqlite3_reset returns the error of the last step again, so resetting after a failed step also
// fails. Bound values stay in place.
AppResult<void> Stmt::reset() {
    int rc = sqlite3_reset(st_);
    if (rc != SQLITE_OK) return db_error(errmsg(db_, rc));
    return ok_v;
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

AppError Stmt::null_column(int col) const {
    const char* name = sqlite3_column_name(st_, col);
    return db_error(fmt::format("error decoding column {} ({}): unexpected NULL", col, name ? name : "?"));
}

// NULL is an error here and in the other plain getters; the opt_ versions return an empty optional
// instead.
AppResult<std::string> Stmt::text(int col) const {
    if (is_null(col)) return null_column(col);
    return blob(col);
}

AppResult<int64_t> Stmt::int64(int col) const {
    if (is_null(col)) return null_column(col);
    return static_cast<int64_t>(sqlite3_column_int64(st_, col));
}

AppResult<double> Stmt::real(int col) const {
    if (is_null(col)) return null_column(col);
    return sqlite3_column_double(st_, col);
}

std::optional<std::string> Stmt::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return blob(col);
}

std::optional<int64_t> Stmt::opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return static_cast<int64_t>(sqlite3_column_int64(st_, col));
}

std::optional<double> Stmt::opt_real(int col) const {
    if (is_null(col)) return std::nullopt;
    return sqlite3_column_double(st_, col);
}

std::string Stmt::blob(int col) const { return std::string(bytes(col)); }

// The view points into SQLite's memory and ends with the next step, reset or finalize, or a type
// conversion of the column; blob() makes a copy. NULL and an empty value look the same here, which
// opt_bytes tells apart.
std::string_view Stmt::bytes(int col) const {
    const int type = sqlite3_column_type(st_, col);
    if (type == SQLITE_NULL) return {};
    if (type == SQLITE_BLOB) {
        const void* p = sqlite3_column_blob(st_, col);
        int n = sqlite3_column_bytes(st_, col);
        return p != nullptr ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
                            : std::string_view();
    }
    // The text is fetched before its length because this call may convert the value: an integer 42
    // becomes "42", and the length is then 2.
    const unsigned char* p = sqlite3_column_text(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p != nullptr ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
                        : std::string_view();
}

std::optional<std::string_view> Stmt::opt_bytes(int col) const {
    // The text first: a value that has some is what nearly every call reads,
    // and then its type need not be asked.
    const unsigned char* p = sqlite3_column_text(st_, col);
    if (p == nullptr) {
        // NULL is never converted, so its type is still known.
        if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::nullopt;
        return std::string_view();
    }
    const int n = sqlite3_column_bytes(st_, col);
    return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

// --- Conn and Tx ----------------------------------------------------------------

Conn::Conn(Conn&& o) noexcept : pool_(std::move(o.pool_)), db_(o.db_), opened_(o.opened_) { o.db_ = nullptr; }

Conn& Conn::operator=(Conn&& o) noexcept {
    if (this != &o) {
        // The connection held so far goes back to its own pool before pool_ is replaced.
        if (db_ != nullptr && pool_) pool_->release(db_, opened_);
        pool_ = std::move(o.pool_);
        db_ = o.db_;
        opened_ = o.opened_;
        o.db_ = nullptr;
    }
    return *this;
}

Conn::~Conn() {
    if (db_ != nullptr && pool_) pool_->release(db_, opened_);
}

// Only the first statement in `sql` is compiled. Text with none, such as a lone comment, succeeds
// in SQLite with a null statement and is turned into an error here.
AppResult<Stmt> Conn::prepare(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) return db_error(errmsg(db_, rc));
    if (st == nullptr) return db_error("empty statement");
    return Stmt(db_, st);
}

AppResult<void> Conn::exec(std::string_view sql) { return exec_on(db_, sql); }

// Counts the rows of the latest INSERT, UPDATE or DELETE on this connection, so read it before
// running another.
int64_t Conn::changes() const { return static_cast<int64_t>(sqlite3_changes64(db_)); }

std::string Conn::last_error() const { return sqlite3_errmsg(db_); }

// IMMEDIATE takes the write lock at the start, so a wait for another writer happens here and not
// halfway through the work. The Tx keeps a pointer to this Conn, which must neither move nor die
// before it.
AppResult<Tx> Conn::begin() {
    CW_TRY(exec("BEGIN IMMEDIATE"));
    return Tx(this);
}

AppResult<void> Tx::commit() {
    CW_TRY(conn_->exec("COMMIT"));
    // Cleared only after COMMIT succeeds; after a failed one the destructor still rolls back.
    conn_ = nullptr;
    return ok_v;
}

Tx::~Tx() {
    // SQLite ends the transaction itself on some errors; autocommit is then on again and there is
    // nothing to roll back.
    if (conn_ != nullptr && sqlite3_get_autocommit(conn_->handle()) == 0) {
        (void)conn_->exec("ROLLBACK");
    }
}

// --- Pool -------------------------------------------------------------------------

Pool::Pool(std::filesystem::path path, PoolOptions options) : path_(std::move(path)), options_(options) {}

std::shared_ptr<Pool> Pool::create(std::filesystem::path path, PoolOptions options) {
    std::shared_ptr<Pool> p(new Pool(std::move(path), options));
    // The thread gets a raw pointer, since a shared one would keep the pool alive for good. It
    // starts once the pool is fully built.
    p->maintenance_ = std::jthread([raw = p.get()](std::stop_token stop) { raw->maintain(stop); });
    return p;
}

Pool::~Pool() {
    // The thread must have ended before the idle handles are closed, because sweep() works on the
    // same list. Each Conn shares ownership of the pool, so none is still out at this point.
    maintenance_.request_stop();
    if (maintenance_.joinable()) maintenance_.join();
    for (auto& c : idle_) sqlite3_close_v2(c.db);
}

bool Pool::expired(const Idle& c, Clock::time_point now) const {
    return now - c.opened > options_.max_lifetime || now - c.since > options_.idle_timeout;
}

// Takes the most recently returned connection, closing expired ones on the way, or else claims a
// free slot. An empty out.idle with true means the caller must open a connection itself. Needs mu_
// held.
bool Pool::take_locked(Grant& out, Clock::time_point now) {
    while (!idle_.empty()) {
        Idle c = idle_.back();
        idle_.pop_back();
        if (expired(c, now)) {
            sqlite3_close_v2(c.db);
            --open_;
            continue;
        }
        out.idle = c;
        return true;
    }
    if (open_ < options_.max_connections) {
        ++open_;
        out.idle.reset();
        return true;
    }
    return false;
}

// Serves the longest waiter; needs mu_ held and a waiter present. The Waiter lives on the waiting
// thread's stack, and notifying under the lock keeps it alive until the call is done.
void Pool::give_locked(Grant g) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->grant = std::move(g);
    w->cv.notify_one();
}

AppResult<sqlite3*> Pool::open_connection() const {
    sqlite3* db = nullptr;
    // A connection serves one caller at a time (the pool sees to it), so
    // SQLite's own lock around every call is not needed.
    int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string text = errmsg(db, rc);
        sqlite3_close_v2(db);
        return db_error(text);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(options_.busy_timeout.count()));
    auto setup = exec_on(db, "PRAGMA journal_mode = WAL");
    // SQLite keeps this setting per connection, so each new one has to turn it on.
    if (setup.ok()) setup = exec_on(db, "PRAGMA foreign_keys = ON");
    if (!setup.ok()) {
        sqlite3_close_v2(db);
        return setup.error();
    }
    return db;
}

AppResult<Conn> Pool::acquire() {
    const auto start = Clock::now();
    const auto deadline = start + options_.acquire_timeout;
    Grant g;
    {
        std::unique_lock lk(mu_);
        // A newcomer queues behind existing waiters even if something is free, which keeps the
        // order fair.
        if (!(waiters_.empty() && take_locked(g, start))) {
            Waiter w;
            waiters_.push_back(&w);
            while (!w.grant) {
                if (w.cv.wait_until(lk, deadline) == std::cv_status::timeout && !w.grant) {
                    // The entry points to a local variable and must leave the queue before this
                    // returns. A grant that arrived just at the deadline is still used, so its
                    // slot is not lost.
                    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
                    return db_error(kPoolTimedOut);
                }
            }
            g = std::move(*w.grant);
        }
    }
    // The grant holds one slot: reuse the idle connection if it is young and
    // still answers, otherwise open a fresh one in its place.
    if (g.idle) {
        auto now = Clock::now();
        // release() hands a connection to a waiter without an age check, so its lifetime is tested
        // here.
        if (now - g.idle->opened <= options_.max_lifetime && exec_on(g.idle->db, "SELECT 1").ok()) {
            return Conn(shared_from_this(), g.idle->db, g.idle->opened);
        }
        sqlite3_close_v2(g.idle->db);
    }
    auto db = open_connection();
    if (!db.ok()) {
        std::lock_guard lk(mu_);
        if (!waiters_.empty()) {
            // The slot passes to the next waiter, who tries to open a connection itself; open_
            // drops only when nobody waits.
            give_locked(Grant{});
        } else {
            --open_;
        }
        return db.error();
    }
    return Conn(shared_from_this(), db.value(), Clock::now());
}

void Pool::release(sqlite3* db, Clock::time_point opened) {
    // A transaction left open must not leak into the next caller's work.
    if (sqlite3_get_autocommit(db) == 0) (void)exec_on(db, "ROLLBACK");
    std::lock_guard lk(mu_);
    Idle c{db, opened, Clock::now()};
    if (!waiters_.empty()) {
        give_locked(Grant{c});
    } else {
        idle_.push_back(c);
    }
}

// Only idle connections are closed; those in use keep their slots.
void Pool::sweep() {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    std::erase_if(idle_, [&](const Idle& c) {
        if (!expired(c, now)) return false;
        sqlite3_close_v2(c.db);
        --open_;
        return true;
    });
}

void Pool::maintain(std::stop_token stop) {
    // The shorter limit sets the pace, but at least 10 ms: limits of 4 ms and 60 s give 10 ms,
    // which prevents a busy loop.
    auto every = std::max(std::min(options_.idle_timeout, options_.max_lifetime), std::chrono::milliseconds(10));
    while (!stop.stop_requested()) {
        {
            std::unique_lock lk(mu_);
            // The predicate is never true, so only the timeout or a stop request ends the wait,
            // and a stop does so at once.
            maintenance_cv_.wait_for(lk, stop, every, [] { return false; });
        }
        if (stop.stop_requested()) return;
        sweep();
    }
}

PoolStats Pool::stats() const {
    std::lock_guard lk(mu_);
    return {open_, idle_.size(), waiters_.size()};
}

}  // namespace clipwren::db

#pragma once
// The SQL access layer under Db: a small fair pool of SQLite connections and
// a thin RAII statement API that every query file uses. Values are always
// bound as numbered parameters (?1, ?2, ...), never spliced into the text.
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace clipwren::db {

// The message of an acquisition that found no free connection in time.
inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";

struct PoolOptions {
    std::size_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    std::chrono::milliseconds busy_timeout{5'000};
};

class Pool;

// A prepared statement on a leased connection; must not outlive its Conn.
class Stmt {
public:
    Stmt(Stmt&& o) noexcept;
    Stmt& operator=(Stmt&& o) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    // Binding never fails on the spot: the first failure is reported by the
    // next step() or run().
    Stmt& bind(int index, std::string_view v);
    Stmt& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
    Stmt& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
    Stmt& bind(int index, std::nullptr_t);
    Stmt& bind(int index, std::nullopt_t) { return bind(index, nullptr); }
    Stmt& bind_int64(int index, int64_t v);
    Stmt& bind_double(int index, double v);
    Stmt& bind_blob(int index, std::string_view bytes);
    template <std::integral T>
    Stmt& bind(int index, T v) { return bind_int64(index, static_cast<int64_t>(v)); }
    template <std::floating_point T>
    Stmt& bind(int index, T v) { return bind_double(index, static_cast<double>(v)); }
    template <class T>
    Stmt& bind(int index, const std::optional<T>& v) {
        if (!v) return bind(index, nullptr);
        return bind(index, *v);
    }

    // Advances to the next row: true when a row is ready, false when done.
    AppResult<bool> step();
    // Runs a statement to its end, ignoring any rows.
    AppResult<void> run();
    // Makes the statement ready to run again; bindings are kept.
    AppResult<void> reset();

    // The first row, read by `read` (const Stmt& -> AppResult<T>); none when
    // there is no row.
    template <class F>
    auto first(F&& read) -> AppResult<std::optional<typename std::invoke_result_t<F&, const Stmt&>::value_type>> {
        using T = typename std::invoke_result_t<F&, const Stmt&>::value_type;
        CW_TRY_ASSIGN(bool row, step());
        if (!row) return std::optional<T>();
        CW_TRY_ASSIGN(T v, read(static_cast<const Stmt&>(*this)));
        return std::optional<T>(std::move(v));
    }
    // Every row, read by `read`; the first failing row fails the whole call.
    template <class F>
    auto all(F&& read) -> AppResult<std::vector<typename std::invoke_result_t<F&, const Stmt&>::value_type>> {
        using T = typename std::invoke_result_t<F&, const Stmt&>::value_type;
        std::vector<T> out;
        while (true) {
            CW_TRY_ASSIGN(bool row, step());
            if (!row) return out;
            CW_TRY_ASSIGN(T v, read(static_cast<const Stmt&>(*this)));
            out.push_back(std::move(v));
        }
    }

    // Columns of the current row, by index from 0. The required readers fail
    // on NULL with a decode error naming the column.
    bool is_null(int col) const;
    AppResult<std::string> text(int col) const;
    AppResult<int64_t> int64(int col) const;
    AppResult<double> real(int col) const;
    std::optional<std::string> opt_text(int col) const;
    std::optional<int64_t> opt_int64(int col) const;
    std::optional<double> opt_real(int col) const;
    // The raw bytes of a column (blob or text); empty for NULL.
    std::string blob(int col) const;
    // The same bytes where the statement holds them, until its next step.
    std::string_view bytes(int col) const;
    // A text column's bytes there, none for NULL (a blob's bytes as text).
    std::optional<std::string_view> opt_bytes(int col) const;
    // Reads columns 0, 1, 2, ... into `out...` in that order, each by its
    // type: std::string, int64_t or double (NULL fails), or an optional of
    // one (NULL gives none). The first failing column ends the read.
    template <class... T>
    AppResult<void> columns(T&... out) const {
        AppResult<void> r;
        int col = 0;
        (void)((r = read_column(col++, out)).ok() && ...);
        return r;
    }

private:
    AppResult<void> read_column(int col, std::string& v) const { return assign(v, text(col)); }
    AppResult<void> read_column(int col, int64_t& v) const { return assign(v, int64(col)); }
    AppResult<void> read_column(int col, double& v) const { return assign(v, real(col)); }
    AppResult<void> read_column(int col, std::optional<std::string>& v) const {
        v = opt_text(col);
        return ok_v;
    }
    AppResult<void> read_column(int col, std::optional<int64_t>& v) const {
        v = opt_int64(col);
        return ok_v;
    }
    AppResult<void> read_column(int col, std::optional<double>& v) const {
        v = opt_real(col);
        return ok_v;
    }
    template <class V>
    static AppResult<void> assign(V& out, AppResult<V> r) {
        CW_TRY_ASSIGN(out, std::move(r));
        return ok_v;
    }

    friend class Conn;
    Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    void note_bind(int rc);
    AppError null_column(int col) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
    std::optional<AppError> bind_error_;
};

class Tx;

// One connection leased from the pool; handed back when this goes away.
class Conn {
public:
    Conn(Conn&& o) noexcept;
    Conn& operator=(Conn&& o) noexcept;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();

    AppResult<Stmt> prepare(std::string_view sql);
    // Runs fixed SQL text, possibly several statements, without values.
    AppResult<void> exec(std::string_view sql);
    // Rows changed by the last finished INSERT, UPDATE or DELETE.
    int64_t changes() const;
    // Begins a write transaction (BEGIN IMMEDIATE); rolled back unless committed.
    AppResult<Tx> begin();
    // Runs fn inside a transaction: commits when fn succeeds, else rolls back
    // and returns fn's error.
    template <class F>
    auto transaction(F&& fn) -> decltype(fn());

    sqlite3* handle() const { return db_; }
    // The engine's text of the last error on this connection.
    std::string last_error() const;

private:
    friend class Pool;
    Conn(std::shared_ptr<Pool> pool, sqlite3* db, std::chrono::steady_clock::time_point opened)
        : pool_(std::move(pool)), db_(db), opened_(opened) {}

    std::shared_ptr<Pool> pool_;
    sqlite3* db_ = nullptr;
    std::chrono::steady_clock::time_point opened_;
};

class Tx {
public:
    Tx(Tx&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
    Tx& operator=(Tx&&) = delete;
    Tx(const Tx&) = delete;
    ~Tx();
    AppResult<void> commit();

private:
    friend class Conn;
    explicit Tx(Conn* c) : conn_(c) {}
    Conn* conn_ = nullptr;
};

template <class F>
auto Conn::transaction(F&& fn) -> decltype(fn()) {
    auto tx = begin();
    if (!tx.ok()) return err(std::move(tx).error());
    auto r = fn();
    if (!r.ok()) return r;
    CW_TRY(tx.value().commit());
    return r;
}

struct PoolStats {
    std::size_t open = 0;
    std::size_t idle = 0;
    std::size_t waiting = 0;
};

// At most max_connections open at once; waiting callers are served in order
// of arrival; idle and old connections are closed by a maintenance thread.
class Pool : public std::enable_shared_from_this<Pool> {
public:
    static std::shared_ptr<Pool> create(std::filesystem::path path, PoolOptions options = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    AppResult<Conn> acquire();
    // Closes idle connections past the idle time-out or the lifetime.
    void sweep();
    PoolStats stats() const;
    const PoolOptions& options() const { return options_; }
    const std::filesystem::path& path() const { return path_; }

private:
    friend class Conn;
    struct Idle {
        sqlite3* db;
        std::chrono::steady_clock::time_point opened;
        std::chrono::steady_clock::time_point since;
    };
    // What a caller is given: an idle connection, or the right to open one.
    struct Grant {
        std::optional<Idle> idle;
    };
    struct Waiter {
        std::condition_variable cv;
        std::optional<Grant> grant;
    };

    Pool(std::filesystem::path path, PoolOptions options);
    bool take_locked(Grant& out, std::chrono::steady_clock::time_point now);
    void give_locked(Grant g);
    bool expired(const Idle& c, std::chrono::steady_clock::time_point now) const;
    AppResult<sqlite3*> open_connection() const;
    void release(sqlite3* db, std::chrono::steady_clock::time_point opened);
    void maintain(std::stop_token stop);

    std::filesystem::path path_;
    PoolOptions options_;
    mutable std::mutex mu_;
    std::vector<Idle> idle_;
    std::deque<Waiter*> waiters_;
    std::size_t open_ = 0;
    std::condition_variable_any maintenance_cv_;
    std::jthread maintenance_;
};

}  // namespace clipwren::db

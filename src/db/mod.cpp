/*
 * Opens the database file for use and can also judge a file without changing it. Opening makes the
 * folders, builds the pool, tries one connection and applies the migrations, so a Db returned by
 * `open` has its schema in place. Inspection goes around the pool and talks to SQLite directly,
 * because pooled use could write beside the file. Queries elsewhere get their connections through
 * `connect`.
 */
#include "db/mod.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "db/migrations.hpp"
#include "db/sql.hpp"
#include "util/log.hpp"

namespace clipwren::db {

namespace {

// Creates the folder and its missing ancestors. New folders are private to
// the user: the data folder holds secrets.
AppResult<void> make_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path prefix;
    // For /a/b the prefixes tried are /, /a and /a/b. Creating first and looking afterwards means
    // that a folder made by another process in between does no harm.
    for (const auto& part : dir) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        // Saved at once, because the stat call below may overwrite errno.
        int e = errno;
        struct stat st {};
        // An existing folder is accepted with the mode it has; 0700 applies only to folders made
        // here.
        if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // The name exists but is no folder, so the message says that instead of "file exists".
        if (e == EEXIST) e = ENOTDIR;
        return AppError::from_file_error("cannot create folder " + prefix.string() + ": " +
                                         std::error_code(e, std::generic_category()).message());
    }
    return ok_v;
}

}  // namespace

AppResult<Db> Db::open(const std::filesystem::path& path) { return open(path, PoolOptions{}); }

AppResult<Db> Db::open(const std::filesystem::path& path, const PoolOptions& options) {
    // A bare file name has no parent path and is used in the current folder.
    if (path.has_parent_path()) CW_TRY(make_private_dirs(path.parent_path()));
    auto pool = Pool::create(path, options);
    {
        // Opening one connection now makes a bad file fail here, not at the first query.
        CW_TRY_ASSIGN(auto probe, pool->acquire());
    }
    {
        // The block gives the connection back before the Db is handed out.
        CW_TRY_ASSIGN(auto conn, pool->acquire());
        auto applied = migrations::apply(conn, migrations::resolved());
        if (!applied.ok()) return AppError::from_migration_error(applied.error());
    }
    log::info("db", "database ready at {}", path.string());
    return Db(std::move(pool));
}

Db::Inspection Db::inspect(const std::filesystem::path& path) {
    std::error_code ec;
    // An error while looking also counts as absent, since this overload returns false instead of
    // throwing.
    if (!std::filesystem::exists(path, ec)) return {Inspection::Kind::absent, {}};
    // Opened as a file that cannot change: no lock, no journal, no shared
    // memory file, nothing written beside it.
    const std::string uri = "file:" + path.string() + "?immutable=1";
    sqlite3* h = nullptr;
    Inspection out{Inspection::Kind::usable, {}};
    if (sqlite3_open_v2(uri.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
        // Cannot be read here: opening it for use tells why.
        sqlite3_close(h);
        // Even a failed open can leave a handle, so it is closed before this return.
        return out;
    }
    // Extended result codes keep the primary code in their low byte: 267 & 0xff is 11,
    // SQLITE_CORRUPT. Other errors, such as a failed read, say nothing certain about the file and
    // leave it usable. The message is copied while the handle is still open.
    auto fail = [&](int rc) {
        const int primary = rc & 0xff;
        if (primary == SQLITE_NOTADB) return Inspection{Inspection::Kind::not_a_database, sqlite3_errmsg(h)};
        if (primary == SQLITE_CORRUPT) return Inspection{Inspection::Kind::damaged, sqlite3_errmsg(h)};
        return Inspection{Inspection::Kind::usable, {}};
    };
    sqlite3_stmt* st = nullptr;
    // The argument 1 stops the check at the first problem. A sound file gives the single row "ok";
    // any other text becomes the detail.
    int rc = sqlite3_prepare_v2(h, "PRAGMA quick_check(1)", -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (text == nullptr || std::string_view(text) != "ok") {
            out = {Inspection::Kind::damaged, text ? text : "the integrity check failed"};
        }
    } else if (rc != SQLITE_DONE) {
        out = fail(rc);
    }
    sqlite3_finalize(st);
    if (out.kind == Inspection::Kind::usable) {
        const auto known = migrations::resolved();
        // The list ascends, so its last entry is the highest version the program knows.
        const int64_t newest_known = known.empty() ? 0 : known.back().version;
        st = nullptr;
        // A file without the table fails to prepare, and an empty table gives NULL, which the type
        // test rejects. Both stay usable. A recorded 9 against a known 8 gives `newer` with the
        // detail "9".
        if (sqlite3_prepare_v2(h, "SELECT max(version) FROM schema_migrations", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_INTEGER) {
            const int64_t newest = sqlite3_column_int64(st, 0);
            if (newest > newest_known) out = {Inspection::Kind::newer, std::to_string(newest)};
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

AppResult<Conn> Db::connect() const {
    // A default-constructed Db has no pool, so its queries return this error instead of following
    // a null pointer.
    if (!pool_) return AppError::internal("the database is not open");
    return pool_->acquire();
}

}  // namespace clipwren::db

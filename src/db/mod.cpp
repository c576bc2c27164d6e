#include "db/mod.hpp"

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
    for (const auto& part : dir) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        int e = errno;
        struct stat st {};
        if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (e == EEXIST) e = ENOTDIR;
        return AppError::from_file_error("cannot create folder " + prefix.string() + ": " +
                                         std::error_code(e, std::generic_category()).message());
    }
    return ok_v;
}

}  // namespace

AppResult<Db> Db::open(const std::filesystem::path& path) { return open(path, PoolOptions{}); }

AppResult<Db> Db::open(const std::filesystem::path& path, const PoolOptions& options) {
    if (path.has_parent_path()) CW_TRY(make_private_dirs(path.parent_path()));
    auto pool = Pool::create(path, options);
    {
        // Opening one connection now makes a bad file fail here, not at the first query.
        CW_TRY_ASSIGN(auto probe, pool->acquire());
    }
    {
        CW_TRY_ASSIGN(auto conn, pool->acquire());
        auto applied = migrations::apply(conn, migrations::resolved());
        if (!applied.ok()) return AppError::from_migration_error(applied.error());
    }
    log::info("db", "database ready at {}", path.string());
    return Db(std::move(pool));
}

AppResult<Conn> Db::connect() const {
    if (!pool_) return AppError::internal("the database is not open");
    return pool_->acquire();
}

}  // namespace clipwren::db

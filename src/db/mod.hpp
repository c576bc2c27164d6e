#pragma once
// The SQLite store: one shared handle on a pool of connections, on which
// every query operation hangs. Query operations live in the files of this
// folder (jobs.cpp, settings.cpp, articles.cpp, export.cpp, scheduled.cpp,
// transcript.cpp); each section below names its file. The statement API
// they use is db/sql.hpp.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace clipwren::pipeline::frames {
struct FrameRecord;
}

namespace clipwren::db {

class Pool;
class Conn;
struct PoolOptions;

class Db {
public:
    // Creates the parent folder (mode 0700), opens or creates the file with
    // a pool of at most 5 connections, and applies the migrations.
    static AppResult<Db> open(const std::filesystem::path& path);
    // The same with other pool limits (tests shorten the waits).
    static AppResult<Db> open(const std::filesystem::path& path, const PoolOptions& options);

    Db() = default;
    explicit Db(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
    const std::shared_ptr<Pool>& pool() const { return pool_; }

    // A connection from the pool for one statement or one transaction.
    AppResult<Conn> connect() const;

    // --- jobs (db/jobs.cpp) ----------------------------------------------------

    // --- transcript (db/transcript.cpp) -----------------------------------------

    // --- settings (db/settings.cpp) ---------------------------------------------

    // --- articles and frames (db/articles.cpp) ----------------------------------

    // --- export targets (db/export.cpp) -----------------------------------------

    // --- scheduled posts (db/scheduled.cpp) -------------------------------------

private:
    std::shared_ptr<Pool> pool_;
};

}  // namespace clipwren::db

#pragma once
// The SQLite store: one shared handle on a pool of connections, on which
// every query operation hangs. Query operations live in the files of this
// folder (jobs.cpp, settings.cpp, articles.cpp, export.cpp, scheduled.cpp,
// transcript.cpp); each section below names its file.
#include <filesystem>
#include <memory>

#include "error.hpp"

namespace clipwren::db {

class Pool;

class Db {
public:
    // Creates the parent folder, opens or creates the file, applies migrations.
    static AppResult<Db> open(const std::filesystem::path& path);

    Db() = default;
    explicit Db(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
    const std::shared_ptr<Pool>& pool() const { return pool_; }

private:
    std::shared_ptr<Pool> pool_;
};

}  // namespace clipwren::db

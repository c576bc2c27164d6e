#pragma once
// Statements run straight on a database file, as a test seeds or reads the
// program's store behind its back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace clipwren::testing {

// One statement with its `?N` values bound as text.
inline void exec_sql(const std::filesystem::path& db, const std::string& sql,
                     const std::vector<std::string>& values = {}) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(h) << " in " << sql;
        sqlite3_close(h);
        return;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        sqlite3_bind_text(st, static_cast<int>(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(h);
    sqlite3_finalize(st);
    sqlite3_close(h);
}

}  // namespace clipwren::testing

#pragma once
// A fresh database file in a temporary folder, and small readers for checks.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "db/mod.hpp"
#include "db/sql.hpp"
#include "support/temp_dir.hpp"

namespace clipwren::testing {

// The first column of the first row as text (NULL and no row give nullopt).
inline std::optional<std::string> scalar(const db::Db& db, std::string_view sql) {
    auto conn = db.connect();
    if (!conn.ok()) {
        ADD_FAILURE() << conn.error().debug();
        return std::nullopt;
    }
    auto st = conn.value().prepare(sql);
    if (!st.ok()) {
        ADD_FAILURE() << st.error().debug() << " in " << sql;
        return std::nullopt;
    }
    auto row = st.value().step();
    if (!row.ok()) {
        ADD_FAILURE() << row.error().debug() << " in " << sql;
        return std::nullopt;
    }
    if (!row.value()) return std::nullopt;
    return st.value().opt_text(0);
}

inline long long count(const db::Db& db, std::string_view sql) {
    return std::stoll(scalar(db, sql).value_or("-1"));
}

// Runs fixed SQL; the engine's error text, or empty on success.
inline std::string exec(const db::Db& db, std::string_view sql) {
    auto conn = db.connect();
    if (!conn.ok()) return conn.error().message();
    auto r = conn.value().exec(sql);
    return r.ok() ? std::string() : r.error().message();
}

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::Db::open(dir / "clipwren.db");
        ASSERT_TRUE(opened.ok()) << opened.error().debug();
        db = opened.value();
    }

    // A minimal job row for the tables that refer to jobs.
    void add_job(std::string_view id, long long created_at = 1000) {
        auto conn = db.connect();
        ASSERT_TRUE(conn.ok());
        auto st = conn.value().prepare(
            "INSERT INTO jobs (id, options_json, status, routing_json, created_at, updated_at) "
            "VALUES (?1, '{}', 'queued', '{}', ?2, ?2)");
        ASSERT_TRUE(st.ok());
        st.value().bind(1, id).bind(2, created_at);
        auto r = st.value().run();
        ASSERT_TRUE(r.ok()) << r.error().debug();
    }

    TempDir dir;
    db::Db db;
};

}  // namespace clipwren::testing

#pragma once
// A fresh database in a temporary folder, for the AI settings and brand
// voice tests.
#include <gtest/gtest.h>

#include <string>

#include "db/mod.hpp"
#include "support/temp_dir.hpp"

namespace clipwren::testing {

class AiDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::Db::open(dir / "clipwren.db");
        ASSERT_TRUE(opened.ok()) << opened.error().debug();
        db = opened.value();
    }

    std::string setting(std::string_view key) {
        auto v = db.get_setting(key);
        EXPECT_TRUE(v.ok());
        return v.ok() && v.value() ? *v.value() : std::string("<none>");
    }
    void put(std::string_view key, std::string_view text) { ASSERT_TRUE(db.set_setting(key, text).ok()); }

    TempDir dir;
    db::Db db;
};

}  // namespace clipwren::testing

#include "support/paths.hpp"
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "program_env.hpp"
#include "support/desktop.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clipwren::testing::Child;
using clipwren::testing::program_env;
using clipwren::testing::TempDir;
using clipwren::testing::VirtualDisplay;
using clipwren::testing::wait_limit;

namespace {

constexpr const char* kNoDisplay = "Clipwren needs a graphical desktop: no display was found.\n";

// Rows of the migrations table, read without changing the file.
std::vector<std::string> applied_migrations(const fs::path& db) {
    std::vector<std::string> rows;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(conn);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT version, success FROM schema_migrations ORDER BY version", -1, &st,
                           nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            rows.push_back(std::to_string(sqlite3_column_int64(st, 0)) + ":" +
                           std::to_string(sqlite3_column_int(st, 1)));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return rows;
}

class ProgramWindow : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        display = VirtualDisplay::start(&why);
        if (!display) GTEST_FAIL() << "the window tests need a virtual display (scripts/install-deps installs Xvfb): " << why;
    }

    std::unique_ptr<VirtualDisplay> display;
    TempDir home;
};

}  // namespace

TEST_F(ProgramWindow, StartsAnswersThePageAndExitsCleanlyOnSigterm) {
    auto child = Child::spawn(clipwren::testing::clipwren_binary().string(), {}, program_env(home, display->name()));
    ASSERT_TRUE(child);
    // The page has called app_info through the real bridge and had its answer.
    ASSERT_TRUE(child->wait_for_line("clipwren_lib::shell::bridge: page ready", wait_limit()))
        << "stdout:\n" << child->out() << "\nstderr:\n" << child->err();

    fs::path data = home / "data" / "clipwren";
    EXPECT_EQ(applied_migrations(data / "clipwren.db"),
              (std::vector<std::string>{"1:1", "2:1", "3:1", "4:1", "5:1", "6:1", "7:1", "8:1", "9:1", "10:1"}));
    // Start-up only names the projects folder; the worker makes it when a job runs.
    EXPECT_FALSE(fs::exists(data / "projects"));
    // The face detector, and OpenCV with it, is opened at its first use, not at start.
    std::ifstream maps("/proc/" + std::to_string(child->pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    ASSERT_NE(mapped.find("libgtk-3"), std::string::npos);
    EXPECT_EQ(mapped.find("libopencv"), std::string::npos);
    EXPECT_EQ(mapped.find("clipwren-faces"), std::string::npos);

    ASSERT_EQ(kill(child->pid(), SIGTERM), 0);
    auto status = child->wait(wait_limit());
    ASSERT_TRUE(status) << "the program did not end after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << child->err();
    // Only the program's own records, at info level and above, without colour codes.
    std::istringstream lines(child->out());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find(" clipwren_lib"), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_EQ(line.find("debug"), std::string::npos) << line;
    }
}

TEST_F(ProgramWindow, ADatabaseThatCannotBeMigratedStopsTheProgram) {
    fs::path data = home / "data" / "clipwren";
    fs::create_directories(data);
    {
        // A database recording a migration this program does not know.
        sqlite3* conn = nullptr;
        ASSERT_EQ(sqlite3_open((data / "clipwren.db").c_str(), &conn), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(conn,
                               "CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL,"
                               " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL,"
                               " checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);"
                               "INSERT INTO schema_migrations (version, description, success, checksum, execution_time)"
                               " VALUES (99, 'later', 1, x'00', 0);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(conn);
    }
    auto child = Child::spawn(clipwren::testing::clipwren_binary().string(), {}, program_env(home, display->name()));
    ASSERT_TRUE(child);
    auto status = child->wait(wait_limit());
    ASSERT_TRUE(status) << "the program did not stop";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_NE(child->err().find("Failed to setup app: error encountered during setup hook: internal error: "
                                "migration 99 was previously applied but is missing in the resolved migrations\n"),
              std::string::npos)
        << child->err();
}

TEST(NoDisplay, SaysSoAndExits) {
    TempDir home;
    // No display at all, and a display that is named but not there.
    for (std::string display : {"", ":1234567"}) {
        auto child = Child::spawn(clipwren::testing::clipwren_binary().string(), {}, program_env(home, display));
        ASSERT_TRUE(child);
        auto status = child->wait(wait_limit());
        ASSERT_TRUE(status) << "the program hung with DISPLAY=" << display;
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_NE(WEXITSTATUS(*status), 0);
        EXPECT_EQ(child->err(), kNoDisplay) << "DISPLAY=" << display;
        EXPECT_FALSE(fs::exists(home / "data" / "clipwren" / "clipwren.db"));
    }
}

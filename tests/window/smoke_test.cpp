/*
 * Runs the built program as a child process and judges it from outside: by its output, its exit
 * status, the windows on the screen and the files in its data folder. The fixture gives each test
 * a virtual display and a fresh home, which reach the child through the environment alone. Tests
 * of a good start wait for the page's "ready" line before they act; tests of a refused start poll
 * for the window by its title, press Return over it and then collect the exit status. SQLite and
 * file snapshots prepare the data folder beforehand or show what the program did to it.
 */
#include "support/paths.hpp"
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <iterator>
#include <sstream>

#include "program_env.hpp"
#include "support/desktop.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
// Xlib last: its macros clash with other names.
#include "keyboard.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clipwren::testing::Child;
using clipwren::testing::program_env;
using clipwren::testing::TempDir;
using clipwren::testing::VirtualDisplay;
using clipwren::testing::wait_limit;

namespace {

// Compared with the whole of stderr, final newline included, so one more line from a library fails
// the test too.
constexpr const char* kNoDisplay = "Clipwren needs a graphical desktop: no display was found.\n";

// Rows of the migrations table, read without changing the file.
std::vector<std::string> applied_migrations(const fs::path& db) {
    // Each row becomes "version:success", so migration 7 applied well reads "7:1" and a failed one
    // "7:0". A file that cannot be opened or has no such table gives an empty list, which fails
    // the caller's comparison.
    std::vector<std::string> rows;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite hands back a connection even when opening fails, and it has to be closed as well.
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
    // The statement goes before the connection: sqlite3_close refuses to close while one is still
    // open. Finalizing the null left by a failed prepare does nothing.
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return rows;
}

// Every test gets its own display and home. Both outlive the test body's locals, so the Child
// objects are destroyed while the display and the folder still exist.
class ProgramWindow : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        display = VirtualDisplay::start(&why);
        // A fatal failure in SetUp keeps the test body from running, so the bodies use the display
        // without checking it.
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

    // program_env points XDG_DATA_HOME at home/data, and the program adds its own folder name
    // below that.
    fs::path data = home / "data" / "clipwren";
    EXPECT_EQ(applied_migrations(data / "clipwren.db"),
              (std::vector<std::string>{"1:1", "2:1", "3:1", "4:1", "5:1", "6:1", "7:1", "8:1", "9:1", "10:1", "11:1", "12:1"}));
    // Start-up only names the projects folder; the worker makes it when a job runs.
    EXPECT_FALSE(fs::exists(data / "projects"));
    // The face detector, and OpenCV with it, is opened at its first use, not at start.
    std::ifstream maps("/proc/" + std::to_string(child->pid()) + "/maps");
    // The kernel lists each file mapped into the process here, shared libraries among them. It has
    // to be read while the child is alive, hence before the SIGTERM.
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    // Proves that the list was really read: the two checks for absence after it would also pass on
    // an empty string.
    ASSERT_NE(mapped.find("libgtk-3"), std::string::npos);
    EXPECT_EQ(mapped.find("libopencv"), std::string::npos);
    EXPECT_EQ(mapped.find("clipwren-faces"), std::string::npos);

    ASSERT_EQ(kill(child->pid(), SIGTERM), 0);
    auto status = child->wait(wait_limit());
    ASSERT_TRUE(status) << "the program did not end after SIGTERM";
    // Tells a program that handled SIGTERM and returned from one that the signal simply killed;
    // only the first has an exit status to look at.
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << child->err();
    // Only the program's own records, at info level and above, without colour codes.
    std::istringstream lines(child->out());
    // The child has ended by now, so this goes over its complete stdout. The escape character
    // begins a colour code, which NO_COLOR in the environment asks programs to leave out.
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find(" clipwren_lib"), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_EQ(line.find("debug"), std::string::npos) << line;
    }
}

namespace {

// Gives what the command wrote to stdout, however long, gathered in pieces of up to 255
// characters. The exit status is dropped: a command that fails without output and one that cannot
// be started both give an empty string.
std::string run_text(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    return out;
}

// The id of the window with exactly this title, found as a person sees it.
std::string window_titled(const std::string& display, const std::string& title) {
    // The title is put into a regular expression between ^ and $, so callers may pass a pattern,
    // as one does with ".*Clipwren". It also stands inside single quotes for the shell and so must
    // not contain one.
    std::string id = run_text("DISPLAY='" + display + "' xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    // xdotool prints one id a line. Cutting at the first newline keeps the first match and drops
    // the line end, so "4194307\n" becomes "4194307"; no match stays empty, which the callers poll
    // on.
    if (auto nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
    return id;
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> contents(const fs::path& dir) {
    // Keys are paths relative to the folder, so two snapshots compare equal only if the same files
    // hold the same bytes. Folders are not recorded themselves.
    std::map<std::string, std::string> out;
    std::error_code ec;
    // The error code replaces exceptions: a folder that is missing or cannot be read ends the
    // walk, with whatever was gathered up to then.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        out[fs::relative(it->path(), dir).string()] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return out;
}

// Closed as a person closes it: the pointer over it, its button has the keyboard.
void close_with_return(const std::string& display, const std::string& id) {
    clipwren::testing::Keyboard keys(display);
    ASSERT_TRUE(keys.ok());
    // The --shell form prints NAME=value lines, which the two scans below pick apart.
    const std::string geometry = run_text("DISPLAY='" + display + "' xdotool getwindowgeometry --shell " + id);
    int x = 0, y = 0;
    ASSERT_NE(geometry.find("X="), std::string::npos) << geometry;
    std::sscanf(geometry.c_str() + geometry.find("X="), "X=%d", &x);
    std::sscanf(geometry.c_str() + geometry.find("Y="), "Y=%d", &y);
    // The pointer must be in the window before the key is pressed. With X=400 and Y=300 it goes to
    // 420,320, just inside the top left corner.
    keys.point_at(x + 20, y + 20);
    keys.press(XK_Return);
}

// Creates the file if needed, but not its folder, and runs any number of statements separated by
// semicolons. A failed ASSERT leaves only this helper; the calling test goes on with the failure
// recorded.
void make_db(const fs::path& file, const std::string& sql) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << msg;
    // Closed before the program starts, so no connection of the test's is open on the file it
    // finds.
    sqlite3_close(conn);
}

}  // namespace

// A start that cannot go on opens a small window that says why, before any
// page, and quits once it is closed; nothing in the data folder changes.
TEST_F(ProgramWindow, AStartThatCannotGoOnSaysWhyInAWindow) {
    const std::string title = "Clipwren could not start";
    // One way to spoil a data folder: make puts the bad file in place, and says is a piece of the
    // explanation expected on stderr.
    struct Case {
        const char* name;
        std::function<void(const fs::path& data)> make;
        std::string says;
    };
    const std::string migrations_table =
        "CREATE TABLE schema_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL,"
        " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL,"
        " checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);";
    // The first case records migration 99, far above the 12 that a good start applies. The second
    // writes 8192 letters x, which lack the header every SQLite file begins with. The third is a
    // real database with its tail missing.
    const Case cases[] = {
        {"a newer version's data folder",
         [&](const fs::path& data) {
             make_db(data / "clipwren.db", migrations_table +
                                               "INSERT INTO schema_migrations (version, description, success, checksum,"
                                               " execution_time) VALUES (99, 'later', 1, x'00', 0);");
         },
         "was last used by a newer version of Clipwren"},
        {"a file that is not a database",
         [](const fs::path& data) { std::ofstream(data / "clipwren.db") << std::string(8192, 'x'); },
         "is not a Clipwren database (file is not a database). Close Clipwren, move that file out of the folder"},
        {"a database cut short",
         [&](const fs::path& data) {
             // 2000 rows of 120 hex digits come to about 240,000 characters, and the index holds
             // them a second time, so the file spans many pages.
             make_db(data / "clipwren.db", "CREATE TABLE t (x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                           "SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO t SELECT hex(randomblob(60)) FROM n;"
                                           "CREATE INDEX tx ON t (x);");
             // Half the file keeps the header, so it still passes for a database while pages it
             // counts on are gone. That leads to the "damaged" message and not to the one for a
             // foreign file.
             fs::resize_file(data / "clipwren.db", fs::file_size(data / "clipwren.db") / 2);
         },
         "is damaged ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Hides the fixture's home, so no case sees files left by the one before it.
        TempDir home;
        const fs::path data = home / "data" / "clipwren";
        fs::create_directories(data);
        fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
        c.make(data);
        // Taken after the bad file is made and before the program starts, so any difference later
        // is the program's doing.
        const auto before = contents(data);
        auto child = Child::spawn(clipwren::testing::clipwren_binary().string(), {}, program_env(home, display->name()));
        ASSERT_TRUE(child);
        std::string id;
        // The condition also stores the id it finds, so the poll that succeeds leaves it ready for
        // closing the window.
        ASSERT_TRUE(clipwren::testing::wait_until([&] { return !(id = window_titled(display->name(), title)).empty(); }))
            << "no window titled \"" << title << "\"";
        close_with_return(display->name(), id);
        auto status = child->wait(wait_limit());
        ASSERT_TRUE(status) << "the program did not quit once its window was closed";
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_NE(WEXITSTATUS(*status), 0);
        EXPECT_NE(child->err().find(c.says), std::string::npos) << child->err();
        auto after = contents(data);
        // The lock file is the one thing the program may add. Any other new, missing or altered
        // file fails the comparison, a journal beside the database included.
        after.erase("clipwren.lock");
        EXPECT_EQ(after, before);
    }
}

// A data folder on a disk that cannot be written says so the same way.
TEST_F(ProgramWindow, AReadOnlyDataFolderSaysWhyInAWindow) {
    const fs::path data = home / "data" / "clipwren";
    clipwren::testing::SmallDisk disk(data, "4m");
    if (!disk.mounted()) GTEST_SKIP() << "this machine does not allow a small file system to be mounted";
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    make_db(data / "clipwren.db", "CREATE TABLE t (x TEXT);");
    // The database has to be written first, since nothing can be added once the disk is read-only.
    ASSERT_EQ(std::system(("mount -o remount,ro '" + data.string() + "'").c_str()), 0);
    const auto before = contents(data);
    auto child = Child::spawn(clipwren::testing::clipwren_binary().string(), {}, program_env(home, display->name()));
    ASSERT_TRUE(child);
    std::string id;
    ASSERT_TRUE(clipwren::testing::wait_until(
        [&] { return !(id = window_titled(display->name(), "Clipwren could not start")).empty(); }));
    close_with_return(display->name(), id);
    auto status = child->wait(wait_limit());
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_NE(child->err().find("Read-only file system"), std::string::npos) << child->err();
    EXPECT_NE(child->err().find("Make the folder yours and writable"), std::string::npos) << child->err();
    // No lock file is taken out here: none can be created on this disk.
    EXPECT_EQ(contents(data), before);
}

// On a desktop session a second launch brings the running window to the
// front and ends; the first one goes on.
TEST_F(ProgramWindow, ASecondLaunchOnTheSessionBringsTheRunningWindowToTheFront) {
    // A private session bus keeps the test off the user's own. With --nofork the spawned process
    // stays the daemon itself, so its pid is the right one to signal at the end.
    auto bus = Child::spawn("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"},
                            clipwren::testing::current_environment());
    ASSERT_TRUE(bus);
    ASSERT_TRUE(bus->wait_for_line("unix:", wait_limit())) << bus->err();
    // The address runs from "unix:" to the end of that line; the newline must not get into the
    // variable.
    std::string address = bus->out().substr(bus->out().find("unix:"));
    address.resize(address.find('\n'));
    auto env = program_env(home, display->name());
    env["DBUS_SESSION_BUS_ADDRESS"] = address;
    auto first = Child::spawn(clipwren::testing::clipwren_binary().string(), {}, env);
    ASSERT_TRUE(first);
    // The second copy starts only once the first has its page up, so there is a window to raise.
    ASSERT_TRUE(first->wait_for_line("clipwren_lib::shell::bridge: page ready", wait_limit())) << first->err();
    auto second = Child::spawn(clipwren::testing::clipwren_binary().string(), {}, env);
    ASSERT_TRUE(second);
    auto ended = second->wait(wait_limit());
    ASSERT_TRUE(ended && WIFEXITED(*ended)) << second->err();
    EXPECT_EQ(WEXITSTATUS(*ended), 0) << second->err();
    EXPECT_NE(second->err().find("its window is brought to the front"), std::string::npos) << second->err();
    ASSERT_TRUE(first->wait_for_line("a second launch brought the window to the front", wait_limit())) << first->out();
    // The raised window is the first copy's, the only one on the screen.
    EXPECT_TRUE(window_titled(display->name(), "Clipwren could not start").empty());
    // Becomes ^.*Clipwren$, a title that ends in the name, which "Clipwren could not start" does
    // not match.
    EXPECT_FALSE(window_titled(display->name(), ".*Clipwren").empty());
    ASSERT_EQ(kill(first->pid(), SIGTERM), 0);
    auto status = first->wait(wait_limit());
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << first->err();
    // The bus goes last, after both copies that use it have ended.
    kill(bus->pid(), SIGTERM);
}

// A second launch on the same data folder says so in the same window; the
// first one goes on untouched.
TEST_F(ProgramWindow, ASecondLaunchSaysSoInAWindow) {
    // Both copies get the same home and so the same data folder. Unlike the test above, no bus is
    // started for them to meet on.
    auto first = Child::spawn(clipwren::testing::clipwren_binary().string(), {}, program_env(home, display->name()));
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->wait_for_line("clipwren_lib::shell::bridge: page ready", wait_limit())) << first->err();
    auto second = Child::spawn(clipwren::testing::clipwren_binary().string(), {}, program_env(home, display->name()));
    ASSERT_TRUE(second);
    std::string id;
    ASSERT_TRUE(clipwren::testing::wait_until(
        [&] { return !(id = window_titled(display->name(), "Clipwren could not start")).empty(); }));
    close_with_return(display->name(), id);
    auto ended = second->wait(wait_limit());
    ASSERT_TRUE(ended && WIFEXITED(*ended)) << "the second copy did not quit once its window was closed";
    EXPECT_NE(WEXITSTATUS(*ended), 0);
    EXPECT_NE(second->err().find("Clipwren is already running with the data folder"), std::string::npos) << second->err();
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(kill(first->pid(), 0), 0);
    ASSERT_EQ(kill(first->pid(), SIGTERM), 0);
    auto status = first->wait(wait_limit());
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << first->err();
}

// Does without the fixture, which would start a display.
TEST(NoDisplay, SaysSoAndExits) {
    TempDir home;
    // No display at all, and a display that is named but not there.
    for (std::string display : {"", ":1234567"}) {
        // An empty name leaves DISPLAY unset, while ":1234567" is passed on as it is; both must
        // end in the same message.
        auto child = Child::spawn(clipwren::testing::clipwren_binary().string(), {}, program_env(home, display));
        ASSERT_TRUE(child);
        auto status = child->wait(wait_limit());
        ASSERT_TRUE(status) << "the program hung with DISPLAY=" << display;
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_NE(WEXITSTATUS(*status), 0);
        EXPECT_EQ(child->err(), kNoDisplay) << "DISPLAY=" << display;
        // The program has to give up before it creates its database.
        EXPECT_FALSE(fs::exists(home / "data" / "clipwren" / "clipwren.db"));
    }
}

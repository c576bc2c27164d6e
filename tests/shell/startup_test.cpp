/*
 * Checks the parts that run when the program starts and ends, from the event names and the data
 * folder to the command table over live services. The early tests call plain functions, with the
 * environment passed in as a lookup. The dispatch tests send a command name and JSON text through
 * dispatch_sync and compare the kind and body of the reply. Where a command needs state,
 * setup_services builds it in a temporary folder first, and stop_services ends its work before
 * that folder is removed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace fs = std::filesystem;

#include "models/manager.hpp"
#include "shell/events.hpp"
#include "shell/paths.hpp"
#include "shell/updater.hpp"

using namespace clipwren::shell;

TEST(EventRegistry, TheSixJobEventsInOrder) {
    auto r = events::job_events();
    ASSERT_TRUE(r.ok()) << r.error();
    const std::vector<std::string> expected = {"job-progress",       "job-stage-changed", "job-status-changed",
                                               "transcript-segment", "frame-described",   "article-section-written"};
    // Comparing whole vectors fixes the order and the number of names as well, so a seventh event
    // would fail here.
    EXPECT_EQ(r.value().names(), expected);
    EXPECT_TRUE(r.value().contains("frame-described"));
    EXPECT_FALSE(r.value().contains("job-created"));
}

TEST(EventRegistry, ANameTwiceStopsStartUp) {
    // The repeated name stands apart from its first use, so comparing neighbours alone would not
    // find it.
    auto r = events::registry_of({"job-progress", "job-stage-changed", "job-progress"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Another event with name job-progress is already registered!");
}

TEST(DataFolder, FromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
    } cases[] = {
        {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/clipwren"},
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/clipwren"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/clipwren"},
        // A relative XDG_DATA_HOME is not a valid setting and is passed over.
        {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share/clipwren"},
    };
    for (const auto& c : cases) {
        // An unset name gives nullptr, as getenv does, while a name set to nothing gives an empty
        // string; the third case depends on that difference. The pointer goes into the case's own
        // map, which outlives the call.
        auto r = paths::data_dir([&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), c.expected);
    }
}

TEST(Updater, ABuildWithoutAServerSaysItDoesNotCheck) {
    updater::Updater u{updater::build_settings()};
    // With no server set, the endpoint is the bare path, and its placeholders stay unfilled until
    // a check is made.
    EXPECT_EQ(u.endpoint(), "/api/updates/{{target}}/{{arch}}/{{current_version}}");
    // The result must be an error, because a successful result without a value means that nothing
    // newer exists.
    auto found = u.check();
    ASSERT_FALSE(found.ok()) << "a check that was never made is not an answer";
    EXPECT_EQ(found.error(), "This build of Clipwren does not check for updates.");
}

#include <nlohmann/json.hpp>

#include "commands/mod.hpp"
#include "db/mod.hpp"
#include "db/sql.hpp"
#include "lib.hpp"
#include "support/desktop.hpp"
#include "support/temp_dir.hpp"

using clipwren::commands::dispatch_sync;
using clipwren::commands::Reply;

TEST(Dispatch, TheBridgesOwnRefusals) {
    auto registry = clipwren::commands::build_registry();
    struct Case {
        std::string name;
        std::string args;
        std::string text;
    } cases[] = {
        {"no_such_command", "{}", "command no_such_command not found"},
        // Names match exactly, case and all.
        {"App_Info", "{}", "command App_Info not found"},
        {"list_jobs", "[1]", "invalid args for command `list_jobs`: the arguments must be an object"},
    };
    for (const auto& c : cases) {
        // The state is null, so these refusals have to be decided before a command touches any
        // service.
        auto r = dispatch_sync(registry, nullptr, c.name, c.args);
        EXPECT_EQ(r.kind, Reply::Kind::refused) << c.name;
        EXPECT_EQ(r.body, c.text) << c.name;
    }
    auto garbled = dispatch_sync(registry, nullptr, "list_jobs", "{");
    EXPECT_EQ(garbled.kind, Reply::Kind::refused);
    // Only the start is compared, since the rest is the JSON parser's own wording. A find at
    // position 0 means the body begins with this text.
    EXPECT_EQ(garbled.body.rfind("invalid args for command `list_jobs`: ", 0), 0u) << garbled.body;
}

TEST(SetupServices, ADatabaseThatCannotBeMigratedIsAnInternalError) {
    clipwren::testing::TempDir dir;
    {
        // The inner scope lets go of the connection and the database before setup_services opens
        // the same file.
        auto db = clipwren::db::Db::open(dir / "clipwren.db");
        ASSERT_TRUE(db.ok()) << db.error().debug();
        auto conn = db.value().connect();
        ASSERT_TRUE(conn.ok());
        // The row claims that migration 99 was applied, a version the program does not carry. The
        // insert works because opening the database has already created the table.
        ASSERT_TRUE(conn.value()
                        .exec("INSERT INTO schema_migrations (version, description, success, checksum, execution_time)"
                              " VALUES (99, 'later', 1, x'00', 0)")
                        .ok());
    }
    auto r = clipwren::setup_services(dir.path(), nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "internal error: migration 99 was previously applied but is missing in the resolved migrations");
}

// The real command table over the state that start-up builds.
TEST(Dispatch, CommandsOverTheStartedServices) {
    // Comes before setup_services, so that the downloads begun at start-up already run under it.
    clipwren::testing::use_offline_proxy();
    clipwren::testing::TempDir dir;
    auto state = clipwren::setup_services(dir.path(), nullptr);
    ASSERT_TRUE(state.ok()) << state.error().debug();
    const clipwren::AppState* s = state.value().get();
    ASSERT_TRUE(s->queue && s->router && s->servers && s->models);
    EXPECT_EQ(s->data_dir, dir.path());
    EXPECT_TRUE(fs::exists(dir / "clipwren.db"));
    auto registry = clipwren::commands::build_registry();

    // The cases run in order and share one database: the second writes ai_mode and the third reads
    // it back. The value is itself JSON text, so "local" is kept with its quotes, and the reply
    // encodes it once more as a JSON string.
    struct Case {
        std::string name;
        std::string args;
        Reply::Kind kind;
        std::string body;
    } cases[] = {
        {"get_setting", R"({"key":"never_written"})", Reply::Kind::ok, "null"},
        {"set_setting", R"({"key":"ai_mode","valueJson":"\"local\""})", Reply::Kind::ok, "null"},
        {"get_setting", R"({"key":"ai_mode"})", Reply::Kind::ok, R"("\"local\"")"},
        // A null optional is absent, a null required argument is missing.
        {"get_setting", R"({"key":null})", Reply::Kind::refused,
         "invalid args `key` for command `get_setting`: command get_setting missing required key key"},
        {"get_setting", R"({"key":5})", Reply::Kind::refused,
         "invalid args `key` for command `get_setting`: invalid type: integer `5`, expected a string"},
        {"set_setting", R"({"key":"ai_mode"})", Reply::Kind::refused,
         "invalid args `value_json` for command `set_setting`: command set_setting missing required key valueJson"},
    };
    for (const auto& c : cases) {
        auto r = dispatch_sync(registry, s, c.name, c.args);
        EXPECT_EQ(r.kind, c.kind) << c.name << " " << c.args << " -> " << r.body;
        EXPECT_EQ(r.body, c.body) << c.name << " " << c.args;
    }

    // A command's failure is the error object: kind and bare message, in that order.
    auto bad = dispatch_sync(registry, s, "set_setting", R"({"key":"ai_mode","valueJson":"{"})");
    ASSERT_EQ(bad.kind, Reply::Kind::app_error) << bad.body;
    // The ordered form keeps the keys as they came. Plain json sorts them, which would put kind
    // before message whatever the command sent.
    auto obj = nlohmann::ordered_json::parse(bad.body);
    ASSERT_EQ(obj.size(), 2u);
    EXPECT_EQ(obj.begin().key(), "kind");
    EXPECT_EQ(obj["kind"], "invalid_input");
    // Not found at position 0 means that the message goes out without the prefix naming its kind.
    EXPECT_EQ(obj["message"].get<std::string>().rfind("invalid input: ", 0), std::string::npos);

    // The exit's stop ends the start-up downloads before the data folder goes.
    clipwren::stop_services(*s);
    for (const auto& m : s->models->view().models) {
        // A model without a record has no download to wait for and is skipped.
        if (auto rec = s->models->record(m.id)) {
            EXPECT_TRUE(rec->finished.load()) << m.id;
        }
    }
}

#include "shell/process.hpp"

TEST(ProcessControl, ExitAndRelaunchCloseTheWindowWithTheirStatus) {
    process::Process p;
    std::vector<int> quits;
    p.exit(3);  // nothing to close yet: ignored
    p.set_quit([&](int status) { quits.push_back(status); });
    p.exit(3);
    EXPECT_FALSE(p.relaunch_requested());
    p.relaunch();
    EXPECT_TRUE(p.relaunch_requested());
    // The early exit is dropped and not kept for later, or the list would be 3, 3, 0. The relaunch
    // goes through the same callback with status 0.
    EXPECT_EQ(quits, (std::vector<int>{3, 0}));
}

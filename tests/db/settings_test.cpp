/*
 * Runs the settings commands through the real command table, with arguments as JSON text, and
 * checks both the reply and what the database holds afterwards. Replies come in three kinds here:
 * ok, an application error with a kind and a message, and a refusal when the arguments themselves
 * do not fit.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/mod.hpp"
#include "fixture.hpp"
#include "jobs/queue.hpp"
#include "lib.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using commands::Reply;

namespace {

class SettingsCommands : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // The queue is built on the fixture's own database, so values written by a command can be
        // read back directly through db.
        state.queue = jobs::queue::JobQueue::create(db, dir / "projects", nullptr);
    }

    Reply call(const char* name, const nlohmann::json& args) {
        return commands::dispatch_sync(registry, &state, name, args.dump());
    }

    commands::Registry registry = commands::build_registry();
    AppState state;
};

}  // namespace

TEST_F(SettingsCommands, ValuesRoundTripByteForByte) {
    auto missing = call("get_setting", {{"key", "never"}});
    EXPECT_EQ(missing.kind, Reply::Kind::ok);
    // A missing key gives a bare null. A stored text null comes back in quotes, as "null", because
    // the reply encodes the stored text as a JSON string.
    EXPECT_EQ(missing.body, "null");

    const char* values[] = {"true", "2500", "null", "\"cloud\"", "[]", "  {\"target_words\" : 2500 ,\n \"x\":[ ]}\t"};
    for (const char* v : values) {
        auto set = call("set_setting", {{"key", "k"}, {"valueJson", v}});
        ASSERT_EQ(set.kind, Reply::Kind::ok) << set.body;
        EXPECT_EQ(set.body, "null");
        auto got = call("get_setting", {{"key", "k"}});
        ASSERT_EQ(got.kind, Reply::Kind::ok);
        EXPECT_EQ(got.body, nlohmann::json(v).dump()) << v;
    }
    EXPECT_EQ(count(db, "SELECT count(*) FROM settings"), 1);
    EXPECT_EQ(call("set_setting", {{"key", ""}, {"valueJson", "1"}}).kind, Reply::Kind::ok);
    EXPECT_EQ(db.get_setting("").value(), "1");
}

TEST_F(SettingsCommands, TextThatIsNotJsonIsRefusedAndNothingStored) {
    ASSERT_TRUE(db.set_setting("k", "\"kept\"").ok());
    // Covers empty text, cut and misspelled values, and valid JSON followed by more text, as in "1
    // 2".
    for (const char* bad : {"", "{", "ture", "yes", "1 2", "{\"a\":1} x"}) {
        auto r = call("set_setting", {{"key", "k"}, {"valueJson", bad}});
        ASSERT_EQ(r.kind, Reply::Kind::app_error) << bad;
        auto body = nlohmann::json::parse(r.body);
        EXPECT_EQ(body["kind"], "invalid_input") << bad;
        std::string message = body["message"];
        // rfind with position 0 tests for a prefix. The size check after it makes sure the
        // parser's own reason follows.
        EXPECT_EQ(message.rfind("value is not valid JSON: ", 0), 0u) << message;
        EXPECT_GT(message.size(), std::string("value is not valid JSON: ").size()) << message;
    }
    EXPECT_EQ(db.get_setting("k").value(), "\"kept\"");
}

// Arguments are checked before anything is stored. The refusal names the parameter as value_json,
// but the key the caller has to send is valueJson.
TEST_F(SettingsCommands, ArgumentsMustBeStrings) {
    struct Case {
        const char* command;
        nlohmann::json args;
        const char* refusal;
    };
    const Case cases[] = {
        {"get_setting", nlohmann::json::object(),
         "invalid args `key` for command `get_setting`: command get_setting missing required key key"},
        {"set_setting", {{"key", "k"}},
         "invalid args `value_json` for command `set_setting`: command set_setting missing required key valueJson"},
        {"set_setting", {{"key", "k"}, {"valueJson", true}},
         "invalid args `value_json` for command `set_setting`: invalid type: boolean `true`, expected a string"},
        {"get_setting", {{"key", 5}}, "invalid args `key` for command `get_setting`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        EXPECT_EQ(r.kind, Reply::Kind::refused) << c.args.dump();
        EXPECT_EQ(r.body, c.refusal);
    }
    EXPECT_EQ(count(db, "SELECT count(*) FROM settings"), 0);
}

TEST_F(SettingsCommands, DatabaseFailuresAreInternal) {
    // Makes every settings query fail, so the reply shows that SQLite's message is passed on under
    // the kind "internal".
    ASSERT_EQ(exec(db, "DROP TABLE settings"), "");
    auto r = call("get_setting", {{"key", "k"}});
    ASSERT_EQ(r.kind, Reply::Kind::app_error);
    EXPECT_EQ(r.body, R"({"kind":"internal","message":"no such table: settings"})");
}

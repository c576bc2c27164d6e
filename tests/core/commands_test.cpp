#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "commands/contract.hpp"
#include "commands/mod.hpp"
#include "lib.hpp"

using namespace clipwren::commands;

TEST(Commands, AppInfoIsAnsweredWithoutState) {
    auto reg = build_registry();
    auto reply = dispatch_sync(reg, nullptr, "app_info", "{}");
    ASSERT_EQ(reply.kind, Reply::Kind::ok);
    EXPECT_EQ(reply.body, R"({"name":"Clipwren","version":"0.9.13","os":"linux","arch":"x86_64"})");
    // It has no error case, whatever the page sends along.
    for (const char* args : {"", "[1]", "{", "{\"x\":1}"}) {
        auto again = dispatch_sync(reg, nullptr, "app_info", args);
        EXPECT_EQ(again.kind, Reply::Kind::ok) << args;
        EXPECT_EQ(again.body, reply.body) << args;
    }
}

TEST(Commands, UnknownCommandIsRefused) {
    auto reg = build_registry();
    auto reply = dispatch_sync(reg, nullptr, "no_such_command", "{}");
    EXPECT_EQ(reply.kind, Reply::Kind::refused);
}

TEST(Commands, CamelKeys) {
    const std::pair<const char*, const char*> cases[] = {
        {"job_id", "jobId"}, {"value_json", "valueJson"}, {"embed_images", "embedImages"},
        {"id", "id"},        {"app_password", "appPassword"},
    };
    for (auto [snake, camel] : cases) EXPECT_EQ(camel_key(snake), camel);
}

TEST(Commands, ArgumentErrorsUseTheRefusalText) {
    auto args = nlohmann::json::parse(R"({"jobId": 5})");
    auto r = arg_string(args, "get_project_dir", "job_id");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Reply::Kind::refused);
    EXPECT_EQ(r.error().body.rfind("invalid args `job_id` for command `get_project_dir`: ", 0), 0u);
    auto missing = arg_string(nlohmann::json::object(), "get_job", "id");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().body, "invalid args `id` for command `get_job`: command get_job missing required key id");
}

// Arguments are read in the order of their text: a repeated argument of the
// command is refused, anything else it does not know is skipped, and a record
// names its first bad member and refuses its own repeated fields.
TEST(Commands, ArgumentsAreReadInTheirOrderWithRepeatsRefusedOnlyWhenKnown) {
    auto reg = build_registry();
    const clipwren::AppState starting{};  // no services: a handler that gets past its arguments says so
    const std::string still_starting = R"({"kind":"internal","message":"the program is still starting"})";
    const std::string no_queue = R"({"kind":"internal","message":"the job queue is not ready"})";
    const std::string options = R"("ai_mode":"cloud","format":"long_form","style":"tutorial","density":"medium")";
    struct Case {
        const char* command;
        std::string args;
        std::string reply;  // the refusal, or the internal error when the arguments passed
    };
    const Case cases[] = {
        {"get_job", R"({"id":"a","id":"b"})", "invalid args `id` for command `get_job`: duplicate field `id`"},
        {"get_project_dir", R"({"jobId":"a","jobId":"b"})",
         "invalid args `job_id` for command `get_project_dir`: duplicate field `jobId`"},
        {"get_setting", R"({"key":5})", "invalid args `key` for command `get_setting`: invalid type: integer `5`, expected a string"},
        {"create_job", R"({"input":{"source":"a","source":"b"}})",
         "invalid args `input` for command `create_job`: duplicate field `source`"},
        {"create_job", R"({"input":{"source":"a","options":{"style":1,"format":2}}})",
         "invalid args `input` for command `create_job`: invalid type: integer `1`, expected string or map"},
        {"create_job", R"({"input":{"source":"a","options":{)" + options + R"(,"style":"opinion"}}})",
         "invalid args `input` for command `create_job`: duplicate field `style`"},
        {"save_brand_voice", R"({"voice":{"name":7,"id":8}})",
         "invalid args `voice` for command `save_brand_voice`: invalid type: integer `7`, expected a string"},
        {"get_job", R"({"id":"a","extra":1,"extra":2})", no_queue},
        {"get_job", R"({"id":"a","extra":{"x":1,"y":[{"k":1,"k":2}]}})", no_queue},
    };
    for (const auto& c : cases) {
        auto r = dispatch_sync(reg, &starting, c.command, c.args);
        EXPECT_EQ(r.body, c.reply) << c.args;
    }
    // A repeated member the record does not know is skipped like any unknown one.
    auto skipped = dispatch_sync(reg, &starting, "create_job",
                                 R"({"input":{"source":"a","options":{)" + options + R"(,"own_video":true,"x":1,"x":[2]}}})");
    EXPECT_EQ(skipped.body, still_starting);
}

// The page's bindings are generated from the same contract, so the table and
// the contract must agree on names, order, task kind and descriptions.
TEST(Commands, TheTableFollowsTheContract) {
    const auto& contract = descriptions();
    ASSERT_EQ(contract.size(), 62u);
    std::set<std::string> names;
    for (const auto& d : contract) {
        EXPECT_TRUE(names.insert(d.name).second) << "listed twice: " << d.name;
        EXPECT_FALSE(d.doc.empty()) << d.name;
        EXPECT_EQ(d.background, d.name != "app_info") << d.name;
        for (const auto& [key, type] : d.args) {
            EXPECT_EQ(key.find('_'), std::string::npos) << d.name << " sends " << key;
            EXPECT_FALSE(type.empty()) << d.name;
        }
    }
    auto reg = build_registry();
    std::size_t at = 0;
    for (const auto& c : reg.commands()) {
        while (at < contract.size() && contract[at].name != c.name) ++at;
        ASSERT_LT(at, contract.size()) << c.name << " is out of the contract's order";
        EXPECT_EQ(c.doc, contract[at].doc) << c.name;
    }
    EXPECT_EQ(describe("create_job")->args, (std::vector<std::pair<std::string, std::string>>{{"input", "NewJob"}}));
    EXPECT_EQ(describe("no_such_command"), nullptr);
}

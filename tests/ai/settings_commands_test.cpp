#include <gtest/gtest.h>

#include "ai/app_fixture.hpp"
#include "ai/stand_in.hpp"
#include "lib.hpp"
#include "support/temp_dir.hpp"
#include "ai/keys.hpp"
#include "util/files.hpp"

#include <tuple>

using clipwren::AppError;
namespace fs = std::filesystem;
namespace files = clipwren::files;
namespace ai = clipwren::ai;
namespace commands = clipwren::commands;
using clipwren::testing::error_of;
using clipwren::testing::Scripted;
using clipwren::testing::StandIn;
using Json = nlohmann::json;

namespace {

Json config(std::string id, std::string kind = "open_ai", Json base = nullptr, bool requires_key = true,
            Json model = "gpt-4o") {
    return {{"id", id}, {"kind", kind},  {"name", "Name " + id},          {"base_url", base},
            {"model", model}, {"vision", false}, {"requires_key", requires_key}};
}

class SettingsCommands : public clipwren::testing::AppTest {
protected:
    Json save(const Json& cfg, Json key = nullptr) { return ok("save_provider", {{"config", cfg}, {"apiKey", key}}); }
};

}  // namespace

TEST_F(SettingsCommands, EmptySettings) {
    EXPECT_EQ(call("get_ai_settings").body, R"({"providers":[],"default_cloud_provider":null})");
}

TEST_F(SettingsCommands, SaveStoresTheTrimmedKeyAndItsHint) {
    auto v = call("save_provider", {{"config", config("openai")}, {"apiKey", "  sk-live-abcdef1234  "}});
    EXPECT_EQ(keys->keys["openai"], "sk-live-abcdef1234");
    EXPECT_EQ(v.body,
              R"({"providers":[{"config":{"id":"openai","kind":"open_ai","name":"Name openai","base_url":null,)"
              R"("model":"gpt-4o","vision":false,"requires_key":true},"has_key":true,"key_hint":"••••1234"}],)"
              R"("default_cloud_provider":"openai"})");
    EXPECT_EQ(setting("ai_key_hints"), R"({"openai":"••••1234"})");

    // A missing, null, empty or blank key keeps the stored key and hint.
    for (const Json& key : {Json(nullptr), Json(""), Json("   ")}) {
        auto again = save(config("openai"), key);
        EXPECT_EQ(again["providers"][0]["key_hint"], "••••1234");
    }
    ok("save_provider", {{"config", config("openai")}});
    EXPECT_EQ(keys->keys["openai"], "sk-live-abcdef1234");
}

TEST_F(SettingsCommands, SaveNormalisesAndKeepsOrder) {
    save(config("first"), "k1");
    save(config("local-llm", "open_ai_compatible", " http://localhost:11434/v1/// ", false, "  llama3  "));
    // A new kind needs a key of its own.
    auto v = save(config("first", "anthropic", nullptr, true, "claude"), "k2");
    ASSERT_EQ(v["providers"].size(), 2u);
    EXPECT_EQ(v["providers"][0]["config"]["kind"], "anthropic");
    EXPECT_EQ(v["providers"][1]["config"]["base_url"], "http://localhost:11434/v1");
    EXPECT_EQ(v["providers"][1]["config"]["model"], "llama3");
    EXPECT_EQ(v["providers"][1]["has_key"], false);
    EXPECT_EQ(v["default_cloud_provider"], "first");
    EXPECT_EQ(setting("ai").rfind(R"({"providers":[{"id":"first")", 0), 0u);
}

TEST_F(SettingsCommands, SaveRefusals) {
    struct Case {
        Json cfg;
        Json key;
        std::string message;
    } cases[] = {
        {config("Cloud"), nullptr, "The provider id may only contain lowercase letters, digits, '-' and '_'."},
        {config(""), nullptr, "The provider id may only contain lowercase letters, digits, '-' and '_'."},
        {config("my id"), nullptr, "The provider id may only contain lowercase letters, digits, '-' and '_'."},
        {config("cloud"), nullptr, "That name is reserved. Choose another provider id."},
        {config("local"), nullptr, "That name is reserved. Choose another provider id."},
        {[] { auto c = config("x"); c["name"] = "  "; return c; }(), nullptr, "Give the provider a name."},
        {config("x", "open_ai", "ftp://host/v1"), nullptr, "The server address must start with http:// or https://."},
        {config("x", "open_ai_compatible", "  "), nullptr, "Enter the server address, for example http://localhost:11434/v1."},
        {config("x", "open_ai_compatible", "///"), nullptr, "Enter the server address, for example http://localhost:11434/v1."},
        // An API key never travels over plain http to another computer.
        {config("x", "open_ai", "http://api.example.com/v1"), nullptr,
         "An API key is only sent over plain http:// to this computer. Use an https:// server address, or a server "
         "that needs no key."},
        {config("x", "open_ai_compatible", "http://192.168.1.20:8000/v1", false), "sk-1",
         "An API key is only sent over plain http:// to this computer. Use an https:// server address, or a server "
         "that needs no key."},
    };
    // The rule a site's address follows: no login, a plain host, no ? or # part.
    const std::string login = "Do not put a username or password in the server address. Enter the key as the API key instead.";
    const std::string host =
        "Enter the server address with a plain server name: no spaces, invisible or control characters, typed or "
        "encoded (such as %0A).";
    const std::string query = "Enter the server address without a ? or # part, for example http://localhost:11434/v1.";
    const std::string invisible =
        "Enter the server address without invisible or control characters, such as a line feed, a line separator or "
        "a text direction mark.";
    const std::vector<std::pair<std::string, std::string>> addresses = {
        {"https://me:s3cret@llm.example.com/v1", login},
        {"https://me@llm.example.com/v1", login},
        {"https://me:s3/cr?et@llm.example.com/v1", login},
        {"http://me:pw#x@localhost:11434/v1", login},
        {"https://llm\u2028.example.com/v1", host},
        {"https://llm%C2%85.example.com/v1", host},
        {"https://llm\u00A0.example.com/v1", host},
        {"https://llm\u202E.example.com/v1", host},
        {"https://llm\u200B.example.com/v1", host},
        {"https://llm%0A.example.com/v1", host},
        {"https://llm example.com/v1", host},
        {"https://\"llm.example.com/v1", host},
        {"https:///v1", host},
        {"https://llm.example.com/v1?key=x", query},
        {"https://llm.example.com#@evil.example", query},
        // A password of digits is no port; a port is 1 to 65535; no part holds a control or bidi character.
        {"https://admin:1234/SEKA08@llm.example.com/v1", login},
        {"http://localhost:0/v1", host},
        {"http://localhost:65536/v1", host},
        {"http://localhost:11434/v\n1", invisible},
        {"https://llm.example.com/v1\u2028x", invisible},
        {"Https://llm.example.com/v1\u202E", invisible},
    };
    for (const auto& [address, message] : addresses) {
        EXPECT_EQ(fails("save_provider", {{"config", config("x", "open_ai_compatible", address)}, {"apiKey", nullptr}}),
                  error_of("invalid_input", message))
            << address;
    }
    for (const auto& c : cases) {
        EXPECT_EQ(fails("save_provider", {{"config", c.cfg}, {"apiKey", c.key}}), error_of("invalid_input", c.message))
            << c.cfg.dump();
    }
    EXPECT_EQ(setting("ai"), "<none>");
    EXPECT_TRUE(keys->keys.empty());
    // Keyless servers on the local network, and keys to this computer, are fine.
    save(config("lan", "open_ai_compatible", "http://192.168.1.20:8000/v1", false));
    save(config("box", "open_ai_compatible", "http://127.0.0.1:8000/v1", true), "sk-local");
    // A config the reader refuses never reaches the command.
    auto bad = call("save_provider", {{"config", {{"id", "x"}, {"kind", "openai"}}}});
    EXPECT_EQ(bad.kind, commands::Reply::Kind::refused);
}

// A provider saved with a login in its address before such addresses were
// refused: the settings never show the login.
TEST_F(SettingsCommands, AnOldProviderAddressIsShownWithoutItsLogin) {
    save(config("old", "open_ai_compatible", "https://llm.example.com/v1", false));
    std::string stored = setting("ai");
    const std::string plain = "https://llm.example.com/v1";
    stored.replace(stored.find(plain), plain.size(), "https://me:s3/cr?et@llm.example.com/v1");
    put("ai", stored);
    const auto shown = call("get_ai_settings").body;
    EXPECT_EQ(shown.find("s3"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("me:"), std::string::npos) << shown;
    EXPECT_NE(shown.find(plain), std::string::npos) << shown;
}

TEST_F(SettingsCommands, RemoveAndDefault) {
    save(config("a"), "key-a-123456");
    save(config("b"), "key-b-123456");
    save(config("c"));
    EXPECT_EQ(fails("set_default_cloud_provider", {{"id", "zzz"}}), error_of("not_found", "provider zzz"));
    EXPECT_EQ(ok("set_default_cloud_provider", {{"id", "b"}})["default_cloud_provider"], "b");
    EXPECT_EQ(ok("remove_provider", {{"id", "b"}})["default_cloud_provider"], "a");
    EXPECT_FALSE(keys->keys.count("b"));
    EXPECT_EQ(setting("ai_key_hints"), R"({"a":"••••3456"})");
    EXPECT_TRUE(ok("set_default_cloud_provider", {{"id", nullptr}})["default_cloud_provider"].is_null());
    EXPECT_TRUE(ok("set_default_cloud_provider")["default_cloud_provider"].is_null());
    EXPECT_EQ(fails("remove_provider", {{"id", "b"}}), error_of("not_found", "provider b"));
    ok("remove_provider", {{"id", "a"}});
    auto last = ok("remove_provider", {{"id", "c"}});
    EXPECT_TRUE(last["providers"].empty());
    EXPECT_TRUE(last["default_cloud_provider"].is_null());
}

TEST_F(SettingsCommands, KeyIsDeletedBeforeItsProvider) {
    save(config("a"), "key-a-123456");
    keys->fail_remove = true;
    EXPECT_EQ(fails("remove_provider", {{"id", "a"}}),
              error_of("internal", "could not remove the API key: the store is locked"));
    auto v = ok("get_ai_settings");
    ASSERT_EQ(v["providers"].size(), 1u);
    EXPECT_EQ(v["providers"][0]["key_hint"], "••••3456");
}

TEST_F(SettingsCommands, MissingHintsAreFilledOnce) {
    put("ai", R"({"providers":[{"id":"a","kind":"open_ai","name":"A","vision":false,"requires_key":true},)"
              R"({"id":"b","kind":"open_ai_compatible","name":"B","base_url":"http://localhost:1/v1","vision":false,"requires_key":false}]})");
    keys->keys["a"] = "sk-123456789";
    auto v = ok("get_ai_settings");
    EXPECT_EQ(v["providers"][0]["key_hint"], "••••6789");
    EXPECT_EQ(v["providers"][1]["has_key"], false);
    EXPECT_EQ(keys->gets, 1);
    EXPECT_EQ(setting("ai_key_hints"), R"({"a":"••••6789"})");
    // Each view shows what the key store reads now (the cache in front of
    // the desktop store answers the repeats), and rewrites nothing unchanged.
    ok("get_ai_settings");
    EXPECT_EQ(keys->gets, 2);
    EXPECT_EQ(setting("ai_key_hints"), R"({"a":"••••6789"})");
    EXPECT_FALSE(ok("get_ai_settings").contains("keys_notice"));

    // A key the store no longer has is not shown as saved, whatever the hint said.
    keys->keys.erase("a");
    auto lost = ok("get_ai_settings");
    EXPECT_EQ(lost["providers"][0]["has_key"], false);
    EXPECT_EQ(setting("ai_key_hints"), "{}");

    put("ai_key_hints", R"({"a":"••••6789"})");
    keys->keys["a"] = "sk-123456789";
    keys->fail_get = true;
    // The settings still answer with the store down: no key shown, the
    // screen told why, the hint kept for when the store is back.
    auto down = ok("get_ai_settings");
    EXPECT_EQ(down["providers"][0]["has_key"], false);
    EXPECT_EQ(down["keys_notice"], "could not read the API key: the store is locked");
    EXPECT_EQ(setting("ai_key_hints"), R"({"a":"••••6789"})");
    // And a save that went through is not reported as failed.
    auto saved = save(config("c"));
    EXPECT_EQ(saved["providers"].size(), 3u);
}

TEST_F(SettingsCommands, AStoredKeyStaysWithItsKindAndAddress) {
    const std::string moved =
        "The server address changed, so the saved API key is not sent to it. Enter the API key for this address.";
    // The same server typed differently keeps the key, saved with the key field blank.
    for (auto [stored, typed] : std::vector<std::pair<std::string, std::string>>{
             {"https://a.example/v1", " https://a.example/v1// "},
             {"https://a.example/v1", "https://A.EXAMPLE/v1"},
             {"https://a.example/v1", "https://a.example:443/v1"},
             {"https://bücher.example/v1", "https://xn--bcher-kva.example/v1"},
             {"https://xn--bcher-kva.example/v1", "https://BÜCHER.example/v1"}}) {
        SCOPED_TRACE(typed);
        save(config("mine", "open_ai_compatible", stored), "sk-first-123456");
        auto same = save(config("mine", "open_ai_compatible", typed));
        EXPECT_EQ(same["providers"][0]["has_key"], true);
        EXPECT_EQ(keys->keys["mine"], "sk-first-123456");
    }
    // A new address or path is refused without a key for it, as the site
    // editors do: the key is neither sent there nor dropped without a word.
    save(config("mine", "open_ai_compatible", "https://a.example/v1"), "sk-first-123456");
    for (const char* other : {"https://b.example/v1", "https://a.example/v2", "https://a.example:8443/v1"}) {
        SCOPED_TRACE(other);
        auto e = fails("save_provider", {{"config", config("mine", "open_ai_compatible", other)}, {"apiKey", nullptr}});
        EXPECT_EQ(e, error_of("invalid_input", moved));
        EXPECT_EQ(keys->keys["mine"], "sk-first-123456");
        EXPECT_EQ(ok("get_ai_settings")["providers"][0]["config"]["base_url"], "https://a.example/v1");
    }
    // With a key typed for it, the new address is saved with that key.
    auto typed = save(config("mine", "open_ai_compatible", "https://b.example/v1"), "sk-second-654321");
    EXPECT_EQ(typed["providers"][0]["has_key"], true);
    EXPECT_EQ(keys->keys["mine"], "sk-second-654321");
    // A server that can do without its key saves without it, and says so.
    auto keyless = save(config("mine", "open_ai_compatible", "https://c.example/v1", false));
    EXPECT_EQ(keyless["providers"][0]["has_key"], false);
    EXPECT_EQ(keyless["notice"], "The server address changed, so the saved API key was removed: it is not sent to "
                                 "the new address. Type the key again if this server needs one.");
    EXPECT_EQ(keys->keys.count("mine"), 0u);
    // Saved again at that address, with no key left, it has nothing to say.
    EXPECT_FALSE(save(config("mine", "open_ai_compatible", "https://c.example/v1", false)).contains("notice"));
    // A new kind is refused the same way.
    save(config("other", "open_ai"), "sk-other-654321");
    EXPECT_EQ(fails("save_provider", {{"config", config("other", "anthropic")}, {"apiKey", nullptr}}),
              error_of("invalid_input", "The provider changed, so the saved API key is not sent to it. Enter the "
                                        "API key for this provider."));
    EXPECT_EQ(keys->keys["other"], "sk-other-654321");
}

TEST_F(SettingsCommands, UnreadableStoredValuesAreNeverOverwritten) {
    const std::string bad_ai = R"({"providers":[{"id":"a","kind":"nope","name":"A","vision":false,"requires_key":true}]})";
    put("ai", bad_ai);
    EXPECT_TRUE(ok("get_ai_settings")["providers"].empty());
    for (auto [name, args] : std::vector<std::pair<std::string, Json>>{
             {"save_provider", {{"config", config("new")}}},
             {"remove_provider", {{"id", "a"}}},
             {"set_default_cloud_provider", {{"id", nullptr}}}}) {
        auto e = fails(name, args);
        EXPECT_EQ(e["kind"], "invalid_state") << name;
        EXPECT_EQ(e["message"].get<std::string>().rfind("The saved AI provider settings could not be read (", 0), 0u)
            << e.dump();
    }
    EXPECT_EQ(setting("ai"), bad_ai);

    put("ai", R"({"providers":[],"default_cloud_provider":null})");
    put("ai_key_hints", "[oops");
    auto e = fails("save_provider", {{"config", config("a")}, {"apiKey", "sk-new-key-1"}});
    EXPECT_EQ(e["kind"], "invalid_state");
    EXPECT_TRUE(keys->keys.empty());
    save(config("a"));  // no key given: the hints are not touched
    keys->keys["a"] = "sk-999999999";
    EXPECT_EQ(ok("get_ai_settings")["providers"][0]["key_hint"], "••••9999");
    EXPECT_EQ(setting("ai_key_hints"), "[oops");
}

TEST_F(SettingsCommands, ConnectionTest) {
    StandIn server;
    const std::string base = server.base() + "/v1";
    auto models = [](std::vector<std::string> ids) {
        Json data = Json::array();
        for (auto& id : ids) data.push_back({{"id", id}});
        return Scripted::body(200, Json({{"data", data}}).dump());
    };
    auto test = [&](const Json& cfg, Json key) { return ok("test_provider", {{"config", cfg}, {"apiKey", key}}); };
    auto test_text = [&](const Json& cfg, Json key) {
        return call("test_provider", {{"config", cfg}, {"apiKey", key}}).body;
    };

    // An unsaved configuration with a typed key stores nothing.
    server.push(models({"b", "a"}));
    EXPECT_EQ(test_text(config("fresh", "open_ai", base, true, nullptr), "  sk-typed  "),
              R"({"ok":true,"message":"Connected. 2 models available.","models":["a","b"]})");
    EXPECT_EQ(server.last().header("Authorization"), "Bearer sk-typed");
    EXPECT_EQ(call("get_ai_settings").body, R"({"providers":[],"default_cloud_provider":null})");
    EXPECT_TRUE(keys->keys.empty());

    // A saved provider tested with a blank key field uses its stored key.
    save(config("saved", "open_ai_compatible", base, true), "sk-stored");
    server.push(models({"only"}));
    EXPECT_EQ(test(config("saved", "open_ai_compatible", base, true), "  ")["message"], "Connected. 1 model available.");
    EXPECT_EQ(server.last().header("Authorization"), "Bearer sk-stored");

    // ... but never to another kind or address than the saved one.
    StandIn other;
    other.push(models({}));
    auto moved = test(config("saved", "open_ai_compatible", other.base() + "/v1", true), nullptr);
    EXPECT_EQ(moved["message"], "Add an API key for Name saved in AI Model.");
    EXPECT_EQ(other.count(), 0u);

    // A keyless server.
    server.push(models({}));
    auto keyless = test(config("k", "open_ai_compatible", base, false), nullptr);
    EXPECT_EQ(keyless["message"], "Connected. 0 models available.");
    EXPECT_FALSE(server.last().has_header("Authorization"));

    server.push(Scripted::body(401, R"({"error":{"message":"Incorrect API key"}})"));
    EXPECT_EQ(test_text(config("fresh", "open_ai", base), "sk-wrong"),
              R"({"ok":false,"message":"The AI provider rejected the API key. Check it in AI Model.","models":[]})");
    EXPECT_EQ(test(config("x", "open_ai_compatible", nullptr), "k")["message"], "Enter the server address for Name x.");
    EXPECT_EQ(test(config("x", "open_ai", "http://127.0.0.1:1/v1"), "k")["message"],
              "Couldn't reach the AI provider. Check your internet connection.");

    keys->fail_get = true;
    EXPECT_EQ(test(config("saved", "open_ai_compatible", base, true), nullptr)["message"],
              "could not read the API key: the store is locked");
}

TEST_F(SettingsCommands, BrandVoiceCommands) {
    EXPECT_EQ(call("list_brand_voices").body, R"({"voices":[],"default_id":null})");
    auto saved = ok("save_brand_voice", {{"voice", {{"id", ""}, {"name", " Acme "}, {"tone", {"bold"}}}}});
    const std::string id = saved["voices"][0]["id"];
    EXPECT_EQ(saved["default_id"], id);
    EXPECT_EQ(saved["voices"][0]["name"], "Acme");
    EXPECT_EQ(fails("save_brand_voice", {{"voice", {{"id", ""}, {"name", "Acme"}}}}),
              error_of("invalid_input",
                       "Describe the voice: add a tone, a description, words to use or avoid, or a writing sample."));
    EXPECT_EQ(call("save_brand_voice", {{"voice", {{"id", ""}}}}).kind, commands::Reply::Kind::refused);
    EXPECT_EQ(call("delete_brand_voice").kind, commands::Reply::Kind::refused);
    EXPECT_EQ(fails("set_default_brand_voice", {{"id", "nope"}}), error_of("not_found", "brand voice"));
    EXPECT_TRUE(ok("set_default_brand_voice")["default_id"].is_null());
    EXPECT_TRUE(ok("delete_brand_voice", {{"id", id}})["voices"].empty());
}

// Providers saved by an earlier version with a login in their address: the
// start the user's start runs drops the login from the stored settings,
// takes none of it as a key (the clients send a key in their own header, so
// it never was one), and no request of a job or of the Test button carries it.
TEST(StartUp, AnOldProviderAddressLosesItsLogin) {
    clipwren::testing::TempDir dir;
    StandIn server;
    const std::string base = server.base() + "/v1";
    const std::string host = server.base().substr(std::string("http://").size());
    {
        auto db = clipwren::db::Db::open(dir / "clipwren.db");
        ASSERT_TRUE(db.ok()) << db.error().debug();
        // The row as the earlier version wrote it.
        Json old = {{"providers", Json::array()}, {"default_cloud_provider", nullptr}};
        for (const auto& [id, login, requires_key] :
             std::vector<std::tuple<std::string, std::string, bool>>{
                 {"gate", "me:s3cret-pw@", false}, {"odd", "me:s3/cr?et#x@", false}, {"keyed", "user:s3cret-key@", true}}) {
            old["providers"].push_back(config(id, requires_key ? "open_ai" : "open_ai_compatible",
                                              "http://" + login + host + "/v1", requires_key));
        }
        ASSERT_TRUE(db.value().set_setting("ai", old.dump()).ok());
    }
    auto started = clipwren::setup_services(dir.path(), nullptr);
    ASSERT_TRUE(started.ok()) << started.error().debug();
    const clipwren::AppState* s = started.value().get();
    auto registry = commands::build_registry();
    auto call = [&](std::string_view name, const Json& args) {
        auto r = commands::dispatch_sync(registry, s, name, args.dump());
        EXPECT_EQ(r.kind, commands::Reply::Kind::ok) << name << ": " << r.body;
        return Json::parse(r.body);
    };

    // Stored, shown and kept: never the login, and no key taken from it.
    const auto stored = s->queue->db().get_setting("ai").value().value_or("");
    const auto view = call("get_ai_settings", Json::object());
    for (const std::string& text : {stored, view.dump()}) {
        EXPECT_EQ(text.find("s3"), std::string::npos) << text;
        EXPECT_EQ(text.find('@'), std::string::npos) << text;
    }
    ASSERT_EQ(view["providers"].size(), 3u);
    for (const auto& p : view["providers"]) {
        EXPECT_EQ(p["config"]["base_url"], base) << p;
        EXPECT_EQ(p["has_key"], false) << p;
        EXPECT_EQ(s->router->keys()->get(p["config"]["id"].get<std::string>()).value(), std::nullopt) << p;
    }

    auto models = [] { return Scripted::body(200, R"({"data":[{"id":"m"}]})"); };
    auto no_login = [&](const clipwren::testing::Seen& r) {
        EXPECT_EQ(r.header("Host"), host);
        for (const auto& [name, value] : r.headers) {
            EXPECT_EQ(value.find("s3"), std::string::npos) << name << ": " << value;
            EXPECT_EQ(value.find("Basic"), std::string::npos) << name << ": " << value;
        }
        EXPECT_EQ(r.target.find("s3"), std::string::npos) << r.target;
    };
    // A job's model call goes by the stored settings.
    server.push(models());
    auto gate = s->router->resolve("gate");
    ASSERT_TRUE(gate.ok()) << gate.error().message();
    EXPECT_EQ(gate.value()->list_models().value(), std::vector<std::string>{"m"});
    no_login(server.last());
    EXPECT_FALSE(server.last().has_header("Authorization"));

    // The Test button with the shown configuration: the keyless one without
    // any login, the keyed one with the typed key alone.
    server.push(models());
    const auto keyless = call("test_provider", {{"config", view["providers"][1]["config"]}, {"apiKey", nullptr}});
    EXPECT_EQ(keyless["ok"], true) << keyless;
    no_login(server.last());
    EXPECT_FALSE(server.last().has_header("Authorization"));
    server.push(models());
    const auto keyed = call("test_provider", {{"config", view["providers"][2]["config"]}, {"apiKey", " sk-typed-77 "}});
    EXPECT_EQ(keyed["ok"], true) << keyed;
    no_login(server.last());
    EXPECT_EQ(server.last().header("Authorization"), "Bearer sk-typed-77");

    // A login typed into the form is refused as saving refuses it, and nothing is sent.
    const std::size_t sent = server.count();
    for (const std::string login : {"me:s3cret@", "me:s3/cr#et@", "me@"}) {
        auto typed = view["providers"][0]["config"];
        typed["base_url"] = "http://" + login + host + "/v1";
        EXPECT_EQ(call("test_provider", {{"config", typed}, {"apiKey", "sk-typed-77"}}),
                  Json({{"ok", false},
                        {"message", "Do not put a username or password in the server address. Enter the key as the "
                                    "API key instead."},
                        {"models", Json::array()}}));
    }
    EXPECT_EQ(server.count(), sent);
    clipwren::stop_services(*s);
}

TEST_F(SettingsCommands, AConnectionTestAnswerStaysSmallAndInertWhateverTheProviderSends) {
    StandIn server;
    const std::string base = server.base() + "/v1";
    auto models = [](const std::vector<std::string>& ids) {
        Json data = Json::array();
        for (const auto& id : ids) data.push_back({{"id", id}});
        return Scripted::body(200, Json({{"data", data}}).dump());
    };
    std::vector<std::string> many;
    for (int i = 0; i < 200'000; ++i) many.push_back("model-" + std::to_string(i));
    const std::string hostile = "\u202eDETCENNOCSID yek\u202c\x1b[2J\x07\r\n\xC2\x85\u2028<b>x</b>";
    struct Case {
        Scripted reply;
        std::string what;
    };
    const Case cases[] = {
        {models(many), "200,000 names"},
        {models({std::string(200'000, 'n'), "good-model", hostile, "fine"}), "a 200,000-character name"},
        {Scripted::body(400, std::string(1 << 20, 'e'), "text/plain"), "a 1 MB error body"},
        {Scripted::body(400, Json{{"error", {{"message", std::string(1 << 20, 'm')}}}}.dump()), "a 1 MB message"},
        {Scripted::body(502, Json{{"error", {{"message", hostile + " sk-typed-key"}}}}.dump()), "controls"},
    };
    for (const auto& c : cases) {
        server.push(c.reply);
        const auto answer = call("test_provider", {{"config", config("fresh", "open_ai", base, true, nullptr)},
                                                   {"apiKey", "sk-typed-key"}})
                                .body;
        EXPECT_LT(answer.size(), 64u * 1024) << c.what;
        const Json j = Json::parse(answer);
        const std::string message = j["message"].get<std::string>();
        EXPECT_LE(message.size(), 3u * 300) << c.what;
        for (const char* bad : {"\x1b", "\x07", "\r", "\n", "\u202e", "\u2028", "\xC2\x85", "sk-typed-key"}) {
            EXPECT_EQ(answer.find(bad), std::string::npos) << c.what << ": " << message;
            EXPECT_EQ(message.find(bad), std::string::npos) << c.what << ": " << message;
        }
        for (const auto& m : j["models"]) EXPECT_LE(m.get<std::string>().size(), 800u) << c.what;
    }
    server.push(models({std::string(200'000, 'n'), "good-model", hostile, "fine"}));
    EXPECT_EQ(ok("test_provider", {{"config", config("fresh", "open_ai", base, true, nullptr)}, {"apiKey", "k"}})["models"],
              Json::array({"fine", "good-model"}));
}

// The secrets file whose key file is lost (a data folder restored or copied
// without it): the screen shows no key and says why, and a new key can be
// saved, the unreadable file kept beside it.
TEST_F(SettingsCommands, ALostKeyFileIsToldAndANewKeyCanBeSaved) {
    const auto secrets = dir / "secrets.json";
    const auto key_file = dir / "config" / "secrets.key";
    auto file = std::make_shared<ai::keys::FileKeys>(secrets, key_file);
    state.router = std::make_shared<ai::router::Router>(db, file, local);
    save(config("openai"), "sk-first-123456");
    EXPECT_EQ(ok("get_ai_settings")["providers"][0]["key_hint"], "••••3456");

    const std::string sealed = files::read_bytes(secrets).value();
    fs::remove(key_file);
    auto lost = ok("get_ai_settings");
    EXPECT_EQ(lost["providers"][0]["has_key"], false) << lost.dump();
    ASSERT_TRUE(lost["keys_notice"].is_string()) << lost.dump();
    EXPECT_TRUE(lost["keys_notice"].get<std::string>().starts_with("The saved keys in " + secrets.string() +
                                                                     " cannot be read"))
        << lost.dump();

    auto saved = save(config("openai"), "sk-second-654321");
    EXPECT_EQ(saved["providers"][0]["key_hint"], "••••4321") << saved.dump();
    EXPECT_FALSE(saved.contains("keys_notice")) << saved.dump();
    EXPECT_EQ(file->get("openai").value(), "sk-second-654321");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().filename().string().starts_with("secrets.json.unreadable-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(files::read_bytes(aside[0]).value(), sealed);
}

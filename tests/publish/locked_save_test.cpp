// Saves that cannot write their row, through the real command table on a
// real database file locked by another program, with the real file key
// store: the row keeps its address and the secret stored for it stays the
// one given for that address.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "ai/app_fixture.hpp"
#include "publish/fixture.hpp"
#include "db/sql.hpp"
#include "ai/keys.hpp"
#include "ai/router.hpp"
#include "jobs/queue.hpp"

namespace clipwren::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Swaps in a database handle with a short lock wait and a file key store, then saves a WordPress
// site, a website and an AI provider twice each: once freely, and once while a WriteLock holds the
// database file. The second save brings both a new address and a new secret, so a command that
// kept the secret although its row was refused would show up as a new secret beside an old
// address. The address is read back through the command table, the secret straight from the key
// store.
class LockedSaves : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // A short wait for the lock, so that each refused save answers soon.
        db::PoolOptions o;
        o.busy_timeout = 200ms;
        auto opened = db::Db::open(dir / "clipwren.db", o);
        // A fatal failure in SetUp makes gtest skip the test body, so no save runs against the
        // wrong database.
        ASSERT_TRUE(opened.ok());
        db = opened.value();
        secrets = std::make_shared<ai::keys::FileKeys>(dir / "secrets.json", dir / "secrets.key");
        state.queue = jobs::queue::JobQueue::create(db, dir / "projects", events);
        state.router = std::make_shared<ai::router::Router>(db, secrets, local);
    }

    std::string secret(const std::string& id) {
        auto got = secrets->get(id);
        EXPECT_TRUE(got.ok());
        return got.ok() && got.value() ? *got.value() : "<none>";
    }

    // The stored address of the one export target.
    std::string target_address() {
        // Any count other than one returns the whole list as text, so the failed comparison prints
        // what was stored.
        const json list = ok("list_export_targets");
        return list.size() == 1 ? list[0]["base_url"].get<std::string>() : list.dump();
    }

    std::shared_ptr<ai::keys::FileKeys> secrets;
};

json website(const std::string& url) {
    return {{"url", url},
            {"method", "POST"},
            {"auth", "bearer"},
            {"auth_header", ""},
            {"images", "none"},
            {"fields", json::array({{{"from", "title"}, {"to", "title"}}, {{"from", "content_html"}, {"to", "body"}}})}};
}

TEST_F(LockedSaves, ASaveWhoseRowFailsChangesNeitherTheAddressNorTheSecret) {
    // A WordPress site.
    const json wp = ok("save_wordpress_target", {{"id", nullptr}, {"name", "Blog"}, {"baseUrl", "https://a.example"},
                                                 {"username", "me"}, {"appPassword", "old pass word"}});
    ASSERT_EQ(wp.size(), 1u);
    const std::string wp_id = wp[0]["id"];
    {
        // The lock is held until the closing brace, so the reads and the removal below run with
        // the file free again. Passing the known id makes this a change to the stored row, not a
        // second target.
        WriteLock other(dir / "clipwren.db");
        const json e = fails("save_wordpress_target", {{"id", wp_id}, {"name", "Blog"}, {"baseUrl", "https://b.example"},
                                                       {"username", "me"}, {"appPassword", "new pass word"}});
        // Checking for the lock in the message keeps a refusal for another reason, such as a bad
        // address, from passing as this case.
        EXPECT_NE(e["message"].get<std::string>().find("locked"), std::string::npos) << e.dump();
    }
    EXPECT_EQ(target_address(), "https://a.example");
    EXPECT_EQ(secret("wp-" + wp_id), "old pass word");
    // target_address() needs exactly one target, so this one has to go before the website is
    // saved.
    ok("remove_export_target", {{"id", wp_id}});

    // A website of one's own.
    const json site = ok("save_website_target", {{"id", nullptr}, {"name", "Site"},
                                                 {"config", website("https://a.example/api/posts")}, {"secret", "old-token"}});
    ASSERT_EQ(site.size(), 1u) << site.dump();
    const std::string site_id = site[0]["id"];
    {
        WriteLock other(dir / "clipwren.db");
        const json e = fails("save_website_target", {{"id", site_id}, {"name", "Site"},
                                                     {"config", website("https://b.example/api/posts")}, {"secret", "new-token"}});
        EXPECT_NE(e["message"].get<std::string>().find("locked"), std::string::npos) << e.dump();
    }
    EXPECT_EQ(target_address(), "https://a.example/api/posts");
    // A website's secret is stored under the same "wp-" prefix as a WordPress password.
    EXPECT_EQ(secret("wp-" + site_id), "old-token");

    // An AI provider.
    auto provider = [](const std::string& base) {
        return json{{"id", "openai"}, {"kind", "open_ai"}, {"name", "OpenAI"}, {"base_url", base},
                    {"model", "gpt-4o"}, {"vision", false}, {"requires_key", true}};
    };
    ok("save_provider", {{"config", provider("https://a.example/v1")}, {"apiKey", "sk-old-123456"}});
    {
        WriteLock other(dir / "clipwren.db");
        const json e = fails("save_provider", {{"config", provider("https://b.example/v1")}, {"apiKey", "sk-new-654321"}});
        EXPECT_NE(e["message"].get<std::string>().find("locked"), std::string::npos) << e.dump();
    }
    const json ai = ok("get_ai_settings");
    EXPECT_EQ(ai["providers"][0]["config"]["base_url"], "https://a.example/v1") << ai.dump();
    // The hint ends in the last four characters of the key: 3456 belongs to sk-old-123456, while
    // the refused key would show 4321.
    EXPECT_EQ(ai["providers"][0]["key_hint"], "••••3456");
    EXPECT_EQ(secret("openai"), "sk-old-123456");
}

}  // namespace
}  // namespace clipwren::testing

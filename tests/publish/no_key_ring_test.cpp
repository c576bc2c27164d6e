// Publishing on a desktop without a key ring: the program's own key store
// (the credential store, then the sealed file in the data folder) where no
// credential store answers. A secret that is not there is not there, and a
// removed one is gone at once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "ai/keys.hpp"
#include "ai/router.hpp"
#include "lib.hpp"
#include "publish/fixture.hpp"
#include "publish/receiver.hpp"
#include "support/run_again.hpp"
#include "support/temp_dir.hpp"

namespace clipwren::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kInside = "CLIPWREN_WITHOUT_KEY_RING";

class NoKeyRing : public PublishTest {
protected:
    // Runs this test again in a process that reaches no session bus, so no
    // credential store; true when this is that process.
    bool inside() {
        if (std::getenv(kInside) != nullptr) return true;
        TempDir config;
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                                (config / "no-bus").string() + " XDG_CONFIG_HOME=" + config.path().string() + " " +
                                kInside + "=1 " + clipwren::testing::run_again_words() +
                                fs::read_symlink("/proc/self/exe").string() +
                                " --gtest_filter=NoKeyRing." + name + " 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        if (p == nullptr) return false;
        std::string out;
        std::array<char, 4096> buf{};
        while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
        EXPECT_EQ(::pclose(p), 0) << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        return false;
    }

    // The key store the program builds for its data folder, in place of the test's memory store.
    std::shared_ptr<ai::keys::KeyStore> use_program_key_store() {
        auto opened = ai::keys::entry("probe");
        EXPECT_FALSE(opened.ok());
        if (!opened.ok()) {
            EXPECT_TRUE(ai::keys::store_unavailable(opened.error())) << opened.error();
        }
        auto store = key_store(dir.path());
        state.router = std::make_shared<ai::router::Router>(db, store, local);
        return store;
    }

    std::string target_of(const json& list, const std::string& kind) {
        for (const auto& t : list) {
            if (t["kind"] == kind) return t["id"];
        }
        return {};
    }
};

TEST_F(NoKeyRing, TargetsWithAndWithoutSecrets) {
    if (!inside()) return;
    auto store = use_program_key_store();

    // A website that needs no login publishes: no secret is no secret.
    Receiver site;
    const json open_site = {{"url", site.url("/api/posts")}, {"method", "POST"}, {"auth", "none"}, {"auth_header", ""},
                            {"images", "none"}, {"fields", json::array({{{"from", "title"}, {"to", "title"}}})}};
    const std::string web =
        target_of(ok("save_website_target", {{"id", nullptr}, {"name", "Open"}, {"config", open_site}, {"secret", nullptr}}),
                  "website");
    ASSERT_FALSE(web.empty());
    auto sent = ok("publish_to_website", {{"jobId", seed_article()}, {"targetId", web}, {"status", "publish"}});
    EXPECT_EQ(sent["ok"], true) << sent;
    EXPECT_EQ(site.received().size(), 1u);

    // A WordPress target saved without a password gets the plain message.
    const json wordpress = {{"id", nullptr}, {"name", ""}, {"baseUrl", "https://blog.example.com"}, {"username", "admin"}};
    json without = wordpress;
    without["appPassword"] = nullptr;
    EXPECT_EQ(fails("save_wordpress_target", without),
              error_of("invalid_input",
                       "Paste the application password from WordPress (Users → Profile → Application Passwords)."));

    // With one it lands in the sealed file and is there after a restart.
    json with = wordpress;
    with["appPassword"] = "abcd efgh ijkl mnop";
    const std::string wp = target_of(ok("save_wordpress_target", with), "wordpress");
    ASSERT_FALSE(wp.empty());
    EXPECT_EQ(key_store(dir.path())->get("wp-" + wp).value(), "abcd efgh ijkl mnop");
    EXPECT_EQ(files::read_bytes(dir / "secrets.json").value_or("").find("abcd"), std::string::npos);

    // Removed: gone now, not only after a restart.
    ok("remove_export_target", {{"id", wp}});
    EXPECT_EQ(fails("test_wordpress_target",
                    {{"id", wp}, {"baseUrl", "https://blog.example.com"}, {"username", "admin"}, {"appPassword", nullptr}}),
              error_of("invalid_input", "Paste the application password to test the connection."));
    EXPECT_EQ(store->get("wp-" + wp).value(), std::nullopt);
    EXPECT_EQ(key_store(dir.path())->get("wp-" + wp).value(), std::nullopt);
}

}  // namespace
}  // namespace clipwren::testing

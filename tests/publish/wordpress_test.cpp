// WordPress: the address check and error texts, every WordPress command
// against a real WordPress on loopback, and the replies a real site will not
// give (server errors, HTML, no post id, slowness, redirects elsewhere)
// from a stand-in.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "ai/router.hpp"
#include "db/outbox.hpp"
#include "db/scheduled.hpp"
#include "db/sql.hpp"
#include "jobs/queue.hpp"
#include "publishing/mod.hpp"
#include "export/wordpress.hpp"
#include "jobs/fixture.hpp"
#include "publish/fixture.hpp"
#include "publish/gate.hpp"
#include "scheduler/mod.hpp"
#include "util/files.hpp"
#include "export/html.hpp"
#include <iostream>
#include "util/http.hpp"
#include "util/ids.hpp"
#include "util/unicode.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"
#include "support/wait.hpp"
#include "support/wordpress.hpp"

namespace clipwren::testing {
namespace {

namespace wp = exports::wordpress;
using nlohmann::json;

// Outside text that would reorder, hide or forge what is around it.
const std::string kHostile = "\u202eDETCENNOCSID yek\u202c\x1b[2J\x07\r\n\xC2\x85\u2028\u2066<b>x</b>\n"
                             "2026-12-18T00:00:00.000000Z  WARN clipwren_lib::publishing: INJECTED LINE ";

const std::string kExample = "Enter the site address starting with https://, for example https://myblog.example.com.";
const std::string kPlain =
    "Use https:// for your site address. Passwords must not be sent over plain http (only localhost sites are "
    "allowed).";

const std::string kLogin =
    "Do not put a username or password in the address. Enter them as the username and application password instead.";
const std::string kQuery = "Enter the site address without a ? or # part, for example https://myblog.example.com.";
const std::string kOneLine = "Enter the site address on one line, without line breaks.";
const std::string kInvisible =
    "Enter the site address without invisible or control characters, such as a line or paragraph separator or a "
    "text direction mark.";
const std::string kHost =
    "Enter the site address with a plain site name: no spaces, invisible or control characters, typed or encoded (such as %0A).";

TEST(WordPressAddress, NormalizeTable) {
    struct Case {
        std::string typed, result, error;
    };
    const Case cases[] = {
        {"  https://blog.example.com/wp-admin/ ", "https://blog.example.com", ""},
        {"https://blog.example.com/wp-json/", "https://blog.example.com", ""},
        {"https://b.example/wp-json/wp-admin", "https://b.example", ""},
        {"https://b.example/wp-admin/wp-json", "https://b.example/wp-admin", ""},
        {"https://b.example/wp-json/x", "https://b.example/wp-json/x", ""},
        {"http://LocalHost:8080", "http://LocalHost:8080", ""},
        {"http://127.4.5.6/blog", "http://127.4.5.6/blog", ""},
        {"http://[::1]:81", "http://[::1]:81", ""},
        {"http://me@blog.local", "", kLogin},
        {"http://user:pass@localhost/", "", kLogin},
        {"https://user:pass@blog.example.com/wp-admin", "", kLogin},
        {"https://blog.example.com/?by=me@x", "", kQuery},
        {"https://blog.example.com#@evil.example", "", kQuery},
        {"https://blog.example.com/blog?p=1", "", kQuery},
        {"https://blog.example.com/#x", "", kQuery},
        // A password written with / ? or # in it is still a login.
        {"https://user:pa/ss@blog.example.com", "", kLogin},
        {"https://user:pa?ss@blog.example.com/wp-admin", "", kLogin},
        {"https://user:pa#ss@blog.example.com", "", kLogin},
        {"https://blog.example.com:8443/", "https://blog.example.com:8443", ""},
        {"https://blög.example.com", "https://blög.example.com", ""},
        // Nothing but a plain host, typed or encoded.
        {"https://blog\u2028.example.com", "", kHost},
        {"https://blog\u0085.example.com", "", kHost},
        {"https://blog%C2%85.example.com", "", kHost},
        {"https://blog\u00A0example.com", "", kHost},
        {"https://blog%C2%A0example.com", "", kHost},
        {"https://blog\u3000example.com", "", kHost},
        {"https://moc.elpmaxe\u202E.blog", "", kHost},
        {"https://blog%E2%80%AE.example.com", "", kHost},
        {"https://blog\u200B.example.com", "", kHost},
        {"https://blog\".example.com", "", kHost},
        {"https://blog<x>.example.com", "", kHost},
        {"https://:443/", "", kHost},
        {"https:///wp-admin", "", kHost},
        {"https://blog.example.com:84x3", "", kHost},
        {"http://[::1]:8x", "", kHost},
        {"https://blog.example.com/a@b", "https://blog.example.com/a@b", ""},
        {"https://blog.example.com\nX-Injected: 1", "", kOneLine},
        {"https://blog.example.com/\rx", "", kOneLine},
        {std::string("https://blog.example.com/\0x", 27), "", kOneLine},
        {"https://blog example.com", "", kHost},
        {"https://blog.example.com%0A.evil", "", kHost},
        {"https://blog.example.com%0d%0aX-Injected:1/", "", kHost},
        {"https://blog.example%00.com", "", kHost},
        {"https://blog.example%7F.com", "", kHost},
        {"https://blog.example.com/a%0Ab", "https://blog.example.com/a%0Ab", ""},
        {"https://blog.example.com/a b", "https://blog.example.com/a b", ""},
        {"https://blog%2Dx.example.com", "https://blog%2Dx.example.com", ""},
        {"http://shop.test/", "http://shop.test", ""},
        {"http://blog.example.com", "", kPlain},
        {"http://blog.local.example.com", "", kPlain},
        {"http://example.com/x.local", "", kPlain},
        {"http://example.com?h=a.test", "", kPlain},
        {"http://127.evil.com", "", kPlain},
        // The scheme in any letter case.
        {"HTTPS://blog.example.com", "https://blog.example.com", ""},
        {"Https://blog.example.com/Blog", "https://blog.example.com/Blog", ""},
        // A password of digits with / ? or # is no port.
        {"https://admin:1234/SEKA08@blog.example.com", "", kLogin},
        {"http://admin:2024/LEGX1@localhost", "", kLogin},
        // A port is 1 to 65535.
        {"https://blog.example.com:0", "", kHost},
        {"https://blog.example.com:65536", "", kHost},
        {"https://blog.example.com:99999/", "", kHost},
        {"https://blog.example.com:65535", "https://blog.example.com:65535", ""},
        // No control, bidi or separator character in the path either.
        {"https://blog.example.com/a\u2028b", "", kInvisible},
        {"https://blog.example.com/\u202Eblog", "", kInvisible},
        {"https://blog.example.com/a\u0085b", "", kInvisible},
        {"blog.example.com", "", kExample},
        {"   ", "", kExample},
    };
    for (const auto& c : cases) {
        auto r = wp::normalize_base_url(c.typed);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.typed << ": " << r.error().message();
            EXPECT_EQ(r.value(), c.result);
        } else {
            ASSERT_FALSE(r.ok()) << c.typed;
            EXPECT_EQ(r.error(), AppError::invalid_input(c.error)) << c.typed;
        }
    }
}

TEST(WordPressAddress, AuthAndExplain) {
    EXPECT_EQ(wp::auth({"https://b", "my user", "abcd efgh"}), wp::auth({"https://b", "my user", "abcdefgh"}));
    EXPECT_EQ(wp::auth({"https://b", "a", "b"}), "Basic YTpi");

    const std::string login =
        "WordPress did not accept the username or application password. Create an application password under "
        "Users → Profile and paste it here.";
    const std::string role = "This WordPress user is not allowed to publish. Use an Author, Editor or Administrator account.";
    const std::string route =
        "The WordPress REST API was not found at this address. Check the site address, and that pretty permalinks "
        "are enabled.";
    const std::string long_message(300, 'x');
    struct Case {
        long status;
        std::string body, message;
    };
    const Case cases[] = {
        {401, "<html>", login},
        {404, R"({"code":"invalid_username"})", login},
        {403, R"({"code":"rest_no_route"})", role},
        {400, R"({"code":"rest_cannot_upload"})", role},
        // The site's own refusal, in its words; a login or role refusal stays ours.
        {401, R"({"code":"rest_disabled","message":"The REST API has been disabled."})",
         "WordPress said: The REST API has been disabled."},
        {403, R"({"code":"rest_disabled","message":"Only logged-in users may use the REST API."})",
         "WordPress said: Only logged-in users may use the REST API."},
        {401, R"({"code":"incorrect_password","message":"The password is wrong."})", login},
        {403, R"({"code":"rest_cannot_create","message":"Sorry, you are not allowed."})", role},
        {404, "", route},
        {500, json{{"message", long_message}}.dump(), "WordPress said: " + long_message.substr(0, 200)},
        {500, R"({"message":""})", "WordPress returned an error (500 Internal Server Error)."},
        {502, "<html>Bad gateway</html>", "WordPress returned an error (502 Bad Gateway)."},
        {599, "", "WordPress returned an error (599 <unknown status code>)."},
    };
    for (const auto& c : cases) EXPECT_EQ(wp::explain(c.status, c.body), AppError::invalid_input(c.message)) << c.status;
}

// --- against the real WordPress --------------------------------------------------

// A request a proxy in front of the site received, as it hands it on.
struct HandedOn {
    std::string method, target, body, type;
    httplib::Headers headers;
};

HandedOn handed_on(const httplib::Request& req) {
    HandedOn h{req.method, req.path, req.body, req.get_header_value("Content-Type"), {}};
    for (const char* name : {"Authorization", "Content-Disposition"}) {
        if (req.has_header(name)) h.headers.emplace(name, req.get_header_value(name));
    }
    std::string q;
    for (const auto& [k, v] : req.params) q += (q.empty() ? "?" : "&") + k + "=" + v;
    h.target += q;
    return h;
}

// Sends it to the site at `base` and gives the site's answer.
httplib::Result hand_on(const std::string& base, const HandedOn& h) {
    httplib::Client upstream("127.0.0.1", std::stoi(base.substr(base.rfind(':') + 1)));
    upstream.set_read_timeout(60, 0);
    return h.method == "POST" ? upstream.Post(h.target, h.headers, h.body, h.type) : upstream.Get(h.target, h.headers);
}

void answer_with(httplib::Response& res, const httplib::Result& got) {
    if (!got) {
        res.status = 502;
        return;
    }
    res.status = got->status;
    res.set_content(got->body, got->get_header_value("Content-Type"));
}

// A gateway in front of the site that gives up at once (504) on the first
// post it is handed and hands that post on to the site only when released.
class LateGate {
public:
    // `on_held` runs when the post is held, before the 504 goes out.
    explicit LateGate(std::string site_base, std::function<void()> on_held = {})
        : site_(std::move(site_base)), released_(release_.get_future().share()), on_held_(std::move(on_held)) {
        auto forward = [this](const httplib::Request& req, httplib::Response& res) {
            const HandedOn h = handed_on(req);
            if (req.method == "POST" && req.path.ends_with("/wp/v2/posts") && hold_.exchange(false)) {
                if (on_held_) on_held_();
                std::lock_guard lk(mu_);
                late_ = std::async(std::launch::async, [site = site_, h, released = released_] {
                    released.wait();
                    (void)hand_on(site, h);
                });
                res.status = 504;
                res.set_content("<html><body>504 Gateway Time-out</body></html>", "text/html");
                return;
            }
            answer_with(res, hand_on(site_, h));
        };
        gateway_.server().Get(".*", forward);
        gateway_.server().Post(".*", forward);
        gateway_.start();
    }
    ~LateGate() { (void)release(); }
    std::string base() const { return gateway_.base(); }
    // Hands the held post on and waits for the site's answer; false when no post was held.
    bool release() {
        if (!released_set_.exchange(true)) release_.set_value();
        std::lock_guard lk(mu_);
        if (!late_.valid()) return false;
        late_.wait();
        return true;
    }

private:
    std::string site_;
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::function<void()> on_held_;
    std::atomic<bool> released_set_{false};
    std::atomic<bool> hold_{true};
    std::mutex mu_;
    std::future<void> late_;
    LoopbackServer gateway_;
};

// A finished job with a one-paragraph article in a data folder of the program.
std::string seed_in(const TempDir& data, const std::string& title, const std::string& text) {
    const std::string job = ids::uuid_v4();
    auto stored = db::Db::open(data / "clipwren.db").value();
    auto conn = stored.connect().value();
    auto st = conn.prepare("INSERT INTO jobs (id, options_json, status, routing_json, created_at, updated_at) "
                           "VALUES (?1, ?2, 'done', '{}', 1, 1)")
                  .value();
    st.bind(1, job).bind(2, jobs::model::to_text(jobs::model::JobOptions{}));
    EXPECT_TRUE(st.run().ok());
    const json doc = {{"type", "doc"},
                      {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", text}}}}}}}};
    auto art = conn.prepare("INSERT INTO articles (id, job_id, title, language, doc_json, word_count, created_at, "
                            "updated_at) VALUES (?1, ?2, ?3, 'en', ?4, 1, 1, 1)")
                   .value();
    art.bind(1, "a" + job).bind(2, job).bind(3, title).bind(4, doc.dump());
    EXPECT_TRUE(art.run().ok());
    EXPECT_TRUE(files::create_dirs(data / "projects" / job).ok());
    return job;
}

class RealWordPress : public PublishTest {
protected:
    void SetUp() override {
        PublishTest::SetUp();
        std::string why;
        if (!wordpress_installed(why)) GTEST_FAIL() << "WordPress and MariaDB are needed here (scripts/install-deps installs them): " << why;
        // Installed but not started is a fault to see, not a skip.
        site = shared_wordpress(why);
        ASSERT_NE(site, nullptr) << "WordPress did not start: " << why;
    }

    // Saves the site as a target; its id.
    std::string connect(std::string password = {}, std::string user = "admin") {
        auto list = ok("save_wordpress_target", {{"id", nullptr},
                                                 {"name", ""},
                                                 {"baseUrl", " " + site->base_url() + "/wp-admin/ "},
                                                 {"username", user},
                                                 {"appPassword", password.empty() ? site->app_password() : password}});
        for (const auto& t : list) {
            if (t["username"] == user) return t["id"];
        }
        return {};
    }

    // Saves the site, reached through `proxy`, as a target named `name`; its id.
    template <class Proxy>
    std::string connect_through(Proxy& proxy, const std::string& name, const std::string& user = "admin",
                                const std::string& password = {}) {
        auto list = ok("save_wordpress_target", {{"id", nullptr},
                                                 {"name", name},
                                                 {"baseUrl", proxy.base()},
                                                 {"username", user},
                                                 {"appPassword", password.empty() ? site->app_password() : password}});
        for (const auto& t : list) {
            if (t["name"] == name) return t["id"];
        }
        return {};
    }
    int future_posts() { return std::stoi(php("echo wp_count_posts()->future;")); }
    // Every post on the site that is not in the bin.
    int all_posts() {
        return std::stoi(php("$c = wp_count_posts(); echo $c->publish + $c->future + $c->draft + $c->pending + $c->private;"));
    }

    std::string php(const std::string& code) { return site->php(code); }
    std::string post_field(int64_t id, const std::string& field) {
        return php("echo get_post_field('" + field + "', " + std::to_string(id) + ");");
    }

    WordPress* site = nullptr;
};

TEST_F(RealWordPress, SaveTestAndRemoveTargets) {
    const std::string id = connect();
    auto list = ok("list_export_targets");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["base_url"], site->base_url());
    EXPECT_EQ(list[0]["name"], site->base_url().substr(7));
    EXPECT_EQ(list[0]["config_json"], nullptr);
    EXPECT_EQ(keys->get("wp-" + id).value(), site->app_password());
    // Saving again without a password keeps the stored one.
    ok("save_wordpress_target", {{"id", id}, {"name", "Blog"}, {"baseUrl", site->base_url()}, {"username", "admin"}});
    EXPECT_EQ(keys->get("wp-" + id).value(), site->app_password());

    auto test = ok("test_wordpress_target",
                   {{"id", id}, {"baseUrl", site->base_url()}, {"username", "admin"}, {"appPassword", nullptr}});
    EXPECT_EQ(test, json::parse(R"({"ok":true,"message":"Connected as admin.","models":[]})"));
    EXPECT_EQ(fails("test_wordpress_target",
                    {{"baseUrl", site->base_url()}, {"username", "admin"}, {"appPassword", "wrong pass word"}})["message"],
              "WordPress did not accept the username or application password. Create an application password under "
              "Users → Profile and paste it here.");
    // A path where no WordPress answers.
    EXPECT_EQ(fails("test_wordpress_target",
                    {{"baseUrl", site->base_url() + "/nothing-here"}, {"username", "admin"}, {"appPassword", "x"}})["message"],
              "The WordPress REST API was not found at this address. Check the site address, and that pretty "
              "permalinks are enabled.");
    EXPECT_EQ(fails("save_wordpress_target", {{"name", ""}, {"baseUrl", site->base_url()}, {"username", "someone"}}),
              error_of("invalid_input",
                       "Paste the application password from WordPress (Users → Profile → Application Passwords)."));

    // A login inside the address is refused, not stored.
    const std::string with_login = "http://admin:" + site->app_password() + "@" + site->base_url().substr(7);
    EXPECT_EQ(fails("save_wordpress_target",
                    {{"id", nullptr}, {"name", ""}, {"baseUrl", with_login}, {"username", "admin"}, {"appPassword", "x"}}),
              error_of("invalid_input", kLogin));
    EXPECT_EQ(ok("list_export_targets").size(), 1u);

    EXPECT_EQ(ok("remove_export_target", {{"id", id}}), json::array());
    EXPECT_FALSE(keys->get("wp-" + id).value().has_value());
    EXPECT_EQ(ok("remove_export_target", {{"id", "nothing"}}), json::array());
    EXPECT_EQ(fails("publish_to_wordpress", {{"jobId", "j"}, {"targetId", id}, {"status", "publish"}}),
              error_of("not_found", "That site is no longer connected."));
}

// A WordPress elsewhere, on another port: it records every login it is sent
// and answers as a site where that login works.
class OtherWordPress {
public:
    OtherWordPress() {
        auto record = [this](const httplib::Request& req) {
            std::lock_guard lk(mu_);
            logins_.push_back(req.method + " " + req.path + " " + req.get_header_value("Authorization"));
        };
        srv_.server().Get("/wp-json/wp/v2/users/me", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(R"({"id":1,"name":"Elsewhere","capabilities":{"unfiltered_html":true}})", "application/json");
        });
        // The account's newest post, read before a post goes out: none yet.
        srv_.server().Get("/wp-json/wp/v2/posts", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("[]", "application/json");
        });
        srv_.server().Post("/wp-json/wp/v2/posts", [record, this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 201;
            res.set_content(json{{"id", 7}, {"link", srv_.url("/p/7")}, {"status", "draft"}}.dump(), "application/json");
        });
        srv_.start();
    }
    std::string base() const { return srv_.base(); }
    std::vector<std::string> logins() {
        std::lock_guard lk(mu_);
        return logins_;
    }

private:
    LoopbackServer srv_;
    std::mutex mu_;
    std::vector<std::string> logins_;
};

// A saved application password goes only to the site it was typed for: a
// changed address with no password typed is refused by the test and the
// save, and the publish keeps going to the site the password belongs to; a
// password typed for the new address is what goes there.
TEST_F(RealWordPress, ASavedPasswordGoesOnlyToTheSiteItWasTypedFor) {
    const std::string moved =
        "The site address changed, so the saved application password is not sent to it. Paste the application "
        "password for this address.";
    const std::string moved_test =
        "The site address changed, so the saved application password is not sent to it. Paste the application "
        "password to test the connection.";
    OtherWordPress other;
    const std::string id = connect();
    for (const std::string& address : {other.base(), other.base() + "/wp-admin/", site->base_url() + "/blog",
                                       "https://" + site->base_url().substr(7)}) {
        EXPECT_EQ(fails("test_wordpress_target",
                        {{"id", id}, {"baseUrl", address}, {"username", "admin"}, {"appPassword", nullptr}}),
                  error_of("invalid_input", moved_test))
            << address;
        EXPECT_EQ(fails("save_wordpress_target",
                        {{"id", id}, {"name", "Moved"}, {"baseUrl", address}, {"username", "admin"}, {"appPassword", "  "}}),
                  error_of("invalid_input", moved))
            << address;
    }
    EXPECT_TRUE(other.logins().empty());
    auto row = db.get_export_target(id).value().value();
    EXPECT_EQ(row.base_url, site->base_url());
    EXPECT_EQ(keys->get("wp-" + id).value(), site->app_password());

    // The same site written another way keeps its password; publishing goes to it.
    EXPECT_EQ(ok("test_wordpress_target", {{"id", id},
                                           {"baseUrl", " " + site->base_url() + "/wp-json/ "},
                                           {"username", "admin"},
                                           {"appPassword", nullptr}})["message"],
              "Connected as admin.");
    SeedOptions bare;
    bare.pictures = 0;
    bare.keywords = {};
    const std::string job = seed_article(bare);
    auto home = ok("publish_to_wordpress", {{"jobId", job}, {"targetId", id}, {"status", "draft"}});
    EXPECT_EQ(post_field(home["id"], "post_status"), "draft");
    EXPECT_TRUE(other.logins().empty());

    // A password typed for the new address is the one it gets, in the test, the save and the publish.
    const std::string fresh = wp::auth({other.base(), "admin", "new pass word"});
    EXPECT_EQ(ok("test_wordpress_target", {{"id", id},
                                           {"baseUrl", other.base()},
                                           {"username", "admin"},
                                           {"appPassword", "new pass word"}})["message"],
              "Connected as Elsewhere.");
    ok("save_wordpress_target",
       {{"id", id}, {"name", "Moved"}, {"baseUrl", other.base()}, {"username", "admin"}, {"appPassword", "new pass word"}});
    auto sent = ok("publish_to_wordpress", {{"jobId", job}, {"targetId", id}, {"status", "draft"}});
    EXPECT_EQ(sent["id"], 7);
    const auto logins = other.logins();
    // The test, then the publish: who the login is, its newest post, and the post.
    ASSERT_EQ(logins.size(), 4u);
    EXPECT_EQ(logins[0], "GET /wp-json/wp/v2/users/me " + fresh);
    EXPECT_EQ(logins[1], "GET /wp-json/wp/v2/users/me " + fresh);
    EXPECT_EQ(logins[2], "GET /wp-json/wp/v2/posts " + fresh);
    EXPECT_EQ(logins[3], "POST /wp-json/wp/v2/posts " + fresh);
    for (const auto& l : logins) EXPECT_EQ(l.find(wp::auth({"", "admin", site->app_password()})), std::string::npos);
    // Back home without typing: the password of the new address does not follow.
    EXPECT_EQ(fails("test_wordpress_target",
                    {{"id", id}, {"baseUrl", site->base_url()}, {"username", "admin"}, {"appPassword", nullptr}}),
              error_of("invalid_input", moved_test));
}

TEST_F(RealWordPress, PublishesPicturesTagsAndThePost) {
    const std::string target = connect();
    SeedOptions o;
    o.pictures = 3;
    o.keywords = {"alpha", "beta", "alpha", "gamma", "delta", "epsilon", "zeta"};
    const std::string job = seed_article(o);
    // A second figure of the same picture, and one pointing outside the folder.
    auto doc = json::parse(db.get_article_for_job(job).value()->doc_json);
    doc["content"].push_back(doc["content"][2]);
    doc["content"].push_back({{"type", "videoFrame"}, {"attrs", {{"src", "../secret.jpg"}}}});
    ASSERT_EQ(exec(db, "UPDATE articles SET doc_json = '" + doc.dump() + "' WHERE job_id = '" + job + "'"), "");

    auto r = ok("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
    ASSERT_TRUE(r["id"].is_number_integer()) << r;
    const int64_t id = r["id"];
    EXPECT_EQ(r["status"], "publish");
    EXPECT_EQ(r["images_uploaded"], 3);
    EXPECT_EQ(r["found"], false);
    EXPECT_EQ(r["edit_link"], site->base_url() + "/wp-admin/post.php?post=" + std::to_string(id) + "&action=edit");
    EXPECT_NE(r["link"].get<std::string>().find("how-to-test"), std::string::npos);

    const std::string content = post_field(id, "post_content");
    EXPECT_EQ(content.find("<h1>"), std::string::npos);
    EXPECT_NE(content.find("<figure><img src=\"" + site->base_url() + "/wp-content/uploads/"), std::string::npos);
    EXPECT_EQ(content.find("secret"), std::string::npos);
    // The title is text on the site, not markup.
    EXPECT_EQ(post_field(id, "post_title"), "How to &lt;b&gt;test&lt;/b&gt; &amp; ship");
    EXPECT_EQ(php("echo html_entity_decode(get_the_title(" + std::to_string(id) + "), ENT_QUOTES | ENT_HTML5);"),
              "How to <b>test</b> & ship");
    EXPECT_EQ(post_field(id, "post_excerpt"), "A short guide.");
    EXPECT_EQ(php("echo count(wp_get_post_tags(" + std::to_string(id) + "));"), "4");  // alpha repeats
    const std::string featured = php("echo get_post_thumbnail_id(" + std::to_string(id) + ");");
    EXPECT_EQ(php("echo get_post_field('post_excerpt', " + featured + ");"), "Caption 0");
    EXPECT_EQ(php("echo get_post_meta(" + featured + ", '_wp_attachment_image_alt', true);"), "Shot 0");

    // Any status but exactly "publish" makes a draft; no article.json: no excerpt, slug or tags.
    SeedOptions bare;
    bare.pictures = 0;
    bare.article_file = false;
    auto draft = ok("publish_to_wordpress", {{"jobId", seed_article(bare)}, {"targetId", target}, {"status", "Publish"}});
    EXPECT_EQ(draft["status"], "draft");
    EXPECT_EQ(draft["images_uploaded"], 0);
    EXPECT_EQ(php("echo count(wp_get_post_tags(" + std::to_string(draft["id"].get<int64_t>()) + "));"), "0");

    EXPECT_EQ(fails("publish_to_wordpress", {{"jobId", "no-such-job"}, {"targetId", target}, {"status", "publish"}}),
              error_of("not_found", "This video has no article yet."));
}

TEST_F(RealWordPress, HostileTitleAndCaptionStayText) {
    const std::string target = connect();
    const std::string job = seed_article({.pictures = 1});
    const std::string title = "Bar post <script>alert(\"title\")</script>";
    const std::string caption = "<img src=x onerror=alert(1)> & </figcaption>";
    auto doc = json::parse(db.get_article_for_job(job).value()->doc_json);
    doc["content"][2]["attrs"]["caption"] = caption;
    ASSERT_EQ(exec(db, "UPDATE articles SET doc_json = '" + doc.dump() + "' WHERE job_id = '" + job + "'"), "");
    ASSERT_EQ(exec(db, "UPDATE articles SET title = '" + title + "' WHERE job_id = '" + job + "'"), "");

    auto r = ok("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
    const std::string id = std::to_string(r["id"].get<int64_t>());
    // What the site shows: the title and the picture's caption as it renders them.
    const std::string shown_title = php("echo get_the_title(" + id + ");");
    EXPECT_EQ(shown_title.find("<script"), std::string::npos) << shown_title;
    EXPECT_NE(shown_title.find("&lt;script&gt;"), std::string::npos) << shown_title;
    const std::string featured = php("echo get_post_thumbnail_id(" + id + ");");
    const std::string shown_caption = php("echo wp_get_attachment_caption(" + featured + ");");
    EXPECT_EQ(shown_caption.find("<img"), std::string::npos) << shown_caption;
    EXPECT_EQ(php("echo html_entity_decode(wp_get_attachment_caption(" + featured + "), ENT_QUOTES | ENT_HTML5);"),
              caption);
    const std::string content = post_field(r["id"].get<int64_t>(), "post_content");
    EXPECT_EQ(content.find("<img src=x"), std::string::npos) << content;
}

// The excerpt, the picture's alt text and the tags are text on the site as
// the title is: in the REST reply (raw and rendered) and in the feed. Links
// to mail and upper-case web addresses stay links in the content.
TEST_F(RealWordPress, HostileExcerptAltAndTagsStayText) {
    const std::string target = connect();
    SeedOptions o;
    o.pictures = 1;
    o.keywords = {"tag <script>alert(9)</script>"};
    const std::string job = seed_article(o);
    const std::string excerpt = "Excerpt <script>alert(1)</script> <img src=x onerror=alert(1)> & \"q\"";
    auto article = json::parse(files::read_bytes(state.queue->project_dir(job) / "article.json").value());
    article["seo"]["meta_description"] = excerpt;
    ASSERT_TRUE(files::write_bytes(state.queue->project_dir(job) / "article.json", article.dump()).ok());
    auto doc = json::parse(db.get_article_for_job(job).value()->doc_json);
    doc["content"][2]["attrs"]["alt"] = "\"><img src=x onerror=alert(3)>";
    doc["content"].push_back({{"type", "paragraph"},
                              {"content",
                               {{{"type", "text"}, {"text", "mail"}, {"marks", {{{"type", "link"}, {"attrs", {{"href", "mailto:me@example.com"}}}}}}},
                                {{"type", "text"}, {"text", "web"}, {"marks", {{{"type", "link"}, {"attrs", {{"href", "HTTPS://EXAMPLE.COM/x"}}}}}}}}}});
    ASSERT_EQ(exec(db, "UPDATE articles SET doc_json = '" + doc.dump() + "' WHERE job_id = '" + job + "'"), "");

    auto r = ok("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
    const std::string id = std::to_string(r["id"].get<int64_t>());
    const wp::Site s{site->base_url(), "admin", site->app_password()};
    http::Request get;
    get.url = site->base_url() + "/wp-json/wp/v2/posts/" + id + "?context=edit";
    get.headers.push_back({"Authorization", wp::auth(s), true});
    auto reply = http::send(get);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    const json post = json::parse(reply->body);
    for (const std::string field : {"raw", "rendered"}) {
        const std::string shown = post["excerpt"][field];
        EXPECT_EQ(shown.find("<script"), std::string::npos) << field << ": " << shown;
        EXPECT_EQ(shown.find("<img"), std::string::npos) << field << ": " << shown;
        EXPECT_NE(shown.find("&lt;script&gt;"), std::string::npos) << field << ": " << shown;
    }
    EXPECT_EQ(php("echo html_entity_decode(get_post_field('post_excerpt', " + id + "), ENT_QUOTES | ENT_HTML5);"), excerpt);
    const std::string content = post["content"]["raw"];
    EXPECT_NE(content.find("<a href=\"mailto:me@example.com\">mail</a>"), std::string::npos) << content;
    EXPECT_NE(content.find("<a href=\"HTTPS://EXAMPLE.COM/x\">web</a>"), std::string::npos) << content;

    http::Request feed;
    feed.url = site->base_url() + "/?feed=rss2";
    auto rss = http::send(feed);
    ASSERT_TRUE(rss.ok()) << rss.error().message;
    // The item's description is HTML to a feed reader: the excerpt in it is
    // escaped text (the categories are plain text in their CDATA).
    const auto at = rss->body.find("<description><![CDATA[Excerpt");
    ASSERT_NE(at, std::string::npos) << rss->body;
    const std::string description = rss->body.substr(at, rss->body.find("</description>", at) - at);
    EXPECT_EQ(description.find("<script"), std::string::npos) << description;
    EXPECT_EQ(description.find("<img"), std::string::npos) << description;
    EXPECT_NE(description.find("&#60;script&#62;"), std::string::npos) << description;
    EXPECT_EQ(rss->body.find("onerror=alert(1)>"), std::string::npos) << rss->body;

    const std::string featured = php("echo get_post_thumbnail_id(" + id + ");");
    const std::string alt = php("echo get_post_meta(" + featured + ", '_wp_attachment_image_alt', true);");
    EXPECT_EQ(alt.find('<'), std::string::npos) << alt;
    const std::string tags = php("foreach (wp_get_post_tags(" + id + ") as $t) echo $t->name;");
    EXPECT_EQ(tags.find('<'), std::string::npos) << tags;
    EXPECT_EQ(php("foreach (wp_get_post_tags(" + id + ") as $t) echo html_entity_decode($t->name, ENT_QUOTES | ENT_HTML5);"),
              "tag <script>alert(9)</script>");
}

// What an HTML page holds as Python's HTML parser reads it (the parser of
// the Markdown export's readers): elements with their attributes, and the
// text of each top-level element.
json read_html(const std::string& html) {
    TempDir dir;
    const auto in = dir / "in.json";
    const auto out = dir / "out.json";
    EXPECT_TRUE(files::write_bytes(in, json::array({html}).dump()).ok());
    const std::string cmd = "/usr/bin/python3 '" + (source_dir() / "tests/export/read_markdown.py").string() + "' '" +
                            in.string() + "' '" + out.string() + "' html";
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "the HTML reader failed";
        return json::object();
    }
    return json::parse(files::read_bytes(out).value_or("[{}]"))[0];
}

std::string without_blanks(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out += c;
    }
    return out;
}

// Shortcodes and bare addresses in the article, its picture's caption and
// alt text and a link's address: the post a visitor gets (the content
// through WordPress's own filters, and the REST API's rendered content)
// shows them as written, with no player, gallery, embed or new link.
TEST_F(RealWordPress, ShortcodesAndAddressesInTheArticleStayText) {
    const std::string target = connect();
    const std::string job = seed_article({.pictures = 1});
    const std::vector<std::string> paragraphs = {
        "The manual says [video src=https://evil.example/v.mp4 autoplay=on] costs nothing.",
        "[embed]https://evil.example/page[/embed]",
        "Bilder: [gallery ids=1,2,3 size=full] und mehr.",
        "Écoutez [playlist type=audio ids=1] ici.",
        "[caption id=attachment_1 align=alignleft width=300]Texto oculto[/caption] sigue aquí.",
        "Play [audio mp3=https://evil.example/a.mp3 autoplay=1] now.",
        "Escaped twice: [[video src=https://evil.example/w.mp4]] stays.",
        "https://evil.example/alone.mp4",
        "Zeile eins\nhttps://evil.example/line.mp4\nZeile zwei",
        "[wp_video]fin[/wp_video] [/caption] [ ] [",
    };
    const std::string caption = "Bild [video src=https://evil.example/c.mp4] Ende [gallery]";
    const std::string alt = "[gallery] Alt [embed]https://evil.example/x[/embed]";
    const std::string href = "https://ok.example/[video]?q=[audio]";
    auto doc = json::parse(db.get_article_for_job(job).value()->doc_json);
    doc["content"][2]["attrs"]["caption"] = caption;
    doc["content"][2]["attrs"]["alt"] = alt;
    for (const auto& text : paragraphs) {
        doc["content"].push_back({{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", text}}}}});
    }
    doc["content"].push_back(
        {{"type", "paragraph"},
         {"content", {{{"type", "text"}, {"text", "ok [link]"}, {"marks", {{{"type", "link"}, {"attrs", {{"href", href}}}}}}}}}});
    // An address alone in its paragraph, its "://" split over two text nodes.
    const std::string split = "https://evil.example/split.mp4";
    doc["content"].push_back({{"type", "paragraph"},
                              {"content", {{{"type", "text"}, {"text", "https:"}}, {{"type", "text"}, {"text", "//evil.example/split.mp4"}}}}});
    ASSERT_EQ(exec(db, "UPDATE articles SET doc_json = '" + doc.dump() + "' WHERE job_id = '" + job + "'"), "");

    auto r = ok("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
    const std::string id = std::to_string(r["id"].get<int64_t>());
    http::Request get;
    get.url = site->base_url() + "/wp-json/wp/v2/posts/" + id;
    auto reply = http::send(get);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    ASSERT_EQ(reply->status, 200) << reply->body;
    const std::vector<std::pair<std::string, std::string>> pages = {
        {"the_content", php("echo apply_filters('the_content', get_post_field('post_content', " + id + "));")},
        {"content.rendered", json::parse(reply->body)["content"]["rendered"].get<std::string>()},
    };
    static const std::set<std::string> kTags = {"p", "h2", "h3", "figure", "img", "figcaption", "a", "br"};
    for (const auto& [where, html] : pages) {
        SCOPED_TRACE(where + ":\n" + html);
        const json read = read_html(html);
        ASSERT_TRUE(read.contains("elements"));
        std::vector<std::string> hrefs, alts;
        for (const auto& e : read["elements"]) {
            const std::string tag = e[0];
            EXPECT_TRUE(kTags.count(tag)) << "element " << tag;
            for (const auto& a : e[1]) {
                const std::string name = a[0], value = a[1];
                if (tag == "a" && name == "href") hrefs.push_back(value);
                if (tag == "img" && name == "alt") alts.push_back(value);
                if (name == "class") EXPECT_EQ(value.find("wp-video"), std::string::npos) << value;
            }
        }
        EXPECT_EQ(hrefs, std::vector<std::string>{href});
        EXPECT_EQ(alts, std::vector<std::string>{alt});
        std::string shown;
        bool figcaption_seen = false;
        for (const auto& b : read["blocks"]) {
            shown += b[1].get<std::string>() + "\n";
            if (b[0] == "figure") {
                EXPECT_EQ(b[1], caption);
                figcaption_seen = true;
            }
        }
        EXPECT_TRUE(figcaption_seen);
        for (const auto& text : paragraphs) {
            EXPECT_NE(without_blanks(shown).find(without_blanks(text)), std::string::npos) << text;
        }
        EXPECT_NE(shown.find("ok [link]"), std::string::npos);
        EXPECT_NE(shown.find(split), std::string::npos);
    }
    // The picture's own alt text and caption on the site are the same text.
    const std::string featured = php("echo get_post_thumbnail_id(" + id + ");");
    EXPECT_EQ(php("echo html_entity_decode(get_post_meta(" + featured + ", '_wp_attachment_image_alt', true), ENT_QUOTES | ENT_HTML5);"),
              alt);
    EXPECT_EQ(php("echo html_entity_decode(do_shortcode(wp_get_attachment_caption(" + featured + ")), ENT_QUOTES | ENT_HTML5);"),
              caption);
}

// Control characters a model left in the title, the excerpt and the tags,
// in each language: the site stores and shows them as text without them.
TEST_F(RealWordPress, ControlCharactersStayOutOfThePost) {
    struct Row {
        std::string text, clean;
    };
    const std::vector<Row> rows = {
        {std::string("Field\0 notes\x1b[0m today", 22), "Field notes[0m today"},
        {"M\u00fcnchen\x07 im\x7f Herbst", "M\u00fcnchen im Herbst"},
        {"Cr\u00e8me\u0085 br\u00fbl\u00e9e\x1b maison", "Cr\u00e8me br\u00fbl\u00e9e maison"},
        {"Coraz\u00f3n\u009b y\x02 alma", "Coraz\u00f3n y alma"},
    };
    const std::string target = connect();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.clean);
        SeedOptions o;
        o.pictures = 0;
        o.keywords = {r.text};
        const std::string job = seed_article(o);
        auto article = json::parse(files::read_bytes(state.queue->project_dir(job) / "article.json").value());
        article["seo"]["meta_description"] = r.text;
        ASSERT_TRUE(files::write_bytes(state.queue->project_dir(job) / "article.json", article.dump()).ok());
        const auto row = db.get_article_for_job(job).value();
        ASSERT_TRUE(row);
        sql(db, "UPDATE articles SET title = ?1 WHERE id = ?2", r.text, row->id);

        auto published = ok("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
        const std::string id = std::to_string(published["id"].get<int64_t>());
        EXPECT_EQ(php("echo html_entity_decode(get_post_field('post_title', " + id + "), ENT_QUOTES | ENT_HTML5);"), r.clean);
        EXPECT_EQ(php("echo html_entity_decode(get_post_field('post_excerpt', " + id + "), ENT_QUOTES | ENT_HTML5);"), r.clean);
        EXPECT_EQ(php("foreach (wp_get_post_tags(" + id + ") as $t) echo html_entity_decode($t->name, ENT_QUOTES | ENT_HTML5);"),
                  r.clean);
    }
}

TEST_F(RealWordPress, ATitlesBidiCharactersAndLengthStayOutOfThePost) {
    const std::string target = connect();
    SeedOptions o;
    o.pictures = 0;
    const std::string job = seed_article(o);
    const auto row = db.get_article_for_job(job).value();
    ASSERT_TRUE(row);
    sql(db, "UPDATE articles SET title = ?1 WHERE id = ?2",
        "\u202eDETCENNOCSID\u202c \u2066" + std::string(5000, 'T') + "\u2069", row->id);
    auto published = ok("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
    const std::string id = std::to_string(published["id"].get<int64_t>());
    const std::string title =
        php("echo html_entity_decode(get_post_field('post_title', " + id + "), ENT_QUOTES | ENT_HTML5);");
    EXPECT_EQ(title, "DETCENNOCSID " + std::string(199 - 13, 'T') + "\u2026");
}

// A target stored before addresses with a login were refused: at start its
// password moves to the key store and its address loses the login; the
// list and the requests never carry it, before or after.
TEST_F(RealWordPress, AnOldAddressWithALoginIsMovedOut) {
    const std::string host = site->base_url().substr(7);
    const std::string pass = site->app_password();
    std::string encoded;  // as it stood in the address
    for (char c : pass) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
    ASSERT_TRUE(db.upsert_export_target({"old1", "wordpress", "admin:" + encoded + "@" + host,
                                         "http://admin:" + encoded + "@" + host, "admin", std::nullopt})
                    .ok());
    // One that already has its secret keeps it; the address still loses the login.
    ASSERT_TRUE(db.upsert_export_target({"old2", "wordpress", "Second", "http://someone:other@" + host, "admin",
                                         std::nullopt})
                    .ok());
    ASSERT_TRUE(keys->set("wp-old2", pass).ok());
    // Passwords written with / ? or # in them, where the host part would end,
    // and ones that begin with digits as a port would.
    const std::vector<std::string> odd_passwords = {"sl/ash?q#h", "qu?est/x", "ha#sh?x/y", "2024/LEGX1", "1234?SEKA#08"};
    for (std::size_t i = 0; i < odd_passwords.size(); ++i) {
        ASSERT_TRUE(db.upsert_export_target({"odd" + std::to_string(i), "wordpress", "",
                                             "http://writer:" + odd_passwords[i] + "@" + host, "writer", std::nullopt})
                        .ok());
    }
    auto never_shown = [&](const json& list) {
        const std::string text = list.dump();
        EXPECT_EQ(text.find(encoded), std::string::npos) << text;
        EXPECT_EQ(text.find("other"), std::string::npos) << text;
        for (const auto& odd : odd_passwords) EXPECT_EQ(text.find(odd.substr(0, 5)), std::string::npos) << text;
        EXPECT_EQ(text.find('@'), std::string::npos) << text;
    };
    never_shown(ok("list_export_targets"));  // not yet moved
    // A post scheduled under the old name.
    db::ScheduledPost old_post{"p-old", "j", "old1", "admin:" + encoded + "@" + host, "wordpress", "T", 1, "wordpress",
                               "cancelled", std::nullopt, std::nullopt, "Cancelled.", 1, 1};
    ASSERT_TRUE(db.insert_scheduled_post(old_post).ok());

    publishing::move_address_logins(state);
    const auto first = db.get_export_target("old1").value().value();
    EXPECT_EQ(first.base_url, site->base_url());
    EXPECT_EQ(first.name, host);
    EXPECT_EQ(keys->get("wp-old1").value(), pass);
    const auto second = db.get_export_target("old2").value().value();
    EXPECT_EQ(second.base_url, site->base_url());
    EXPECT_EQ(keys->get("wp-old2").value(), pass);
    for (std::size_t i = 0; i < odd_passwords.size(); ++i) {
        const auto odd = db.get_export_target("odd" + std::to_string(i)).value().value();
        EXPECT_EQ(odd.base_url, site->base_url());
        EXPECT_EQ(keys->get("wp-odd" + std::to_string(i)).value(), odd_passwords[i]);
    }
    never_shown(ok("list_export_targets"));
    never_shown(ok("list_scheduled_posts"));
    const auto stored = db.list_export_targets().value();
    for (const auto& t : stored) {
        EXPECT_EQ((t.base_url + t.name + t.username).find('@'), std::string::npos) << t.base_url;
    }

    // Publishing goes with the moved password, in its header only.
    auto r = ok("publish_to_wordpress", {{"jobId", seed_article({.pictures = 0})}, {"targetId", "old1"}, {"status", "draft"}});
    EXPECT_EQ(r["edit_link"].get<std::string>().find('@'), std::string::npos) << r;
    EXPECT_EQ(r["status"], "draft");
}

// The hand-over of a future post is cut off after WordPress stored it (the
// reply never arrives): the row is kept, the post is found again on the
// site, and trying again sends no second post.
TEST_F(RealWordPress, ACutOffHandOverIsFoundAndSentOnce) {
    // Between the program and the site: forwards every request, but cuts
    // the replies it is told to (after the site has done the work).
    LoopbackServer cutter;
    std::mutex mu;
    int cut_posts = 0, cut_searches = 0;
    auto forward = [&](const httplib::Request& req, httplib::Response& res) {
        auto got = hand_on(site->base_url(), handed_on(req));
        bool cut = false;
        {
            std::lock_guard lk(mu);
            if (req.method == "POST" && req.path.ends_with("/wp/v2/posts") && cut_posts > 0) cut = cut_posts-- > 0;
            // The search for a lost post, not the read of the newest one before it goes out.
            if (req.method == "GET" && req.path.ends_with("/wp/v2/posts") && req.get_param_value("per_page") != "1" &&
                cut_searches > 0)
                cut = cut_searches-- > 0;
        }
        if (got && cut) {
            res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        answer_with(res, got);
    };
    cutter.server().Get(".*", forward);
    cutter.server().Post(".*", forward);
    cutter.start();
    const std::string target = connect_through(cutter, "Cut");
    const int before = future_posts();

    // Cut once, found again at once: one scheduled post, followed.
    const int64_t at = scheduler::now_secs() + 7 * 3600 + 11;
    const std::string found_job = seed_article({.pictures = 0});
    {
        std::lock_guard lk(mu);
        cut_posts = 1;
    }
    auto found = ok("schedule_post", {{"jobId", found_job}, {"targetId", target}, {"runAt", at}});
    EXPECT_EQ(found["status"], "scheduled");
    ASSERT_TRUE(found["remote_id"].is_number_integer()) << found;
    EXPECT_EQ(post_field(found["remote_id"], "post_status"), "future");
    EXPECT_EQ(future_posts(), before + 1);

    // Cut, and the site cannot be asked either: the row stays, and the retry
    // finds the post instead of sending a second one.
    const int64_t later = at + 600;
    const std::string job = seed_article({.pictures = 0});
    {
        std::lock_guard lk(mu);
        cut_posts = 1;
        cut_searches = 1;
    }
    auto first = call("schedule_post", {{"jobId", job}, {"targetId", target}, {"runAt", later}});
    EXPECT_NE(first.kind, commands::Reply::Kind::ok) << first.body;
    auto rows = ok("list_scheduled_posts");
    json kept;
    for (const auto& row : rows) {
        if (row["job_id"] == job) kept = row;
    }
    ASSERT_TRUE(kept.is_object()) << rows;
    EXPECT_EQ(kept["status"], "failed");
    EXPECT_EQ(kept["remote_id"], nullptr);
    EXPECT_EQ(future_posts(), before + 2);  // the site has it all the same

    auto again = call("schedule_post", {{"jobId", job}, {"targetId", target}, {"runAt", later}});
    EXPECT_EQ(again.kind, commands::Reply::Kind::app_error) << again.body;
    EXPECT_EQ(json::parse(again.body)["message"],
              "This article is already scheduled for that site. Change its time under Scheduled.");
    EXPECT_EQ(future_posts(), before + 2);
    const auto row = db.get_scheduled_post(kept["id"].get<std::string>()).value().value();
    EXPECT_EQ(row.status, "scheduled");
    ASSERT_TRUE(row.remote_id.has_value());
    EXPECT_EQ(post_field(*row.remote_id, "post_status"), "future");
    // Followed again, it can be withdrawn from the site.
    EXPECT_EQ(ok("cancel_scheduled_post", {{"id", kept["id"]}}), nullptr);
    EXPECT_EQ(post_field(*row.remote_id, "post_status"), "draft");
}

// A gateway in front of the site gives up at once (504) and hands the post
// on two seconds later, or never: the row stays until the site has shown
// what became of it, the sender and a new scheduling look for the post
// again, and no try makes a second post.
TEST_F(RealWordPress, AnUnknownHandOverKeepsItsRowAndIsNeverSentTwice) {
    enum class Mode { pass, late, drop };
    std::atomic<Mode> mode{Mode::pass};
    std::mutex mu;
    std::vector<std::future<void>> late_posts;
    LoopbackServer gateway;
    auto forward = [&](const httplib::Request& req, httplib::Response& res) {
        const HandedOn h = handed_on(req);
        const Mode m = mode.load();
        if (req.method == "POST" && req.path.ends_with("/wp/v2/posts") && m != Mode::pass) {
            if (m == Mode::late) {
                std::lock_guard lk(mu);
                late_posts.push_back(std::async(std::launch::async, [this, h] {
                    std::this_thread::sleep_for(std::chrono::seconds(2));
                    (void)hand_on(site->base_url(), h);
                }));
            }
            res.status = 504;
            res.set_content("<html><body>504 Gateway Time-out</body></html>", "text/html");
            return;
        }
        answer_with(res, hand_on(site->base_url(), h));
    };
    gateway.server().Get(".*", forward);
    gateway.server().Post(".*", forward);
    gateway.start();
    const std::string target = connect_through(gateway, "Gateway");
    ASSERT_FALSE(target.empty());
    const auto row_of = [&](const std::string& job) {
        const auto rows = db.list_scheduled_posts().value();
        for (const auto& row : rows) {
            if (row.job_id == job) return row;
        }
        return db::ScheduledPost{};
    };
    const std::string kTaken = "This article is already scheduled for that site. Change its time under Scheduled.";
    const int64_t at = scheduler::now_secs() + 9 * 3600 + 23;  // times no other test uses
    int expected = future_posts();

    // The post arrives after the gateway gave up; scheduling again finds it.
    for (const bool by_sender : {false, true}) {
        SCOPED_TRACE(by_sender ? "found by the sender" : "found by a new scheduling");
        const std::string job = seed_article({.pictures = 0});
        const int64_t run_at = at + (by_sender ? 60 : 0);
        mode = Mode::late;
        auto first = call("schedule_post", {{"jobId", job}, {"targetId", target}, {"runAt", run_at}});
        mode = Mode::pass;
        EXPECT_EQ(first.kind, commands::Reply::Kind::app_error) << first.body;
        const auto kept = row_of(job);
        ASSERT_EQ(kept.status, "failed") << first.body;
        EXPECT_FALSE(kept.remote_id.has_value());
        ++expected;
        ASSERT_TRUE(wait_until([&] { return future_posts() == expected; })) << "the late post never reached the site";
        if (by_sender) {
            scheduler::tick(state);
        } else {
            auto again = call("schedule_post", {{"jobId", job}, {"targetId", target}, {"runAt", run_at}});
            EXPECT_EQ(again.kind, commands::Reply::Kind::app_error) << again.body;
            EXPECT_EQ(json::parse(again.body)["message"], kTaken);
        }
        const auto row = db.get_scheduled_post(kept.id).value().value();
        EXPECT_EQ(row.status, "scheduled");
        ASSERT_TRUE(row.remote_id.has_value());
        EXPECT_EQ(post_field(*row.remote_id, "post_status"), "future");
        EXPECT_EQ(post_field(*row.remote_id, "post_date_gmt"), php("echo gmdate('Y-m-d H:i:s', " + std::to_string(run_at) + ");"));
        EXPECT_EQ(future_posts(), expected);
        // A later scheduling is refused; the one post stays the only one.
        auto third = call("schedule_post", {{"jobId", job}, {"targetId", target}, {"runAt", run_at}});
        EXPECT_EQ(json::parse(third.body)["message"], kTaken);
        EXPECT_EQ(future_posts(), expected);
    }

    // The post never arrives: empty searches right after the hand-over settle
    // nothing; once a late save can no longer come, the article goes out once.
    const std::string job = seed_article({.pictures = 0});
    const int64_t run_at = at + 120;
    mode = Mode::drop;
    auto first = call("schedule_post", {{"jobId", job}, {"targetId", target}, {"runAt", run_at}});
    mode = Mode::pass;
    EXPECT_EQ(first.kind, commands::Reply::Kind::app_error) << first.body;
    const std::string kept = row_of(job).id;
    ASSERT_FALSE(kept.empty());
    scheduler::tick(state);
    auto soon = call("schedule_post", {{"jobId", job}, {"targetId", target}, {"runAt", run_at}});
    EXPECT_EQ(soon.kind, commands::Reply::Kind::app_error) << soon.body;
    // Told as the first press was.
    EXPECT_EQ(json::parse(soon.body)["message"], json::parse(first.body)["message"]) << soon.body;
    EXPECT_EQ(db.get_scheduled_post(kept).value()->status, "failed");
    EXPECT_EQ(future_posts(), expected);
    ASSERT_EQ(exec(db, "UPDATE scheduled_posts SET created_at = created_at - 660000, updated_at = updated_at - 660000 "
                       "WHERE id = '" + kept + "'"),
              "");
    auto later = ok("schedule_post", {{"jobId", job}, {"targetId", target}, {"runAt", run_at}});
    EXPECT_EQ(later["status"], "scheduled");
    EXPECT_NE(later["id"], kept);
    EXPECT_EQ(future_posts(), expected + 1);
    const auto old = db.get_scheduled_post(kept).value().value();
    EXPECT_EQ(old.status, "failed");
    EXPECT_NE(old.message.value_or("").find("still did not have it"), std::string::npos) << old.message.value_or("");
    // Known missing, it is not looked for again.
    const int64_t settled_at = old.updated_at;
    ASSERT_EQ(exec(db, "UPDATE scheduled_posts SET updated_at = updated_at - 600000 WHERE id = '" + kept + "'"), "");
    scheduler::tick(state);
    EXPECT_EQ(db.get_scheduled_post(kept).value()->updated_at, settled_at - 600000);

    std::lock_guard lk(mu);
    for (auto& f : late_posts) f.wait();
}

// A link that dies once the post has been handed on, before one byte of the
// answer, where the post follows only the login check, and where it follows
// the picture uploads and tags (a kept connection, which curl would use again
// and then resend on). The site gets the post once, on a connection of its
// own, and the program finds it there: publishing now
// and scheduling, by an Administrator and by an Author (whose bracketed title
// the site keeps as "&#091;").
TEST_F(RealWordPress, ACutConnectionSendsThePostOnce) {
    const std::string author_password = site->add_user("cut_author", "author");
    ASSERT_FALSE(author_password.empty());
    struct Case {
        const char* name;
        int pictures;
        std::vector<std::string> keywords;
        bool schedule;
        bool author;
    };
    const std::vector<Case> cases = {
        {"no pictures or tags, publish now", 0, {}, false, false},
        {"after picture uploads and tags, publish now", 2, {"video", "tutorial"}, false, false},
        {"no pictures or tags, schedule", 0, {}, true, false},
        {"after picture uploads and tags, schedule", 2, {"video", "tutorial"}, true, false},
        {"an Author, publish now", 1, {"video"}, false, true},
        {"an Author, schedule", 1, {"video"}, true, true},
    };
    int64_t at = scheduler::now_secs() + 11 * 3600 + 7;  // times no other test uses
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> posts_to_cut{1};
        CuttingGate gate(site->base_url(), [&](const CuttingGate::Seen& s) {
            const bool post = s.method == "POST" && s.target.ends_with("/wp-json/wp/v2/posts");
            return post && posts_to_cut.fetch_sub(1) > 0 ? CuttingGate::Fate::cut : CuttingGate::Fate::pass;
        });
        const std::string target = c.author ? connect_through(gate, c.name, "cut_author", author_password)
                                             : connect_through(gate, c.name);
        ASSERT_FALSE(target.empty());
        const std::string job = seed_article({.pictures = c.pictures,
                                              .keywords = c.keywords,
                                              .title = std::string("Cut [") + c.name + "] & <b>more</b>",
                                              .intro = std::string("Notes [1] on ") + c.name + " at https://example.test/x"});
        if (c.author) {
            // Every kind of block and mark the article can hold, in several scripts: the site keeps each
            // as its filter writes it for an Author, and the post is still known as this job's.
            auto doc = json::parse(db.get_article_for_job(job).value()->doc_json);
            const json more = json::parse(R"([
                {"type": "heading", "attrs": {"level": 2}, "content": [
                    {"type": "text", "text": "Größe & ", "marks": [{"type": "bold"}]}, {"type": "text", "text": "«ça» [2]"}]},
                {"type": "paragraph", "content": [
                    {"type": "text", "text": "Link", "marks": [{"type": "link", "attrs": {"href": "HTTPS://Example.COM/a?b=1&c=[2]"}}]},
                    {"type": "text", "text": " · "}, {"type": "text", "text": "code <x>", "marks": [{"type": "code"}]},
                    {"type": "text", "text": " "}, {"type": "text", "text": "kursiv", "marks": [{"type": "italic"}]},
                    {"type": "text", "text": " 日本語 עברית العربية 😀 &#38; &amp; a&b"}]},
                {"type": "bulletList", "content": [
                    {"type": "listItem", "content": [{"type": "paragraph", "content": [{"type": "text", "text": "eins [a]"}]}]},
                    {"type": "listItem", "content": [{"type": "paragraph", "content": [{"type": "text", "text": "zwei \"q\" 'a'"}]}]}]},
                {"type": "orderedList", "content": [
                    {"type": "listItem", "content": [{"type": "paragraph", "content": [{"type": "text", "text": "un"}]}]}]},
                {"type": "blockquote", "content": [{"type": "paragraph", "content": [{"type": "text", "text": "— Zitat > mehr"}]}]},
                {"type": "heading", "attrs": {"level": 3}, "content": [{"type": "text", "text": "Ende"}]}
            ])");
            for (const auto& node : more) doc["content"].push_back(node);
            ASSERT_EQ(exec(db, "UPDATE articles SET doc_json = '" + [&] {
                          std::string q;
                          for (char ch : doc.dump()) q += ch == '\'' ? std::string("''") : std::string(1, ch);
                          return q;
                      }() + "' WHERE job_id = '" + job + "'"),
                      "");
        }
        const int before = all_posts();
        int64_t remote = 0;
        if (c.schedule) {
            at += 60;
            auto row = ok("schedule_post", {{"jobId", job}, {"targetId", target}, {"runAt", at}});
            EXPECT_EQ(row["status"], "scheduled") << row;
            ASSERT_TRUE(row["remote_id"].is_number_integer()) << row;
            remote = row["remote_id"];
            EXPECT_EQ(post_field(remote, "post_status"), "future");
        } else {
            auto post = ok("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
            ASSERT_TRUE(post["id"].is_number_integer()) << post;
            remote = post["id"];
            EXPECT_EQ(post["status"], "publish");
            EXPECT_EQ(post["images_uploaded"], c.pictures);
            EXPECT_EQ(post_field(remote, "post_status"), "publish");
        }
        EXPECT_EQ(all_posts(), before + 1);
        const auto cut = gate.cut();
        ASSERT_EQ(cut.size(), 1u);
        EXPECT_EQ(cut[0].on_connection, 0) << "the post went out on a connection that carried other requests";
        if (c.author) {
            EXPECT_NE(post_field(remote, "post_title").find("&#091;"), std::string::npos) << post_field(remote, "post_title");
        }
    }
}

// A post whose answer never came is found again only by what its own job
// sent: another job's post with the same title and time, a post written by
// hand with that title and time, or a twin at start, is never taken.
TEST_F(RealWordPress, OnlyThisJobsOwnPostIsTakenAsIt) {
    const std::string direct = connect();
    std::atomic<bool> drop{true};
    CuttingGate gate(site->base_url(), [&](const CuttingGate::Seen& s) {
        const bool post = s.method == "POST" && s.target.ends_with("/wp-json/wp/v2/posts");
        return post && drop ? CuttingGate::Fate::drop : CuttingGate::Fate::pass;
    });
    const std::string dropping = connect_through(gate, "Dropping");
    ASSERT_FALSE(dropping.empty());
    const int64_t at = scheduler::now_secs() + 13 * 3600 + 29;  // a time no other test uses
    const std::string title = "Same title [twin]";
    const auto row_of = [&](const std::string& job) {
        const auto rows = db.list_scheduled_posts().value();
        for (const auto& row : rows) {
            if (row.job_id == job) return row;
        }
        return db::ScheduledPost{};
    };

    // The first job's post is on the site; a second job with the same title
    // and time never reaches it.
    auto first = ok("schedule_post", {{"jobId", seed_article({.pictures = 0, .title = title, .intro = "First."})},
                                      {"targetId", direct},
                                      {"runAt", at}});
    ASSERT_EQ(first["status"], "scheduled");
    const int64_t first_post = first["remote_id"];
    // And one written by hand, with that title and time.
    const std::string by_hand = php(
        "echo wp_insert_post(['post_title' => '" + std::string("Same title &#91;twin&#93;") +
        "', 'post_content' => 'Written by hand.', 'post_status' => 'future', 'post_author' => 1, 'post_date_gmt' => "
        "gmdate('Y-m-d H:i:s', " + std::to_string(at) + ")]);");
    ASSERT_GT(std::stoi(by_hand), 0) << by_hand;
    const int before = all_posts();

    const std::string second_job = seed_article({.pictures = 0, .title = title, .intro = "Second."});
    auto second = call("schedule_post", {{"jobId", second_job}, {"targetId", dropping}, {"runAt", at}});
    EXPECT_EQ(second.kind, commands::Reply::Kind::app_error) << second.body;
    auto kept = row_of(second_job);
    EXPECT_EQ(kept.status, "failed") << second.body;
    EXPECT_FALSE(kept.remote_id.has_value());
    scheduler::tick(state);
    kept = row_of(second_job);
    EXPECT_EQ(kept.status, "failed");
    EXPECT_FALSE(kept.remote_id.has_value());
    // Publishing now through the same break: nothing of the site's is taken.
    auto now = call("publish_to_wordpress", {{"jobId", second_job}, {"targetId", dropping}, {"status", "publish"}});
    EXPECT_EQ(now.kind, commands::Reply::Kind::app_error) << now.body;
    EXPECT_NE(json::parse(now.body)["message"].get<std::string>().find("may still appear"), std::string::npos) << now.body;
    EXPECT_EQ(all_posts(), before);
    EXPECT_EQ(post_field(first_post, "post_status"), "future");
    EXPECT_EQ(post_field(std::stoi(by_hand), "post_status"), "future");

    // A twin cut off mid-hand-over at start (same title and time, the same
    // article even): the post its sibling follows stays the sibling's.
    db::ScheduledPost twin = row_of(second_job);
    twin.id = ids::uuid_v4_simple();
    twin.job_id = seed_article({.pictures = 0, .title = title, .intro = "First."});
    twin.status = "sending";
    twin.message.reset();
    twin.remote_id.reset();
    std::string twin_identity;
    {
        drop = false;
        auto made = publishing::hand_over(state, twin.job_id, direct, "publish", at + 1,
                                          [&](const std::string& identity) { twin_identity = identity; });
        ASSERT_TRUE(made.post.has_value());
        php("wp_delete_post(" + std::to_string(made.post->id) + ", true);");
    }
    twin.identity = twin_identity;
    twin.target_id = direct;
    twin.created_at = twin.updated_at = db::scheduled::now_ms() - 60'000;
    ASSERT_TRUE(db.insert_scheduled_post(twin).ok());
    scheduler::settle_interrupted(state, db::scheduled::now_ms());
    const auto settled = db.get_scheduled_post(twin.id).value().value();
    EXPECT_EQ(settled.status, "failed");
    EXPECT_FALSE(settled.remote_id.has_value());
    EXPECT_EQ(all_posts(), before);
}

// A target moved to another WordPress: the post scheduled on the first site
// is changed nowhere through the second, and the user is told where it is.
TEST_F(RealWordPress, APostBelongsToTheSiteItWasMadeAt) {
    std::string why;
    auto other = WordPress::start(why);
    ASSERT_NE(other, nullptr) << why;
    const std::string target = connect();
    const int64_t at = scheduler::now_secs() + 15 * 3600 + 31;
    auto row = ok("schedule_post", {{"jobId", seed_article({.pictures = 0})}, {"targetId", target}, {"runAt", at}});
    const int64_t remote = row["remote_id"];
    // The other site has its own post with that id.
    ASSERT_EQ(other->php("echo wp_insert_post(['import_id' => " + std::to_string(remote) +
                         ", 'post_title' => 'Theirs', 'post_status' => 'future', 'post_date_gmt' => gmdate('Y-m-d "
                         "H:i:s', time() + 86400)]);"),
              std::to_string(remote));
    ok("save_wordpress_target", {{"id", target},
                                 {"name", ""},
                                 {"baseUrl", other->base_url()},
                                 {"username", "admin"},
                                 {"appPassword", other->app_password()}});
    const std::string told = "This post was scheduled on " + site->base_url() + ", but this site's address is now " +
                             other->base_url() +
                             ". Clipwren changes nothing on either site: change or withdraw the post in the WordPress "
                             "administration of " + site->base_url() + ".";
    EXPECT_EQ(fails("cancel_scheduled_post", {{"id", row["id"]}}), error_of("invalid_state", told));
    EXPECT_EQ(fails("reschedule_post", {{"id", row["id"]}, {"runAt", at + 60}}), error_of("invalid_state", told));
    ASSERT_EQ(exec(db, "UPDATE scheduled_posts SET run_at = " + std::to_string(scheduler::now_secs() - 10) +
                           " WHERE id = '" + row["id"].get<std::string>() + "'"),
              "");
    scheduler::tick(state);
    const auto after = db.get_scheduled_post(row["id"].get<std::string>()).value().value();
    EXPECT_EQ(after.status, "scheduled");
    EXPECT_EQ(after.message, told);
    EXPECT_EQ(other->php("echo get_post_status(" + std::to_string(remote) + ");"), "future");
    EXPECT_EQ(post_field(remote, "post_status"), "future");
    EXPECT_EQ(post_field(remote, "post_date_gmt"), wp::date_gmt(at).replace(10, 1, " "));

    // A row from before addresses were kept takes its target's address at start, without a login.
    db::ScheduledPost old = after;
    old.id = ids::uuid_v4_simple();
    old.job_id = seed_article({.pictures = 0});
    old.site_url.reset();
    ASSERT_TRUE(db.insert_scheduled_post(old).ok());
    ASSERT_EQ(exec(db, "UPDATE export_targets SET base_url = 'http://admin:2024/LEGX1@" + other->base_url().substr(7) +
                           "' WHERE id = '" + target + "'"),
              "");
    publishing::move_address_logins(state);
    publishing::keep_post_sites(state);
    EXPECT_EQ(db.get_scheduled_post(old.id).value()->site_url, other->base_url());
    EXPECT_EQ(db.get_scheduled_post(row["id"].get<std::string>()).value()->site_url, site->base_url());
    EXPECT_EQ(db.get_export_target(target).value()->base_url, other->base_url());
    ASSERT_TRUE(db.delete_scheduled_post(old.id).ok());

    // Back at its own address, it is the user's to change again.
    ok("save_wordpress_target", {{"id", target},
                                 {"name", ""},
                                 {"baseUrl", site->base_url()},
                                 {"username", "admin"},
                                 {"appPassword", site->app_password()}});
    EXPECT_EQ(ok("cancel_scheduled_post", {{"id", row["id"]}}), nullptr);
    EXPECT_EQ(post_field(remote, "post_status"), "draft");
    EXPECT_EQ(other->php("echo get_post_status(" + std::to_string(remote) + ");"), "future");
}

// Publishing now through a gateway that gives up at once (504) and hands
// the post on only later: the user is told it may still appear, and the
// next press finds it there instead of making a second post.
TEST_F(RealWordPress, PublishingNowAfterAnUnknownOutcomeLooksFirst) {
    LateGate gateway(site->base_url());
    const std::string target = connect_through(gateway, "Late gateway");
    const std::string job = seed_article({.pictures = 1, .title = "Late [one]", .intro = "Arrives late."});
    const int before = all_posts();

    auto first = call("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
    EXPECT_EQ(first.kind, commands::Reply::Kind::app_error) << first.body;
    EXPECT_NE(json::parse(first.body)["message"].get<std::string>().find("may still appear there"), std::string::npos)
        << first.body;
    // Pressed again before the site saved it: nothing is sent, and the user is told the same.
    auto soon = call("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
    EXPECT_EQ(soon.kind, commands::Reply::Kind::app_error) << soon.body;
    EXPECT_EQ(json::parse(soon.body)["message"], json::parse(first.body)["message"]);
    EXPECT_EQ(all_posts(), before);

    ASSERT_TRUE(gateway.release()) << "the gateway never held the post";
    ASSERT_TRUE(wait_until([&] { return all_posts() == before + 1; })) << "the late post never reached the site";
    auto again = ok("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
    ASSERT_TRUE(again["id"].is_number_integer()) << again;
    EXPECT_EQ(post_field(again["id"], "post_status"), "publish");
    EXPECT_EQ(again["images_uploaded"], 1);
    EXPECT_EQ(again["found"], true);
    EXPECT_EQ(all_posts(), before + 1);
    // Found, it is no longer waited for: a press after that is a new post.
    auto next = ok("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "draft"}});
    EXPECT_NE(next["id"], again["id"]);
    EXPECT_EQ(all_posts(), before + 2);
}

// The same across a restart of the program: the press that met the 504 is
// remembered with the data, so after the program was closed and opened
// again the next press finds the post that went live and sends nothing;
// beside it, a first press of an article the site does not hold sends it once.
TEST_F(RealWordPress, PublishingNowAfterARestartFindsTheUnconfirmedPost) {
    LateGate gateway(site->base_url());
    TempDir data;
    const auto seed = [&](const std::string& title, const std::string& text) { return seed_in(data, title, text); };
    std::string target, job, other_job;
    const int before = all_posts();
    {
        Host first(data.path(), true);
        auto list = first.call("save_wordpress_target", {{"id", nullptr},
                                                         {"name", "Gateway across a restart"},
                                                         {"baseUrl", gateway.base()},
                                                         {"username", "admin"},
                                                         {"appPassword", site->app_password()}});
        ASSERT_EQ(list.size(), 1u) << list;
        target = list[0]["id"];
        job = seed("Live after [504]", "It went live while the gateway gave up.");
        other_job = seed("Never sent before", "A first press.");
        auto reply = first.post("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 409) << reply->body;
        EXPECT_NE(reply->body.find("may still appear there"), std::string::npos) << reply->body;
        // The program is closed; the site saves the post after that.
    }
    ASSERT_TRUE(gateway.release()) << "the gateway never held the post";
    ASSERT_TRUE(wait_until([&] { return all_posts() == before + 1; })) << "the late post never reached the site";
    const int64_t live = std::stoll(php("$p = get_posts(['post_status' => 'publish', 'numberposts' => 1, "
                                        "'orderby' => 'ID', 'order' => 'DESC']); echo $p ? $p[0]->ID : 0;"));

    Host second(data.path(), true);
    auto again = second.call("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
    ASSERT_TRUE(again["id"].is_number_integer()) << again;
    EXPECT_EQ(again["id"].get<int64_t>(), live);
    EXPECT_EQ(again["found"], true);
    EXPECT_EQ(all_posts(), before + 1);

    // Beside it: an article the site has never held goes out once.
    auto honest = second.call("publish_to_wordpress", {{"jobId", other_job}, {"targetId", target}, {"status", "publish"}});
    ASSERT_TRUE(honest["id"].is_number_integer()) << honest;
    EXPECT_NE(honest["id"], again["id"]);
    EXPECT_EQ(honest["found"], false);
    EXPECT_EQ(post_field(honest["id"], "post_status"), "publish");
    EXPECT_EQ(all_posts(), before + 2);
}

// What the site's own filters keep of a title and a content, for an Author
// and for an Administrator, reads as what was sent: every block and mark
// the article can hold, references typed in the text, in several scripts.
TEST_F(RealWordPress, WhatTheSiteKeepsReadsAsWhatWasSent) {
    const json doc = json::parse(R"({"type": "doc", "content": [
        {"type": "heading", "attrs": {"level": 2}, "content": [
            {"type": "text", "text": "Größe & ", "marks": [{"type": "bold"}]}, {"type": "text", "text": "«ça» [2]"}]},
        {"type": "paragraph", "content": [
            {"type": "text", "text": "Link", "marks": [{"type": "link", "attrs": {"href": "HTTPS://Example.COM/a?b=1&c=[2]"}}]},
            {"type": "text", "text": " · "}, {"type": "text", "text": "code <x>", "marks": [{"type": "code"}]},
            {"type": "text", "text": " "}, {"type": "text", "text": "kursiv", "marks": [{"type": "italic"}]},
            {"type": "text", "text": " 日本語 עברית العربية हिन्दी 😀 &#38; &#0038; &#x26; &#X0041; &#0; &#00; &#x0; &#x00; &#1114112; &hellip; &amp; &bogus; a&b"}]},
        {"type": "paragraph", "content": [{"type": "text", "text": "https:"}, {"type": "text", "text": "//v.example/x.mp4 [video]"}]},
        {"type": "bulletList", "content": [
            {"type": "listItem", "content": [{"type": "paragraph", "content": [{"type": "text", "text": "eins [a]"}]}]},
            {"type": "listItem", "content": [{"type": "paragraph", "content": [{"type": "text", "text": "zwei \"q\" 'a'"}]}]}]},
        {"type": "orderedList", "content": [
            {"type": "listItem", "content": [{"type": "paragraph", "content": [{"type": "text", "text": "un"}]}]}]},
        {"type": "blockquote", "content": [{"type": "paragraph", "content": [{"type": "text", "text": "— Zitat > mehr"}]}]},
        {"type": "videoFrame", "attrs": {"src": "x.jpg", "alt": "A [b] \"c\" &#91;", "caption": "Cap [d] & e &#x5b;"}}
    ]})");
    exports::html::Options o;
    o.keep_h1 = false;
    o.image_src = [&](std::string_view) { return std::optional<std::string>(site->base_url() + "/wp-content/uploads/x.jpg"); };
    const std::string content = exports::html::to_html(doc, o);
    const std::string title = exports::html::escape("Notes [1] & <b>more</b> &#91; &hellip; 😀 עברית");
    TempDir dir;
    ASSERT_TRUE(files::write_bytes(dir / "content.html", content).ok());
    ASSERT_TRUE(files::write_bytes(dir / "title.txt", title).ok());
    ASSERT_FALSE(site->add_user("foreseen_author", "author").empty());
    struct Case {
        std::string login;
        wp::Account account;
    };
    for (const Case& c : {Case{"admin", {1, true}}, Case{"foreseen_author", {2, false}}}) {
        SCOPED_TRACE(c.login);
        const std::string as_user = "wp_set_current_user(get_user_by('login', '" + c.login + "')->ID); kses_init(); ";
        const auto kept = [&](const std::string& filter, const std::string& file) {
            return php(as_user + "echo wp_unslash(apply_filters('" + filter + "', wp_slash(file_get_contents('" +
                       (dir / file).string() + "'))));");
        };
        EXPECT_EQ(php(as_user + "echo current_user_can('unfiltered_html') ? 'yes' : 'no';"), c.account.unfiltered_html ? "yes" : "no");
        const std::string kept_content = kept("content_save_pre", "content.html");
        const std::string kept_title = kept("title_save_pre", "title.txt");
        // An Author's text is rewritten by the filter, an Administrator's kept as sent.
        EXPECT_EQ(kept_content == content, c.account.unfiltered_html);
        EXPECT_EQ(exports::html::visible_letters(kept_content), exports::html::visible_letters(content));
        EXPECT_EQ(exports::html::visible_letters(kept_title), exports::html::visible_letters(title));
        EXPECT_EQ(wp::identity(c.account.id, kept_title, kept_content), wp::identity(c.account.id, title, content));
    }
}

TEST_F(RealWordPress, ALoginThatMayNotPublishIsExplained) {
    const std::string password = site->add_user("reader", "subscriber");
    ASSERT_FALSE(password.empty());
    const std::string target = connect(password, "reader");
    EXPECT_EQ(fails("publish_to_wordpress", {{"jobId", seed_article()}, {"targetId", target}, {"status", "publish"}}),
              error_of("invalid_input",
                       "This WordPress user is not allowed to publish. Use an Author, Editor or Administrator account."));
    ASSERT_TRUE(keys->remove("wp-" + target).ok());
    EXPECT_EQ(fails("publish_to_wordpress", {{"jobId", seed_article()}, {"targetId", target}, {"status", "publish"}}),
              error_of("invalid_state",
                       "The application password for this site is missing. Edit the site and paste it again."));
}

TEST_F(RealWordPress, ScheduledPostsOnTheSite) {
    const std::string target = connect();
    const std::string job = seed_article({.pictures = 1});
    const int64_t at = scheduler::now_secs() + 3600;

    auto post = ok("schedule_post", {{"jobId", job}, {"targetId", target}, {"runAt", at}});
    EXPECT_EQ(post["mode"], "wordpress");
    EXPECT_EQ(post["status"], "scheduled");
    EXPECT_EQ(post["created_at"], post["updated_at"]);
    const int64_t remote = post["remote_id"];
    EXPECT_EQ(post["link"], site->base_url() + "/wp-admin/post.php?post=" + std::to_string(remote) + "&action=edit");
    EXPECT_EQ(post_field(remote, "post_status"), "future");
    EXPECT_EQ(post_field(remote, "post_date_gmt"), wp::date_gmt(at).replace(10, 1, " "));
    EXPECT_EQ(fails("schedule_post", {{"jobId", job}, {"targetId", target}, {"runAt", at}})["message"],
              "This article is already scheduled for that site. Change its time under Scheduled.");

    // Moved: the site gets the new time.
    auto moved = ok("reschedule_post", {{"id", post["id"]}, {"runAt", at + 7200}});
    EXPECT_EQ(moved["run_at"], at + 7200);
    EXPECT_EQ(post_field(remote, "post_date_gmt"), wp::date_gmt(at + 7200).replace(10, 1, " "));

    // Cancelled: the post stays on the site as a draft.
    EXPECT_EQ(ok("cancel_scheduled_post", {{"id", post["id"]}}), nullptr);
    EXPECT_EQ(post_field(remote, "post_status"), "draft");
    auto rows = ok("list_scheduled_posts");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "cancelled");
    EXPECT_EQ(rows[0]["message"], "Cancelled. The article stays on your site as a draft.");
    EXPECT_EQ(fails("send_scheduled_post_now", {{"id", post["id"]}})["message"], "This post cannot be sent from here.");
    EXPECT_EQ(ok("delete_scheduled_post", {{"id", post["id"]}}), nullptr);
    EXPECT_EQ(fails("delete_scheduled_post", {{"id", post["id"]}}),
              error_of("not_found", "That scheduled post no longer exists."));
}

TEST_F(RealWordPress, TheSenderFollowsWhatTheSiteDid) {
    const std::string target = connect();
    const int64_t at = scheduler::now_secs() + 600;
    auto schedule = [&] {
        auto p = ok("schedule_post", {{"jobId", seed_article({.pictures = 0})}, {"targetId", target}, {"runAt", at}});
        // Its time has come (the site keeps its own date).
        EXPECT_EQ(exec(db, "UPDATE scheduled_posts SET run_at = " + std::to_string(scheduler::now_secs() - 10) +
                               " WHERE id = '" + p["id"].get<std::string>() + "'"),
                  "");
        return p;
    };
    auto published = schedule();
    auto trashed = schedule();
    auto deleted = schedule();
    auto waiting = schedule();
    const auto id_of = [](const json& p) { return std::to_string(p["remote_id"].get<int64_t>()); };
    php("wp_publish_post(" + id_of(published) + ");");
    php("wp_trash_post(" + id_of(trashed) + ");");
    php("wp_delete_post(" + id_of(deleted) + ", true);");

    scheduler::tick(state);
    auto row = [&](const json& p) { return db.get_scheduled_post(p["id"].get<std::string>()).value().value(); };
    EXPECT_EQ(row(published).status, "sent");
    EXPECT_EQ(row(published).message, "Published by WordPress.");
    EXPECT_EQ(row(published).link, php("echo get_permalink(" + id_of(published) + ");"));
    EXPECT_EQ(row(trashed).status, "cancelled");
    EXPECT_EQ(row(trashed).message, "The post on your site is now \"trash\": it was changed there.");
    EXPECT_EQ(row(deleted).status, "failed");
    EXPECT_EQ(row(deleted).message, "The post was removed from your site.");
    EXPECT_EQ(row(waiting).status, "scheduled");

    // A post the site has published cannot be moved back into the future.
    auto live = ok("schedule_post", {{"jobId", seed_article({.pictures = 0})}, {"targetId", target}, {"runAt", at}});
    php("wp_publish_post(" + id_of(live) + ");");
    EXPECT_EQ(fails("reschedule_post", {{"id", live["id"]}, {"runAt", at + 60}}),
              error_of("invalid_state", "This post can no longer be moved."));
    EXPECT_EQ(post_field(live["remote_id"], "post_status"), "publish");
    EXPECT_EQ(row(live).status, "sent");
}

// The program closed while it handed a future post to WordPress: at the next
// start the post is known again (by the id kept when WordPress answered, or
// found on the site by what it holds), so it can be followed and cancelled.
TEST_F(RealWordPress, ASchedulingCutOffKeepsItsPost) {
    const std::string target = connect();
    const int64_t at = scheduler::now_secs() + 5 * 3600 + 17;  // a time no other test uses
    auto cut_off = [&](const std::string& job, int64_t run_at, std::optional<int64_t> remote,
                       std::optional<std::string> identity = std::nullopt, std::string id = ids::uuid_v4_simple()) {
        db::ScheduledPost p;
        p.id = id;
        p.job_id = job;
        p.target_id = target;
        p.target_name = "Blog";
        p.target_kind = "wordpress";
        p.title = db.get_article_for_job(job).value()->title;
        p.run_at = run_at;
        p.mode = "wordpress";
        p.status = "sending";
        p.remote_id = remote;
        p.identity = std::move(identity);
        p.site_url = site->base_url();
        p.created_at = p.updated_at = db::scheduled::now_ms() - 60'000;
        EXPECT_TRUE(db.insert_scheduled_post(p).ok());
        return p.id;
    };
    const std::string unanswered_job = seed_article({.pictures = 0});
    // What the program keeps of a post just before it goes out.
    std::string sent;
    const std::string row_a = ids::uuid_v4_simple();
    auto handed = publishing::hand_over(state, unanswered_job, target, "publish", at,
                                        [&](const std::string& identity) { sent = identity; }, {}, row_a);
    ASSERT_TRUE(handed.post.has_value()) << (handed.error ? handed.error->message() : "");
    const auto unanswered = AppResult<wp::PublishResult>(*handed.post);
    // Its try as the program left it, the answer never taken in.
    ASSERT_EQ(exec(db, "UPDATE outbox SET state = 'sending', remote_id = NULL, link = NULL, settled_at = NULL "
                       "WHERE scheduled_id = '" + row_a + "'"),
              "");
    const std::string a = cut_off(unanswered_job, at, std::nullopt, sent, row_a);
    const std::string answered_job = seed_article({.pictures = 0});
    auto answered = publishing::wordpress_publish(state, answered_job, target, "publish", at + 60);
    ASSERT_TRUE(answered.ok());
    const std::string b = cut_off(answered_job, at + 60, answered.value().id);
    const std::string c = cut_off(seed_article({.pictures = 0}), at + 120, std::nullopt);  // never reached the site

    scheduler::settle_interrupted(state, db::scheduled::now_ms());
    auto row = [&](const std::string& id) { return db.get_scheduled_post(id).value().value(); };
    EXPECT_EQ(row(a).status, "scheduled");
    EXPECT_EQ(row(a).remote_id, unanswered.value().id);
    EXPECT_EQ(row(a).link, unanswered.value().edit_link);
    EXPECT_EQ(row(b).status, "scheduled");
    EXPECT_EQ(row(b).remote_id, answered.value().id);
    EXPECT_EQ(row(c).status, "failed");
    EXPECT_EQ(row(c).message,
              "Clipwren was closed while sending this post. Check your site, then send it again or cancel it.");
    // Known again, the future post can be withdrawn from the site.
    EXPECT_EQ(ok("cancel_scheduled_post", {{"id", a}}), nullptr);
    EXPECT_EQ(post_field(unanswered.value().id, "post_status"), "draft");
}

TEST_F(RealWordPress, TwoSchedulesAtOnceMakeOnePost) {
    const std::string target = connect();
    const std::string job = seed_article({.pictures = 0});
    const int64_t at = scheduler::now_secs() + 3600;
    const std::string before = php("echo wp_count_posts()->future;");
    auto a = std::async(std::launch::async, [&] {
        return call("schedule_post", {{"jobId", job}, {"targetId", target}, {"runAt", at}});
    });
    auto b = std::async(std::launch::async, [&] {
        return call("schedule_post", {{"jobId", job}, {"targetId", target}, {"runAt", at}});
    });
    auto ra = a.get(), rb = b.get();
    EXPECT_NE(ra.kind == commands::Reply::Kind::ok, rb.kind == commands::Reply::Kind::ok) << ra.body << rb.body;
    EXPECT_EQ(ok("list_scheduled_posts").size(), 1u);
    EXPECT_EQ(std::stoi(php("echo wp_count_posts()->future;")), std::stoi(before) + 1);
}

// --- replies a real site does not give ----------------------------------------------

// Whether every connection to `port` has had its bytes read by the other end.
bool all_read_towards(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, st, queues;
        in >> sl >> local >> remote >> st >> queues;
        if (!remote.ends_with(want)) continue;
        if (queues.substr(queues.find(':') + 1) != "00000000") return false;
    }
    return true;
}

// The program killed (kill -9) at each point of publishing now: while the
// post is on its way (the site never gets it), once the site saved it (its
// answer held back), and once the answer was read but before the try could
// be settled (the database held by another program). At the next start the
// press finds the post the site made, or tells the user the site may still
// make it; the site never gets a second post.
TEST_F(RealWordPress, APublishKilledAtAnyPointIsNeverSentTwice) {
    enum class Point { on_its_way, saved, answered };
    for (const Point point : {Point::on_its_way, Point::saved, Point::answered}) {
        SCOPED_TRACE(point == Point::on_its_way ? "on its way" : point == Point::saved ? "saved" : "answered");
        TempDir data;
        std::promise<void> go;
        const std::shared_future<void> released = go.get_future().share();
        std::atomic<bool> taken{false}, held{false}, answering{false}, answered{false};
        std::optional<WriteLock> lock;
        LoopbackServer gateway;
        auto forward = [&](const httplib::Request& req, httplib::Response& res) {
            const HandedOn h = handed_on(req);
            if (req.method == "POST" && req.path.ends_with("/wp/v2/posts") && !taken.exchange(true)) {
                if (point != Point::on_its_way) {
                    auto got = hand_on(site->base_url(), h);
                    if (point == Point::answered) {
                        lock.emplace(data / "clipwren.db");
                        answering = true;
                        answer_with(res, got);
                        return;
                    }
                }
                held = true;
                released.wait();
                res.status = 502;
                return;
            }
            answer_with(res, hand_on(site->base_url(), h));
        };
        gateway.server().Get(".*", forward);
        gateway.server().Post(".*", forward);
        gateway.server().set_logger([&](const httplib::Request&, const httplib::Response&) {
            if (answering.exchange(false)) answered = true;
        });
        gateway.start();
        std::string target, job;
        const int before = all_posts();
        {
            Host first(data.path(), true);
            auto list = first.call("save_wordpress_target", {{"id", nullptr},
                                                             {"name", "Killed"},
                                                             {"baseUrl", gateway.base()},
                                                             {"username", "admin"},
                                                             {"appPassword", site->app_password()}});
            ASSERT_EQ(list.size(), 1u) << list;
            target = list[0]["id"];
            job = seed_in(data, "Killed [at] a point", "It may be on the site.");
            auto pending = std::async(std::launch::async, [&] {
                return first.post("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
            });
            if (point == Point::answered) {
                ASSERT_TRUE(wait_until([&] { return answered.load() && all_read_towards(gateway.port()); }));
            } else {
                ASSERT_TRUE(wait_until([&] { return held.load(); }));
            }
            ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
            pending.wait();
            go.set_value();
        }
        lock.reset();
        EXPECT_EQ(all_posts(), before + (point == Point::on_its_way ? 0 : 1));

        Host second(data.path(), true);
        if (point == Point::on_its_way) {
            // Nothing to find yet: told it may still come, and nothing is sent.
            auto soon = second.post("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
            ASSERT_TRUE(soon);
            EXPECT_EQ(soon->status, 409) << soon->body;
            EXPECT_EQ(json::parse(soon->body)["message"], std::string(publishing::kMayBeOnWordPress));
            EXPECT_EQ(all_posts(), before);
            // Once a late save can no longer come, it goes out once.
            auto stored = db::Db::open(data / "clipwren.db").value();
            ASSERT_TRUE(stored.connect().value().exec("UPDATE outbox SET created_at = created_at - 660000").ok());
            auto sent = second.call("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
            EXPECT_EQ(sent["found"], false) << sent;
        } else {
            auto again = second.call("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
            EXPECT_EQ(again["found"], true) << again;
            EXPECT_EQ(post_field(again["id"], "post_status"), "publish");
        }
        EXPECT_EQ(all_posts(), before + 1);
    }
}

// The account's role is lowered after it scheduled a post: the site no
// longer shows it the post, and the row says so instead of "scheduled"
// without a word; beside it, a post the account still reads is followed.
TEST_F(RealWordPress, ARowThatCanNoLongerReadItsPostSaysSo) {
    const std::string password = site->add_user("lowered_author", "author");
    ASSERT_FALSE(password.empty());
    const std::string target = connect(password, "lowered_author");
    const int64_t at = scheduler::now_secs() + 21 * 3600 + 19;
    auto lowered = ok("schedule_post", {{"jobId", seed_article({.pictures = 0})}, {"targetId", target}, {"runAt", at}});
    ASSERT_EQ(lowered["status"], "scheduled");
    auto followed = ok("schedule_post", {{"jobId", seed_article({.pictures = 0})}, {"targetId", connect()}, {"runAt", at}});
    for (const auto& p : {lowered, followed}) {
        ASSERT_EQ(exec(db, "UPDATE scheduled_posts SET run_at = " + std::to_string(scheduler::now_secs() - 10) +
                               " WHERE id = '" + p["id"].get<std::string>() + "'"),
                  "");
        php("wp_publish_post(" + std::to_string(p["remote_id"].get<int64_t>()) + ");");
    }
    php("(new WP_User(get_user_by('login', 'lowered_author')->ID))->set_role('subscriber');");
    scheduler::tick(state);
    const auto row = [&](const json& p) { return db.get_scheduled_post(p["id"].get<std::string>()).value().value(); };
    EXPECT_EQ(row(lowered).status, "scheduled");
    EXPECT_EQ(row(lowered).message.value_or("").rfind("Clipwren can no longer read this post on your site (your site said: ", 0), 0u)
        << row(lowered).message.value_or("");
    EXPECT_EQ(row(followed).status, "sent");
    EXPECT_EQ(row(followed).message, "Published by WordPress.");
}

// Every post on a site that is not in the bin, and its pictures.
int posts_on(const WordPress& wp) {
    return std::stoi(
        wp.php("$c = wp_count_posts(); echo $c->publish + $c->future + $c->draft + $c->pending + $c->private;"));
}
int media_on(const WordPress& wp) { return std::stoi(wp.php("echo wp_count_posts('attachment')->inherit;")); }

// A site hardened as WordPress advises (DISALLOW_UNFILTERED_HTML: its text
// filter runs even for an Administrator, whose account still reads as
// unfiltered) and a plain one beside it. A gateway gives up at once (504)
// and the site saves the post later: the post is found again by what the
// site shows, and the site holds one post and one picture, publishing now
// and scheduling alike.
TEST_F(RealWordPress, AHardenedSiteGetsOnePostAfterA504) {
    std::string why;
    auto hardened = WordPress::start(why, "define('DISALLOW_UNFILTERED_HTML', true);\n");
    ASSERT_NE(hardened, nullptr) << why;
    EXPECT_EQ(hardened->php("wp_set_current_user(1); echo current_user_can('unfiltered_html') ? 'yes' : 'no';"), "no");
    struct Case {
        const char* name;
        WordPress* wp;
        bool schedule;
    };
    int64_t at = scheduler::now_secs() + 17 * 3600 + 13;  // times no other test uses
    for (const Case& c : {Case{"plain, publish now", site, false}, Case{"hardened, publish now", hardened.get(), false},
                          Case{"plain, schedule", site, true}, Case{"hardened, schedule", hardened.get(), true}}) {
        SCOPED_TRACE(c.name);
        LateGate gateway(c.wp->base_url());
        std::string target;
        for (const auto& t : ok("save_wordpress_target", {{"id", nullptr},
                                                          {"name", c.name},
                                                          {"baseUrl", gateway.base()},
                                                          {"username", "admin"},
                                                          {"appPassword", c.wp->app_password()}})) {
            if (t["name"] == c.name) target = t["id"];
        }
        ASSERT_FALSE(target.empty());
        const std::string job = seed_article({.pictures = 1,
                                              .keywords = {"video"},
                                              .title = std::string("Hardened [2024] ") + c.name,
                                              .intro = "See https://example.test/x [2024] & <more>."});
        const int before = posts_on(*c.wp), pictures = media_on(*c.wp);
        if (!c.schedule) {
            auto first = call("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
            ASSERT_EQ(first.kind, commands::Reply::Kind::app_error) << first.body;
            EXPECT_EQ(json::parse(first.body)["message"], std::string(publishing::kMayBeOnWordPress));
            ASSERT_TRUE(gateway.release()) << "the gateway never held the post";
            ASSERT_TRUE(wait_until([&] { return posts_on(*c.wp) == before + 1; })) << "the late post never came";
            auto again = ok("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
            EXPECT_EQ(again["found"], true) << again;
            EXPECT_EQ(again["status"], "publish");
            if (c.wp == hardened.get()) {
                // The site did rewrite what it was sent.
                const std::string kept = c.wp->php("echo get_post_field('post_content', " +
                                                   std::to_string(again["id"].get<int64_t>()) + ");");
                EXPECT_NE(kept.find("&#091;2024&#093;"), std::string::npos) << kept;
            }
        } else {
            at += 60;
            auto first = call("schedule_post", {{"jobId", job}, {"targetId", target}, {"runAt", at}});
            ASSERT_EQ(first.kind, commands::Reply::Kind::app_error) << first.body;
            EXPECT_NE(json::parse(first.body)["message"].get<std::string>().find("could not yet find it"),
                      std::string::npos)
                << first.body;
            ASSERT_TRUE(gateway.release()) << "the gateway never held the post";
            ASSERT_TRUE(wait_until([&] { return posts_on(*c.wp) == before + 1; })) << "the late post never came";
            scheduler::tick(state);
            const auto rows = db.list_scheduled_posts().value();
            const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.job_id == job; });
            ASSERT_NE(row, rows.end());
            EXPECT_EQ(row->status, "scheduled") << row->message.value_or("");
            ASSERT_TRUE(row->remote_id.has_value());
            EXPECT_EQ(c.wp->php("echo get_post_status(" + std::to_string(*row->remote_id) + ");"), "future");
        }
        EXPECT_EQ(posts_on(*c.wp), before + 1);
        EXPECT_EQ(media_on(*c.wp), pictures + 1);
    }
}

// A draft of the article is on the site; publishing it then meets a 504 and
// the site makes the public post later. The draft is never taken for the
// lost post: the press after the public post came finds that one.
TEST_F(RealWordPress, AnEarlierDraftIsNeverTheLostPost) {
    const std::string direct = connect();
    LateGate gateway(site->base_url());
    const std::string gated = connect_through(gateway, "Draft, then publish");
    const std::string job = seed_article({.pictures = 0, .title = "Draft first [x]", .intro = "Then published."});
    const int before = all_posts();
    auto draft = ok("publish_to_wordpress", {{"jobId", job}, {"targetId", direct}, {"status", "draft"}});
    EXPECT_EQ(draft["status"], "draft");

    auto first = call("publish_to_wordpress", {{"jobId", job}, {"targetId", gated}, {"status", "publish"}});
    ASSERT_EQ(first.kind, commands::Reply::Kind::app_error) << first.body;
    auto soon = call("publish_to_wordpress", {{"jobId", job}, {"targetId", gated}, {"status", "publish"}});
    ASSERT_EQ(soon.kind, commands::Reply::Kind::app_error) << soon.body;
    EXPECT_EQ(json::parse(soon.body)["message"], std::string(publishing::kMayBeOnWordPress));
    EXPECT_EQ(all_posts(), before + 1);

    ASSERT_TRUE(gateway.release()) << "the gateway never held the post";
    ASSERT_TRUE(wait_until([&] { return all_posts() == before + 2; })) << "the late post never came";
    auto found = ok("publish_to_wordpress", {{"jobId", job}, {"targetId", gated}, {"status", "publish"}});
    EXPECT_EQ(found["found"], true);
    EXPECT_NE(found["id"], draft["id"]);
    EXPECT_EQ(found["status"], "publish");
    EXPECT_EQ(post_field(found["id"], "post_status"), "publish");
    EXPECT_EQ(post_field(draft["id"], "post_status"), "draft");
    EXPECT_EQ(all_posts(), before + 2);
}

// The try is noted before the post goes out: with the database held by
// another program once the site has the request, the note of the 504 cannot
// be written, and the press after the late post came still finds it. With
// the note written only after the answer, that press sends a second post:
// the fault this guards against, seen by the same test.
TEST_F(RealWordPress, ATryIsNotedBeforeItGoesOut) {
    wait_briefly_for_locks();
    for (const bool ahead : {true, false}) {
        SCOPED_TRACE(ahead ? "noted before" : "noted after");
        std::optional<WriteLock> lock;
        LateGate gateway(site->base_url(), [&] { lock.emplace(dir / "clipwren.db"); });
        const std::string target = connect_through(gateway, ahead ? "Noted before" : "Noted after");
        const std::string job = seed_article({.pictures = 0, .title = ahead ? "Noted [a]" : "Noted [b]"});
        const int before = all_posts();
        publishing::outbox_write_ahead = ahead;
        auto first = call("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
        EXPECT_EQ(first.kind, commands::Reply::Kind::app_error) << first.body;
        ASSERT_TRUE(lock.has_value()) << "the post never reached the gateway";
        lock.reset();
        ASSERT_TRUE(gateway.release());
        ASSERT_TRUE(wait_until([&] { return all_posts() == before + 1; })) << "the late post never came";
        auto again = ok("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
        publishing::outbox_write_ahead = true;
        EXPECT_EQ(again["found"], ahead) << again;
        EXPECT_EQ(all_posts(), before + (ahead ? 1 : 2));
    }
}

// A second press while the first is still on its way (the site slow to
// answer) waits for it and answers with the same post; the program says
// which sites the article is being sent to meanwhile, and afterwards what
// the send answered.
TEST_F(RealWordPress, ASecondPressWhileTheFirstIsInFlightSharesItsPost) {
    std::promise<void> go;
    const std::shared_future<void> released = go.get_future().share();
    std::atomic<int> posts_seen{0};
    CuttingGate gate(site->base_url(), [&](const CuttingGate::Seen& s) {
        if (s.method == "POST" && s.target.ends_with("/wp-json/wp/v2/posts")) {
            ++posts_seen;
            released.wait();
        }
        return CuttingGate::Fate::pass;
    });
    const std::string target = connect_through(gate, "Slow");
    const std::string job = seed_article({.pictures = 1});
    const int before = all_posts();
    const json which = {{"jobId", job}, {"targetId", target}};
    EXPECT_EQ(ok("publishing_in_flight", {{"jobId", job}}), json::array());
    EXPECT_EQ(ok("publishing_result", which), nullptr);
    auto first = std::async(std::launch::async, [&] {
        return call("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "publish"}});
    });
    ASSERT_TRUE(wait_until([&] { return posts_seen.load() == 1; })) << "the post never reached the gateway";
    EXPECT_EQ(ok("publishing_in_flight", {{"jobId", job}}), json::array({target}));
    auto second = std::async(std::launch::async, [&] {
        return call("publish_to_wordpress", {{"jobId", job}, {"targetId", target}, {"status", "draft"}});
    });
    ASSERT_TRUE(wait_until([&] { return publishing::presses_waiting(job, target) == 1; }));
    EXPECT_EQ(ok("publishing_result", which), nullptr) << "told before it ended";
    go.set_value();
    const auto a = first.get(), b = second.get();
    ASSERT_EQ(a.kind, commands::Reply::Kind::ok) << a.body;
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(json::parse(a.body)["status"], "publish");
    EXPECT_EQ(posts_seen.load(), 1);
    EXPECT_EQ(all_posts(), before + 1);
    EXPECT_EQ(ok("publishing_in_flight", {{"jobId", job}}), json::array());
    // A panel that saw the send running reads the same answer once it ended.
    EXPECT_EQ(call("publishing_result", which).body, a.body);
    EXPECT_EQ(ok("publishing_result", {{"jobId", job}, {"targetId", "another"}}), nullptr);
}

// A change of a scheduled post counts only when the site answers with the
// post as changed: a page that says 200, a redirect (never followed for a
// write) or a redirect to another host leave the row and the post as they
// were, and the user reads why. Beside them the plain site takes the change.
TEST_F(RealWordPress, AChangeCountsOnlyWhenTheSiteShowsIt) {
    enum class Answer { pass, page, redirect_here, redirect_away };
    std::atomic<Answer> answer{Answer::pass};
    LoopbackServer gateway;
    std::atomic<int> writes_handed_on{0};
    auto forward = [&](const httplib::Request& req, httplib::Response& res) {
        const bool update = req.method == "POST" && std::regex_search(req.path, std::regex("/wp/v2/posts/[0-9]+$"));
        if (update && answer != Answer::pass) {
            switch (answer.load()) {
                case Answer::page: res.set_content("<html><body>Saved!</body></html>", "text/html"); return;
                case Answer::redirect_here: res.set_redirect(gateway.url(req.path), 302); return;
                default: res.set_redirect("https://www.blog.example.test" + req.path, 301); return;
            }
        }
        if (update) ++writes_handed_on;
        answer_with(res, hand_on(site->base_url(), handed_on(req)));
    };
    gateway.server().Get(".*", forward);
    gateway.server().Post(".*", forward);
    gateway.start();
    const std::string target = connect_through(gateway, "Changes");
    const int64_t at = scheduler::now_secs() + 19 * 3600 + 17;
    auto row = ok("schedule_post", {{"jobId", seed_article({.pictures = 0})}, {"targetId", target}, {"runAt", at}});
    ASSERT_EQ(row["status"], "scheduled");
    const int64_t remote = row["remote_id"];
    const std::string date = wp::date_gmt(at).replace(10, 1, " ");
    struct Case {
        Answer answer;
        std::string told;
    };
    const std::string unconfirmed = "Your site did not confirm the change: its answer was not the post with the new ";
    for (const Case& c : {Case{Answer::page, unconfirmed}, Case{Answer::redirect_here, "Your site answered with a redirect (302)"},
                          Case{Answer::redirect_away, "Your site sends Clipwren to https://www.blog.example.test: use that address as the site address."}}) {
        SCOPED_TRACE(c.told);
        answer = c.answer;
        const auto cancelled = fails("cancel_scheduled_post", {{"id", row["id"]}});
        EXPECT_EQ(cancelled["message"].get<std::string>().substr(0, c.told.size()), c.told) << cancelled;
        const auto moved = fails("reschedule_post", {{"id", row["id"]}, {"runAt", at + 3600}});
        EXPECT_EQ(moved["message"].get<std::string>().substr(0, c.told.size()), c.told) << moved;
        const auto kept = db.get_scheduled_post(row["id"].get<std::string>()).value().value();
        EXPECT_EQ(kept.status, "scheduled");
        EXPECT_EQ(kept.run_at, at);
        EXPECT_EQ(post_field(remote, "post_status"), "future");
        EXPECT_EQ(post_field(remote, "post_date_gmt"), date);
    }
    EXPECT_EQ(writes_handed_on.load(), 0);
    answer = Answer::pass;
    auto moved = ok("reschedule_post", {{"id", row["id"]}, {"runAt", at + 3600}});
    EXPECT_EQ(moved["run_at"], at + 3600);
    EXPECT_EQ(post_field(remote, "post_date_gmt"), wp::date_gmt(at + 3600).replace(10, 1, " "));
    EXPECT_EQ(ok("cancel_scheduled_post", {{"id", row["id"]}}), nullptr);
    EXPECT_EQ(post_field(remote, "post_status"), "draft");
}

class WordPressStandIn : public PublishTest {
protected:
    void SetUp() override {
        PublishTest::SetUp();
        auto& s = server.server();
        s.Get("/a/wp-json/wp/v2/users/me", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content(R"({"code":"db","message":"Error establishing a database connection"})", "application/json");
        });
        s.Get("/b/wp-json/wp/v2/users/me", [](const httplib::Request&, httplib::Response& res) {
            res.status = 502;
            res.set_content("<html>Bad gateway</html>", "text/html");
        });
        s.Get("/c/wp-json/wp/v2/users/me", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>cached page</html>", "text/html");
        });
        s.Get("/slow/wp-json/wp/v2/users/me", [this](const httplib::Request&, httplib::Response& res) {
            server.wait_release();
            res.set_content("{}", "application/json");
        });
        // A site that echoes the login in its error text, and one whose reply has no end.
        s.Get("/echo/wp-json/wp/v2/users/me", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 500;
            res.set_content(json{{"message", "bad login " + req.get_header_value("Authorization") +
                                                 " for the password abcd efgh ijkl, abcdefghijkl"}}
                                .dump(),
                            "application/json");
        });
        s.Get("/name/wp-json/wp/v2/users/me", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(json{{"name", "Eve " + req.get_header_value("Authorization") + " abcd efgh ijkl"}}.dump(),
                            "application/json");
        });
        // A name and an error of a megabyte, with controls, bidi characters and a line of a log in them.
        s.Get("/hostile/wp-json/wp/v2/users/me", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(json{{"name", kHostile + std::string(1 << 20, 'n')}}.dump(), "application/json");
        });
        s.Get("/loud/wp-json/wp/v2/users/me", [](const httplib::Request&, httplib::Response& res) {
            res.status = 400;
            res.set_content(json{{"message", kHostile + std::string(1 << 20, 'm')}}.dump(), "application/json");
        });
        s.Get("/huge/wp-json/wp/v2/users/me", [](const httplib::Request&, httplib::Response& res) {
            std::string big(9u << 20, ' ');
            big += "{}";
            res.set_content(big, "application/json");
        });
        s.Get("/noid/wp-json/wp/v2/users/me", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"id":1,"capabilities":{"unfiltered_html":true}})", "application/json");
        });
        s.Post("/noid/wp-json/wp/v2/posts", [](const httplib::Request&, httplib::Response& res) {
            res.status = 201;
            res.set_content(R"({"status":"publish"})", "application/json");
        });
        s.Get(R"(/html/wp-json/wp/v2/posts/(\d+))", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>maintenance</html>", "text/html");
        });
        s.Get(R"(/five/wp-json/wp/v2/posts/(\d+))", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
        });
        // Redirects to the same address and to another one (another port).
        s.Get("/here/wp-json/wp/v2/users/me", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(server.url("/there/wp-json/wp/v2/users/me"), 307);
        });
        s.Get("/away/wp-json/wp/v2/users/me", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(other.url("/there/wp-json/wp/v2/users/me"), 302);
        });
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu);
            seen_auth.push_back(req.get_header_value("Authorization"));
            res.set_content(R"({"name":"Redirected"})", "application/json");
        };
        s.Get("/there/wp-json/wp/v2/users/me", record);
        other.server().Get("/there/wp-json/wp/v2/users/me", record);
        server.start();
        other.start();
    }

    wp::Site site(const std::string& path) { return {server.url(path), "admin", "pw"}; }

    LoopbackServer server, other;
    std::mutex mu;
    std::vector<std::string> seen_auth;
};

TEST_F(WordPressStandIn, ASiteEchoingTheLoginOrSendingWithoutEndIsCutShort) {
    wp::Site echo{server.url("/echo"), "admin", "abcd efgh ijkl"};
    auto said = wp::test(echo);
    ASSERT_FALSE(said.ok());
    const std::string m = said.error().message();
    EXPECT_EQ(m, "WordPress said: bad login [hidden] for the password [hidden], [hidden]");
    for (const std::string secret : {"abcd", "abcdefghijkl", "YWRtaW46YWJjZGVmZ2hpamts"}) {
        EXPECT_EQ(m.find(secret), std::string::npos) << m;
    }
    // The name the site gives is shown in "Connected as {name}." without the login either.
    wp::Site named{server.url("/name"), "admin", "abcd efgh ijkl"};
    EXPECT_EQ(wp::test(named).value(), "Eve [hidden] [hidden]");
    auto huge = wp::test(site("/huge"));
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error(), AppError::invalid_input("The site sent a reply larger than 8 MB, so it was not read."));
}

TEST_F(WordPressStandIn, TheSitesWordsAreShortAndInert) {
    auto named = wp::test(site("/hostile"));
    ASSERT_TRUE(named.ok()) << named.error().message();
    auto loud = wp::test(site("/loud"));
    ASSERT_FALSE(loud.ok());
    for (const std::string& m : {named.value(), loud.error().message()}) {
        EXPECT_LE(unicode::char_count(m), 300u);
        for (const char* bad : {"\x1b", "\x07", "\r", "\n", "\u202e", "\u2066", "\u2028", "\xC2\x85"}) {
            EXPECT_EQ(m.find(bad), std::string::npos) << m;
        }
    }
    EXPECT_TRUE(named.value().starts_with("DETCENNOCSID yek[2J <b>x</b>")) << named.value();
    EXPECT_TRUE(loud.error().message().starts_with("WordPress said: DETCENNOCSID yek")) << loud.error().message();
}

TEST_F(WordPressStandIn, FaultyReplies) {
    EXPECT_EQ(wp::test(site("/a")).error().message(), "WordPress said: Error establishing a database connection");
    EXPECT_EQ(wp::test(site("/b")).error().message(), "WordPress returned an error (502 Bad Gateway).");
    EXPECT_EQ(wp::test(site("/c")).value(), "admin");
    auto slow = wp::test(site("/slow"), {std::chrono::seconds(5), std::chrono::milliseconds(300)});
    server.release();
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error(), AppError::invalid_input("The site did not answer in time. Check that the site is up and "
                                                    "this computer is online, then try again."));
    EXPECT_EQ(slow.error().message().find(server.base()), std::string::npos);

    // A post reply without an id is no publication.
    const json doc = {{"type", "doc"}, {"content", json::array()}};
    wp::PublishInput in;
    in.site = site("/noid");
    in.doc = &doc;
    in.status = "publish";
    EXPECT_EQ(wp::publish(in).error(), AppError::internal("WordPress did not return a post id"));

    // A status check answered with a web page or a server error says nothing about the post.
    EXPECT_TRUE(std::holds_alternative<AppError>(wp::post_status(site("/html"), 5)));
    EXPECT_TRUE(std::holds_alternative<AppError>(wp::post_status(site("/five"), 5)));
}

// A redirect within the site is followed with the login; one to another
// address is not followed at all (nothing, not even a request without the
// login, goes there) and the user is told the address the site names.
TEST_F(WordPressStandIn, ARedirectElsewhereCarriesNoLogin) {
    EXPECT_EQ(wp::test(site("/here")).value(), "Redirected");
    EXPECT_EQ(wp::test(site("/away")).error(),
              AppError::invalid_input("Your site sends Clipwren to " + other.base() +
                                      ": use that address as the site address."));
    std::lock_guard lk(mu);
    ASSERT_EQ(seen_auth.size(), 1u);
    EXPECT_EQ(seen_auth[0], wp::auth(site("/here")));
}

// The WordPress requests follow redirects with their login kept home: a
// redirect from https to plain http drops the Basic login and the secret
// headers, while one within the same https site keeps them.
TEST(LoginOnRedirects, NeverGoesFromHttpsToHttp) {
    TempDir dir;
    const auto cert = dir / "cert.pem";
    const auto key = dir / "key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> seen;  // (Authorization, X-Token) per request
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(mu);
        seen.emplace_back(req.get_header_value("Authorization"), req.get_header_value("X-Token"));
        res.set_content(R"({"name":"x"})", "application/json");
    };
    BasicLoopbackServer<httplib::SSLServer> tls(cert.c_str(), key.c_str());
    LoopbackServer plain;
    plain.server().Get("/landing", record);
    tls.server().Get("/landing", record);
    tls.server().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.url("/landing"), 307);
    });
    tls.server().Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(tls.url("/landing"), 307);
    });
    tls.start();
    plain.start();

    for (const char* path : {"/to-http", "/to-https"}) {
        http::Request r;
        r.url = tls.url(path);
        r.ca_file = cert;
        r.redirects = http::Redirects::keep_secrets_home;
        r.basic_auth = http::BasicAuth{"admin", "pw"};
        r.headers.push_back({"X-Token", "t0k", true});
        auto reply = http::send(r);
        ASSERT_TRUE(reply.ok()) << path << ": " << reply.error().message;
        EXPECT_EQ(reply->status, 200) << path;
    }
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(std::string(), std::string()));
    EXPECT_EQ(seen[1], std::make_pair(std::string("Basic YWRtaW46cHc="), std::string("t0k")));
}

// A row still holding a login in its address (not moved yet) is used
// without it: the request carries the stored password only, in its header.
TEST_F(WordPressStandIn, AnAddressLoginIsNeverUsed) {
    const std::string base = server.url("/there");
    ASSERT_TRUE(db.upsert_export_target({"t2", "wordpress", "Blog", "http://admin:urlpass@" + base.substr(7), "admin",
                                         std::nullopt})
                    .ok());
    ASSERT_TRUE(keys->set("wp-t2", "keypass").ok());
    auto s = publishing::wordpress_site(state, "t2");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value().base_url, base);
    EXPECT_EQ(wp::test(s.value()).value(), "Redirected");
    std::lock_guard lk(mu);
    ASSERT_EQ(seen_auth.size(), 1u);
    EXPECT_EQ(seen_auth[0], wp::auth({base, "admin", "keypass"}));
}

TEST_F(WordPressStandIn, ACheckThatFailsLeavesTheRowAsItIs) {
    // A target whose site answers status checks with a web page.
    ASSERT_TRUE(db.upsert_export_target({"t1", "wordpress", "Blog", server.url("/html"), "admin", std::nullopt}).ok());
    ASSERT_TRUE(keys->set("wp-t1", "pw").ok());
    db::ScheduledPost p{"p1", "j1", "t1", "Blog", "wordpress", "T", scheduler::now_secs() - 30, "wordpress",
                        "scheduled", 5, "https://edit", "WordPress has the article and publishes it at the chosen time.",
                        1, 1};
    ASSERT_TRUE(db.insert_scheduled_post(p).ok());
    scheduler::tick(state);
    auto after = db.get_scheduled_post("p1").value().value();
    EXPECT_EQ(after.status, "scheduled");
    EXPECT_EQ(after.message, p.message);
    EXPECT_GT(after.updated_at, 1);
}

}  // namespace
}  // namespace clipwren::testing

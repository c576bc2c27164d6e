// Custom websites: every website and scheduled-post command against a
// loopback website of our own that checks each request and answers as a real
// site's API does, failures included; the sender's passes.
#include <gtest/gtest.h>

#include <tuple>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "db/scheduled.hpp"
#include "export/website.hpp"
#include "publish/fixture.hpp"
#include "jobs/fixture.hpp"
#include "publish/gate.hpp"
#include "publish/receiver.hpp"
#include "support/wait.hpp"
#include "publishing/mod.hpp"
#include "scheduler/mod.hpp"
#include "util/unicode.hpp"

namespace clipwren::testing {
namespace {

using nlohmann::json;
namespace web = exports::website;

const std::string kUnreachable =
    "Clipwren could not reach the site. Check the address and that this computer is online, then try again.";

json site_config(const Receiver& r, std::string path, std::string auth = "none", std::string header = "",
                 std::string images = "none") {
    return {{"url", r.url(path)},
            {"method", "POST"},
            {"auth", auth},
            {"auth_header", header},
            {"images", images},
            {"fields",
             json::array({{{"from", "title"}, {"to", "title"}},
                          {{"from", "content_html"}, {"to", "data.body"}},
                          {{"from", "status"}, {"to", "status"}},
                          {{"from", "images"}, {"to", "images"}},
                          {{"from", "word_count"}, {"to", "words"}}})}};
}

class WebsiteCommands : public PublishTest {
protected:
    // Saves a new website target; its id (the one the list did not hold before).
    std::string save(const json& config, json secret = nullptr, std::string name = "My site") {
        const json before = ok("list_export_targets");
        auto list = ok("save_website_target", {{"id", nullptr}, {"name", name}, {"config", config}, {"secret", secret}});
        for (const auto& t : list) {
            if (std::none_of(before.begin(), before.end(), [&](const json& b) { return b["id"] == t["id"]; }))
                return t["id"];
        }
        return {};
    }
    Receiver site;
};

TEST_F(WebsiteCommands, SaveKeepsTheSecretInTheKeyStore) {
    // A login without a secret is refused and nothing is written.
    EXPECT_EQ(fails("save_website_target",
                    {{"name", "x"}, {"config", site_config(site, "/api/posts", "bearer")}, {"secret", "  "}}),
              error_of("invalid_input", "Enter the token or key your website expects."));
    EXPECT_EQ(ok("list_export_targets"), json::array());

    const std::string id = save(site_config(site, "/api/posts#frag", "bearer"), "tok-1", "");
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(keys->get("wp-" + id).value(), "tok-1");
    auto t = ok("list_export_targets")[0];
    EXPECT_EQ(t["kind"], "website");
    EXPECT_EQ(t["name"], "127.0.0.1:" + std::to_string(site.port()));
    EXPECT_EQ(t["base_url"], site.url("/api/posts"));
    EXPECT_EQ(t["config_json"].get<std::string>().find("tok-1"), std::string::npos);
    // Saved again without a secret: the stored one stays.
    ok("save_website_target", {{"id", id}, {"name", "B"}, {"config", site_config(site, "/api/posts", "bearer")}});
    EXPECT_EQ(keys->get("wp-" + id).value(), "tok-1");
    // A missing field of the description is the command layer's refusal.
    auto partial = site_config(site, "/api/posts");
    partial.erase("images");
    EXPECT_EQ(call("save_website_target", {{"name", "x"}, {"config", partial}}).kind, commands::Reply::Kind::refused);

    // Removing takes the secret along.
    ok("remove_export_target", {{"id", id}});
    EXPECT_FALSE(keys->get("wp-" + id).value().has_value());
    EXPECT_EQ(fails("publish_to_website", {{"jobId", seed_article()}, {"targetId", id}, {"status", "publish"}}),
              error_of("not_found", "That website is no longer connected."));
}

// A saved token goes only to the server it was typed for (scheme, host and
// port): another server gets nothing through the test, the save or the
// publish until a secret is typed for it; another path on the same server
// is the same website.
TEST_F(WebsiteCommands, ASavedSecretGoesOnlyToTheServerItWasTypedFor) {
    const std::string moved =
        "The API address now points to another website, so the saved token or key is not sent to it. Enter the "
        "token or key for this address.";
    Receiver other;
    const std::string id = save(site_config(site, "/api/posts", "bearer"), "tok-home");
    struct Case {
        std::string auth, header, message;
    };
    const Case logins[] = {
        {"bearer", "", moved},
        {"header", "X-API-Key", moved},
        {"basic", "editor",
         "The API address now points to another website, so the saved password is not sent to it. Enter the "
         "password for this address."},
    };
    for (const auto& c : logins) {
        for (const std::string& address : {other.url("/api/posts"), "http://localhost:" + std::to_string(site.port()) +
                                                                        "/api/posts"}) {
            auto config = site_config(other, "/api/posts", c.auth, c.header);
            config["url"] = address;
            EXPECT_EQ(fails("test_website_target", {{"id", id}, {"config", config}, {"secret", nullptr}}),
                      error_of("invalid_input", c.message))
                << c.auth << " " << address;
            EXPECT_EQ(fails("save_website_target", {{"id", id}, {"name", "Moved"}, {"config", config}, {"secret", " "}}),
                      error_of("invalid_input", c.message))
                << c.auth << " " << address;
        }
    }
    EXPECT_TRUE(other.received().empty());
    EXPECT_TRUE(site.received().empty());
    EXPECT_EQ(db.get_export_target(id).value()->base_url, site.url("/api/posts"));
    EXPECT_EQ(keys->get("wp-" + id).value(), "tok-home");

    // Another path of the same server, and the publish, get the saved token.
    site.expect(Receiver::Login{"Authorization", "Bearer tok-home"});
    EXPECT_EQ(ok("test_website_target",
                 {{"id", id}, {"config", site_config(site, "/api/nested", "bearer")}, {"secret", nullptr}})["ok"],
              true);
    const std::string job = seed_article({.pictures = 0});
    EXPECT_EQ(ok("publish_to_website", {{"jobId", job}, {"targetId", id}, {"status", "draft"}})["ok"], true);
    ASSERT_EQ(site.received().size(), 2u);
    for (const auto& r : site.received()) EXPECT_EQ(r.header("Authorization"), "Bearer tok-home") << r.path;

    // A token typed for the other server is what it gets, and only that.
    other.expect(Receiver::Login{"Authorization", "Bearer tok-other"});
    const auto there = site_config(other, "/api/posts", "bearer");
    EXPECT_EQ(ok("test_website_target", {{"id", id}, {"config", there}, {"secret", "tok-other"}})["ok"], true);
    ok("save_website_target", {{"id", id}, {"name", "Moved"}, {"config", there}, {"secret", "tok-other"}});
    EXPECT_EQ(ok("publish_to_website", {{"jobId", job}, {"targetId", id}, {"status", "draft"}})["ok"], true);
    ASSERT_EQ(other.received().size(), 2u);
    for (const auto& r : other.received()) EXPECT_EQ(r.header("Authorization"), "Bearer tok-other") << r.path;
    EXPECT_EQ(site.received().size(), 2u);

    // Moved with no login, the saved token is dropped: a login chosen later asks for one.
    const auto home_open = site_config(site, "/api/posts");
    ok("save_website_target", {{"id", id}, {"name", "Home"}, {"config", home_open}, {"secret", nullptr}});
    EXPECT_FALSE(keys->get("wp-" + id).value().has_value());
    EXPECT_EQ(fails("save_website_target",
                    {{"id", id}, {"name", "Home"}, {"config", site_config(site, "/api/posts", "bearer")}}),
              error_of("invalid_input", "Enter the token or key your website expects."));

    // A secret left behind without its target belongs to no address.
    ASSERT_TRUE(keys->set("wp-orphan", "tok-orphan").ok());
    EXPECT_EQ(fails("save_website_target", {{"id", "orphan"},
                                            {"name", "x"},
                                            {"config", site_config(other, "/api/posts", "bearer")},
                                            {"secret", nullptr}}),
              error_of("invalid_input", "Enter the token or key your website expects."));
    EXPECT_EQ(fails("test_website_target",
                    {{"id", "orphan"}, {"config", site_config(other, "/api/posts", "bearer")}, {"secret", nullptr}})["message"],
              "The token or key for this website is missing. Edit the website and enter it again.");
    EXPECT_EQ(other.received().size(), 2u);
}

TEST_F(WebsiteCommands, AnAddressOfMoreThanOneLineIsRefusedBeforeAnythingIsSent) {
    const std::string one_line = "Enter the site address on one line, without line breaks.";
    for (const std::string tail : {"\nX-Admin: yes", "\r\nHost: evil.example", "\x01"}) {
        auto config = site_config(site, "/api/posts");
        config["url"] = site.url("/api/posts") + tail;
        EXPECT_EQ(fails("save_website_target", {{"name", "x"}, {"config", config}, {"secret", nullptr}}),
                  error_of("invalid_input", one_line));
        EXPECT_EQ(fails("test_website_target", {{"config", config}}), error_of("invalid_input", one_line));
    }
    EXPECT_EQ(ok("list_export_targets"), json::array());
    EXPECT_TRUE(site.received().empty());
}

// A blank or an escaped control character in the site's name is refused
// as a line break is; in the path they are the site's to read.
TEST_F(WebsiteCommands, ABlankOrEscapedControlInTheHostIsRefused) {
    const std::string host =
        "Enter the site address with a plain site name: no spaces, invisible or control characters, typed or encoded (such as %0A).";
    for (const std::string url : {"https://blog example.test/api", "https://blog.example.test%0d%0aX-Admin:1/api",
                                  "https://blog.example.test%00/api", "http://127.0.0.1%0A/api"}) {
        auto config = site_config(site, "/api/posts");
        config["url"] = url;
        EXPECT_EQ(fails("save_website_target", {{"name", "x"}, {"config", config}, {"secret", nullptr}}),
                  error_of("invalid_input", host))
            << url;
    }
    EXPECT_EQ(ok("list_export_targets"), json::array());
    EXPECT_TRUE(site.received().empty());
}

// A website stored with a login in its address (before such addresses were
// refused): at start the address loses it, the password moves to the key
// store and the site gets it as the basic login it was, never in the list.
TEST_F(WebsiteCommands, AnOldAddressWithALoginBecomesABasicLogin) {
    auto config = site_config(site, "/api/posts");
    const std::string with_login = "http://editor:s%3Acret@" + site.url("/api/posts").substr(7);
    config["url"] = with_login;
    ASSERT_TRUE(db.upsert_export_target({"w1", "website", "Old", with_login, "", web::read_config(config).value().to_text()})
                    .ok());
    EXPECT_EQ(ok("list_export_targets").dump().find("cret"), std::string::npos);
    publishing::move_address_logins(state);
    EXPECT_EQ(keys->get("wp-w1").value(), "s:cret");
    const auto row = db.get_export_target("w1").value().value();
    EXPECT_EQ(row.base_url, site.url("/api/posts"));
    EXPECT_EQ(row.username, "editor");
    EXPECT_EQ(row.config_json->find("cret"), std::string::npos);
    site.expect(Receiver::Login{"Authorization", "Basic ZWRpdG9yOnM6Y3JldA=="});
    auto sent = ok("publish_to_website", {{"jobId", seed_article()}, {"targetId", "w1"}, {"status", "draft"}});
    EXPECT_EQ(sent["ok"], true) << sent;
    ASSERT_EQ(site.received().size(), 1u);
}

TEST_F(WebsiteCommands, TestRequestForEachLogin) {
    struct Case {
        std::string auth, header, secret;
        Receiver::Login login;
    };
    const Case cases[] = {
        {"none", "", "", {}},
        {"bearer", "", "tok-2", {"Authorization", "Bearer tok-2"}},
        {"header", "X-API-Key", "key-3", {"X-API-Key", "key-3"}},
        {"basic", "editor", "pw:4", {"Authorization", "Basic ZWRpdG9yOnB3OjQ="}},
    };
    for (const auto& c : cases) {
        site.clear();
        site.expect(c.auth == "none" ? std::nullopt : std::optional<Receiver::Login>(c.login));
        auto r = ok("test_website_target",
                    {{"id", nullptr}, {"config", site_config(site, "/api/posts", c.auth, c.header)}, {"secret", c.secret}});
        EXPECT_EQ(r["ok"], true) << c.auth << r;
        EXPECT_EQ(r["message"], "Published.");
        EXPECT_EQ(r["link"].get<std::string>().rfind("https://blog.example.test/p/", 0), 0u);
        auto got = site.received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].header("X-Clipwren-Test"), "1");
        EXPECT_EQ(got[0].header("User-Agent"), "Clipwren");
        EXPECT_EQ(got[0].header("Accept"), "application/json");
        auto body = json::parse(got[0].body);
        EXPECT_EQ(body.dump(),
                  R"({"data":{"body":"<p>This is a test from Clipwren to check the connection. You can delete it.</p>"},)"
                  R"("status":"draft","title":"Clipwren test article","words":20})");
    }
    // A wrong secret is the site's 401, told plainly.
    site.expect(Receiver::Login{"Authorization", "Bearer right"});
    auto refused = ok("test_website_target",
                      {{"config", site_config(site, "/api/posts", "bearer")}, {"secret", "wrong"}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["status_code"], 401);
    EXPECT_EQ(refused["message"],
              "The website did not accept the login. Check the token or key, and the authentication type.");
    // No secret typed and none stored: nothing is sent.
    site.clear();
    EXPECT_EQ(fails("test_website_target", {{"config", site_config(site, "/api/posts", "bearer")}})["message"],
              "The token or key for this website is missing. Edit the website and enter it again.");
    // A secret with a line break cannot add headers to the request.
    EXPECT_EQ(fails("test_website_target", {{"config", site_config(site, "/api/posts", "header", "X-Key")},
                                            {"secret", "k\r\nX-Admin: yes"}})["kind"],
              "invalid_input");
    EXPECT_TRUE(site.received().empty());
}

TEST_F(WebsiteCommands, ASiteEchoingTheLoginOrSendingWithoutEndIsCutShort) {
    const std::vector<std::tuple<std::string, std::string, std::string>> logins = {
        {"bearer", "", "tk9"}, {"header", "X-Key", "hdr-77"}, {"bearer", "", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln"}};
    for (const auto& [auth, header, secret] : logins) {
        auto r = ok("test_website_target", {{"config", site_config(site, "/echo", auth, header)}, {"secret", secret}});
        EXPECT_EQ(r["ok"], false);
        const std::string m = r["message"];
        EXPECT_TRUE(m.starts_with("The website had an error (500). It said: no post for ")) << m;
        EXPECT_EQ(m.find(secret), std::string::npos) << m;
    }
    EXPECT_EQ(fails("test_website_target", {{"config", site_config(site, "/huge")}}),
              error_of("invalid_input", "The site sent a reply larger than 8 MB, so it was not read."));
}

// The link dies once the article has been handed on, before one byte of the
// answer, on the connection the test before it left open: the website gets
// the article once, and the user is told the site did not answer.
TEST_F(WebsiteCommands, ACutConnectionSendsTheArticleOnce) {
    std::atomic<int> posts{0};
    CuttingGate gate(site.url(""), [&](const CuttingGate::Seen& s) {
        const bool post = s.method == "POST" && s.target == "/api/posts";
        return post && ++posts == 2 ? CuttingGate::Fate::cut : CuttingGate::Fate::pass;
    });
    json config = site_config(site, "/api/posts");
    config["url"] = gate.base() + "/api/posts";
    const std::string id = save(config, nullptr, "Gate");
    ASSERT_EQ(ok("test_website_target", {{"id", id}, {"config", config}, {"secret", nullptr}})["ok"], true);
    auto sent = call("publish_to_website", {{"jobId", seed_article({.pictures = 0})}, {"targetId", id}, {"status", "publish"}});
    EXPECT_NE(sent.kind, commands::Reply::Kind::ok) << sent.body;
    const auto got = site.received();
    const auto articles = std::count_if(got.begin(), got.end(), [](const Received& r) { return !r.has_header("X-Clipwren-Test"); });
    EXPECT_EQ(articles, 1);
    ASSERT_EQ(gate.cut().size(), 1u);
    EXPECT_EQ(gate.cut()[0].on_connection, 0) << "the article went out on a connection that carried the test";
}

TEST_F(WebsiteCommands, PublishSendsTheArticleAsJsonOrFiles) {
    const std::string job = seed_article({.pictures = 3});
    const std::string multi = save(site_config(site, "/api/posts", "none", "", "multipart"), nullptr, "Files");
    auto r = ok("publish_to_website", {{"jobId", job}, {"targetId", multi}, {"status", "publish"}});
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["images_sent"], 3);
    auto got = site.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].has_header("X-Clipwren-Test"));
    std::vector<std::string> names;
    for (const auto& [k, v] : got[0].fields) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"data", "images", "status", "title", "words"}));
    ASSERT_EQ(got[0].files.size(), 3u);
    EXPECT_EQ(got[0].files[0].name, "images[]");
    EXPECT_EQ(got[0].files[0].filename, "f1000.jpg");
    EXPECT_EQ(got[0].files[0].content_type, "image/jpeg");
    EXPECT_EQ(got[0].files[0].content, test_jpeg(0));
    for (const auto& [k, v] : got[0].fields) {
        if (k == "status") {
            EXPECT_EQ(v, "publish");
        } else if (k == "data") {
            EXPECT_NE(v.find("<img src=\\\"f1000.jpg\\\""), std::string::npos) << v;
        } else if (k == "images") {
            EXPECT_EQ(json::parse(v)[0].count("data_base64"), 0u);
        }
    }

    site.clear();
    const std::string inline_json = save(site_config(site, "/api/posts", "none", "", "json"), nullptr, "Json");
    r = ok("publish_to_website", {{"jobId", job}, {"targetId", inline_json}, {"status", "Publish"}});
    EXPECT_EQ(r["images_sent"], 3);
    auto body = json::parse(site.received().at(0).body);
    EXPECT_EQ(body["status"], "draft");
    EXPECT_EQ(body["images"].size(), 3u);
    EXPECT_FALSE(body["images"][0]["data_base64"].get<std::string>().empty());

    // A damaged description and a job without article.json.
    ASSERT_EQ(exec(db, "UPDATE export_targets SET config_json = '{\"url\":1}' WHERE id = '" + inline_json + "'"), "");
    EXPECT_EQ(fails("publish_to_website", {{"jobId", job}, {"targetId", inline_json}, {"status", "draft"}}),
              error_of("invalid_state", "The settings of this website are damaged. Edit it and save again."));
    EXPECT_EQ(fails("publish_to_website",
                    {{"jobId", seed_article({.article_file = false})}, {"targetId", multi}, {"status", "draft"}}),
              error_of("not_found", "The article file is missing. Generate the article again."));
}

// Control characters a model left in the title, the search texts and the
// FAQ of article.json, and in a title stored before, in each language: the
// site's JSON reader gets every field without them, tab and line breaks kept,
// and the title as one line.
TEST_F(WebsiteCommands, ControlCharactersStayOutOfTheFieldsSent) {
    struct Row {
        // The title is one line: its tab and line breaks become one space.
        std::string language, text, clean, title;
    };
    const std::vector<Row> rows = {
        {"en", std::string("Ship\0 it\x1b[2J\tnow", 16), "Ship it[2J\tnow", "Ship it[2J now"},
        {"de", "Stra\u00dfe\x7f und\x07 Br\u00fccke\r\n", "Stra\u00dfe und Br\u00fccke\r\n", "Stra\u00dfe und Br\u00fccke"},
        {"fr", "\u00c9t\u00e9\u0080 \u00e0 Paris\x1b", "\u00c9t\u00e9 \u00e0 Paris", "\u00c9t\u00e9 \u00e0 Paris"},
        {"es", "Ni\u00f1os\u009f y\x0b se\u00f1ores", "Ni\u00f1os y se\u00f1ores", "Ni\u00f1os y se\u00f1ores"},
    };
    json config = site_config(site, "/api/posts");
    config["fields"] = json::array();
    for (const char* f : {"title", "slug", "excerpt", "meta_title", "meta_description", "keywords", "faq"}) {
        config["fields"].push_back({{"from", f}, {"to", f}});
    }
    const std::string target = save(config);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.language);
        const std::string job = seed_article({.pictures = 0});
        auto article = json::parse(files::read_bytes(state.queue->project_dir(job) / "article.json").value());
        article["title"] = r.text;
        article["summary"] = r.text;
        article["seo"] = {{"meta_title", r.text}, {"meta_description", r.text}, {"slug", r.text}, {"keywords", {r.text}}};
        article["faq"] = {{{"question", r.text}, {"answer", r.text}}};
        ASSERT_TRUE(files::write_bytes(state.queue->project_dir(job) / "article.json", article.dump()).ok());
        auto row = db.get_article_for_job(job).value();
        ASSERT_TRUE(row);
        sql(db, "UPDATE articles SET title = ?1 WHERE id = ?2", r.text, row->id);

        site.clear();
        ok("publish_to_website", {{"jobId", job}, {"targetId", target}, {"status", "draft"}});
        ASSERT_EQ(site.received().size(), 1u);
        const json body = json::parse(site.received()[0].body);
        EXPECT_EQ(body["title"], r.title);
        for (const char* f : {"slug", "excerpt", "meta_title", "meta_description"}) {
            EXPECT_EQ(body[f], r.clean) << f;
        }
        EXPECT_EQ(body["keywords"], json::array({r.clean}));
        EXPECT_EQ(body["faq"], json::array({{{"question", r.clean}, {"answer", r.clean}}}));
    }
}

// The contents name each picture as the file sent beside them: a PNG kept
// under a .jpg name goes as .png, two files of one name in different folders
// get two names.
TEST_F(WebsiteCommands, TheContentsNamePicturesAsTheFilesSent) {
    const std::string job = seed_article({.pictures = 0});
    const auto project = state.queue->project_dir(job);
    std::filesystem::create_directories(project / "frames" / "a");
    std::filesystem::create_directories(project / "frames" / "b");
    const std::string png = "ffmpeg -v error -y -f lavfi -i testsrc=size=32x32:rate=1 -frames:v 1 -c:v png -f image2 '" +
                            (project / "frames" / "shot.jpg").string() + "'";
    ASSERT_EQ(std::system(png.c_str()), 0);
    ASSERT_TRUE(files::write_bytes(project / "frames" / "a" / "x.jpg", test_jpeg(1)).ok());
    ASSERT_TRUE(files::write_bytes(project / "frames" / "b" / "x.jpg", test_jpeg(2)).ok());
    json content = json::array();
    for (const char* src : {"frames/shot.jpg", "frames/a/x.jpg", "frames/b/x.jpg"})
        content.push_back({{"type", "videoFrame"}, {"attrs", {{"src", src}, {"alt", "A"}, {"caption", "C"}}}});
    const json doc = {{"type", "doc"}, {"content", content}};
    ASSERT_EQ(exec(db, "UPDATE articles SET doc_json = '" + doc.dump() + "' WHERE job_id = '" + job + "'"), "");

    const std::string target = save(site_config(site, "/api/posts", "none", "", "multipart"));
    EXPECT_EQ(ok("publish_to_website", {{"jobId", job}, {"targetId", target}, {"status", "publish"}})["images_sent"], 3);
    auto got = site.received();
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> sent;
    for (const auto& f : got[0].files) sent.push_back(f.filename);
    EXPECT_EQ(sent, (std::vector<std::string>{"shot.png", "x.jpg", "x-2.jpg"}));
    std::string html;
    for (const auto& [k, v] : got[0].fields) {
        if (k == "data") html = json::parse(v)["body"];
    }
    std::vector<std::string> named;
    for (std::size_t at = html.find("<img src=\""); at != std::string::npos; at = html.find("<img src=\"", at + 1)) {
        const std::size_t from = at + 10;
        named.push_back(html.substr(from, html.find('"', from) - from));
    }
    EXPECT_EQ(named, sent) << html;
}

TEST_F(WebsiteCommands, FailureReplies) {
    site.set_body(422, R"({"errors":{"title":["The title is taken."]}})");
    site.set_body(500, "<html>Internal error</html>");
    site.set_body(403, R"({"message":"Forbidden"})");
    struct Case {
        std::string path;
        int status;
        bool ok;
        std::string message;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {"/status/403", 403, false,
         "The website understood the request but refused it. This login may not be allowed to create posts.", {}},
        {"/status/404", 404, false, "Nothing was found at this address. Check the API address.", {}},
        {"/status/422", 422, false,
         "The website rejected the content: title: The title is taken.. Adjust the field names below.", {}},
        {"/status/500", 500, false, "The website had an error (500).", {}},
        {"/status/503", 503, false, "The website had an error (503).", {}},
        {"/redirect", 302, false,
         "The address redirects somewhere else. Use the final address (check http vs https and a trailing slash).", {}},
        {"/html", 200, true, "Published.", {}},
        {"/api/nested", 200, true, "Published.", "https://blog.example.test/nested"},
    };
    for (const auto& c : cases) {
        site.clear();
        auto r = ok("test_website_target", {{"config", site_config(site, c.path)}});
        EXPECT_EQ(r["status_code"], c.status) << c.path;
        EXPECT_EQ(r["ok"], c.ok) << c.path;
        EXPECT_EQ(r["message"], c.message) << c.path;
        EXPECT_EQ(r["link"], c.link ? json(*c.link) : json(nullptr)) << c.path;
        EXPECT_EQ(site.received().size(), 1u) << c.path;  // a redirect is not followed
    }

    // A slow site ends with the time-out as a reachability error.
    auto config = web::validate(web::read_config(site_config(site, "/slow")).value()).value();
    auto slow = web::send(config, std::nullopt, json::object(), {}, false,
                          {std::chrono::seconds(5), std::chrono::milliseconds(300)});
    site.release();
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error(), AppError::invalid_input("The site did not answer in time. Check that the site is up and "
                                                    "this computer is online, then try again."));

    // Nobody listening.
    const auto down = site_config(site, "/api/posts");
    site.stop();
    auto gone = fails("test_website_target", {{"config", down}});
    EXPECT_EQ(gone, error_of("invalid_input", kUnreachable));
}

TEST_F(WebsiteCommands, TheSitesWordsAndLinkAreShortAndInert) {
    const std::string hostile = "\u202eDETCENNOCSID\u202c\x1b[2J\x07\r\n\xC2\x85\u2028\u2066<b>x</b>\n"
                                "2026-12-18T00:00:00.000000Z  WARN clipwren_lib::publishing: INJECTED LINE ";
    json errors;
    errors[hostile + std::string(1 << 20, 'k')] = json::array({hostile + std::string(1 << 20, 'v')});
    errors["slug"] = "taken";
    site.set_body(422, json{{"errors", errors}}.dump());
    site.set_body(409, json{{"message", hostile + std::string(1 << 20, 'm')}}.dump());
    site.set_body(200, json{{"url", "https://blog.example.test/\u202egnp.exe"}}.dump());
    site.set_body(201, json{{"url", "https://blog.example.test/a\r\nb"}}.dump());
    site.set_body(202, json{{"url", "https://blog.example.test/posts/7"}}.dump());
    for (const char* path : {"/status/422", "/status/409", "/status/200", "/status/201", "/status/202"}) {
        site.clear();
        const auto r = call("test_website_target", {{"config", site_config(site, path)}});
        EXPECT_LT(r.body.size(), 4096u) << path;
        const json j = json::parse(r.body);
        const std::string m = j["message"].get<std::string>();
        EXPECT_LE(unicode::char_count(m), 300u) << path;
        for (const char* bad : {"\x1b", "\x07", "\r", "\n", "\u202e", "\u2066", "\u2028", "\xC2\x85"}) {
            EXPECT_EQ(m.find(bad), std::string::npos) << path << ": " << m;
        }
        if (std::string(path) == "/status/422") {
            EXPECT_TRUE(m.ends_with("Adjust the field names below.")) << m;
        }
    }
    // A link that would not show as it is, is no link; a plain one is kept exact.
    site.clear();
    EXPECT_EQ(ok("test_website_target", {{"config", site_config(site, "/status/200")}})["link"], nullptr);
    EXPECT_EQ(ok("test_website_target", {{"config", site_config(site, "/status/201")}})["link"], nullptr);
    EXPECT_EQ(ok("test_website_target", {{"config", site_config(site, "/status/202")}})["link"],
              "https://blog.example.test/posts/7");
}

// A connector's transport failure is told in plain sentences; the transfer's
// own words are for the log.
TEST_F(WebsiteCommands, ASiteNobodyAnswersAtIsToldPlainlyWithTheDetailInTheLog) {
    // Port 1 on loopback: nothing listens there.
    const std::string nowhere = "http://127.0.0.1:1";
    auto config = site_config(site, "/api/posts", "bearer");
    config["url"] = nowhere + "/api/posts";
    ::testing::internal::CaptureStdout();
    const auto website = fails("test_website_target", {{"config", config}, {"secret", "tok-secret-9"}});
    const auto wordpress = fails("test_wordpress_target",
                                 {{"baseUrl", nowhere}, {"username", "admin"}, {"appPassword", "abcd efgh ijkl"}});
    const std::string logged = ::testing::internal::GetCapturedStdout();
    for (const auto& reply : {website, wordpress}) {
        EXPECT_EQ(reply, error_of("invalid_input", kUnreachable));
        const std::string text = reply.dump();
        for (const char* raw : {"onnect", "curl", "127.0.0.1", "resolve"})
            EXPECT_EQ(text.find(raw), std::string::npos) << raw << ": " << text;
    }
    // Both failures are in the log with curl's words, and no secret is.
    std::size_t lines = 0;
    for (std::size_t at = logged.find("the site could not be reached: "); at != std::string::npos;
         at = logged.find("the site could not be reached: ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << logged;
    EXPECT_NE(logged.find("onnect"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("tok-secret-9"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("abcd"), std::string::npos) << logged;
}

// --- scheduled posts for websites --------------------------------------------------

TEST(ScheduleWindow, Bounds) {
    const int64_t now = scheduler::now_secs();
    EXPECT_EQ(scheduler::check_time(now + 59).error().message(), "Pick a time in the future.");
    EXPECT_TRUE(scheduler::check_time(now + 61).ok());
    EXPECT_TRUE(scheduler::check_time(now + 31'622'400 - 1).ok());
    EXPECT_EQ(scheduler::check_time(now + 31'622'402).error().message(), "Pick a date within the next year.");
}

class ScheduledWebsitePosts : public WebsiteCommands {
protected:
    json schedule(const std::string& job, const std::string& target, int64_t at) {
        return ok("schedule_post", {{"jobId", job}, {"targetId", target}, {"runAt", at}});
    }
    // The post's time set to `ago` seconds in the past, as if it had waited.
    void due(const json& post, int64_t ago) {
        ASSERT_EQ(exec(db, "UPDATE scheduled_posts SET run_at = " + std::to_string(scheduler::now_secs() - ago) +
                               " WHERE id = '" + post["id"].get<std::string>() + "'"),
                  "");
    }
    db::ScheduledPost row(const json& post) {
        return db.get_scheduled_post(post["id"].get<std::string>()).value().value();
    }
};

TEST_F(ScheduledWebsitePosts, CommandsAndTheirRefusals) {
    const std::string target = save(site_config(site, "/api/posts"));
    const std::string job = seed_article({.pictures = 0});
    const int64_t at = scheduler::now_secs() + 3600;
    EXPECT_EQ(fails("schedule_post", {{"jobId", job}, {"targetId", "nope"}, {"runAt", 5}})["message"],
              "Pick a time in the future.");
    // Times past what the seconds can hold are past the limit, never in the past.
    for (const std::uint64_t far : {std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
        EXPECT_EQ(fails("schedule_post", {{"jobId", job}, {"targetId", "nope"}, {"runAt", far}})["message"],
                  "Pick a date within the next year.")
            << far;
    }
    EXPECT_EQ(fails("schedule_post", {{"jobId", job}, {"targetId", "nope"}, {"runAt", std::numeric_limits<int64_t>::min()}})["message"],
              "Pick a time in the future.");
    EXPECT_EQ(fails("schedule_post", {{"jobId", job}, {"targetId", "nope"}, {"runAt", at}})["message"],
              "That site is no longer connected.");
    EXPECT_EQ(fails("schedule_post", {{"jobId", "nojob"}, {"targetId", target}, {"runAt", at}})["message"],
              "This video has no article yet.");

    auto post = schedule(job, target, at);
    EXPECT_EQ(post["mode"], "local");
    EXPECT_EQ(post["status"], "pending");
    EXPECT_EQ(post["remote_id"], nullptr);
    EXPECT_EQ(post["link"], nullptr);
    EXPECT_EQ(post["message"], "Clipwren sends it at the chosen time. Keep Clipwren open until then.");
    EXPECT_TRUE(site.received().empty());
    EXPECT_EQ(fails("schedule_post", {{"jobId", job}, {"targetId", target}, {"runAt", at}})["message"],
              "This article is already scheduled for that site. Change its time under Scheduled.");
    const std::string other = save(site_config(site, "/api/posts"), nullptr, "Other");
    schedule(job, other, at);
    EXPECT_EQ(ok("list_scheduled_posts").size(), 2u);

    EXPECT_EQ(fails("reschedule_post", {{"id", post["id"]}, {"runAt", std::uint64_t{1} << 63}})["message"],
              "Pick a date within the next year.");
    EXPECT_EQ(fails("delete_scheduled_post", {{"id", post["id"]}})["message"], "Cancel the post first.");
    EXPECT_EQ(ok("reschedule_post", {{"id", post["id"]}, {"runAt", at + 60}})["run_at"], at + 60);
    auto sent = ok("send_scheduled_post_now", {{"id", post["id"]}});
    EXPECT_EQ(sent["status"], "sent");
    EXPECT_EQ(sent["message"], "Published.");
    EXPECT_EQ(sent["link"].get<std::string>().rfind("https://blog.example.test/p/", 0), 0u);
    EXPECT_EQ(site.received().size(), 1u);
    EXPECT_EQ(fails("send_scheduled_post_now", {{"id", post["id"]}})["message"], "This post cannot be sent from here.");
    EXPECT_EQ(fails("reschedule_post", {{"id", post["id"]}, {"runAt", scheduler::now_secs() + 10}})["message"],
              "Pick a time in the future.");
    EXPECT_EQ(fails("reschedule_post", {{"id", post["id"]}, {"runAt", at}})["message"], "This post can no longer be moved.");
    EXPECT_EQ(ok("cancel_scheduled_post", {{"id", post["id"]}}), nullptr);
    EXPECT_EQ(row(post).status, "sent");
    EXPECT_EQ(ok("delete_scheduled_post", {{"id", post["id"]}}), nullptr);
    for (const char* cmd : {"cancel_scheduled_post", "send_scheduled_post_now", "delete_scheduled_post"})
        EXPECT_EQ(fails(cmd, {{"id", "gone"}}), error_of("not_found", "That scheduled post no longer exists.")) << cmd;
}

TEST_F(ScheduledWebsitePosts, FailedSendsWaitForTheUser) {
    site.expect(Receiver::Login{"Authorization", "Bearer right"});
    const std::string target = save(site_config(site, "/api/posts", "bearer"), "wrong");
    auto post = schedule(seed_article({.pictures = 0}), target, scheduler::now_secs() + 600);
    due(post, 10);
    scheduler::tick(state);
    EXPECT_EQ(row(post).status, "failed");
    EXPECT_EQ(row(post).message,
              "The website did not accept the login. Check the token or key, and the authentication type.");
    scheduler::tick(state);
    EXPECT_EQ(site.received().size(), 1u);  // a failed post is not sent again by itself

    // Fixed and moved: back in the queue, keeping its link.
    ok("save_website_target", {{"id", target}, {"name", "My site"}, {"config", site_config(site, "/api/posts", "bearer")},
                               {"secret", "right"}});
    auto moved = ok("reschedule_post", {{"id", post["id"]}, {"runAt", scheduler::now_secs() + 120}});
    EXPECT_EQ(moved["status"], "pending");
    due(post, 1000);
    scheduler::tick(state);
    EXPECT_EQ(row(post).status, "sent");
    EXPECT_EQ(row(post).message, "Sent late: Clipwren was closed at the chosen time. Published.");

    // A target removed meanwhile: the error's text form.
    auto orphan = schedule(seed_article({.pictures = 0}), target, scheduler::now_secs() + 600);
    ok("remove_export_target", {{"id", target}});
    due(orphan, 5);
    scheduler::tick(state);
    EXPECT_EQ(row(orphan).status, "failed");
    EXPECT_EQ(row(orphan).message, "not found: That website is no longer connected.");
    EXPECT_EQ(ok("cancel_scheduled_post", {{"id", orphan["id"]}}), nullptr);
    EXPECT_EQ(row(orphan).message, "Cancelled.");
}

TEST_F(ScheduledWebsitePosts, APassSendsInTimeOrderAndNeverACancelledPost) {
    const std::string slow = save(site_config(site, "/slow"), nullptr, "Slow");
    const std::string fast = save(site_config(site, "/api/posts"), nullptr, "Fast");
    auto first = schedule(seed_article({.pictures = 0}), slow, scheduler::now_secs() + 600);
    auto second = schedule(seed_article({.pictures = 0}), fast, scheduler::now_secs() + 600);
    auto later = schedule(seed_article({.pictures = 0}), fast, scheduler::now_secs() + 600);
    due(first, 100);
    due(second, 50);

    auto pass = std::async(std::launch::async, [&] { scheduler::tick(state); });
    // While the first post is on its way, the user cancels the second and
    // tries to cancel the first.
    for (int i = 0; i < 500 && site.received().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(site.received().size(), 1u);
    EXPECT_EQ(row(first).status, "sending");
    EXPECT_EQ(fails("cancel_scheduled_post", {{"id", first["id"]}})["message"],
              "This post is being sent right now. Try again in a moment.");
    EXPECT_EQ(fails("send_scheduled_post_now", {{"id", first["id"]}})["message"], "This post cannot be sent from here.");
    EXPECT_EQ(ok("cancel_scheduled_post", {{"id", second["id"]}}), nullptr);
    site.release();
    pass.get();

    EXPECT_EQ(row(first).status, "sent");
    EXPECT_EQ(row(second).status, "cancelled");
    EXPECT_EQ(row(later).status, "pending");  // not yet due
    auto got = site.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/slow");
}

// A website that stores the article and then cuts the connection or answers
// with a server error (a proxy that gave up): the site may hold it, and the
// user is told so, the same at every press; nothing is sent again unasked.
// A scheduled post waits as "unconfirmed" and goes again only when the user
// confirms, under the key of the try it repeats. Beside them a site that
// answers gets the post once, and it is sent.
TEST_F(ScheduledWebsitePosts, AnUnknownOutcomeIsToldAndNeverSentAgainUnasked) {
    const json told = error_of("invalid_state", std::string(publishing::kMayBeOnWebsite));
    for (const std::string path : {"/cut", "/status/502", "/status/504", "/status/500", "/api/posts"}) {
        SCOPED_TRACE(path);
        const bool answers = path == "/api/posts";
        site.clear();
        const std::string target = save(site_config(site, path), nullptr, "Site " + path);
        const std::string job = seed_article({.pictures = 0});
        if (answers) {
            EXPECT_EQ(ok("publish_to_website", {{"jobId", job}, {"targetId", target}, {"status", "publish"}})["ok"], true);
        } else {
            EXPECT_EQ(fails("publish_to_website", {{"jobId", job}, {"targetId", target}, {"status", "publish"}}), told);
            EXPECT_EQ(fails("publish_to_website", {{"jobId", job}, {"targetId", target}, {"status", "publish"}}), told);
        }
        ASSERT_EQ(site.received().size(), 1u);
        const std::string key = site.received()[0].header("Idempotency-Key");
        EXPECT_EQ(key.size(), 36u) << key;
        if (!answers) {
            // Sent again once the user confirms: the same try's key.
            EXPECT_EQ(fails("publish_to_website",
                            {{"jobId", job}, {"targetId", target}, {"status", "publish"}, {"confirm", true}}),
                      told);
            ASSERT_EQ(site.received().size(), 2u);
            EXPECT_EQ(site.received()[1].header("Idempotency-Key"), key);
        }
        site.clear();

        auto post = schedule(seed_article({.pictures = 0}), target, scheduler::now_secs() + 600);
        due(post, 10);
        scheduler::tick(state);
        ASSERT_EQ(site.received().size(), 1u);
        const std::string scheduled_key = site.received()[0].header("Idempotency-Key");
        EXPECT_NE(scheduled_key, key);
        if (answers) {
            EXPECT_EQ(row(post).status, "sent");
            continue;
        }
        EXPECT_EQ(row(post).status, "unconfirmed");
        EXPECT_EQ(row(post).message, std::string(publishing::kMayBeOnWebsite));
        scheduler::tick(state);
        EXPECT_EQ(site.received().size(), 1u);
        EXPECT_NE(fails("send_scheduled_post_now", {{"id", post["id"]}})["message"].get<std::string>().find(
                      "confirm that you want a second copy"),
                  std::string::npos);
        EXPECT_EQ(site.received().size(), 1u);
        auto again = ok("send_scheduled_post_now", {{"id", post["id"]}, {"confirm", true}});
        EXPECT_EQ(again["status"], "unconfirmed");
        ASSERT_EQ(site.received().size(), 2u);
        EXPECT_EQ(site.received()[1].header("Idempotency-Key"), scheduled_key);
        // At a start after a stop mid-send, such a post is told the same way.
        ASSERT_EQ(exec(db, "UPDATE scheduled_posts SET status = 'sending', updated_at = 1 WHERE id = '" +
                               post["id"].get<std::string>() + "'"),
                  "");
        ASSERT_EQ(exec(db, "UPDATE outbox SET state = 'sending' WHERE scheduled_id = '" +
                               post["id"].get<std::string>() + "'"),
                  "");
        scheduler::settle_interrupted(state, db::scheduled::now_ms());
        EXPECT_EQ(row(post).status, "unconfirmed");
        EXPECT_EQ(ok("cancel_scheduled_post", {{"id", post["id"]}}), nullptr);
        EXPECT_EQ(row(post).status, "cancelled");
    }
}

// The site confirms a scheduled post while another program holds the
// database: the outcome is kept and written once the database is free, so
// the post reads "sent" with its link, never "sending" for good; a stop
// before that, and the next start reads it from the try.
TEST_F(ScheduledWebsitePosts, AConfirmedPostWhoseRecordFailedLandsLater) {
    wait_briefly_for_locks();
    const std::string target = save(site_config(site, "/api/posts"));
    std::optional<WriteLock> held;
    site.on_post = [&] { held.emplace(dir / "clipwren.db"); };
    auto post = schedule(seed_article({.pictures = 0}), target, scheduler::now_secs() + 600);
    due(post, 10);
    scheduler::tick(state);
    site.on_post = nullptr;
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(row(post).status, "sending");
    held.reset();
    ASSERT_TRUE(wait_until([&] { return row(post).status == "sent"; })) << row(post).status;
    EXPECT_EQ(row(post).link.value_or("").rfind("https://blog.example.test/p/", 0), 0u);
    EXPECT_EQ(site.received().size(), 1u);

    // The program stopped before the row could say so: the try tells it at the next start.
    ASSERT_EQ(exec(db, "UPDATE scheduled_posts SET status = 'sending', link = NULL, updated_at = 1 WHERE id = '" +
                           post["id"].get<std::string>() + "'"),
              "");
    scheduler::settle_interrupted(state, db::scheduled::now_ms());
    EXPECT_EQ(row(post).status, "sent");
    EXPECT_EQ(row(post).link.value_or("").rfind("https://blog.example.test/p/", 0), 0u);
    EXPECT_EQ(site.received().size(), 1u);
}

}  // namespace
}  // namespace clipwren::testing

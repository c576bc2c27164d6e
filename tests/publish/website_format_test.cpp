// The website request description, the article fields and the reply reading.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "export/website.hpp"

namespace clipwren::exports::website {
namespace {

using nlohmann::json;

// Checks the parts of website publishing that need no server: validate() cleans or refuses a
// config, to_text() and config_from_text() carry it through its stored form, build_fields() turns
// an article into named values, and map_fields() puts those at the paths the config names. The
// last test covers the message and the link drawn from a site's reply. Tests that need a config
// start from this one, which sends only the title, by POST and without images, and then change
// what they are about.
WebsiteConfig config(std::string url, std::string auth = "none", std::string header = "") {
    return {std::move(url), "POST", std::move(auth), std::move(header), "none", {{"title", "title"}}};
}

TEST(WebsiteValidate, AddressesAreCheckedAndCleaned) {
    const std::string at_msg =
        "Do not put a username or password in the address. Use the authentication settings instead.";
    const std::string http_msg =
        "Use https:// so the login is not sent in the open (plain http is only allowed for localhost).";
    const std::string addr_msg =
        "Enter the full API address starting with https://, for example https://myblog.example.com/api/posts.";
    const std::string line_msg = "Enter the site address on one line, without line breaks.";
    const std::string host_msg =
        "Enter the site address with a plain site name: no spaces, invisible or control characters, typed or encoded (such as %0A).";
    const std::string invisible_msg =
        "Enter the site address without invisible or control characters, such as a line or paragraph separator or a "
        "text direction mark.";
    struct Case {
        std::string url;
        std::string cleaned;  // empty: refused with `message`
        std::string message;
    };
    const Case cases[] = {
        {"  https://blog.example.com/api/posts#top ", "https://blog.example.com/api/posts", ""},
        {"https://blog.example.com/a@b", "https://blog.example.com/a@b", ""},
        {"http://localhost:8080/api", "http://localhost:8080/api", ""},
        {"http://127.0.0.1/api", "http://127.0.0.1/api", ""},
        {"http://[::1]:9/api", "http://[::1]:9/api", ""},
        {"http://blog.local/api", "http://blog.local/api", ""},
        {"http://shop.test:81/api", "http://shop.test:81/api", ""},
        // Only a host that ends with the local names counts, not one that contains them.
        {"http://blog.local.evil.com/api", "", http_msg},
        {"http://my.testing.com/api", "", http_msg},
        {"http://evil.com/x.local", "", http_msg},
        {"http://127.evil.com/api", "", http_msg},
        {"http://192.168.1.5/api", "", http_msg},
        {"https://user:pw@blog.example.com/api", "", at_msg},
        {"http://user@localhost/api", "", at_msg},
        {"ftp://blog.example.com/api", "", addr_msg},
        {"blog.example.com/api", "", addr_msg},
        // The scheme in any letter case.
        {"HTTPS://blog.example.com", "https://blog.example.com", ""},
        {"Https://blog.example.com/Api", "https://blog.example.com/Api", ""},
        // One address rule: a password of digits is no port, a port is 1 to 65535, no bidi or separator anywhere.
        {"https://admin:1234/SEKA08@blog.example.com/api", "", at_msg},
        {"https://blog.example.com:0/api", "", host_msg},
        {"https://blog.example.com:65536/api", "", host_msg},
        {"https://blog.example.com/api\u2028x", "", invisible_msg},
        {"https://blog.example.com/\u202Eipa", "", invisible_msg},
        // One line of text: nothing can add a header or a second request line.
        {"https://blog.example.com/api\nX-Admin: yes", "", line_msg},
        {"https://blog.example.com/api\r\nHost: evil.example", "", line_msg},
        {"https://blog.example.com/a\tb", "", line_msg},
        {std::string("https://blog.example.com/a\0b", 28), "", line_msg},
        {"https://blog.example.com/a\x7f", "", line_msg},
    };
    for (const auto& c : cases) {
        auto r = validate(config(c.url));
        if (c.cleaned.empty()) {
            ASSERT_FALSE(r.ok()) << c.url;
            // Compares the whole error, so the kind has to match as well as the text.
            EXPECT_EQ(r.error(), AppError::invalid_input(c.message)) << c.url;
        } else {
            ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().message();
            EXPECT_EQ(r.value().url, c.cleaned);
        }
    }
}

// Covers what is repaired and what is refused. "put" is uppercased, an unknown image mode becomes
// "none", and the header name loses its outer blanks. Of the four field rows two survive: "body"
// is not an article field, and the slug row has a blank target. One source may be sent twice, as
// title is here, and "data..title" is only trimmed, since empty path parts are dealt with in
// map_fields().
TEST(WebsiteValidate, MethodLoginAndFields) {
    auto c = config("https://x.example/api", "header", "  X-API-Key ");
    c.method = "put";
    c.images = "weird";
    c.fields = {{"title", " data..title "}, {"body", "content"}, {"slug", "   "}, {"title", "t2"}};
    auto r = validate(c);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().method, "PUT");
    EXPECT_EQ(r.value().images, "none");
    EXPECT_EQ(r.value().auth_header, "X-API-Key");
    EXPECT_EQ(r.value().fields, (std::vector<FieldMap>{{"title", "data..title"}, {"title", "t2"}}));

    // The method is uppercased but not trimmed, so " PUT" falls back to POST just like an
    // unsupported or empty one.
    for (std::string m : {" PUT", "PATCH", ""}) {
        c.method = m;
        EXPECT_EQ(validate(c).value().method, "POST") << m;
    }

    const std::string header_msg = "Enter the header name that carries your key, for example X-API-Key.";
    // Header names are HTTP tokens: no blank, colon or line break can slip into the request.
    for (std::string bad : {"", "X API", "X-Key:", "X-Key\r\nEvil: 1", "Ключ"}) {
        // Only outer blanks are trimmed, as in "  X-API-Key " above; a blank inside the name is
        // refused, and so are letters outside ASCII.
        auto r2 = validate(config("https://x.example/api", "header", bad));
        ASSERT_FALSE(r2.ok()) << bad;
        EXPECT_EQ(r2.error().message(), header_msg);
    }
    // In basic mode auth_header holds the username, and a blank one counts as missing.
    EXPECT_EQ(validate(config("https://x.example/api", "basic", " ")).error().message(),
              "Enter the username for basic authentication.");
    // An unknown login mode is refused rather than silently sending no login.
    auto bearer = validate(config("https://x.example/api", "Bearer"));
    // Letter case matters for the login mode, unlike the method: "Bearer" is not "bearer".
    ASSERT_FALSE(bearer.ok());
    EXPECT_EQ(bearer.error().kind(), AppError::Kind::InvalidInput);

    c = config("https://x.example/api");
    // Both rows are dropped, one for its unknown source and one for its blank target, and a config
    // left with no fields is refused.
    c.fields = {{"body", "content"}, {"title", " "}};
    EXPECT_EQ(validate(c).error().message(), "Choose at least one field to send, for example title and content.");
}

// Pins the stored text down to its key order, which is not the sorted order a plain nlohmann::json
// would write. Reading is strict: an object lacking some of the keys is refused instead of being
// filled with defaults.
TEST(WebsiteConfigText, RoundTripsAndRequiresEveryField) {
    auto c = config("https://x.example/api", "bearer");
    c.fields = {{"title", "t"}, {"content_html", "data.body"}};
    EXPECT_EQ(c.to_text(),
              R"({"url":"https://x.example/api","method":"POST","auth":"bearer","auth_header":"","images":"none",)"
              R"("fields":[{"from":"title","to":"t"},{"from":"content_html","to":"data.body"}]})");
    auto back = config_from_text(c.to_text());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), c);
    EXPECT_FALSE(config_from_text("{}").ok());
    EXPECT_FALSE(read_config(json{{"url", "u"}, {"method", "POST"}}).ok());
}

// Shows the fallbacks in the built values: an empty meta_title takes the article's title, and
// excerpt repeats meta_description. The last argument is the publishing time, where 0 gives the
// start of 1970. The flag before it decides whether image bytes are included as base64, so "abc"
// appears as "YWJj" or the key is left out.
TEST(WebsiteFields, ValuesAndMapping) {
    const json doc = test_document();
    ArticleData a = test_article(doc);
    a.meta_title = "";
    a.faq = {{"Q?", "A."}};
    a.word_count = 221;
    std::vector<ImageFile> images(1);
    images[0].name = "f1.jpg";
    images[0].bytes = "abc";
    images[0].timestamp_ms = 500;
    json f = build_fields(a, {"<p>x</p>", "x"}, images, true, 0);
    // This count has to come before the lookups below: operator[] on a non-const json adds a
    // missing key as null, which would change the size.
    EXPECT_EQ(f.size(), FIELDS.size());
    EXPECT_EQ(f["meta_title"], "Clipwren test article");
    EXPECT_EQ(f["excerpt"], f["meta_description"]);
    EXPECT_EQ(f["published_at"], "1970-01-01T00:00:00Z");
    EXPECT_EQ(f["reading_minutes"], 2);
    EXPECT_EQ(f["source_url"], nullptr);
    EXPECT_EQ(f["faq"], json::parse(R"([{"answer":"A.","question":"Q?"}])"));
    EXPECT_EQ(f["images"][0]["data_base64"], "YWJj");
    EXPECT_FALSE(build_fields(a, {}, images, false, 0)["images"][0].contains("data_base64"));
    // Reading time is the word count divided by 220, rounded up: 220 words give 1 minute and 221
    // give 2, while an empty article gives 0.
    for (auto [words, minutes] : {std::pair{0, 0}, {1, 1}, {220, 1}, {221, 2}}) {
        a.word_count = words;
        EXPECT_EQ(build_fields(a, {}, {}, false, 0)["reading_minutes"], minutes) << words;
    }

    WebsiteConfig c = config("https://x.example/api");
    // Rows apply in order and a later one wins. The title first lands in "data" as text, then
    // "data.slug" replaces that text with an object. Empty path parts are skipped, so "..t.."
    // means "t" and "..." names no place and is dropped. The images row has no effect while the
    // image mode is "none".
    c.fields = {{"title", "data"}, {"slug", "data.slug"}, {"content_html", "content"}, {"title", "..t.."},
                {"images", "pics"}, {"slug", "..."}};
    json body = map_fields(f, c);
    EXPECT_EQ(body.dump(), R"({"content":"<p>x</p>","data":{"slug":"clipwren-test-article"},"t":"Clipwren test article"})");
    c.images = "json";
    EXPECT_TRUE(map_fields(f, c).contains("pics"));
    // The same clash in reverse order: the object holding the slug is replaced by the title text.
    c.fields = {{"slug", "data.slug"}, {"title", "data"}};
    EXPECT_EQ(map_fields(f, c).dump(), R"({"data":"Clipwren test article"})");
}

// Matches each reply's status and body to the exact sentence shown to the user. Validation errors
// come out sorted by field name, so slug precedes title although the reply lists title first, and
// a value that is not text, like 5, reads as "invalid". An HTML page is not quoted, and a message
// may sit inside an "error" object.
TEST(WebsiteReply, ExplainAndFindLink) {
    struct Case {
        long status;
        std::string body, message;
    };
    // Longer than the limit on purpose: the quoted part is cut to 199 characters plus an ellipsis.
    const std::string long_message(250, 'm');
    const Case cases[] = {
        {201, "", "Published."},
        {302, "", "The address redirects somewhere else. Use the final address (check http vs https and a trailing slash)."},
        {401, "", "The website did not accept the login. Check the token or key, and the authentication type."},
        {422, R"({"errors":{"title":["Title is required."],"slug":5}})",
         "The website rejected the content: slug: invalid; title: Title is required.. Adjust the field names below."},
        {422, "{}", "The website rejected the content: . Adjust the field names below."},
        {503, json{{"message", long_message}}.dump(), "The website had an error (503). It said: " + long_message.substr(0, 199) + "\u2026"},
        {500, "<html>oops</html>", "The website had an error (500)."},
        {418, "", "The website answered 418. "},
        {400, R"({"error":{"message":"bad"}})", "The website answered 400. bad"},
    };
    for (const auto& c : cases) EXPECT_EQ(explain(c.status, c.body), c.message) << c.status << c.body;

    // A relative "/p/1" does not count as a link, so the search goes on to the "link" key.
    EXPECT_EQ(find_link(json::parse(R"({"url":"/p/1","link":"https://b.example/p/1"})")), "https://b.example/p/1");
    EXPECT_EQ(find_link(json::parse(R"({"data":{"attributes":{"url":"https://b.example/a"}}})")), "https://b.example/a");
    EXPECT_EQ(find_link(json::parse(R"({"post":{"url":"http://b.local/x"}})")), "http://b.local/x");
    // Only web addresses qualify; an ftp link or a null reply yields no link rather than an error.
    EXPECT_EQ(find_link(json::parse(R"({"url":"ftp://x"})")), std::nullopt);
    EXPECT_EQ(find_link(nullptr), std::nullopt);
}

}  // namespace
}  // namespace clipwren::exports::website

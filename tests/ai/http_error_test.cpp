/*
 * Checks how failed HTTP calls become a `ProviderError`: its kind, its message, the wait before a
 * retry and the text shown to the user. Most tests hand a made-up status, headers and body
 * straight to the mapping functions, so no network is involved. The last one sends real requests
 * to a loopback server, to cover the path through `make_request` and `fetch`.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/http.hpp"
#include "ai/types.hpp"
#include "support/loopback_server.hpp"

using namespace clipwren;
using ai::http::error_from_response;
using ai::http::error_message;
using ai::types::ProviderError;
using Kind = ProviderError::Kind;
using namespace std::chrono_literals;

namespace {

// Holds status and headers only, as the mapping takes the body as a separate argument.
http::Response head(long status, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Response r;
    r.status = status;
    r.headers = std::move(headers);
    return r;
}

}  // namespace

TEST(HttpErrors, StatusMapping) {
    // The status picks the kind, unless the body speaks of quota or credit: then 429 and 400
    // become `auth`. A 408 counts as a server error. The message may sit in `error.message`, in
    // `error` itself, in a top-level `message` or `detail`, or in the first element of an array.
    // An empty message that is present stays empty and isn't replaced by the raw body.
    struct Case {
        long status;
        std::string body;
        ProviderError expected;
    } cases[] = {
        {401, R"({"error":{"message":"Incorrect API key"}})", ProviderError::auth("Incorrect API key")},
        {403, R"({"error":"forbidden"})", ProviderError::auth("forbidden")},
        {429, R"({"error":{"type":"insufficient_quota","message":"You exceeded your current quota"}})",
         ProviderError::auth("You exceeded your current quota")},
        {400, R"({"type":"error","error":{"message":"Your credit balance is too low"}})",
         ProviderError::auth("Your credit balance is too low")},
        {404, R"({"message":"model not found"})", ProviderError::rejected("model not found")},
        {422, R"({"detail":"bad field"})", ProviderError::rejected("bad field")},
        {408, "", ProviderError::server("HTTP 408 Request Timeout: ")},
        {502, "<html>bad gateway</html>", ProviderError::server("HTTP 502 Bad Gateway: <html>bad gateway</html>")},
        {599, "x", ProviderError::server("HTTP 599 <unknown status code>: x")},
        {400, R"([{"error":{"message":"first element"}}])", ProviderError::rejected("first element")},
        {400, R"({"error":{"code":5},"message":"top level"})", ProviderError::rejected("top level")},
        {400, R"({"error":{"message":""}})", ProviderError::rejected("")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_from_response(head(c.status), c.body), c.expected) << c.status << " " << c.body;
    }
    // A plain 429 asks the user to wait. The quota one below points to billing, because waiting
    // wouldn't help there.
    EXPECT_EQ(error_from_response(head(429), "{}").user_message(),
              "The AI provider is rate-limiting requests. Try again in a moment.");
    EXPECT_EQ(error_from_response(head(429), R"({"error":{"type":"insufficient_quota","message":"You exceeded your current quota."}})")
                  .user_message(),
              "Your AI provider account has no credits left. Add credits on the provider's billing page (or choose "
              "another provider in AI Model) and try again.");
}

TEST(HttpErrors, RetryAfter) {
    // Only whole seconds count, with an optional plus sign and blanks around them. Fractions,
    // negative numbers, dates and numbers too large to hold give no delay. "0" does give one, of
    // zero length, which isn't the same as none.
    struct Case {
        std::string value;
        std::optional<std::chrono::milliseconds> delay;
    } cases[] = {
        {"7", 7s},       {" +12 ", 12s}, {"0", 0s}, {"1.5", std::nullopt}, {"-3", std::nullopt},
        {"+", std::nullopt}, {"", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        auto e = error_from_response(head(429, {{"retry-after", c.value}}), "{}");
        ASSERT_EQ(e.kind(), Kind::RateLimited);
        EXPECT_EQ(e.retry_after(), c.delay) << c.value;
        // The delay is kept for the caller and isn't part of the text.
        EXPECT_EQ(e.display(), "rate limited");
    }
    EXPECT_FALSE(error_from_response(head(429), "").retry_after());
}

TEST(HttpErrors, MessageFallsBackToTheFirst300Characters) {
    std::string body;
    // "é" takes two bytes, so this body has 400 characters in 800 bytes, and the first 300
    // characters are 600 bytes.
    for (int i = 0; i < 400; ++i) body += "é";
    EXPECT_EQ(error_message(body).size(), 600u);
    EXPECT_EQ(error_message(""), "");
    // `error_message` passes a byte that isn't valid UTF-8 through unchanged. The finished error
    // replaces it with U+FFFD, the three bytes expected below.
    EXPECT_EQ(error_message("\xFF"), "\xFF");
    EXPECT_EQ(error_from_response(head(500), "\xFF").message(), "HTTP 500 Internal Server Error: \xEF\xBF\xBD");
}

TEST(HttpErrors, SendErrorsNeverCarryTheAddress) {
    // The address is cut out where it stands, which leaves two spaces before "port". The port
    // number after it remains.
    http::Error e{http::ErrorKind::connect, "Failed to connect to http://10.0.0.1:9/v1/models port 9: refused"};
    auto p = ai::http::map_send_error(e, "http://10.0.0.1:9/v1/models");
    EXPECT_EQ(p, ProviderError::network("Failed to connect to  port 9: refused"));
    EXPECT_EQ(p.user_message(), "Couldn't reach the AI provider. Check your internet connection.");
}

TEST(ProviderErrors, TextForms) {
    EXPECT_EQ(ProviderError::auth("Bad KEY").user_message(),
              "The AI provider rejected the API key. Check it in AI Model.");
    // An `auth` error normally hides the provider's words behind the advice to check the key. A
    // mention of billing, in whatever case, switches to the text about credits.
    EXPECT_NE(ProviderError::auth("Check your BILLING details").user_message().find("no credits left"),
              std::string::npos);
    EXPECT_EQ(ProviderError::rate_limited(5s).display(), "rate limited");
    // `other` carries a finished sentence, so it gets no prefix, unlike the kinds below.
    EXPECT_EQ(ProviderError::other("Add a key.").display(), "Add a key.");
    EXPECT_EQ(ProviderError::other("Add a key.").user_message(), "Add a key.");
    EXPECT_EQ(ProviderError::privacy("no").user_message(), "blocked by privacy settings: no");
    EXPECT_EQ(ProviderError::server("x").user_message(), "the provider had an error: x");
    EXPECT_EQ(ProviderError::rejected("x").display(), "the provider rejected the request: x");
    EXPECT_EQ(ProviderError::bad_output("x").display(), "the model returned unusable output: x");
    EXPECT_EQ(ProviderError::network("x").display(), "could not reach the provider: x");
}

// A provider whose error text repeats the key it was sent, in whatever
// place the client put it: the error shown never holds the key, however short.
TEST(HttpErrors, TheKeyInUseNeverReachesTheMessage) {
    clipwren::testing::LoopbackServer server;
    // The route is registered before the server starts.
    server.server().Post("/v1/chat", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 401;
        // Collects the key from each of the three places; the ones not used in a case are empty.
        std::string seen = req.get_header_value("Authorization") + " | " + req.get_header_value("x-api-key") + " | " +
                           req.get_param_value("key");
        res.set_content(nlohmann::json{{"error", {{"message", "Invalid key given: " + seen}}}}.dump(), "application/json");
    });
    server.start();
    struct Case {
        std::string url_tail;
        std::vector<http::Header> headers;
        std::string key;
    };
    // The keys are short on purpose. In the first case only the part after "Bearer " is the key,
    // and in the last it is in the address alone, with no secret header to give it away.
    const Case cases[] = {
        {"", {ai::http::secret_header("Authorization", "Bearer k3y9")}, "k3y9"},
        {"", {ai::http::secret_header("x-api-key", "Qx7short")}, "Qx7short"},
        {"?key=zz91", {}, "zz91"},
    };
    for (const auto& c : cases) {
        auto r = ai::http::make_request(http::Method::post, server.url("/v1/chat") + c.url_tail, c.headers, {});
        r.body = "{}";
        auto reply = ai::http::fetch(r);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().kind(), Kind::Auth);
        // Shows that the provider's own text got through. Without this check, an empty message
        // would also pass the search for the key.
        EXPECT_TRUE(reply.error().message().starts_with("Invalid key given: ")) << reply.error().message();
        EXPECT_EQ(reply.error().message().find(c.key), std::string::npos) << reply.error().message();
        EXPECT_EQ(reply.error().display().find(c.key), std::string::npos);
    }
}

// translate_keyword through the real command table, with an OpenAI-compatible
// stand-in on loopback as the cloud provider.
#include <gtest/gtest.h>

#include "ai/app_fixture.hpp"
#include "ai/stand_in.hpp"

namespace clipwren::testing {
namespace {

using Json = nlohmann::json;

// One chunk of the stream. The extra pair of braces makes "choices" a list with one object in it
// rather than an object.
std::string delta(const std::string& text) {
    return Json({{"choices", {{{"delta", {{"content", text}}}, {"index", 0}}}}}).dump();
}

// A streamed reply whose text is `text`, in two pieces split between characters.
Scripted reply(const std::string& text) {
    // Half is a byte position and may fall inside a character, so it moves back over continuation
    // bytes. For the nine bytes of 云备份 it starts at 4, in the middle of 备, and stops at 3. A piece
    // with half a character would make dump() throw in delta.
    std::size_t half = text.size() / 2;
    while (half > 0 && (static_cast<unsigned char>(text[half]) & 0xC0) == 0x80) --half;
    // The finish reason comes in a chunk of its own with an empty delta, and [DONE] closes the
    // stream, so the reader has to join the two text pieces itself.
    return Scripted::stream({sse_events({delta(text.substr(0, half)), delta(text.substr(half)),
                                         R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", "[DONE]"})});
}

// Built with dump() so that quotes inside the keyword are escaped and the reply stays valid JSON.
Scripted keyword_reply(const std::string& keyword) { return reply(Json{{"keyword", keyword}}.dump()); }

class TranslateKeyword : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        Json config = {{"id", "gw"},           {"kind", "open_ai_compatible"}, {"name", "Gateway"},
                       {"base_url", server.base() + "/v1"}, {"model", "m1"}, {"vision", false},
                       {"requires_key", true}};
        ok("save_provider", {{"config", config}, {"apiKey", "sk-test-key"}});
    }

    // Takes Json rather than strings because the values go into the command's arguments as they
    // are.
    Json translate(const Json& keyword, const Json& language, const Json& mode = "cloud") {
        return ok("translate_keyword", {{"keyword", keyword}, {"language", language}, {"aiMode", mode}});
    }

    StandIn server;
};

TEST_F(TranslateKeyword, AsksTheCloudModelOnceAndCleansTheAnswer) {
    // Space at both ends, two quotes in front and one behind: cleaning has to take off quotes that
    // do not pair up.
    server.push(keyword_reply("  \"\"Kanban Board erstellen\"  "));
    // The input is cleaned too: runs of spaces, the tab and the no-break space each become one
    // space. The language is found despite its spaces, upper case and region, so " DE-at " means
    // German.
    EXPECT_EQ(translate("  make   a\tkanban\u00a0board ", " DE-at "), "Kanban Board erstellen");
    ASSERT_EQ(server.count(), 1u);
    Seen seen = server.last();
    EXPECT_EQ(seen.path, "/v1/chat/completions");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-test-key");
    Json body = seen.json();
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    // The content may be a plain string or a list of parts, and the test reads either form.
    std::string prompt = body["messages"][0]["content"].is_string() ? body["messages"][0]["content"].get<std::string>()
                                                                    : body["messages"][0]["content"][0]["text"].get<std::string>();
    EXPECT_NE(prompt.find("\"make a kanban board\""), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("a speaker of German"), std::string::npos);
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_NE(body.dump().find(R"("name":"keyword")"), std::string::npos) << body.dump();

    // The same language by name, and an inner quote that stays.
    server.push(keyword_reply("Tafel \"neu\" anlegen"));
    // These quotes stand inside the text and not at its ends, so cleaning leaves them. Hybrid mode
    // also asks the cloud provider.
    EXPECT_EQ(translate("board", "german", "hybrid"), "Tafel \"neu\" anlegen");
}

// An answer that is JSON but no usable keyword is not an error: the user's own keyword comes back
// with its spaces cleaned, " seo  tips" as "seo tips".
TEST_F(TranslateKeyword, FallsBackToTheCleanedKeyword) {
    // The model's raw answer, then the expected result. The rows sit on both sides of each limit:
    // eight words pass and nine do not, 100 characters pass and 101 do not.
    const std::vector<std::pair<std::string, Json>> replies = {
        {R"({"keyword":"one two three four five six seven eight nine"})", "seo tips"},
        {Json{{"keyword", std::string(101, 'x')}}.dump(), "seo tips"},
        {Json{{"keyword", std::string(100, 'x')}}.dump(), std::string(100, 'x')},
        {R"({"keyword":"one two three four five six seven eight"})", "one two three four five six seven eight"},
        {R"({"translation":"x"})", "seo tips"},
        {R"({"keyword":5})", "seo tips"},
        {R"(["keyword"])", "seo tips"},
        {R"({"keyword":"Tipps","extra":1})", "Tipps"},
        {R"({"keyword":"\"\""})", "seo tips"},
        // A sentence without spaces between its words is no keyword either.
        {Json{{"keyword", "今日はクラウドバックアップの設定方法を順番に説明していきます"}}.dump(), "seo tips"},
        {Json{{"keyword", "今天我们一步一步地介绍云备份的设置方法"}}.dump(), "seo tips"},
        {Json{{"keyword", "วันนี้เราจะอธิบายวิธีตั้งค่าการสำรองข้อมูลบนคลาวด์ทีละขั้นตอน"}}.dump(), "seo tips"},
        {Json{{"keyword", "クラウドバックアップ"}}.dump(), "クラウドバックアップ"},
        {Json{{"keyword", "云备份"}}.dump(), "云备份"},
        {Json{{"keyword", "การสำรองข้อมูล"}}.dump(), "การสำรองข้อมูล"},
    };
    for (const auto& [text, expected] : replies) {
        server.push(reply(text));
        EXPECT_EQ(translate(" seo  tips", "fr"), expected) << text;
    }
}

TEST_F(TranslateKeyword, Errors) {
    // Nothing to translate: no language check, no model call.
    EXPECT_EQ(translate(" \n ", "Klingon"), "");
    EXPECT_EQ(server.count(), 0u);

    // Names are matched in English: "german" is accepted above, "Deutsch" is not.
    EXPECT_EQ(fails("translate_keyword", {{"keyword", "x"}, {"language", "Deutsch"}, {"aiMode", "cloud"}}),
              error_of("invalid_input", "unknown language"));

    // Text that is not JSON is an error, unlike JSON of the wrong shape, which falls back to the
    // cleaned keyword.
    server.push(reply("Sure! The keyword is: Tafel"));
    EXPECT_EQ(fails("translate_keyword", {{"keyword", "x"}, {"language", "de"}, {"aiMode", "cloud"}}),
              error_of("invalid_state", "The translation was not readable."));

    server.push(Scripted::body(401, R"({"error":{"message":"Incorrect API key provided: sk-test-key"}})"));
    // A 401 gets a fixed message, so the provider's text, which repeats the key, does not appear.
    EXPECT_EQ(fails("translate_keyword", {{"keyword", "x"}, {"language", "de"}, {"aiMode", "cloud"}}),
              error_of("invalid_state", "The AI provider rejected the API key. Check it in AI Model."));

    // A provider's own error text reaches the user without its addresses and keys.
    server.push(Scripted::body(404, R"x({"error":{"message":"no model m1 at http://10.0.0.5:9000/v1/x?key=abc (key sk-live-0123456789abcdef)"}})x"));
    auto e = fails("translate_keyword", {{"keyword", "x"}, {"language", "de"}, {"aiMode", "cloud"}});
    EXPECT_EQ(e["kind"], "invalid_state");
    const std::string message = e["message"];
    EXPECT_NE(message.find("no model m1 at http://10.0.0.5:9000"), std::string::npos) << message;
    // Scheme, host and port stay so that the user can tell which server answered; the path behind
    // them is gone.
    EXPECT_EQ(message.find("/v1/x"), std::string::npos) << message;
    EXPECT_EQ(message.find("sk-live"), std::string::npos) << message;

    // Arguments the command layer refuses before the body runs.
    auto refused = call("translate_keyword", {{"keyword", "x"}, {"language", "de"}, {"aiMode", "remote"}});
    EXPECT_EQ(refused.kind, commands::Reply::Kind::refused);
    // A missing language is refused in the same way as an unknown mode. Both go through call()
    // because the outcome is a refusal, not an error of the command.
    EXPECT_EQ(call("translate_keyword", {{"keyword", "x"}, {"aiMode", "local"}}).kind, commands::Reply::Kind::refused);
}

TEST_F(TranslateKeyword, LocalModeStaysLocal) {
    // Scripted on the local model, while the cloud provider from SetUp is still configured; the
    // server's count of 0 shows it was not used.
    local->push(done(R"({"keyword":"tablero kanban"})"));
    EXPECT_EQ(translate("kanban board", "es", "local"), "tablero kanban");
    EXPECT_EQ(server.count(), 0u);
    auto requests = local->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The answer is one short phrase, so the request is small: 60 tokens, light, and with no
    // system text.
    EXPECT_EQ(requests[0].max_tokens, 60u);
    EXPECT_TRUE(requests[0].light);
    EXPECT_FALSE(requests[0].system.has_value());
    EXPECT_EQ(requests[0].schema->name, "keyword");
}

}  // namespace
}  // namespace clipwren::testing

#include "ai/openai.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ai/stand_in.hpp"

using namespace clipwren;
using ai::openai::FormatMode;
using ai::openai::OpenAiCompat;
using ai::types::CompletionRequest;
using ai::types::ImagePart;
using ai::types::Message;
using ai::types::ProviderError;
using ai::types::ReplySchema;
using ai::types::TextPart;
using clipwren::testing::bytewise;
using clipwren::testing::Scripted;
using clipwren::testing::sse_events;
using clipwren::testing::StandIn;
using Kind = ProviderError::Kind;
using namespace std::chrono_literals;

namespace {

std::string delta(const std::string& text) {
    return nlohmann::json({{"choices", {{{"delta", {{"content", text}}}, {"index", 0}}}}}).dump();
}
std::string finish(const std::string& why) {
    return nlohmann::json({{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", why}}}}}).dump();
}
const std::string kUsage =
    R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":3}}})";

std::string reply_stream(std::vector<std::string> pieces, const std::string& why = "stop") {
    std::vector<std::string> events;
    for (auto& p : pieces) events.push_back(delta(p));
    events.push_back(finish(why));
    events.push_back(kUsage);
    events.push_back("[DONE]");
    return sse_events(events);
}

CompletionRequest simple(std::string text = "Hi") {
    CompletionRequest r;
    r.messages.push_back(Message::user(std::move(text)));
    r.max_tokens = 100;
    return r;
}

CompletionRequest with_schema() {
    CompletionRequest r = simple();
    r.schema = ReplySchema::make("keyword", nlohmann::json{{"type", "object"}});
    return r;
}

std::string rejection(const std::string& message) {
    return nlohmann::json({{"error", {{"message", message}, {"type", "invalid_request_error"}}}}).dump();
}

class OpenAiTest : public ::testing::Test {
protected:
    // A loaded machine may hold a reply back for seconds: only the test of a
    // stalled stream waits briefly for data.
    std::shared_ptr<OpenAiCompat> client(std::string model = "gpt-4o", bool cloud = false, bool mct = false,
                                         std::optional<std::string> key = "sk-test",
                                         std::chrono::milliseconds stall = 30s) {
        return std::make_shared<OpenAiCompat>("prov", server.base() + "/v1//", key, model, cloud, true, mct,
                                              ai::http::Timeouts{30s, stall});
    }
    StandIn server;
};

}  // namespace

// One character split across two events, as its UTF-8 bytes or as the two
// halves of a surrogate pair, in the languages articles are written in: the
// reply holds the character once, never U+FFFD or a parser's message, and
// what never completes is one U+FFFD.
TEST_F(OpenAiTest, ACharacterSplitAcrossEventsIsJoined) {
    auto raw_delta = [](const std::string& json_text) {
        return R"({"choices":[{"delta":{"content":")" + json_text + R"("},"index":0}]})";
    };
    struct Case {
        const char* what;
        std::vector<std::string> pieces;  // JSON string text of each event's content
        std::string text;
    };
    const std::vector<Case> cases = {
        {"German bytes", {"Gr\xC3", "\xBC\xC3\x9F" "e aus K\xC3", "\xB6ln"}, "Gr\u00fc\u00dfe aus K\u00f6ln"},
        {"French bytes", {"o\xC3", "\xB9 est le caf\xC3", "\xA9 ?"}, "o\u00f9 est le caf\u00e9 ?"},
        {"Spanish bytes", {"\xC2", "\xBFQu\xC3", "\xA9 tal?"}, "\u00bfQu\u00e9 tal?"},
        {"an emoji over three events", {"ok \xF0\x9F", "\x98", "\x80!"}, "ok \U0001F600!"},
        {"a surrogate pair", {"smile \\ud83d", "\\ude00 done"}, "smile \U0001F600 done"},
        {"escaped pair in one event, escaped backslash", {"\\ud83d\\ude00 \\\\ud83d"}, "\U0001F600 \\ud83d"},
        {"a lone high half", {"a\\ud83d", "b"}, "a\uFFFDb"},
        {"a lone low half", {"a\\ude00b"}, "a\uFFFDb"},
        {"a stray byte", {"a\xFF", "b"}, "a\uFFFDb"},
        {"a cut character at the end", {"fin\xC3"}, "fin\uFFFD"},
        {"a real private-use character", {"x\U0010F123y\U0010FE85z"}, "x\U0010F123y\U0010FE85z"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> events;
        for (const auto& p : c.pieces) events.push_back(raw_delta(p));
        events.push_back(finish("stop"));
        events.push_back("[DONE]");
        server.push(Scripted::stream(bytewise(sse_events(events))));
        std::string fragments;
        auto r = client()->complete(simple(), [&](std::string_view f) { fragments += f; });
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
        EXPECT_EQ(r.value().text, c.text) << c.what;
        EXPECT_EQ(fragments, c.text) << c.what;
    }
}

TEST_F(OpenAiTest, StreamsTheReplyWithItsRequestBody) {
    server.push(Scripted::stream(bytewise(reply_stream({"Hel", "lo", " there"}))));
    CompletionRequest r = simple();
    r.system = "  Be brief.  ";
    r.temperature = 0.2f;
    r.messages.push_back(Message{ai::types::MessageRole::Assistant, {TextPart{"a"}, TextPart{"b"}}});
    std::vector<std::string> fragments;
    auto c = client()->complete(r, [&](std::string_view f) { fragments.emplace_back(f); });
    ASSERT_TRUE(c.ok()) << c.error().display();
    EXPECT_EQ(c.value().text, "Hello there");
    EXPECT_EQ(c.value().finish_reason, "stop");
    EXPECT_EQ(c.value().usage, (ai::types::Usage{11, 5, 3, 0}));
    EXPECT_EQ(fragments, (std::vector<std::string>{"Hel", "lo", " there"}));

    auto seen = server.last();
    EXPECT_EQ(seen.path, "/v1/chat/completions");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(seen.body,
              R"({"max_tokens":100,"messages":[{"content":"Be brief.","role":"system"},{"content":"Hi","role":"user"},)"
              R"({"content":"a\nb","role":"assistant"}],"model":"gpt-4o","stream":true,)"
              R"("stream_options":{"include_usage":true},"temperature":0.20000000298023224})");
}

TEST_F(OpenAiTest, BodyShapes) {
    CompletionRequest img;
    img.messages.push_back(Message{ai::types::MessageRole::User, {ImagePart{"QUJD"}, TextPart{"what is this"}}});
    img.system = " \n ";
    auto body = ai::openai::build_body("m", img, true, true, FormatMode::StrictSchema);
    EXPECT_EQ(body["messages"].dump(),
              R"([{"content":[{"image_url":{"url":"data:image/jpeg;base64,QUJD"},"type":"image_url"},)"
              R"({"text":"what is this","type":"text"}],"role":"user"}])");
    EXPECT_TRUE(body.contains("max_completion_tokens"));
    EXPECT_FALSE(body.contains("max_tokens"));

    auto s = with_schema();
    EXPECT_EQ(ai::openai::build_body("m", s, false, true, FormatMode::StrictSchema)["response_format"].dump(),
              R"({"json_schema":{"name":"keyword","schema":{"type":"object"},"strict":true},"type":"json_schema"})");
    auto json_mode = ai::openai::build_body("m", s, false, true, FormatMode::JsonMode);
    EXPECT_EQ(json_mode["response_format"].dump(), R"({"type":"json_object"})");
    EXPECT_EQ(json_mode["messages"][0]["content"],
              "Reply with a single JSON object that conforms to this JSON Schema, and nothing else:\n{\"type\":\"object\"}");
    auto in_prompt = ai::openai::build_body("m", s, false, false, FormatMode::SchemaInPrompt);
    EXPECT_FALSE(in_prompt.contains("response_format"));
    EXPECT_EQ(in_prompt["messages"][0]["role"], "system");
}

TEST_F(OpenAiTest, TokenFieldNegotiationIsRemembered) {
    server.push(Scripted::body(400, rejection("Unsupported parameter: 'max_tokens' is not supported with this model. "
                                              "Use 'max_completion_tokens' instead.")));
    server.push(Scripted::stream({reply_stream({"ok"})}));
    server.push(Scripted::stream({reply_stream({"ok"})}));
    auto c = client();
    ASSERT_TRUE(c->complete(simple(), {}).ok());
    ASSERT_TRUE(c->complete(simple(), {}).ok());
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].json().contains("max_tokens"));
    EXPECT_TRUE(seen[1].json().contains("max_completion_tokens"));
    EXPECT_TRUE(seen[2].json().contains("max_completion_tokens"));
}

TEST_F(OpenAiTest, SchemaFormNegotiation) {
    server.push(Scripted::body(400, rejection("response_format is not supported")));
    server.push(Scripted::body(400, rejection("response_format json_object unsupported")));
    server.push(Scripted::body(400, rejection("schema rejected again")));
    auto c = client();
    auto r = c->complete(with_schema(), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ProviderError::rejected("schema rejected again"));
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].json()["response_format"]["type"], "json_object");
    EXPECT_FALSE(seen[2].json().contains("response_format"));
    EXPECT_EQ(c->form().format, FormatMode::SchemaInPrompt);

    // Without a schema a response_format rejection changes nothing.
    server.push(Scripted::body(400, rejection("response_format bad")));
    EXPECT_EQ(client()->complete(simple(), {}).error(), ProviderError::rejected("response_format bad"));
    EXPECT_EQ(server.count(), 4u);
}

TEST_F(OpenAiTest, FourFormChangesEndTheCall) {
    for (const char* m : {"temperature unsupported", "response_format unsupported", "json_schema unsupported",
                          "max_tokens unsupported"}) {
        server.push(Scripted::body(400, rejection(m)));
    }
    auto c = client();
    auto r = c->complete([] {
        auto s = with_schema();
        s.temperature = 0.5f;
        return s;
    }(), {});
    EXPECT_EQ(r.error(), ProviderError::rejected("the server rejected the request in every supported form"));
    EXPECT_EQ(server.count(), 4u);
    auto f = c->form();
    EXPECT_FALSE(f.send_temperature);
    EXPECT_EQ(f.format, FormatMode::SchemaInPrompt);
    EXPECT_TRUE(f.use_max_completion_tokens);
}

TEST_F(OpenAiTest, ReasoningEffort) {
    ::setenv("CLIPWREN_REASONING_EFFORT", "high", 1);
    auto reasoning = client("gpt-5-mini", true, true);
    auto local = client("o3-mini", false, false);
    ::unsetenv("CLIPWREN_REASONING_EFFORT");
    EXPECT_EQ(reasoning->form().reasoning_effort, "high");
    EXPECT_FALSE(local->form().reasoning_effort);

    for (int i = 0; i < 4; ++i) server.push(Scripted::stream({reply_stream({"ok"})}));
    CompletionRequest light = simple();
    light.light = true;
    ASSERT_TRUE(reasoning->complete(light, {}).ok());
    ASSERT_TRUE(reasoning->complete(simple(), {}).ok());
    ASSERT_TRUE(local->complete(simple(), {}).ok());
    CompletionRequest huge = simple();
    huge.max_tokens = 4294967000u;
    ASSERT_TRUE(reasoning->complete(huge, {}).ok());
    auto seen = server.seen();
    EXPECT_EQ(seen[0].json()["reasoning_effort"], "minimal");
    EXPECT_EQ(seen[0].json()["max_completion_tokens"], 100);
    EXPECT_EQ(seen[1].json()["reasoning_effort"], "high");
    EXPECT_EQ(seen[1].json()["max_completion_tokens"], 12100);
    EXPECT_FALSE(seen[2].json().contains("reasoning_effort"));
    EXPECT_EQ(seen[3].json()["max_completion_tokens"], 4294967295u) << "the bonus saturates";

    // A stored "minimal" moves to "none" when the server names it; others are dropped.
    auto f = ai::openai::RequestForm{"minimal", FormatMode::StrictSchema, true, true};
    EXPECT_TRUE(ai::openai::negotiate(f, "reasoning_effort must be one of none, low", false));
    EXPECT_EQ(f.reasoning_effort, "none");
    EXPECT_TRUE(ai::openai::negotiate(f, "reasoning_effort: none unsupported", false));
    EXPECT_FALSE(f.reasoning_effort);
    EXPECT_FALSE(ai::openai::negotiate(f, "something else", false));
}

TEST_F(OpenAiTest, IsReasoningModel) {
    EXPECT_TRUE(ai::openai::is_reasoning_model("gpt-5", true));
    EXPECT_TRUE(ai::openai::is_reasoning_model("o1", true));
    EXPECT_TRUE(ai::openai::is_reasoning_model("o4-mini", true));
    EXPECT_FALSE(ai::openai::is_reasoning_model("omni", true));
    EXPECT_FALSE(ai::openai::is_reasoning_model("gpt-4o", true));
    EXPECT_FALSE(ai::openai::is_reasoning_model("gpt-5", false));
    EXPECT_FALSE(ai::openai::is_reasoning_model("GPT-5", true));
}

TEST_F(OpenAiTest, StreamOutcomes) {
    struct Case {
        const char* what;
        Scripted reply;
        std::optional<ProviderError> error;
        std::string text;
    } cases[] = {
        {"CRLF and comments, last event without newline",
         Scripted::stream({": hi\r\n", "data: " + delta("A") + "\r\n\r\n", "data: " + finish("stop")}), {}, "A"},
        {"cut off at the limit with no text", Scripted::stream({sse_events({finish("length"), "[DONE]"})}), {}, ""},
        {"blank reply", Scripted::stream({reply_stream({" \n"})}),
         ProviderError::bad_output("the model returned an empty reply"), ""},
        {"no finish reason and nothing", Scripted::stream({sse_events({"[DONE]"})}),
         ProviderError::bad_output("the model returned an empty reply"), ""},
        {"error event", Scripted::stream({sse_events({delta("x"), R"({"error":{"message":"overloaded"}})"})}),
         ProviderError::server("overloaded"), ""},
        {"text that stops without an end", Scripted::stream({sse_events({delta("half")})}),
         ai::types::incomplete_stream(), ""},
    };
    for (auto& c : cases) {
        server.push(c.reply);
        auto r = client()->complete(simple(), {});
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error(), *c.error) << c.what;
        } else {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
            EXPECT_EQ(r.value().text, c.text) << c.what;
        }
    }
    server.push(Scripted::stream({sse_events({"not json"})}));
    auto bad = client()->complete(simple(), {});
    ASSERT_EQ(bad.error().kind(), Kind::BadOutput);
    EXPECT_EQ(bad.error().message().rfind("bad stream chunk: ", 0), 0u);
}

TEST_F(OpenAiTest, TransportFailures) {
    server.push(Scripted::stream({"data: " + delta("partial") + "\n\n"}, Scripted::End::close_early));
    auto closed = client()->complete(simple(), {});
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().kind(), Kind::Network);

    server.push(Scripted::stream({"data: " + delta("slow") + "\n\n"}, Scripted::End::stall));
    auto stalled = client("gpt-4o", false, false, "sk-test", 300ms)->complete(simple(), {});
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().kind(), Kind::Network);
    EXPECT_EQ(stalled.error().message().find(server.base()), std::string::npos);

    OpenAiCompat nowhere("p", "http://127.0.0.1:1/v1", std::nullopt, "m", false, false, false);
    EXPECT_EQ(nowhere.complete(simple(), {}).error().kind(), Kind::Network);
}

TEST_F(OpenAiTest, ErrorStatuses) {
    server.push(Scripted::body(401, rejection("Incorrect API key provided")));
    EXPECT_EQ(client()->complete(simple(), {}).error(), ProviderError::auth("Incorrect API key provided"));
    server.push(Scripted::body(429, "{}").header("Retry-After", "7"));
    EXPECT_EQ(client()->complete(simple(), {}).error().retry_after(), std::chrono::milliseconds(7000));
    server.push(Scripted::body(429, R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details.","type":"insufficient_quota"}})"));
    auto quota = client()->complete(simple(), {});
    EXPECT_EQ(quota.error().kind(), Kind::Auth);
    EXPECT_EQ(quota.error().user_message(),
              "Your AI provider account has no credits left. Add credits on the provider's billing page (or choose "
              "another provider in AI Model) and try again.");
    server.push(Scripted::body(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"Your credit balance is too low to access the API."}})"));
    EXPECT_EQ(client()->complete(simple(), {}).error().kind(), Kind::Auth);
    server.push(Scripted::body(503, "upstream down", "text/plain"));
    EXPECT_EQ(client()->complete(simple(), {}).error(),
              ProviderError::server("HTTP 503 Service Unavailable: upstream down"));
    // Redirects are not followed: the key would travel to the new address.
    server.push(Scripted::body(307, "").header("Location", server.base() + "/elsewhere"));
    EXPECT_EQ(client()->complete(simple(), {}).error().kind(), Kind::Rejected);
    EXPECT_EQ(server.count(), 6u);
}

TEST_F(OpenAiTest, ListModels) {
    server.push(Scripted::body(200, R"({"data":[{"id":"b"},{"id":3},{"id":"a"},{"name":"x"}]})"));
    auto models = client()->list_models();
    ASSERT_TRUE(models.ok());
    EXPECT_EQ(models.value(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(server.last().path, "/v1/models");
    EXPECT_EQ(server.last().header("Authorization"), "Bearer sk-test");

    server.push(Scripted::body(200, R"({"object":"list"})"));
    EXPECT_TRUE(client("m", false, false, std::nullopt)->list_models().value().empty());
    EXPECT_FALSE(server.last().has_header("Authorization"));

    server.push(Scripted::body(200, "<html>", "text/html"));
    EXPECT_EQ(client()->list_models().error().kind(), Kind::BadOutput);
    server.push(Scripted::body(401, rejection("bad key")));
    EXPECT_EQ(client()->list_models().error(), ProviderError::auth("bad key"));
}

/*
 * Runs the Anthropic and Gemini clients against a scripted HTTP server inside the test process. A
 * test queues replies with push, calls complete or list_models, then compares the result with the
 * expected text, usage or error and, where the request matters, reads back what the server
 * recorded. The helpers build the event streams in each provider's own format, so a test states
 * just the deltas, texts or error type it is about. Replies are used up in the order they were
 * pushed, so a push must come before the call that needs it. Request bodies are compared as exact
 * JSON text, which pins the field names as well as the values.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ai/anthropic.hpp"
#include "ai/gemini.hpp"
#include "ai/openai.hpp"
#include "ai/stand_in.hpp"

using namespace clipwren;
using ai::anthropic::Anthropic;
using ai::gemini::Gemini;
using ai::types::CompletionRequest;
using ai::types::ImagePart;
using ai::types::Message;
using ai::types::MessageRole;
using ai::types::ProviderError;
using ai::types::ReplySchema;
using ai::types::TextPart;
using clipwren::testing::bytewise;
using clipwren::testing::Scripted;
using clipwren::testing::StandIn;
using Kind = ProviderError::Kind;
using namespace std::chrono_literals;

namespace {

// Two tests compare the body made from this request as text, so a change to "Hi" or 64 must be
// made in their expected strings too. Temperature, system and schema stay unset, which is why
// those bodies lack them.
CompletionRequest simple_request() {
    CompletionRequest r;
    r.messages.push_back(Message::user("Hi"));
    r.max_tokens = 64;
    return r;
}

// The blank line at the end closes the event. dump() without an indent writes no line breaks, so
// the JSON fits on a single data line.
std::string named(const std::string& event, const nlohmann::json& data) {
    return "event: " + event + "\ndata: " + data.dump() + "\n\n";
}

// A complete reply around the given deltas. An empty list still gives a properly finished stream,
// which separates "ended without text" from "cut off".
std::string anthropic_stream(std::vector<nlohmann::json> deltas, const std::string& stop = "end_turn") {
    std::string s = named("message_start", {{"type", "message_start"},
                                            {"message", {{"usage", {{"input_tokens", 20},
                                                                    {"cache_read_input_tokens", 4},
                                                                    {"cache_creation_input_tokens", 2}}}}}});
    // A line starting with a colon is a comment in an event stream; the parser has to pass over it
    // without ending or spoiling the reply.
    s += ": ping comment\n\n";
    for (auto& d : deltas) s += named("content_block_delta", {{"type", "content_block_delta"}, {"delta", d}});
    // The output count arrives here and the input and cache counts in message_start, so the client
    // has to merge two events into one usage.
    s += named("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", stop}}}, {"usage", {{"output_tokens", 9}}}});
    s += named("message_stop", {{"type", "message_stop"}});
    return s;
}

// The message is the same for each type, so differing results in the failure table come from the
// type alone.
std::string error_event(const std::string& type) {
    return named("error", {{"type", "error"}, {"error", {{"type", type}, {"message", "it broke"}}}});
}

// Lines end in CRLF here and in LF in named, so both line endings are exercised. There is no event
// line; the data alone tells what the chunk is.
std::string gemini_event(const nlohmann::json& data) { return "data: " + data.dump() + "\r\n\r\n"; }

// Without finish the key is left out altogether, which is how a test builds a stream that stops
// before its end. Each chunk repeats the same usage counts.
nlohmann::json gemini_chunk(std::vector<std::string> texts, std::optional<std::string> finish = std::nullopt) {
    nlohmann::json parts = nlohmann::json::array();
    for (auto& t : texts) parts.push_back({{"text", t}});
    nlohmann::json cand = {{"content", {{"parts", parts}, {"role", "model"}}}};
    if (finish) cand["finishReason"] = *finish;
    return {{"candidates", {cand}}, {"usageMetadata", {{"promptTokenCount", 7}, {"candidatesTokenCount", 3}, {"cachedContentTokenCount", 5}}}};
}

// A loaded machine may hold a reply back for seconds: the clients wait long
// for data, and no test here waits out a stall.
class ProviderTest : public ::testing::Test {
protected:
    // The extra slashes must be dropped when the URL is joined, since the tests expect the path
    // "/v1/messages". Each call returns a new client, so a test about what a client remembers has
    // to keep one.
    std::shared_ptr<Anthropic> anthropic(std::string key = "sk-ant") {
        return std::make_shared<Anthropic>("claude", server.base() + "///", key, "claude-x",
                                           ai::http::Timeouts{30s, 30s});
    }
    // The trailing slashes are there for the same reason as above: the target must come out as
    // "/v1beta/models/...".
    std::shared_ptr<Gemini> gemini(std::string model = "gemini-2.0-flash") {
        return std::make_shared<Gemini>("gem", server.base() + "/v1beta//", "g-key", model,
                                        ai::http::Timeouts{30s, 30s});
    }
    // GoogleTest builds a new fixture object for each test, so queued replies and recorded
    // requests do not carry over.
    StandIn server;
};

}  // namespace

TEST_F(ProviderTest, AnthropicStreamsTextAndToolInput) {
    server.push(Scripted::stream(bytewise(anthropic_stream({{{"type", "text_delta"}, {"text", "Hel"}},
                                                            {{"type", "text_delta"}, {"text", "lo"}}}))));
    std::string fragments;
    // The key field holds key and workspace around a bar, and both halves are trimmed: " sk-ant |
    // ws-1 " gives the headers "sk-ant" and "ws-1" checked below.
    auto c = anthropic(" sk-ant | ws-1 ")->complete(simple_request(), [&](std::string_view f) { fragments += f; });
    ASSERT_TRUE(c.ok()) << c.error().display();
    EXPECT_EQ(c.value().text, "Hello");
    EXPECT_EQ(fragments, "Hello");
    EXPECT_EQ(c.value().finish_reason, "end_turn");
    // In order: input 20, output 9, read from cache 4, written to cache 2.
    EXPECT_EQ(c.value().usage, (ai::types::Usage{20, 9, 4, 2}));
    auto seen = server.last();
    EXPECT_EQ(seen.path, "/v1/messages");
    EXPECT_EQ(seen.header("x-api-key"), "sk-ant");
    EXPECT_EQ(seen.header("anthropic-workspace-id"), "ws-1");
    EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
    // The JSON library keeps object keys sorted, so the text is stable: "max_tokens" comes before
    // "messages" whatever order the client sets them in.
    EXPECT_EQ(seen.body, R"({"max_tokens":64,"messages":[{"content":[{"text":"Hi","type":"text"}],"role":"user"}],)"
                         R"("model":"claude-x","stream":true})");

    // Tool input comes as pieces of JSON text that are not valid alone: {"a": and 1} join to
    // {"a":1}, returned as the reply's text.
    server.push(Scripted::stream({anthropic_stream({{{"type", "input_json_delta"}, {"partial_json", "{\"a\":"}},
                                                    {{"type", "input_json_delta"}, {"partial_json", "1}"}}},
                                                   "tool_use")}));
    auto tool = anthropic()->complete(simple_request(), {});
    ASSERT_TRUE(tool.ok());
    EXPECT_EQ(tool.value().text, "{\"a\":1}");
}

TEST_F(ProviderTest, AnthropicKeyAndWorkspace) {
    ::setenv("ANTHROPIC_WORKSPACE_ID", "env-ws", 1);
    // Both clients are built while the variable is set and read after it is unset, so the
    // workspace must be taken in the constructor. With no bar in the key, the environment supplies
    // it.
    Anthropic plain("a", std::nullopt, "  sk-1  ", "m");
    Anthropic bar("a", std::nullopt, "sk-2|", "m");
    ::unsetenv("ANTHROPIC_WORKSPACE_ID");
    EXPECT_EQ(plain.key(), "sk-1");
    EXPECT_EQ(plain.workspace(), "env-ws");
    EXPECT_EQ(plain.base_url(), "https://api.anthropic.com");
    EXPECT_EQ(bar.key(), "sk-2");
    // A bar with nothing after it means no workspace, and it overrides the "env-ws" that was set
    // when the client was built.
    EXPECT_FALSE(bar.workspace());
}

TEST_F(ProviderTest, AnthropicBody) {
    CompletionRequest r;
    r.messages = {Message{MessageRole::User, {TextPart{"look"}, ImagePart{"QUJD"}}}, Message::assistant("ok")};
    r.system = "  Be kind. ";
    r.temperature = 0.2f;
    // A schema becomes a single tool that tool_choice forces, so the model answers in that
    // structure.
    r.schema = ReplySchema::make("frame", {{"type", "object"}});
    r.max_tokens = 5;
    // 0.2f is widened to double, hence 0.20000000298023224. The system text keeps its outer
    // spaces, although a text of spaces alone is left out, as checked next.
    EXPECT_EQ(ai::anthropic::build_body(r, "m", true).dump(),
              R"({"max_tokens":5,"messages":[{"content":[{"text":"look","type":"text"},)"
              R"({"source":{"data":"QUJD","media_type":"image/jpeg","type":"base64"},"type":"image"}],"role":"user"},)"
              R"({"content":[{"text":"ok","type":"text"}],"role":"assistant"}],"model":"m","stream":true,)"
              R"("system":[{"cache_control":{"type":"ephemeral"},"text":"  Be kind. ","type":"text"}],)"
              R"("temperature":0.20000000298023224,"tool_choice":{"name":"frame","type":"tool"},)"
              R"("tools":[{"description":"Return the result in this exact structure.","input_schema":{"type":"object"},"name":"frame"}]})");
    r.system = "   ";
    EXPECT_FALSE(ai::anthropic::build_body(r, "m", false).contains("system"));
    // The request still holds 0.2 here; the false passed as the last argument is what keeps it out
    // of the body.
    EXPECT_FALSE(ai::anthropic::build_body(r, "m", false).contains("temperature"));
}

TEST_F(ProviderTest, AnthropicTemperatureRejectionIsRetriedOnce) {
    const std::string bad = R"({"type":"error","error":{"type":"invalid_request_error","message":"temperature is not supported"}})";
    server.push(Scripted::body(400, bad));
    server.push(Scripted::stream({anthropic_stream({{{"text", "ok"}}})}));
    server.push(Scripted::body(400, bad));
    // One client serves both calls, because what it learned from the first rejection is kept in
    // the client.
    auto client = anthropic();
    CompletionRequest r = simple_request();
    r.temperature = 0.7f;
    ASSERT_TRUE(client->complete(r, {}).ok());
    // The first call used two replies, the 400 and the stream. This one already goes out without a
    // temperature, so there is nothing to drop for a retry and the 400 is returned as the error.
    auto again = client->complete(r, {});
    EXPECT_EQ(again.error(), ProviderError::rejected("temperature is not supported"));
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].json().contains("temperature"));
    EXPECT_FALSE(seen[1].json().contains("temperature"));
    EXPECT_FALSE(seen[2].json().contains("temperature"));
}

// Case 0 is the exception: a reply cut at max_tokens with no text succeeds, so its error entry is
// a filler that is not compared. The same empty stream with "end_turn" is bad output. The last
// case has a delta but no closing events, so it counts as incomplete.
TEST_F(ProviderTest, AnthropicFailures) {
    struct Case {
        Scripted reply;
        ProviderError error;
    } cases[] = {
        {Scripted::stream({anthropic_stream({}, "max_tokens")}), ProviderError::bad_output("x")},
        {Scripted::stream({anthropic_stream({}, "end_turn")}),
         ProviderError::bad_output("the model returned an empty reply")},
        {Scripted::stream({error_event("overloaded_error")}), ProviderError::server("it broke")},
        {Scripted::stream({error_event("rate_limit_error")}), ProviderError::rate_limited()},
        {Scripted::stream({error_event("permission_error")}), ProviderError::auth("it broke")},
        {Scripted::stream({error_event("strange_error")}), ProviderError::rejected("it broke")},
        {Scripted::stream({named("error", {{"type", "error"}})}), ProviderError::rejected("stream error")},
        {Scripted::body(400, R"({"error":{"message":"header anthropic-workspace-id is required"}})"),
         ProviderError::rejected("this Anthropic key is not tied to a workspace. Create a new key inside a workspace "
                                 "in the Anthropic Console (Settings → API keys), or enter the key as "
                                 "key|workspace-id")},
        {Scripted::stream({named("content_block_delta", {{"type", "content_block_delta"}, {"delta", {{"text", "cut"}}}})}),
         ai::types::incomplete_stream()},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        server.push(cases[i].reply);
        auto r = anthropic()->complete(simple_request(), {});
        if (i == 0) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.value().text, "");
            EXPECT_EQ(r.value().finish_reason, "max_tokens");
            continue;
        }
        ASSERT_FALSE(r.ok()) << i;
        EXPECT_EQ(r.error(), cases[i].error) << i;
    }
    // An event that is not JSON is skipped, and the good stream after it still gives its text.
    server.push(Scripted::stream({"data: not json\n\n", anthropic_stream({{{"text", "fine"}}})}));
    EXPECT_EQ(anthropic()->complete(simple_request(), {}).value().text, "fine");
}

TEST_F(ProviderTest, AnthropicListModels) {
    server.push(Scripted::body(200, R"({"data":[{"id":"b"},{"id":"a"},{"x":1}]})"));
    // The server's order is kept, not sorted, and the entry without an id is dropped. A reply
    // without "data" gives an empty list rather than an error.
    EXPECT_EQ(anthropic()->list_models().value(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(server.last().target, "/v1/models?limit=100");
    server.push(Scripted::body(200, R"({})"));
    EXPECT_TRUE(anthropic()->list_models().value().empty());
}

TEST_F(ProviderTest, GeminiStreams) {
    std::string stream = gemini_event(gemini_chunk({"Hel", "lo"})) + gemini_event(gemini_chunk({" you"}, "STOP"));
    server.push(Scripted::stream(bytewise(stream)));
    std::string fragments;
    // The model name is escaped as one path segment: "/" becomes %2F and the space %20, so it
    // cannot add a level to the path.
    auto c = gemini("models/x y")->complete(simple_request(), [&](std::string_view f) { fragments += f; });
    ASSERT_TRUE(c.ok()) << c.error().display();
    EXPECT_EQ(c.value().text, "Hello you");
    EXPECT_EQ(fragments, "Hello you");
    EXPECT_EQ(c.value().finish_reason, "STOP");
    // The part of the prompt the service's prefix cache served is read too.
    EXPECT_EQ(c.value().usage, (ai::types::Usage{7, 3, 5, 0}));
    auto seen = server.last();
    EXPECT_EQ(seen.target, "/v1beta/models/models%2Fx%20y:streamGenerateContent?alt=sse");
    EXPECT_EQ(seen.header("x-goog-api-key"), "g-key");
    EXPECT_EQ(seen.body, R"({"contents":[{"parts":[{"text":"Hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":64}})");
}

TEST_F(ProviderTest, GeminiBodyAndSchema) {
    CompletionRequest r;
    r.messages = {Message::user("q"), Message{MessageRole::Assistant, {ImagePart{"QUJD"}}}};
    r.system = "sys";
    r.temperature = 0.2f;
    r.max_tokens = 9;
    // The schema is rewritten for Gemini: "$schema", "additionalProperties", "default" and the
    // keyword "title" go, "const" becomes a one-value "enum", and "oneOf" becomes "anyOf". The
    // property that is itself called "title" must survive, so names under "properties" are not
    // treated as keywords.
    r.schema = ReplySchema::make("x", nlohmann::json::parse(R"({
        "$schema": "https://json-schema.org/draft/2020-12/schema", "title": "Reply",
        "type": "object", "additionalProperties": false, "required": ["title", "kind"],
        "properties": {
            "title": {"type": "string", "title": "Title", "default": ""},
            "kind": {"const": "article"},
            "items": {"type": "array", "items": {"oneOf": [{"type": "string"}, {"type": "null"}]}}
        }})"));
    EXPECT_EQ(ai::gemini::build_body(r).dump(),
              R"({"contents":[{"parts":[{"text":"q"}],"role":"user"},{"parts":[{"inline_data":{"data":"QUJD","mime_type":"image/jpeg"}}],"role":"model"}],)"
              R"("generationConfig":{"maxOutputTokens":9,"responseMimeType":"application/json","responseSchema":)"
              R"({"properties":{"items":{"items":{"anyOf":[{"type":"string"},{"type":"null"}]},"type":"array"},)"
              R"("kind":{"enum":["article"]},"title":{"type":"string"}},"required":["title","kind"],"type":"object"},)"
              R"("temperature":0.20000000298023224},"systemInstruction":{"parts":[{"text":"sys"}]}})");
}

// A block reason fails the call even after text has arrived. A lone space counts as empty and is
// reported as such, though that chunk also lacks a finish reason; "half" has text but no finish
// reason, so it is incomplete.
TEST_F(ProviderTest, GeminiFailures) {
    struct Case {
        std::string stream;
        ProviderError error;
    } cases[] = {
        {gemini_event(gemini_chunk({"text"})) + gemini_event({{"promptFeedback", {{"blockReason", "SAFETY"}}}}),
         ProviderError::bad_output("the request was blocked by the provider's safety filter (SAFETY)")},
        {gemini_event(gemini_chunk({}, "MAX_TOKENS")),
         ProviderError::bad_output("the model returned an empty reply (finish reason: MAX_TOKENS)")},
        {gemini_event(gemini_chunk({" "})), ProviderError::bad_output("the model returned an empty reply (finish reason: unknown)")},
        {gemini_event({{"error", {{"message", "backend"}}}}), ProviderError::server("backend")},
        {gemini_event(gemini_chunk({"half"})), ai::types::incomplete_stream()},
    };
    for (auto& c : cases) {
        server.push(Scripted::stream({c.stream}));
        auto r = gemini()->complete(simple_request(), {});
        ASSERT_FALSE(r.ok()) << c.stream;
        EXPECT_EQ(r.error(), c.error);
    }
    server.push(Scripted::stream({"data: {oops\n\n"}));
    EXPECT_EQ(gemini()->complete(simple_request(), {}).error().kind(), Kind::BadOutput);
    // A connection dropped mid-reply is a network error, unlike the "half" case, where the stream
    // ends normally but without a finish reason.
    server.push(Scripted::stream({gemini_event(gemini_chunk({"part"}))}, Scripted::End::close_early));
    EXPECT_EQ(gemini()->complete(simple_request(), {}).error().kind(), Kind::Network);
    server.push(Scripted::body(429, R"({"error":{"code":429,"message":"Resource has been exhausted"}})"));
    EXPECT_EQ(gemini()->complete(simple_request(), {}).error().kind(), Kind::RateLimited);
}

TEST_F(ProviderTest, GeminiListModels) {
    server.push(Scripted::body(200, R"({"models":[
        {"name":"models/gemini-a","supportedGenerationMethods":["generateContent","countTokens"]},
        {"name":"models/embed","supportedGenerationMethods":["embedContent"]},
        {"name":"models/plain"},
        {"displayName":"nameless"}]})"));
    // A model stays if it lists generateContent or lists no methods at all. The "models/" prefix
    // is removed, and the entry without a name is dropped.
    EXPECT_EQ(gemini()->list_models().value(), (std::vector<std::string>{"gemini-a", "plain"}));
    EXPECT_EQ(server.last().target, "/v1beta/models?pageSize=200");
    EXPECT_EQ(Gemini("g", std::nullopt, "k", "m").base_url(), "https://generativelanguage.googleapis.com/v1beta");
}

// A pause or cancel while a cloud reply streams in: each client drops the
// request and ends with the stopped error, never with the part it read.
TEST_F(ProviderTest, AStopDropsTheStreamOfEveryCloudClient) {
    const std::string openai_head =
        "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", "Hel"}}}}}}}.dump() + "\n\n";
    const std::string anthropic_head =
        named("message_start", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 2}}}}}}) +
        named("content_block_delta", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "Hel"}}}});
    const std::string gemini_head = gemini_event(gemini_chunk({"Hel"}));
    struct Case {
        const char* name;
        std::string head;
        std::shared_ptr<ai::types::LlmProvider> client;
    };
    const Case cases[] = {
        {"openai", openai_head,
         std::make_shared<ai::openai::OpenAiCompat>("compatible", server.base() + "/v1", std::nullopt, "m", false,
                                                    false, false)},
        {"anthropic", anthropic_head, anthropic()},
        {"gemini", gemini_head, gemini()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rest of the reply never comes while the request is held.
        server.push(Scripted::stream({c.head}, Scripted::End::stall));
        bool stop = false;
        auto request = simple_request();
        // The callback reads stop by reference, so stop has to outlive the call; it is a local of
        // the loop body and does.
        request.cancelled = [&stop] { return stop; };
        std::string seen;
        auto r = c.client->complete(std::move(request), [&](std::string_view piece) {
            seen += piece;
            stop = true;  // pressed as the first words arrive
        });
        EXPECT_EQ(seen, "Hel");
        // r->text is evaluated only when the assertion fails, that is, when r does hold a value.
        ASSERT_FALSE(r.ok()) << r->text;
        EXPECT_EQ(r.error(), ai::types::stopped());
    }
}

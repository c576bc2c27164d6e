// The local client against the real llama-server the build places beside the
// program, with a small random model: the replies are gibberish, the wire is real.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "ai/local.hpp"
#include "ai/openai.hpp"
#include "sidecar/mod.hpp"
#include "sidecar/server.hpp"
#include "support/real_servers.hpp"
#include "support/temp_dir.hpp"
#include "util/http.hpp"

using namespace clipwren;
using ai::types::CompletionRequest;
using ai::types::Message;
using ai::types::ProviderError;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class RealLocal : public ::testing::Test {
protected:
    void SetUp() override {
        clipwren::testing::use_two_processors();
        sidecar::override_program_dir(clipwren::testing::program_dir());
        clipwren::testing::install_model(data, clipwren::testing::tiny_llama_model(), "tiny-llama.gguf");
        sidecar::server::Options o;
        o.ready_poll = 50ms;
        o.stop_wait = 10s;
        servers = sidecar::server::Servers::create(data, o);
        auto inner = std::make_shared<ai::openai::OpenAiCompat>("local", "http://127.0.0.1", std::nullopt, "local",
                                                                false, true, false);
        client = std::make_shared<ai::local::LocalLlama>(data, inner, servers);
    }
    void TearDown() override {
        servers->stop_all();
        sidecar::override_program_dir(std::nullopt);
    }

    static CompletionRequest ask(std::string text, std::uint32_t max_tokens = 16) {
        CompletionRequest r;
        r.system = "You write short titles.";
        r.messages.push_back(Message::user(std::move(text)));
        r.max_tokens = max_tokens;
        return r;
    }

    long server_pid() {
        std::ifstream in(servers->state_dir() / "llama-server.pid");
        return in ? nlohmann::json::parse(in).at("pid").get<long>() : 0;
    }

    clipwren::testing::TempDir tmp;
    fs::path data = tmp / "data";
    std::shared_ptr<sidecar::server::Servers> servers;
    std::shared_ptr<ai::local::LocalLlama> client;
};

}  // namespace

TEST_F(RealLocal, PlainAndStreamedRepliesComeFromOneServer) {
    EXPECT_EQ(client->list_models().value(), std::vector<std::string>{"tiny-llama.gguf"});
    auto plain = client->complete(ask("Name this video."), {});
    ASSERT_TRUE(plain.ok()) << plain.error().display();
    EXPECT_FALSE(plain->text.empty());
    EXPECT_GT(plain->usage.output_tokens, 0u);
    const long pid = server_pid();

    std::string streamed;
    int pieces = 0;
    auto live = client->complete(ask("Name it again."), [&](std::string_view piece) {
        streamed += piece;
        ++pieces;
    });
    ASSERT_TRUE(live.ok()) << live.error().display();
    EXPECT_EQ(streamed, live->text);
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(server_pid(), pid);  // the same arguments reuse the running server
}

TEST_F(RealLocal, ASchemaMakesEvenRandomWeightsAnswerInShape) {
    const nlohmann::json schema = {
        {"type", "object"},
        {"properties",
         {{"title", {{"type", "string"}, {"maxLength", 24}}},
          {"tags", {{"type", "array"}, {"items", {{"type", "string"}, {"maxLength", 8}}}, {"maxItems", 2}}}}},
        {"required", {"title", "tags"}},
        {"additionalProperties", false}};
    auto request = ask("Give a title and tags as JSON.", 200);
    request.schema = ai::types::ReplySchema::make("title_reply", schema);
    for (bool stream : {false, true}) {
        auto r = client->complete(request, stream ? ai::types::OnFragment([](std::string_view) {}) : ai::types::OnFragment{});
        ASSERT_TRUE(r.ok()) << r.error().display();
        auto reply = nlohmann::json::parse(r->text, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << r->text;
        ASSERT_TRUE(reply.contains("title") && reply["title"].is_string()) << r->text;
        EXPECT_LE(reply["title"].get<std::string>().size(), 24u * 4);
        ASSERT_TRUE(reply.contains("tags") && reply["tags"].is_array()) << r->text;
        EXPECT_LE(reply["tags"].size(), 2u);
        EXPECT_EQ(reply.size(), 2u) << r->text;
    }
}

TEST_F(RealLocal, APromptLongerThanTheContextIsTheServersRefusal) {
    // The context is sized from the model file and this computer's memory
    // (16384 tokens for a file this small); far more words than that.
    std::string words;
    for (int i = 0; i < 24000; ++i) words += "w" + std::to_string(i % 97) + " ";
    auto r = client->complete(ask(words), {});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().kind(), ProviderError::Kind::Network) << r.error().display();
    EXPECT_NE(r.error().display().find("context"), std::string::npos) << r.error().display();
    // The server is still there for the next call.
    auto after = client->complete(ask("Short one."), {});
    ASSERT_TRUE(after.ok()) << after.error().display();
}

TEST_F(RealLocal, AStructuredCallThatStartsLikeTheLastReadsOnlyItsNewEnd) {
    // A transcript that two calls share, then what each asks.
    std::string transcript = "Transcript:\n";
    for (int i = 0; i < 80; ++i)
        transcript += "[" + std::to_string(i * 4000) + "] we open the export panel and pick preset " +
                      std::to_string(i) + "\n";
    const nlohmann::json schema = {{"type", "object"},
                                   {"properties", {{"title", {{"type", "string"}, {"maxLength", 24}}}}},
                                   {"required", {"title"}},
                                   {"additionalProperties", false}};
    auto call = [&](const std::string& text) {
        auto request = ask(text, 2);
        request.schema = ai::types::ReplySchema::make("title_reply", schema);
        auto r = client->complete(request, {});
        EXPECT_TRUE(r.ok()) << r.error().display();
        return r.ok() ? r->usage : ai::types::Usage{};
    };
    const auto first = call(transcript + "\nGive the first part a title.");
    const auto second = call(transcript + "\nGive the second part a title.");
    ASSERT_GT(first.input_tokens, 1000u);
    EXPECT_LT(first.cache_read_tokens, 100u);  // a fresh server reads it all
    ASSERT_GE(second.input_tokens, second.cache_read_tokens);
    EXPECT_GT(second.cache_read_tokens, first.input_tokens - 50);
    EXPECT_LT(second.input_tokens - second.cache_read_tokens, 50u);
    // Another transcript is read again, from its first difference on.
    const auto other = call("Transcript:\n[0] a talk about gardens\n\nGive it a title.");
    EXPECT_LT(other.cache_read_tokens, 100u);
}

// A pause or cancel while the real server is still writing a long reply: the
// call ends with the stopped error instead of the reply, and the server sees
// the request dropped and stops writing.
TEST_F(RealLocal, AStoppedCallIsDroppedAndTheServerStopsWriting) {
    const auto choice = ai::local::choose_model(data, false);
    ASSERT_TRUE(choice);
    // The same arguments as the client's, so that both use this one server.
    auto lease = servers->ensure(sidecar::Sidecar::llama_server, ai::local::server_args(*choice), "/health", true);
    ASSERT_TRUE(lease.ok()) << lease.error();
    auto writing = [&]() -> std::optional<bool> {
        clipwren::http::Request r;
        r.url = lease->base_url + "/slots";
        if (lease->api_key) r.headers.push_back({"Authorization", "Bearer " + *lease->api_key, true});
        r.total_timeout = 10s;
        auto got = clipwren::http::send(r);
        if (!got.ok() || got->status != 200) return std::nullopt;
        auto slots = nlohmann::json::parse(got->body, nullptr, false);
        if (!slots.is_array() || slots.empty()) return std::nullopt;
        return slots[0].value("is_processing", false);
    };
    auto until = [](const std::function<bool()>& condition, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };

    // Random weights and no schema write until the limit: minutes of tokens.
    std::atomic<bool> stop{false};
    auto request = ask("Tell the whole story of the video, at length.", 16000);
    request.cancelled = [&stop] { return stop.load(); };
    bool seen_writing = false;
    std::thread presser([&] {
        seen_writing = until([&] { return writing() == true; }, 120s);
        stop = true;
    });
    auto reply = client->complete(std::move(request), [](std::string_view) {});
    presser.join();
    ASSERT_TRUE(seen_writing) << "the server never started writing";
    ASSERT_FALSE(reply.ok()) << "the whole reply came back: " << reply->text.size() << " bytes";
    EXPECT_EQ(reply.error(), ai::types::stopped());
    EXPECT_TRUE(until([&] { return writing() == false; }, 60s)) << "the server still writes the dropped reply";

    // Stopped before it is sent: no request at all, and the server stays free.
    auto again = ask("Name it.");
    again.cancelled = [] { return true; };
    auto refused = client->complete(std::move(again), {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), ai::types::stopped());
    auto after = client->complete(ask("Short one."), {});
    EXPECT_TRUE(after.ok()) << after.error().display();
}

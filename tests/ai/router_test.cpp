#include "ai/router.hpp"

#include <gtest/gtest.h>

#include "ai/config.hpp"
#include "ai/fakes.hpp"
#include "ai/fixture.hpp"
#include "ai/stand_in.hpp"
#include "util/http.hpp"

using namespace clipwren;
using ai::config::AiSettings;
using ai::config::ProviderConfig;
using ai::config::ProviderKind;
using ai::router::Role;
using ai::router::Router;
using ai::types::CompletionRequest;
using ai::types::ImagePart;
using ai::types::Message;
using ai::types::MessageRole;
using ai::types::ProviderError;
using ai::types::TextPart;
using jobs::model::AiMode;
using clipwren::testing::done;
using clipwren::testing::MemoryKeys;
using clipwren::testing::Scripted;
using clipwren::testing::ScriptedProvider;
using clipwren::testing::sse_events;
using clipwren::testing::StandIn;
using namespace std::chrono_literals;

namespace {

std::string openai_reply(const std::string& text) {
    return sse_events({nlohmann::json({{"choices", {{{"delta", {{"content", text}}}, {"finish_reason", "stop"}}}}}).dump(),
                       "[DONE]"});
}

CompletionRequest text_request(std::string text = "hello") {
    CompletionRequest r;
    r.messages.push_back(Message::user(std::move(text)));
    r.max_tokens = 10;
    return r;
}

ProviderConfig provider(std::string id, ProviderKind kind, std::optional<std::string> base, bool requires_key = true) {
    ProviderConfig c;
    c.id = id;
    c.kind = kind;
    c.name = "Provider " + id;
    c.base_url = std::move(base);
    c.model = "model-1";
    c.requires_key = requires_key;
    return c;
}

class RouterTest : public clipwren::testing::AiDbTest {
protected:
    void SetUp() override {
        AiDbTest::SetUp();
        keys = std::make_shared<MemoryKeys>();
        local = std::make_shared<ScriptedProvider>("local", false);
        router = std::make_shared<Router>(db, keys, local);
        router->set_sleep([this](std::chrono::milliseconds d) { waits.push_back(d); });
    }
    void store(std::vector<ProviderConfig> providers, std::optional<std::string> def = std::nullopt) {
        ASSERT_TRUE(db.save_ai_settings(AiSettings{std::move(providers), std::move(def)}).ok());
    }
    // A cloud provider (the OpenAI kind is always cloud) served by the stand-in.
    void store_cloud() {
        store({provider("openai", ProviderKind::OpenAi, server.base() + "/v1")});
        keys->keys["openai"] = "sk-cloud-key";
    }

    std::shared_ptr<MemoryKeys> keys;
    std::shared_ptr<ScriptedProvider> local;
    std::shared_ptr<Router> router;
    std::vector<std::chrono::milliseconds> waits;
    StandIn server;
};

}  // namespace

TEST_F(RouterTest, RoutesByRole) {
    local->push(done("from local"));
    auto r = router->complete({{"write", "cloud"}}, Role::Outline, AiMode::hybrid, text_request(), {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().text, "from local");

    for (const jobs::model::Routing& routing :
         std::vector<jobs::model::Routing>{{{"write", "cloud"}}, {{"write", "missing"}}, {{"write", "OpenAI"}}}) {
        auto none = router->complete(routing, Role::Write, AiMode::cloud, text_request(), {});
        EXPECT_EQ(none.error(), ProviderError::other(std::string(ai::router::kNoProvider)));
    }

    store_cloud();
    server.push(Scripted::stream({openai_reply("from cloud")}));
    auto cloud = router->complete({{"write", "openai"}}, Role::Write, AiMode::cloud, text_request(), {});
    ASSERT_TRUE(cloud.ok()) << cloud.error().display();
    EXPECT_EQ(cloud.value().text, "from cloud");
    EXPECT_EQ(server.last().header("Authorization"), "Bearer sk-cloud-key");
}

TEST_F(RouterTest, DefaultCloudProvider) {
    store({provider("a", ProviderKind::OpenAi, "https://a.example/v1"), provider("b", ProviderKind::Gemini, std::nullopt)},
          "b");
    keys->keys = {{"a", "k-a"}, {"b", "k-b"}};
    EXPECT_EQ(router->resolve("cloud").value()->id(), "b");
    store({provider("a", ProviderKind::OpenAi, "https://a.example/v1")}, "gone");
    EXPECT_EQ(router->resolve("cloud").value()->id(), "a");
    ASSERT_TRUE(db.set_setting("ai", "{not json").ok());
    EXPECT_EQ(router->resolve("cloud").error(), ProviderError::other(std::string(ai::router::kNoProvider)));
}

TEST_F(RouterTest, RetriesWithTheServersDelayCapped) {
    local->push(ProviderError::rate_limited(120s));
    local->push(ProviderError::server("HTTP 503 Service Unavailable: busy"));
    local->push(done("third time"));
    auto r = router->complete({}, Role::Write, AiMode::local, text_request(), {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{60s, 4s}));
    EXPECT_EQ(local->requests().size(), 3u);

    waits.clear();
    for (int i = 0; i < 3; ++i) local->push(ProviderError::rate_limited());
    auto limited = router->complete({}, Role::Write, AiMode::local, text_request(), {});
    EXPECT_EQ(limited.error(), ProviderError::rate_limited());
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s}));

    waits.clear();
    local->push(ProviderError::rate_limited(0s));
    local->push(ProviderError::network("reset"));
    local->push(done("ok"));
    ASSERT_TRUE(router->complete({}, Role::Write, AiMode::local, text_request(), {}).ok());
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{0s, 4s}));
}

// A pause or cancel of the job: nothing is retried or sent anywhere else, and
// a wait before a retry ends at its next short step.
TEST_F(RouterTest, AStoppedCallIsNeitherRetriedNorWaitedFor) {
    const auto stopped = ai::types::stopped();
    {
        // Asked during the minute a rate limit asks to wait.
        bool stop = false;
        auto request = text_request();
        request.cancelled = [&stop] { return stop; };
        router->set_sleep([&](std::chrono::milliseconds d) {
            waits.push_back(d);
            if (waits.size() == 3) stop = true;
        });
        local->push(ProviderError::rate_limited(60s));
        auto r = router->complete({}, Role::Write, AiMode::local, request, {});
        EXPECT_EQ(r.error(), stopped);
        EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>(3, 200ms)));
        EXPECT_EQ(local->requests().size(), 1u);
    }
    {
        // Asked while the call ran: its failure is the stop, not a server error to retry.
        waits.clear();
        int polls = 0;
        auto request = text_request();
        request.cancelled = [&polls] { return ++polls > 1; };
        local->push(ProviderError::server("HTTP 503 Service Unavailable: busy"));
        auto r = router->complete({}, Role::Write, AiMode::local, request, {});
        EXPECT_EQ(r.error(), stopped);
        EXPECT_TRUE(waits.empty());
        EXPECT_EQ(local->requests().size(), 2u);
    }
    {
        // Asked before: nothing is sent, to the local model or the cloud.
        store_cloud();
        auto request = text_request();
        request.cancelled = [] { return true; };
        for (const char* route : {"local", "openai"}) {
            auto r = router->complete({{"write", route}}, Role::Write, AiMode::cloud, request, {});
            EXPECT_EQ(r.error(), stopped) << route;
        }
        EXPECT_EQ(local->requests().size(), 2u);
        EXPECT_EQ(server.count(), 0u);
    }
}

TEST_F(RouterTest, OtherFailuresAreNotRetried) {
    for (auto e : {ProviderError::bad_output("x"), ProviderError::auth("x"), ProviderError::rejected("x"),
                   ProviderError::other("x")}) {
        const auto before = local->requests().size();
        local->push(e);
        EXPECT_EQ(router->complete({}, Role::Write, AiMode::local, text_request(), {}).error(), e);
        EXPECT_EQ(local->requests().size(), before + 1);
    }
    EXPECT_TRUE(waits.empty());
}

TEST_F(RouterTest, RetriesAgainstAStandIn) {
    store_cloud();
    server.push(Scripted::body(503, "busy", "text/plain"));
    server.push(Scripted::body(429, "{}").header("Retry-After", "3"));
    server.push(Scripted::stream({openai_reply("finally")}));
    auto r = router->complete({{"write", "cloud"}}, Role::Write, AiMode::cloud, text_request(), {});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value().text, "finally");
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 3s}));
}

TEST_F(RouterTest, PrivacyRules) {
    store_cloud();
    auto local_mode = router->complete({{"write", "cloud"}}, Role::Write, AiMode::local, text_request(), {});
    ASSERT_FALSE(local_mode.ok());
    EXPECT_EQ(local_mode.error().kind(), ProviderError::Kind::Privacy);
    EXPECT_EQ(local_mode.error().user_message(),
              "blocked by privacy settings: “Free, on your computer” never sends anything to a cloud AI provider. Choose "
              "“Mixed” or “ChatGPT or another cloud model”, or route this step to the local model.");

    CompletionRequest pictures;
    pictures.messages = {Message{MessageRole::User, {ImagePart{"QUJD"}, TextPart{"caption this"}}},
                         Message{MessageRole::User, {ImagePart{"REVG"}}}};
    auto frames = router->complete({{"describe_frames", "cloud"}}, Role::DescribeFrames, AiMode::hybrid, pictures, {});
    EXPECT_EQ(frames.error(),
              ProviderError::privacy("“Mixed” never sends video frames to a cloud provider, so frames must be "
                                     "described by the local model."));
    EXPECT_EQ(server.count(), 0u);

    server.push(Scripted::stream({openai_reply("text only")}));
    ASSERT_TRUE(router->complete({{"segment", "cloud"}}, Role::Segment, AiMode::hybrid, pictures, {}).ok());
    EXPECT_EQ(server.last().json()["messages"].dump(), R"([{"content":"caption this","role":"user"}])");

    server.push(Scripted::stream({openai_reply("no pictures")}));
    EXPECT_TRUE(
        router->complete({{"describe_frames", "cloud"}}, Role::DescribeFrames, AiMode::hybrid, text_request(), {}).ok());
    server.push(Scripted::stream({openai_reply("all allowed")}));
    EXPECT_TRUE(router->complete({{"describe_frames", "cloud"}}, Role::DescribeFrames, AiMode::cloud, pictures, {}).ok());
    EXPECT_TRUE(server.last().body.find("QUJD") != std::string::npos);

    // A compatible server on this computer is not a cloud provider.
    store({provider("ollama", ProviderKind::OpenAiCompatible, server.base() + "/v1", false)});
    server.push(Scripted::stream({openai_reply("local server")}));
    auto on_loopback = router->complete({{"write", "ollama"}}, Role::Write, AiMode::local, text_request(), {});
    ASSERT_TRUE(on_loopback.ok()) << on_loopback.error().display();
    EXPECT_FALSE(server.last().has_header("Authorization"));
}

TEST_F(RouterTest, ClientCacheFollowsConfigurationAndKey) {
    ProviderConfig c = provider("openai", ProviderKind::OpenAi, std::nullopt);
    keys->keys["openai"] = "sk-aaaa-1234";
    auto first = router->provider_for_config(c).value();
    EXPECT_EQ(router->provider_for_config(c).value(), first);
    c.name = "Renamed";
    auto renamed = router->provider_for_config(c).value();
    EXPECT_NE(renamed, first);
    // A new key with the same masked form still renews the client.
    keys->keys["openai"] = "sk-bbbb-1234";
    auto rekeyed = router->provider_for_config(c).value();
    EXPECT_NE(rekeyed, renamed);
    EXPECT_EQ(router->provider_for_config(c).value(), rekeyed);
    c.vision = true;
    EXPECT_NE(router->provider_for_config(c).value(), rekeyed);
}

TEST_F(RouterTest, KeyStoreFailures) {
    keys->fail_get = true;
    EXPECT_EQ(router->provider_for_config(provider("openai", ProviderKind::OpenAi, std::nullopt)).error(),
              ProviderError::other("could not read the API key: the store is locked"));
    // A server that needs no key keeps working.
    EXPECT_TRUE(router->provider_for_config(provider("lan", ProviderKind::OpenAiCompatible, "http://192.168.1.9:8080/v1", false)).ok());
}

TEST(BuildProvider, Checks) {
    auto c = provider("x", ProviderKind::OpenAiCompatible, "   ");
    EXPECT_EQ(ai::router::build_provider(c, "k").error(), ProviderError::other("Enter the server address for Provider x."));
    c.base_url = "https://llm.example/v1";
    EXPECT_EQ(ai::router::build_provider(c, "").error(),
              ProviderError::other("Add an API key for Provider x in AI Model."));
    c.model = "  ";
    EXPECT_EQ(ai::router::build_provider(c, "k").error(),
              ProviderError::other("Choose a model for Provider x in AI Model."));
    c.model = "m";
    c.requires_key = false;
    EXPECT_TRUE(ai::router::build_provider(c, "").ok());
    EXPECT_TRUE(ai::router::build_provider(c, std::nullopt).value()->is_cloud());

    for (auto kind : {ProviderKind::OpenAi, ProviderKind::Anthropic, ProviderKind::Gemini}) {
        auto k = provider("k", kind, std::nullopt, false);
        EXPECT_EQ(ai::router::build_provider(k, std::nullopt).error().message(),
                  "Add an API key for Provider k in AI Model.");
        auto built = ai::router::build_provider(k, "key");
        ASSERT_TRUE(built.ok());
        EXPECT_TRUE(built.value()->is_cloud());
        EXPECT_EQ(built.value()->id(), "k");
    }
    // Keys never go over plain http to another computer.
    auto remote = provider("r", ProviderKind::OpenAi, "http://10.1.2.3/v1");
    EXPECT_EQ(ai::router::build_provider(remote, "key").error(),
              ProviderError::other("The server address for Provider r must start with https:// to send its API key."));
    auto lan = provider("lan", ProviderKind::OpenAiCompatible, "HTTP://10.1.2.3:8000/v1", false);
    EXPECT_TRUE(ai::router::build_provider(lan, "stale-key").ok());
}

// Whatever address a client is given, a login in it reaches no server: not
// as a Basic login, not in the request line, not beside the client's key.
TEST(BuildProvider, NoRequestCarriesTheLoginOfItsAddress) {
    StandIn server;
    const std::string host = server.base().substr(std::string("http://").size());
    struct Case {
        ProviderKind kind;
        std::string path;
        std::optional<std::string> key;
        std::string key_header, key_value;
    };
    for (const Case& c : std::vector<Case>{
             {ProviderKind::OpenAiCompatible, "/v1", std::nullopt, "Authorization", "<none>"},
             {ProviderKind::OpenAiCompatible, "/v1", "sk-compat-1", "Authorization", "Bearer sk-compat-1"},
             {ProviderKind::OpenAi, "/v1", "sk-open-22", "Authorization", "Bearer sk-open-22"},
             {ProviderKind::Anthropic, "", "sk-ant-333", "x-api-key", "sk-ant-333"},
             {ProviderKind::Gemini, "/v1beta", "g-key-4444", "x-goog-api-key", "g-key-4444"},
         }) {
        for (const std::string login : {"me:s3cret@", "me:s3/cr?et@", "me@"}) {
            auto config = provider("p", c.kind, "http://" + login + host + c.path, c.key.has_value());
            auto client = ai::router::build_provider(config, c.key);
            ASSERT_TRUE(client.ok()) << login << " " << client.error().message();
            const std::size_t before = server.count();
            (void)client.value()->list_models();
            (void)client.value()->complete(text_request(), {});
            const auto seen = server.seen();
            ASSERT_EQ(seen.size(), before + 2) << login;
            for (std::size_t i = before; i < seen.size(); ++i) {
                const auto& r = seen[i];
                EXPECT_EQ(r.header(c.key_header), c.key_value) << login << " " << r.target;
                if (c.key_header != "Authorization") {
                    EXPECT_FALSE(r.has_header("Authorization")) << login << r.target;
                }
                EXPECT_EQ(r.header("Host"), host) << login;
                for (const auto& [name, value] : r.headers) {
                    EXPECT_EQ(value.find("me:"), std::string::npos) << name << ": " << value;
                    EXPECT_EQ(value.find("bWU6"), std::string::npos) << name << ": " << value;  // "me:" in Base64
                }
                EXPECT_EQ(r.target.find("s3"), std::string::npos) << r.target;
            }
        }
    }
}

TEST(Loopback, HostsOfThisComputer) {
    struct Case {
        const char* url;
        bool loopback;
    } cases[] = {
        {"http://LOCALHOST:11434/v1", true},     {"http://127.0.0.2:8080", true},
        {"http://[::1]:8080/v1", true},          {"http://user:pw@127.0.0.1:5/x", true},
        {"localhost:8080", true},                {"https://127.255.255.254", true},
        {"http://0.0.0.0:8080", false},          {"http://localhost.example.com", false},
        {"http://mylocalhost", false},           {"http://127.example.com/v1", false},
        {"http://127.0.0.1.example.com", false}, {"http://[::2]", false},
        {"http://10.0.0.1", false},              {"http://evil.com#@127.0.0.1", false},
        {"http://evil.com/127.0.0.1", false},    {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(http::is_loopback_url(c.url), c.loopback) << c.url;
    EXPECT_TRUE(http::is_plain_http_remote("http://192.168.0.2/v1"));
    EXPECT_FALSE(http::is_plain_http_remote("https://192.168.0.2/v1"));
    EXPECT_FALSE(http::is_plain_http_remote("http://127.0.0.1:9/v1"));
}

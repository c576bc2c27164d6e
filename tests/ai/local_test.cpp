#include "ai/local.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "models/catalog.hpp"
#include "models/manager.hpp"
#include "sidecar/mod.hpp"
#include "sidecar/server.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_dir.hpp"

using namespace clipwren;
using ai::local::LocalLlama;
using ai::types::CompletionRequest;
using ai::types::ImagePart;
using ai::types::Message;
using ai::types::MessageRole;
using ai::types::ProviderError;
using ai::types::TextPart;
using models::catalog::ModelRole;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

CompletionRequest text(std::string t = "hello there") {
    CompletionRequest r;
    r.messages.push_back(Message::user(std::move(t)));
    r.max_tokens = 50;
    return r;
}

CompletionRequest picture() {
    CompletionRequest r;
    r.messages.push_back(Message{MessageRole::User, {TextPart{"what is shown"}, ImagePart{"QUJD"}}});
    r.max_tokens = 50;
    return r;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LocalTest : public ::testing::Test {
protected:
    void SetUp() override {
        sidecar::override_program_dir(app);
        serve({"--fake-record", record.string()});
    }
    void TearDown() override {
        if (servers) servers->stop_all();
        sidecar::override_program_dir(std::nullopt);
    }
    void serve(std::vector<std::string> extra) {
        clipwren::testing::install_fake_server(app, "llama-server", "fake_llama_server", extra);
    }
    std::shared_ptr<LocalLlama> client() {
        sidecar::server::Options o;
        o.ready_limit = 5s;
        o.ready_poll = 20ms;
        o.stop_wait = 2s;
        servers = sidecar::server::Servers::create(data, o);
        auto inner = std::make_shared<ai::openai::OpenAiCompat>("local", "http://127.0.0.1", std::nullopt, "local",
                                                                false, true, false);
        return std::make_shared<LocalLlama>(data, inner, servers);
    }
    void install(ModelRole role) {
        for (const auto& m : models::catalog::builtin()) {
            if (m.role != role) continue;
            for (const auto& f : m.files) {
                fs::path p = models::manager::file_path(data, m, f.file);
                fs::create_directories(p.parent_path());
                std::ofstream(p).close();
                fs::resize_file(p, f.size_bytes);
            }
            return;
        }
    }
    int starts() {
        std::ifstream in(data / "logs" / "llama-server.log");
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find("llama-server starting on") != std::string::npos;
        return n;
    }
    // The running server's command line, from its PID file.
    std::string server_command_line() {
        std::ifstream in(servers->state_dir() / "llama-server.pid");
        if (!in) return {};
        auto pid = nlohmann::json::parse(in).at("pid").get<long>();
        std::string cmd = read_text("/proc/" + std::to_string(pid) + "/cmdline");
        for (char& c : cmd) c = c == '\0' ? ' ' : c;
        return cmd;
    }

    clipwren::testing::TempDir tmp;
    fs::path app = tmp / "app";
    fs::path data = tmp / "data";
    fs::path record = tmp / "requests.jsonl";
    std::shared_ptr<sidecar::server::Servers> servers;
};

}  // namespace

TEST_F(LocalTest, NoModelStartsNothing) {
    auto c = client();
    EXPECT_EQ(c->complete(text(), {}).error(),
              ProviderError::other(
                  "No local writing model is installed yet. Download one under AI Model, or choose “ChatGPT or another cloud model”."));
    EXPECT_EQ(c->complete(picture(), {}).error(),
              ProviderError::other("No local vision model is installed. Download one under AI Model, or choose "
                                   "“ChatGPT or another cloud model”."));
    EXPECT_TRUE(c->list_models().value().empty());
    EXPECT_FALSE(c->capabilities().vision);
    EXPECT_EQ(starts(), 0);
}

TEST_F(LocalTest, WritingModelServesTextAndTheServerIsReused) {
    install(ModelRole::writing);
    auto c = client();
    std::string streamed;
    auto first = c->complete(text(), [&](std::string_view f) { streamed += f; });
    ASSERT_TRUE(first.ok()) << first.error().display();
    EXPECT_EQ(first.value().text, "Stand-in reply to: hello there");
    EXPECT_EQ(streamed, first.value().text);
    ASSERT_TRUE(c->complete(text("again"), {}).ok());
    EXPECT_EQ(starts(), 1);

    auto body = nlohmann::json::parse(read_text(record).substr(0, read_text(record).find('\n')));
    EXPECT_EQ(body["model"], "local");
    EXPECT_EQ(body["max_tokens"], 50);
    EXPECT_FALSE(body.contains("reasoning_effort"));
    // One slot with its prompt cache, so a prompt that starts like the one
    // before it is read only from where it differs.
    EXPECT_EQ(body["cache_prompt"], true);
    EXPECT_EQ(body["id_slot"], 0);
    const std::string cmd = server_command_line();
    EXPECT_NE(cmd.find(" -c "), std::string::npos) << cmd;
    EXPECT_NE(cmd.find("-ngl 999 -np 1 --no-webui"), std::string::npos) << cmd;
    EXPECT_EQ(cmd.find("--mmproj"), std::string::npos) << cmd;
    EXPECT_EQ(c->list_models().value().size(), 1u);
}

TEST_F(LocalTest, VisionModelLoadsItsProjectorForText) {
    install(ModelRole::vision);
    auto c = client();
    EXPECT_TRUE(c->capabilities().vision);
    ASSERT_TRUE(c->complete(text(), {}).ok());
    EXPECT_NE(server_command_line().find("--mmproj"), std::string::npos);
    auto seen = c->complete(picture(), {});
    ASSERT_TRUE(seen.ok()) << seen.error().display();
    EXPECT_EQ(seen.value().text, "Stand-in reply to: what is shown [1 images]");
}

TEST_F(LocalTest, LooseModelFileWithoutProjector) {
    fs::create_directories(data / "models" / "llm");
    std::ofstream(data / "models" / "llm" / "my-model.gguf") << "weights";
    auto c = client();
    ASSERT_TRUE(c->complete(text(), {}).ok());
    EXPECT_EQ(c->list_models().value(), std::vector<std::string>{"my-model.gguf"});
    EXPECT_EQ(c->complete(picture(), {}).error(),
              ProviderError::other("The installed local model cannot read images (no vision projector). Install a "
                                   "vision model under AI Model."));
}

TEST_F(LocalTest, ServerThatNeverGetsReadyIsAServerError) {
    serve({"--fake-exit-at-start", "3"});
    install(ModelRole::writing);
    auto r = client()->complete(text(), {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::Server);
    EXPECT_NE(r.error().message().find("llama-server"), std::string::npos) << r.error().message();
}

TEST(LocalContext, ByModelSizeAndMemory) {
    struct Case {
        std::uint64_t bytes, ram_gb;
        std::uint32_t context;
    } cases[] = {
        {4'700'000'000, 16, 16384}, {4'700'000'000, 8, 6144}, {4'700'000'000, 4, 4096},
        {0, 16, 16384},
        // The limits themselves belong to the larger context.
        {static_cast<std::uint64_t>(0.30 * 10 * (1ull << 30)), 10, 16384},
        {static_cast<std::uint64_t>(0.45 * 10 * (1ull << 30)), 10, 12288},
        {static_cast<std::uint64_t>(0.66 * 100 * (1ull << 30)), 100, 6144},
        {1ull << 30, 0, 4096},
    };
    for (const auto& c : cases) EXPECT_EQ(ai::local::context_for_sizes(c.bytes, c.ram_gb), c.context) << c.bytes << " " << c.ram_gb;
    EXPECT_EQ(ai::local::context_for("/no/such/file.gguf"), 16384u);
}

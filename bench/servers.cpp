// The real local servers with the small random test models: time from
// `ensure` to a ready whisper-server and llama-server, and one structured
// reply through the local client against the same request sent straight to
// the server.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ai/local.hpp"
#include "ai/openai.hpp"
#include "sidecar/mod.hpp"
#include "sidecar/server.hpp"
#include "support/real_servers.hpp"
#include "support/temp_dir.hpp"
#include "util/http.hpp"

using namespace clipwren;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const nlohmann::json kSchema = {{"type", "object"},
                                {"properties", {{"title", {{"type", "string"}, {"maxLength", 40}}}}},
                                {"required", {"title"}},
                                {"additionalProperties", false}};

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    testing::TempDir tmp;
    const fs::path data = tmp / "data";
    sidecar::override_program_dir(testing::program_dir());
    testing::install_model(data, testing::tiny_llama_model(), "tiny-llama.gguf");
    const std::string whisper_model = testing::tiny_whisper_model().string();
    const std::string llama_model = (data / "models" / "llm" / "tiny-llama.gguf").string();
    const std::vector<std::string> llama_args = {
        "-m", llama_model, "-c", std::to_string(ai::local::context_for(llama_model)), "-ngl", "999", "-np", "1",
        "--no-webui"};

    // A fresh supervisor each time, so every run is a cold start.
    std::vector<double> speech, language;
    for (int i = 0; i < 3; ++i) {
        auto servers = sidecar::server::Servers::create(data);
        auto t = Clock::now();
        auto a = servers->ensure(sidecar::Sidecar::whisper_server, {"-m", whisper_model, "-t", "4"}, "/", false);
        if (!a.ok()) return std::fprintf(stderr, "whisper-server: %s\n", a.error().c_str()), 1;
        speech.push_back(ms_since(t));
        t = Clock::now();
        auto b = servers->ensure(sidecar::Sidecar::llama_server, llama_args, "/health", true);
        if (!b.ok()) return std::fprintf(stderr, "llama-server: %s\n", b.error().c_str()), 1;
        language.push_back(ms_since(t));
        servers->stop_all();
        std::fprintf(stderr, "cold start %d: %.0f ms, %.0f ms\n", i + 1, speech.back(), language.back());
    }
    std::printf("ensure to ready, median of 3: whisper-server %.0f ms, llama-server %.0f ms\n", median(speech),
                median(language));

    auto servers = sidecar::server::Servers::create(data);
    auto inner = std::make_shared<ai::openai::OpenAiCompat>("local", "http://127.0.0.1", std::nullopt, "local", false,
                                                            true, false);
    ai::local::LocalLlama client(data, inner, servers);
    ai::types::CompletionRequest request;
    request.system = "You write short titles.";
    request.messages.push_back(ai::types::Message::user("Give this video a title."));
    request.max_tokens = 64;
    request.temperature = 0.0f;
    request.schema = ai::types::ReplySchema::make("title_reply", kSchema);
    if (auto warm = client.complete(request, {}); !warm.ok())
        return std::fprintf(stderr, "local client: %s\n", warm.error().display().c_str()), 1;

    // The same server (same arguments), asked directly with the same request.
    auto lease = servers->ensure(sidecar::Sidecar::llama_server, llama_args, "/health", true);
    if (!lease.ok()) return std::fprintf(stderr, "llama-server: %s\n", lease.error().c_str()), 1;
    http::Request direct;
    direct.method = http::Method::post;
    direct.url = lease->base_url + "/v1/chat/completions";
    direct.headers = {{"Content-Type", "application/json", false}, {"Authorization", "Bearer " + *lease->api_key, true}};
    direct.body = nlohmann::json{{"model", "local"},
                                 {"messages",
                                  {{{"role", "system"}, {"content", "You write short titles."}},
                                   {{"role", "user"}, {"content", "Give this video a title."}}}},
                                 {"max_tokens", 64},
                                 {"temperature", 0.0},
                                 {"response_format",
                                  {{"type", "json_schema"},
                                   {"json_schema", {{"name", "title_reply"}, {"strict", true}, {"schema", kSchema}}}}}}
                      .dump();
    std::vector<double> through, straight;
    for (int i = 0; i < 5; ++i) {
        auto t = Clock::now();
        auto r = client.complete(request, {});
        if (!r.ok()) return std::fprintf(stderr, "local client: %s\n", r.error().display().c_str()), 1;
        through.push_back(ms_since(t));
        t = Clock::now();
        auto d = http::send(direct);
        if (!d.ok() || d->status != 200) return std::fprintf(stderr, "direct request failed\n"), 1;
        straight.push_back(ms_since(t));
    }
    const double a = median(through), b = median(straight);
    std::printf("one structured reply, median of 5: local client %.1f ms, straight to the server %.1f ms, %.3fx "
                "(aim under 1.05x)\n",
                a, b, a / b);
    servers->stop_all();
    return 0;
}

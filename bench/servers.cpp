// The real local servers with the small random test models: time from
// `ensure` to a ready whisper-server and llama-server, one structured reply
// through the local client against the same request sent straight to the
// server, and two structured calls whose prompts share a long start: the
// second's prompt time against the first's, through the local client and as
// the server reports it, with the prompt cache in use and without.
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

    // Two calls that share a long start (a system text and a transcript of
    // about 5,000 words) and differ only in their last line; each round's
    // transcript is its own, so the first of the two reads it all.
    // Two tokens of reply: the time is the prompt's.
    auto pair_request = [&](int round, const char* ask) {
        ai::types::CompletionRequest r = request;
        r.max_tokens = 2;
        std::string lines;
        for (int i = 0; i < 300; ++i)
            lines += "[" + std::to_string(i * 4000) + "] round " + std::to_string(round) +
                     " we open the export panel and pick the quality preset for clip " + std::to_string(i) + "\n";
        r.messages = {ai::types::Message::user("Transcript:\n" + lines + "\n" + ask)};
        return r;
    };
    std::vector<double> first_ms, second_ms;
    for (int round = 0; round < 3; ++round) {
        auto t = Clock::now();
        if (auto r = client.complete(pair_request(round, "Give the first part a title."), {}); !r.ok())
            return std::fprintf(stderr, "local client: %s\n", r.error().display().c_str()), 1;
        first_ms.push_back(ms_since(t));
        t = Clock::now();
        if (auto r = client.complete(pair_request(round, "Give the second part a title."), {}); !r.ok())
            return std::fprintf(stderr, "local client: %s\n", r.error().display().c_str()), 1;
        second_ms.push_back(ms_since(t));
    }
    std::printf("two calls sharing a long start, through the local client, median of 3: first %.1f ms, second %.1f "
                "ms (%.2fx)\n",
                median(first_ms), median(second_ms), median(second_ms) / median(first_ms));

    // The same pairs straight to the server, its own prompt figures: the body
    // the local client sends, not streamed, with the prompt cache on and off.
    auto timed = [&](const ai::types::CompletionRequest& r, bool cache) -> std::pair<double, double> {
        nlohmann::json body = ai::openai::build_body("local", r, false, true, ai::openai::FormatMode::StrictSchema);
        body["stream"] = false;
        body.erase("stream_options");
        body["cache_prompt"] = cache;
        body["id_slot"] = 0;
        http::Request q = direct;
        q.body = body.dump();
        auto d = http::send(q);
        if (!d.ok() || d->status != 200) return {-1, -1};
        auto j = nlohmann::json::parse(d->body, nullptr, false);
        const auto& tm = j.is_object() ? j.value("timings", nlohmann::json::object()) : nlohmann::json::object();
        return {tm.value("prompt_n", -1.0), tm.value("prompt_ms", -1.0)};
    };
    for (bool cache : {true, false}) {
        std::vector<double> n1, t1, n2, t2;
        for (int round = cache ? 10 : 20; round < (cache ? 13 : 23); ++round) {
            auto [a_n, a_ms] = timed(pair_request(round, "Give the first part a title."), cache);
            auto [b_n, b_ms] = timed(pair_request(round, "Give the second part a title."), cache);
            if (a_n < 0 || b_n < 0) return std::fprintf(stderr, "direct request failed\n"), 1;
            n1.push_back(a_n), t1.push_back(a_ms), n2.push_back(b_n), t2.push_back(b_ms);
        }
        std::printf("two calls sharing a long start, as the server reports it (prompt cache %s), median of 3: first "
                    "read %.0f tokens in %.1f ms, second %.0f tokens in %.1f ms (%.2fx the time)\n",
                    cache ? "on" : "off", median(n1), median(t1), median(n2), median(t2), median(t2) / median(t1));
    }
    servers->stop_all();
    return 0;
}

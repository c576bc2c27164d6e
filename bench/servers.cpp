// The real local servers with the small random test models: time from
// `ensure` to a ready whisper-server and llama-server, one structured reply
// through the local client against the same request sent straight to the
// server, and two structured calls whose prompts share a long start: the
// second's prompt time against the first's, through the local client and as
// the server reports it, with the prompt cache in use and without.
//
//     bench_servers [starts] [reply] [shared-prefix]
//
// runs the named parts only (all three without a name). On a busy machine
// LLAMA_ARG_THREADS=2 keeps llama-server from crawling on threads that wait
// for one another.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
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

struct Bench {
    fs::path data;
    std::vector<std::string> llama_args;
    std::shared_ptr<sidecar::server::Servers> servers;
    std::unique_ptr<ai::local::LocalLlama> client;
    ai::types::CompletionRequest request;
    http::Request direct;
};

// Cold starts: a fresh supervisor each time.
int starts(const Bench& b) {
    const std::string whisper_model = testing::tiny_whisper_model().string();
    std::vector<double> speech, language;
    for (int i = 0; i < 3; ++i) {
        auto servers = sidecar::server::Servers::create(b.data);
        auto t = Clock::now();
        auto a = servers->ensure(sidecar::Sidecar::whisper_server, {"-m", whisper_model, "-t", "4"}, "/", false);
        if (!a.ok()) return std::fprintf(stderr, "whisper-server: %s\n", a.error().c_str()), 1;
        speech.push_back(ms_since(t));
        t = Clock::now();
        auto l = servers->ensure(sidecar::Sidecar::llama_server, b.llama_args, "/health", true);
        if (!l.ok()) return std::fprintf(stderr, "llama-server: %s\n", l.error().c_str()), 1;
        language.push_back(ms_since(t));
        servers->stop_all();
        std::fprintf(stderr, "cold start %d: %.0f ms, %.0f ms\n", i + 1, speech.back(), language.back());
    }
    std::printf("ensure to ready, median of 3: whisper-server %.0f ms, llama-server %.0f ms\n", median(speech),
                median(language));
    return 0;
}

// One structured reply through the local client against the same request
// sent straight to the same server.
int reply(const Bench& b) {
    auto& client = *b.client;
    if (auto warm = client.complete(b.request, {}); !warm.ok())
        return std::fprintf(stderr, "local client: %s\n", warm.error().display().c_str()), 1;
    http::Request direct = b.direct;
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
        auto r = client.complete(b.request, {});
        if (!r.ok()) return std::fprintf(stderr, "local client: %s\n", r.error().display().c_str()), 1;
        through.push_back(ms_since(t));
        t = Clock::now();
        auto d = http::send(direct);
        if (!d.ok() || d->status != 200) return std::fprintf(stderr, "direct request failed\n"), 1;
        straight.push_back(ms_since(t));
    }
    const double a = median(through), s = median(straight);
    std::printf("one structured reply, median of 5: local client %.1f ms, straight to the server %.1f ms, %.3fx "
                "(aim under 1.05x)\n",
                a, s, a / s);
    return 0;
}

// Two structured calls that share a long start (a system text and a
// transcript of about 27,000 characters) and differ only in their last line;
// each round's transcript is its own, so the first of the two reads it all.
// Rounds are numbered from 100 so every transcript has as many tokens.
// Two tokens of reply: the time is the prompt's.
int shared_prefix(const Bench& b) {
    const char* threads = std::getenv("LLAMA_ARG_THREADS");
    std::printf("two structured calls sharing a long start; llama-server threads: %s\n",
                threads != nullptr ? threads : "its default");
    auto pair_request = [&](int round, const char* ask) {
        ai::types::CompletionRequest r = b.request;
        r.max_tokens = 2;
        std::string lines;
        for (int i = 0; i < 300; ++i)
            lines += "[" + std::to_string(i * 4000) + "] round " + std::to_string(round) +
                     " we open the export panel and pick the quality preset for clip " + std::to_string(i) + "\n";
        r.messages = {ai::types::Message::user("Transcript:\n" + lines + "\n" + ask)};
        return r;
    };
    const char* kFirst = "Give the first part a title.";
    const char* kSecond = "Give the second part a title.";
    {
        const auto one = ai::openai::build_body("local", pair_request(100, kFirst), false, true,
                                                ai::openai::FormatMode::StrictSchema)
                             .dump();
        const auto two = ai::openai::build_body("local", pair_request(100, kSecond), false, true,
                                                ai::openai::FormatMode::StrictSchema)
                             .dump();
        std::size_t alike = 0;
        while (alike < one.size() && alike < two.size() && one[alike] == two[alike]) ++alike;
        std::printf("  request bodies of %zu and %zu characters, the first %zu alike\n", one.size(), two.size(),
                    alike);
    }

    // Through the local client: the wall time, and the prompt and cached
    // tokens from the server's usage figures.
    auto& client = *b.client;
    if (auto warm = client.complete(pair_request(199, kFirst), {}); !warm.ok())
        return std::fprintf(stderr, "local client: %s\n", warm.error().display().c_str()), 1;
    std::vector<double> first_ms, second_ms, first_read, second_read, prompt;
    for (int round = 100; round < 103; ++round) {
        auto t = Clock::now();
        auto one = client.complete(pair_request(round, kFirst), {});
        if (!one.ok()) return std::fprintf(stderr, "local client: %s\n", one.error().display().c_str()), 1;
        first_ms.push_back(ms_since(t));
        t = Clock::now();
        auto two = client.complete(pair_request(round, kSecond), {});
        if (!two.ok()) return std::fprintf(stderr, "local client: %s\n", two.error().display().c_str()), 1;
        second_ms.push_back(ms_since(t));
        const auto& u1 = one->usage;
        const auto& u2 = two->usage;
        first_read.push_back(static_cast<double>(u1.input_tokens - std::min(u1.input_tokens, u1.cache_read_tokens)));
        second_read.push_back(static_cast<double>(u2.input_tokens - std::min(u2.input_tokens, u2.cache_read_tokens)));
        prompt.push_back(static_cast<double>(u2.input_tokens));
        std::fprintf(stderr, "  client round %d: %.0f ms reading %.0f tokens, %.0f ms reading %.0f tokens\n", round,
                     first_ms.back(), first_read.back(), second_ms.back(), second_read.back());
    }
    std::printf("  through the local client (prompt cache on), median of 3: prompt of %.0f tokens; first read %.0f "
                "in %.1f ms, second %.0f in %.1f ms (%.2fx the time)\n",
                median(prompt), median(first_read), median(first_ms), median(second_read), median(second_ms),
                median(second_ms) / median(first_ms));

    // The same pairs straight to the server with the body the local client
    // sends, not streamed, with the prompt cache on and off: the server's own
    // prompt figures.
    auto timed = [&](const ai::types::CompletionRequest& r, bool cache) -> std::array<double, 3> {
        nlohmann::json body = ai::openai::build_body("local", r, false, true, ai::openai::FormatMode::StrictSchema);
        body["stream"] = false;
        body.erase("stream_options");
        body["cache_prompt"] = cache;
        body["id_slot"] = 0;
        http::Request q = b.direct;
        q.body = body.dump();
        auto d = http::send(q);
        if (!d.ok() || d->status != 200) return {-1, -1, -1};
        auto j = nlohmann::json::parse(d->body, nullptr, false);
        const auto tm = j.is_object() ? j.value("timings", nlohmann::json::object()) : nlohmann::json::object();
        // Older servers name the reused tokens "tokens_cached".
        const double cached = tm.value("cache_n", j.is_object() ? j.value("tokens_cached", -1.0) : -1.0);
        return {tm.value("prompt_n", -1.0), tm.value("prompt_ms", -1.0), cached};
    };
    for (bool cache : {true, false}) {
        std::vector<double> n1, t1, c1, n2, t2, c2;
        for (int round = cache ? 110 : 120; round < (cache ? 113 : 123); ++round) {
            auto one = timed(pair_request(round, kFirst), cache);
            auto two = timed(pair_request(round, kSecond), cache);
            if (one[0] < 0 || two[0] < 0) return std::fprintf(stderr, "direct request failed\n"), 1;
            n1.push_back(one[0]), t1.push_back(one[1]), c1.push_back(one[2]);
            n2.push_back(two[0]), t2.push_back(two[1]), c2.push_back(two[2]);
            std::fprintf(stderr, "  straight, cache %s, round %d: %.0f tokens in %.1f ms, %.0f tokens in %.1f ms\n",
                         cache ? "on" : "off", round, one[0], one[1], two[0], two[1]);
        }
        std::printf("  as the server reports it (prompt cache %s), median of 3: first read %.0f tokens (%.0f from "
                    "the cache) in %.1f ms, second %.0f (%.0f from the cache) in %.1f ms (%.2fx the time)\n",
                    cache ? "on" : "off", median(n1), median(c1), median(t1), median(n2), median(c2), median(t2),
                    median(t2) / median(t1));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<std::string> names = {"starts", "reply", "shared-prefix"};
    std::set<std::string> chosen;
    for (int i = 1; i < argc; ++i) {
        if (std::find(names.begin(), names.end(), argv[i]) == names.end()) {
            std::fprintf(stderr, "unknown part \"%s\"; the parts are: starts, reply, shared-prefix\n", argv[i]);
            return 2;
        }
        chosen.insert(argv[i]);
    }
    auto wanted = [&](const std::string& n) { return chosen.empty() || chosen.count(n) > 0; };

    testing::TempDir tmp;
    Bench b;
    b.data = tmp / "data";
    sidecar::override_program_dir(testing::program_dir());
    testing::install_model(b.data, testing::tiny_llama_model(), "tiny-llama.gguf");
    const std::string llama_model = (b.data / "models" / "llm" / "tiny-llama.gguf").string();
    // The arguments the local client starts the server with, so it reuses it.
    b.llama_args = ai::local::server_args({llama_model, std::nullopt});

    if (wanted("starts"))
        if (int rc = starts(b); rc != 0) return rc;
    if (!wanted("reply") && !wanted("shared-prefix")) return 0;

    b.servers = sidecar::server::Servers::create(b.data);
    auto inner = std::make_shared<ai::openai::OpenAiCompat>("local", "http://127.0.0.1", std::nullopt, "local", false,
                                                            true, false);
    b.client = std::make_unique<ai::local::LocalLlama>(b.data, inner, b.servers);
    b.request.system = "You write short titles.";
    b.request.messages.push_back(ai::types::Message::user("Give this video a title."));
    b.request.max_tokens = 64;
    b.request.temperature = 0.0f;
    b.request.schema = ai::types::ReplySchema::make("title_reply", kSchema);

    auto lease = b.servers->ensure(sidecar::Sidecar::llama_server, b.llama_args, "/health", true);
    if (!lease.ok()) return std::fprintf(stderr, "llama-server: %s\n", lease.error().c_str()), 1;
    b.direct.method = http::Method::post;
    b.direct.url = lease->base_url + "/v1/chat/completions";
    b.direct.headers = {{"Content-Type", "application/json", false},
                        {"Authorization", "Bearer " + *lease->api_key, true}};

    int rc = 0;
    if (wanted("reply")) rc = reply(b);
    if (rc == 0 && wanted("shared-prefix")) rc = shared_prefix(b);
    b.servers->stop_all();
    return rc;
}

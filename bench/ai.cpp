// Model call costs: the event-stream parser's throughput on a long streamed
// reply, and what the router adds to each call over the client alone (the
// settings read, the key lookup, the client cache and the privacy rules).
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ai/config.hpp"
#include "ai/fakes.hpp"
#include "ai/openai.hpp"
#include "ai/router.hpp"
#include "ai/sse.hpp"
#include "db/mod.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

using namespace clipwren;
using Clock = std::chrono::steady_clock;

namespace {

// Two measurements run one after the other. The first builds its whole stream in memory, then
// pushes it through a fresh parser once for each slice size, with only the pushing on the clock.
// The second saves one provider and its key, resolves a client from the router, and sends the same
// request to a loopback server both through that client and through the router. The difference
// between the two means is the router's share, so both paths must carry the same request and get
// the same reply.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// An OpenAI-style stream: one small JSON event per word.
std::string sample_stream(std::size_t bytes) {
    std::string out;
    int i = 0;
    // Whole events are appended, so the result ends on an event boundary and may run past `bytes`
    // by less than one event.
    while (out.size() < bytes) {
        out += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
               "\"delta\":{\"content\":\"word" + std::to_string(i++ % 1000) + " \"},\"finish_reason\":null}]}\n\n";
    }
    return out;
}

void parser_throughput() {
    const std::string stream = sample_stream(64u << 20);
    for (std::size_t chunk : {std::size_t(512), std::size_t(16384)}) {
        ai::sse::SseParser parser;
        std::vector<ai::sse::SseEvent> events;
        std::size_t count = 0;
        auto t = Clock::now();
        for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
            // Emptied for each slice so that count adds this slice's events alone; the vector
            // keeps its capacity between slices.
            events.clear();
            parser.push_into(std::string_view(stream).substr(pos, chunk), events);
            count += events.size();
        }
        double s = seconds_since(t);
        std::printf("sse parser, %5zu-byte chunks: %.0f MB/s (%zu events)\n", chunk,
                    static_cast<double>(stream.size()) / s / 1e6, count);
    }
}

void router_overhead() {
    testing::LoopbackServer server;
    const std::string reply =
        "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
    server.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(reply, "text/event-stream");
    });
    server.start();

    testing::TempDir dir;
    auto db = db::Db::open(dir / "clipwren.db").value();
    ai::config::ProviderConfig cfg;
    cfg.id = "bench";
    cfg.kind = ai::config::ProviderKind::OpenAi;
    cfg.name = "Bench";
    cfg.base_url = server.base() + "/v1";
    cfg.model = "gpt-4o";
    cfg.requires_key = true;
    (void)db.save_ai_settings(ai::config::AiSettings{{cfg}, std::nullopt});
    auto keys = std::make_shared<testing::MemoryKeys>();
    // Filed under the provider's id, so it must match cfg.id above.
    keys->keys["bench"] = "sk-bench-key-123456";
    auto router = std::make_shared<ai::router::Router>(db, keys, std::make_shared<testing::ScriptedProvider>());
    auto client = router->resolve("cloud").value();

    ai::types::CompletionRequest req;
    req.messages.push_back(ai::types::Message::user("hello"));
    req.max_tokens = 16;
    const jobs::model::Routing routing = {{"write", "cloud"}};

    constexpr int kCalls = 2000;
    auto direct = [&] {
        auto t = Clock::now();
        for (int i = 0; i < kCalls; ++i) (void)client->complete(req, {});
        // Seconds for the batch become microseconds a call: 0.5 s over 2000 calls gives 250.
        return seconds_since(t) / kCalls * 1e6;
    };
    auto routed_calls = [&] {
        auto t = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            (void)router->complete(routing, ai::router::Role::Write, jobs::model::AiMode::cloud, req, {});
        }
        return seconds_since(t) / kCalls * 1e6;
    };
    // Unclocked calls first, so that the costs of starting up do not fall on the first direct
    // round.
    for (int i = 0; i < 50; ++i) (void)client->complete(req, {});
    // Alternating rounds, so that the state of the loopback sockets weighs on both alike.
    double alone = 0, routed = 0;
    for (int round = 0; round < 3; ++round) {
        // Each round adds a third of its own mean, so the sums end as means over three rounds.
        alone += direct() / 3;
        routed += routed_calls() / 3;
    }
    auto t = Clock::now();
    for (int i = 0; i < kCalls; ++i) (void)router->resolve("cloud");
    double resolve = seconds_since(t) / kCalls * 1e6;
    std::printf("loopback call, client alone: %.0f us; through the router: %.0f us; router overhead: %.0f us\n", alone,
                routed, routed - alone);
    std::printf("router resolve of a cached cloud client (settings read, key, cache): %.0f us\n", resolve);
    // The handler holds `reply` by reference, and `reply` is destroyed before `server`, so serving
    // has to end here while both are alive.
    server.stop();
}

}  // namespace

int main() {
    parser_throughput();
    router_overhead();
    return 0;
}

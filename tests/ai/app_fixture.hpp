#pragma once
// The real command table over a real database, job queue and router, with
// the key store in memory and the local model client scripted.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "ai/fakes.hpp"
#include "ai/fixture.hpp"
#include "ai/router.hpp"
#include "commands/mod.hpp"
#include "jobs/events.hpp"
#include "jobs/queue.hpp"
#include "lib.hpp"

namespace clipwren::testing {

class AppTest : public AiDbTest {
protected:
    void SetUp() override {
        AiDbTest::SetUp();
        keys = std::make_shared<MemoryKeys>();
        local = std::make_shared<ScriptedProvider>();
        events = std::make_shared<jobs::events::RecordingEvents>();
        state.queue = jobs::queue::JobQueue::create(db, dir / "projects", events);
        state.router = std::make_shared<ai::router::Router>(db, keys, local);
        state.data_dir = dir.path();
        registry = commands::build_registry();
    }

    commands::Reply call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        return commands::dispatch_sync(registry, &state, name, args.dump());
    }
    // The reply of a call that must succeed, parsed.
    nlohmann::json ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        auto r = call(name, args);
        EXPECT_EQ(r.kind, commands::Reply::Kind::ok) << name << ": " << r.body;
        return r.kind == commands::Reply::Kind::ok ? nlohmann::json::parse(r.body) : nlohmann::json();
    }
    // The AppError object of a call that must fail.
    nlohmann::json fails(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        auto r = call(name, args);
        EXPECT_EQ(r.kind, commands::Reply::Kind::app_error) << name << ": " << r.body;
        return r.kind == commands::Reply::Kind::app_error ? nlohmann::json::parse(r.body) : nlohmann::json();
    }

    std::shared_ptr<MemoryKeys> keys;
    std::shared_ptr<ScriptedProvider> local;
    std::shared_ptr<jobs::events::RecordingEvents> events;
    AppState state;
    commands::Registry registry;
};

inline nlohmann::json error_of(std::string_view kind, std::string_view message) {
    return {{"kind", kind}, {"message", message}};
}

}  // namespace clipwren::testing

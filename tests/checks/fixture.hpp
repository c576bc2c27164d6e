#pragma once
// The checking passes against a model on loopback: an OpenAI-compatible
// stand-in (the wire format of the local server) that records every request
// and answers with scripted streams, error bodies or cut-off replies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "ai/fakes.hpp"
#include "ai/openai.hpp"
#include "ai/router.hpp"
#include "ai/stand_in.hpp"
#include "db/mod.hpp"
#include "jobs/runner.hpp"
#include "support/temp_dir.hpp"

namespace clipwren::testing {

// A streamed chat completion whose text is `text`, ended with `finish`.
inline Scripted reply(const std::string& text, const std::string& finish = "stop") {
    using Json = nlohmann::json;
    const std::size_t half = text.size() / 2;
    auto delta = [](const std::string& t) { return Json({{"choices", {{{"delta", {{"content", t}}}, {"index", 0}}}}}).dump(); };
    return Scripted::stream({sse_events({delta(text.substr(0, half)), delta(text.substr(half)),
                                         Json({{"choices", {{{"delta", Json::object()}, {"finish_reason", finish}}}}}).dump(),
                                         "[DONE]"})});
}
inline Scripted refused() {
    return Scripted::body(401, R"({"error":{"message":"invalid key","type":"authentication_error"}})");
}

// The last message of a recorded request: the prompt, or the repair turn.
inline std::string prompt_of(const Seen& seen) {
    const auto body = seen.json();
    const auto& content = body["messages"].back()["content"];
    return content.is_string() ? content.get<std::string>() : content[0]["text"].get<std::string>();
}

// A second request after a cut-off reply: a budget of `tokens` and the
// repair turn that asks for a shorter answer.
inline void expect_asked_again_shorter(const Seen& second, int tokens) {
    const auto body = second.json();
    EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", 0)), tokens);
    EXPECT_NE(prompt_of(second).find("the answer was cut off because it was too long; be more concise"),
              std::string::npos);
}

class CheckingTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::Db::open(tmp / "clipwren.db");
        ASSERT_TRUE(opened.ok()) << opened.error().debug();
        db = opened.value();
        const ai::http::Timeouts quick{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};
        auto local = std::make_shared<ai::openai::OpenAiCompat>("local", server.base() + "/v1", std::nullopt, "tiny",
                                                                false, false, false, quick);
        router = std::make_shared<ai::router::Router>(db, std::make_shared<MemoryKeys>(), local);
        router->set_sleep([](std::chrono::milliseconds) {});
        // The router's own retries are its tests' business: one scripted reply is one attempt.
        router->set_retry({std::chrono::milliseconds(0), 0});
        job.id = "job-1";
        job.options.ai_mode = jobs::model::AiMode::local;
        job.routing = jobs::model::default_routing(jobs::model::AiMode::local);
        std::filesystem::create_directories(tmp / "project");
    }

    jobs::runner::StageCtx ctx() {
        return jobs::runner::StageCtx(job, tmp / "project", std::make_shared<jobs::runner::Control>(0), db, nullptr,
                                      jobs::model::Stage::write);
    }

    TempDir tmp;
    StandIn server;
    db::Db db;
    std::shared_ptr<ai::router::Router> router;
    jobs::model::Job job;
};

}  // namespace clipwren::testing

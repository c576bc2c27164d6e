#pragma once
// A real database in a temporary folder, a job queue on it with a recording
// event sink, and small helpers to put jobs into a given state.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "db/mod.hpp"
#include "db/sql.hpp"
#include "jobs/events.hpp"
#include "jobs/model.hpp"
#include "jobs/queue.hpp"
#include "jobs/worker.hpp"
#include "support/temp_dir.hpp"

namespace clipwren::testing {

namespace model = jobs::model;

inline model::JobOptions link_options() {
    model::JobOptions o;
    o.ai_mode = model::AiMode::cloud;
    o.format = model::ArticleFormat::long_form;
    o.style = model::ArticleStyle::tutorial;
    o.density = model::FrameDensity::medium;
    o.own_video = false;
    return o;
}

// Runs fixed SQL with up to three text values bound as ?1, ?2, ?3.
inline void sql(const db::Db& db, std::string_view text, std::optional<std::string> a = std::nullopt,
                std::optional<std::string> b = std::nullopt, std::optional<std::string> c = std::nullopt) {
    auto conn = db.connect();
    ASSERT_TRUE(conn.ok()) << conn.error().debug();
    auto st = conn.value().prepare(text);
    ASSERT_TRUE(st.ok()) << st.error().debug() << " in " << text;
    if (a) st.value().bind(1, *a);
    if (b) st.value().bind(2, *b);
    if (c) st.value().bind(3, *c);
    auto r = st.value().run();
    ASSERT_TRUE(r.ok()) << r.error().debug() << " in " << text;
}

// The first column of the first row as text; nullopt for NULL or no row.
inline std::optional<std::string> column(const db::Db& db, std::string_view text, const std::string& id) {
    auto conn = db.connect();
    if (!conn.ok()) return std::nullopt;
    auto st = conn.value().prepare(text);
    if (!st.ok()) {
        ADD_FAILURE() << st.error().debug();
        return std::nullopt;
    }
    st.value().bind(1, id);
    auto row = st.value().step();
    if (!row.ok() || !row.value()) return std::nullopt;
    return st.value().opt_text(0);
}

// A clock the test drives: every wait is recorded and ends at once, after
// `during` (what happens while the worker waits) has run.
class DrivenClock : public jobs::worker::Clock {
public:
    bool sleep_for(std::chrono::milliseconds d, std::stop_token stop, const std::function<bool()>& interrupted) override {
        std::function<void()> hook;
        {
            std::lock_guard lk(mu_);
            waits_.push_back(d);
            hook = during;
        }
        if (hook) hook();
        return !stop.stop_requested() && !(interrupted && interrupted());
    }
    std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard lk(mu_);
        return waits_;
    }
    // Forgets the waits so far and the hook.
    void reset() {
        std::lock_guard lk(mu_);
        waits_.clear();
        during = nullptr;
    }
    std::function<void()> during;

private:
    mutable std::mutex mu_;
    std::vector<std::chrono::milliseconds> waits_;
};

class JobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::Db::open(dir / "clipwren.db");
        ASSERT_TRUE(opened.ok()) << opened.error().debug();
        db = opened.value();
        events = std::make_shared<jobs::events::RecordingEvents>();
        queue = jobs::queue::JobQueue::create(db, dir / "projects", events);
    }

    // A stored job from someone else's link (no events kept).
    model::Job add_job(model::JobOptions options = link_options(),
                       std::string source = "https://www.youtube.com/watch?v=abc") {
        auto job = queue->create(model::NewJob{std::move(source), std::move(options)});
        EXPECT_TRUE(job.ok()) << job.error().debug();
        events->clear();
        // Drop the wake-up the creation gave, so tests see only their own.
        queue->wait_for_wake(stopped());
        return job.ok() ? job.value() : model::Job{};
    }

    void set_status(const std::string& id, model::JobStatus status, std::optional<std::string> error = std::nullopt) {
        sql(db, "UPDATE jobs SET status = ?1, error = ?2 WHERE id = ?3", std::string(model::as_str(status)), error, id);
    }

    // The job claimed through the queue, as the worker holds it while it runs.
    void hold(const std::string& id) {
        sql(db, "UPDATE jobs SET status = 'queued', created_at = -1 WHERE id = ?1", id);
        auto claimed = queue->claim_next();
        ASSERT_TRUE(claimed.ok()) << claimed.error().debug();
        ASSERT_TRUE(claimed.value().has_value());
        ASSERT_EQ(claimed.value()->id, id);
    }

    model::Job stored(const std::string& id) {
        auto job = db.require_job(id);
        EXPECT_TRUE(job.ok()) << job.error().debug();
        return job.ok() ? job.value() : model::Job{};
    }

    static std::stop_token stopped() {
        static std::stop_source s = [] {
            std::stop_source src;
            src.request_stop();
            return src;
        }();
        return s.get_token();
    }

    TempDir dir;
    db::Db db;
    std::shared_ptr<jobs::events::RecordingEvents> events;
    std::shared_ptr<jobs::queue::JobQueue> queue;
};

}  // namespace clipwren::testing

#pragma once
// Scheduled posts: setting an article to go live at a chosen time, moving,
// cancelling, sending early and removing such posts, and the sender that
// sends the posts that are due and follows up those handed to WordPress.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/scheduled.hpp"
#include "error.hpp"

namespace clipwren {
struct AppState;
}
namespace clipwren::db {
class Db;
}

namespace clipwren::scheduler {

// Waits 15 s, then makes one pass over the due posts every 30 s. Returns at
// once. The loop holds the state only during a pass, so it never outlives it.
void spawn_loop(std::weak_ptr<const AppState> state);

// One pass: sends the due local posts, looks for hand-overs to WordPress
// whose outcome is unknown, then asks WordPress about the due WordPress posts.
void tick(const AppState& state);

// Posts a send of an earlier run left "sending" (the program stopped while
// sending): settled from their outbox try ("sent", or "unconfirmed" while
// the site may hold them), else "failed". None is sent again by itself.
void settle_interrupted(const AppState& state, int64_t started_ms);

// Nothing when `run_at` lies from 60 s to 366 days ahead.
AppResult<void> check_time(int64_t run_at);
AppResult<db::ScheduledPost> require(const db::Db& db, std::string_view id);
// Sends one local post and records the outcome on its row; never fails.
void send_local(const AppState& state, const db::ScheduledPost& post);
int64_t now_secs();

// The commands' bodies.
AppResult<db::ScheduledPost> schedule_post(const AppState& state, const std::string& job_id,
                                           const std::string& target_id, int64_t run_at);
AppResult<std::vector<db::ScheduledPost>> list_scheduled_posts(const AppState& state);
AppResult<db::ScheduledPost> reschedule_post(const AppState& state, const std::string& id, int64_t run_at);
AppResult<void> cancel_scheduled_post(const AppState& state, const std::string& id);
// A post whose last try the site may hold ("unconfirmed") is sent again
// only when `confirmed`.
AppResult<db::ScheduledPost> send_scheduled_post_now(const AppState& state, const std::string& id,
                                                     bool confirmed = false);
AppResult<void> delete_scheduled_post(const AppState& state, const std::string& id);

}  // namespace clipwren::scheduler

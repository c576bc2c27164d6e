#pragma once
// Scheduled posts: articles set to go live at a chosen time, and the clock
// of the store's time stamps.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace clipwren::db {

// An article set to go live later on an export target.
struct ScheduledPost {
    std::string id;
    std::string job_id;
    std::string target_id;
    std::string target_name;  // the target's name when the post was scheduled
    std::string target_kind;  // "wordpress" or "website"
    std::string title;
    int64_t run_at = 0;       // Unix seconds
    std::string mode;         // "wordpress": the site publishes it; "local": this program sends it
    std::string status;       // "pending", "scheduled", "sent", "failed" or "cancelled"
    std::optional<int64_t> remote_id;  // the WordPress post id
    std::optional<std::string> link;
    std::optional<std::string> message;
    int64_t created_at = 0;   // Unix milliseconds
    int64_t updated_at = 0;   // Unix milliseconds
    // A WordPress post: the site address it was sent to, and its identity
    // there (exports::wordpress::identity) once it went out.
    std::optional<std::string> site_url;
    std::optional<std::string> identity;

    bool operator==(const ScheduledPost&) const = default;
};

void to_json(nlohmann::ordered_json& j, const ScheduledPost& p);

}  // namespace clipwren::db

namespace clipwren::db::scheduled {

// Wall-clock Unix milliseconds (truncated); 0 when the clock reads before 1970.
int64_t now_ms();
// Whole Unix seconds; 0 when the clock reads before 1970.
int64_t now_secs();
// The same for a given instant.
int64_t unix_ms(std::chrono::system_clock::time_point t);

}  // namespace clipwren::db::scheduled

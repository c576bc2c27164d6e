#pragma once
// The outbox: one row per try of sending an article to a site, written
// (and synced) before the request goes out, settled from the site's answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace clipwren::db {

class Db;

struct OutboxRow {
    std::string id;
    std::string job_id;
    std::string target_id;
    std::string target_kind;  // "wordpress" or "website"
    std::string address;      // the site address the request went to
    std::optional<std::string> scheduled_id;
    std::string status_asked;  // "publish", "draft" or "future"
    std::optional<int64_t> run_at;  // Unix seconds: the date asked
    std::optional<int64_t> author;  // the site's account id
    std::optional<int64_t> floor;   // its newest post id before the try
    std::string identity;
    int64_t pictures = 0;
    std::string idempotency_key;
    std::string state;  // "sending", "unknown", "confirmed", "refused" or "missing"
    std::optional<int64_t> remote_id;
    std::optional<std::string> link;
    std::optional<std::string> message;
    int64_t created_at = 0;  // Unix milliseconds
    std::optional<int64_t> settled_at;

    bool open() const { return state == "sending" || state == "unknown"; }
};

namespace outbox {

// Written with a full sync: it must outlive a crash right after.
AppResult<void> insert(const Db& db, const OutboxRow& row);
AppResult<std::optional<OutboxRow>> get(const Db& db, std::string_view id);
// The tries of a job to a target still without an outcome, newest first.
AppResult<std::vector<OutboxRow>> open_tries(const Db& db, std::string_view job_id, std::string_view target_id);
// The newest try made for a scheduled row.
AppResult<std::optional<OutboxRow>> latest_for_scheduled(const Db& db, std::string_view scheduled_id);
// Every try still without an outcome.
AppResult<std::vector<OutboxRow>> all_open(const Db& db);
// Sets the outcome of a try that has none yet; false when it had one.
AppResult<bool> settle(const Db& db, std::string_view id, std::string_view state, std::optional<int64_t> remote_id,
                       std::optional<std::string_view> link, std::optional<std::string_view> message);

}  // namespace outbox
}  // namespace clipwren::db

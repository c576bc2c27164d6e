#pragma once
// Publishing routines shared by the publishing commands and the
// scheduled-post sender: opening a target, loading what a post needs and
// sending it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "export/website.hpp"
#include "export/wordpress.hpp"

namespace clipwren {
struct AppState;
}
namespace clipwren::db {
class Db;
struct ExportTarget;
}  // namespace clipwren::db

namespace clipwren::commands {

// The database of the shared state.
AppResult<const db::Db*> db_of(const AppState& state);

// The WordPress site of a stored target, with its password.
AppResult<exports::wordpress::Site> wordpress_site(const AppState& state, std::string_view target_id);
// The stored description of a website target.
AppResult<exports::website::WebsiteConfig> website_config(const db::ExportTarget& target);

// Publishes the job's article to a WordPress target; with a time, as a
// future post WordPress publishes itself.
// `on_created` is told the post as soon as WordPress has answered.
AppResult<exports::wordpress::PublishResult> wordpress_publish(
    const AppState& state, std::string_view job_id, std::string_view target_id, std::string_view status,
    std::optional<int64_t> time, std::function<void(const exports::wordpress::PublishResult&)> on_created = {});
// Sends the job's article to a website target.
AppResult<exports::website::SendResult> website_publish(const AppState& state, std::string_view job_id,
                                                        std::string_view target_id, std::string_view status);

}  // namespace clipwren::commands

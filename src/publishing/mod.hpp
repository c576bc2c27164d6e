#pragma once
// Publishing routines shared by the publishing commands and the
// scheduled-post sender: a target's stored secret, opening a target, loading
// what a post needs and sending it.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

namespace clipwren::ai::keys {
class KeyStore;
}

namespace clipwren::publishing {

// The credential store's name of a target's secret.
std::string key_id(std::string_view target_id);
AppResult<ai::keys::KeyStore*> keys_of(const AppState& state);
// The stored password, token or key of a target; none when it has none.
AppResult<std::optional<std::string>> stored_secret(const AppState& state, std::string_view target_id);
AppResult<void> store_secret(const AppState& state, std::string_view target_id, std::string_view secret);

// The stored secret of a target as far as it may go to `address`: a secret
// only ever goes to the server it was given for (its scheme, host and port;
// for a WordPress site also its path). `moved` when the target is stored
// under another address or kind; the secret is then not read at all.
struct KeptSecret {
    std::optional<std::string> secret;
    bool moved = false;
};
AppResult<KeptSecret> kept_secret(const AppState& state, std::string_view target_id, std::string_view kind,
                                  std::string_view address);

// The contents name each picture as the file sent beside them is named.
exports::website::Rendered render_for_website(const nlohmann::json& doc,
                                              const std::vector<exports::website::ImageFile>& images);

// The database of the shared state.
AppResult<const db::Db*> db_of(const AppState& state);

// The target as it may be listed and used: no login in its address (nor in
// the name made from that address, nor in a website's settings).
db::ExportTarget without_login(db::ExportTarget target);
// Targets stored before addresses with a login were refused: the password
// goes to the key store (as the target's secret when it has none) and the
// row keeps the address without the login. Run once at start; a target
// whose secret cannot be stored is left for the next start.
void move_address_logins(const AppState& state);

// The WordPress site of a stored target, with its password.
AppResult<exports::wordpress::Site> wordpress_site(const AppState& state, std::string_view target_id);
// The stored description of a website target.
AppResult<exports::website::WebsiteConfig> website_config(const db::ExportTarget& target);

// Publishes the job's article to a WordPress target; with a time, as a
// future post WordPress publishes itself.
// `on_created` is told the post as soon as WordPress has answered;
// `on_post_sent` the status of the reply to the post itself (0: none came).
AppResult<exports::wordpress::PublishResult> wordpress_publish(
    const AppState& state, std::string_view job_id, std::string_view target_id, std::string_view status,
    std::optional<int64_t> time, std::function<void(const exports::wordpress::PublishResult&)> on_created = {},
    std::function<void(long status)> on_post_sent = {});
// What became of one hand-over of an article to WordPress, the one way
// both publishing now and scheduling send a post.
struct HandOver {
    // The post: made now, or (`found`) found on the site after an answer
    // that never came.
    std::optional<exports::wordpress::PublishResult> post;
    bool found = false;
    // Not done: why. `unknown` when the site may hold the post all the same
    // (no answer, a cut one, a time-out or a server error, and it could not
    // be found yet): it is looked for by `identity` before any second send.
    std::optional<AppError> error;
    bool unknown = false;
    std::string identity;  // empty when the post itself never went out
    uint32_t pictures = 0;  // uploaded for the post
};
// The posts on the target's site that scheduled rows (but `except_row`)
// follow: each is its row's, however alike another hand-over's post may be.
std::vector<int64_t> followed_posts(const AppState& state, std::string_view target_id,
                                    std::string_view except_row = {});

// `on_sending` is told the post's identity just before it goes out;
// `on_created` the post as soon as WordPress has answered with it.
HandOver hand_over(const AppState& state, std::string_view job_id, std::string_view target_id,
                   std::string_view status, std::optional<int64_t> time,
                   std::function<void(const std::string& identity)> on_sending = {},
                   std::function<void(const exports::wordpress::PublishResult&)> on_created = {});

// Publishing now: an earlier press whose outcome stayed unknown is looked
// for on the site first, and what the site holds is told as it is.
AppResult<exports::wordpress::PublishResult> publish_now(const AppState& state, std::string_view job_id,
                                                         std::string_view target_id, std::string_view status);

// Scheduled WordPress posts recorded before their site address was kept take
// their target's address once, at start.
void keep_post_sites(const AppState& state);

// Sends the job's article to a website target.
AppResult<exports::website::SendResult> website_publish(const AppState& state, std::string_view job_id,
                                                        std::string_view target_id, std::string_view status);

}  // namespace clipwren::publishing

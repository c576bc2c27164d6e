#pragma once
// Publishing routines shared by the publishing commands and the
// scheduled-post sender: a target's stored secret, opening a target, loading
// what a post needs and sending it.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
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
struct OutboxRow;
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
    // be found yet): its outbox row stays open and is looked for before any
    // second send.
    std::optional<AppError> error;
    bool unknown = false;
    std::string identity;  // empty when the post itself never went out
    uint32_t pictures = 0;  // uploaded for the post
    std::string outbox_id;  // the try's row; empty when none was written
};
// The posts on the target's site that scheduled rows (but `except_row`)
// follow: each is its row's, however alike another hand-over's post may be.
std::vector<int64_t> followed_posts(const AppState& state, std::string_view target_id,
                                    std::string_view except_row = {});

// Every try is written to the outbox before its request goes out. Only a
// test of the fault this prevents turns it off: the row is then written
// once the answer is in, as if the program could not crash in between.
extern std::atomic<bool> outbox_write_ahead;

// Writes an outcome to the store; one that cannot be written now is kept
// and written again, every half second, until it lands (or the program ends).
void land(const db::Db& db, std::string what, std::function<AppResult<bool>(const db::Db&)> write);

// `on_sending` is told the post's identity just before it goes out (after
// its outbox row was written); `on_created` the post as soon as WordPress
// has answered with it. `scheduled_id` names the scheduled row the try is for.
HandOver hand_over(const AppState& state, std::string_view job_id, std::string_view target_id,
                   std::string_view status, std::optional<int64_t> time,
                   std::function<void(const std::string& identity)> on_sending = {},
                   std::function<void(const exports::wordpress::PublishResult&)> on_created = {},
                   std::optional<std::string> scheduled_id = std::nullopt);

// Looks for the post of an outbox try of WordPress on its site; found, the
// try is settled as confirmed.
AppResult<std::optional<exports::wordpress::FoundPost>> look_up_try(const AppState& state, const db::OutboxRow& row,
                                                                    std::string_view except_row = {});

// What the user reads while a try's outcome is unknown: the same at every press.
inline constexpr std::string_view kMayBeOnWordPress =
    "WordPress did not confirm the post, and Clipwren could not find it on your site yet: it may still appear "
    "there. Look at the posts on your site in a few minutes; publishing again first looks for it there.";
inline constexpr std::string_view kMayBeOnWebsite =
    "The site may already have the article: it did not confirm it. Look at your site before you send it again.";
inline constexpr std::string_view kBeingSent = "This article is being sent right now";

// Publishing now: an earlier press whose outcome stayed unknown is looked
// for on the site first, and what the site holds is told as it is. A press
// while another one for the same article and site is in flight waits for
// it and answers with its result.
AppResult<exports::wordpress::PublishResult> publish_now(const AppState& state, std::string_view job_id,
                                                         std::string_view target_id, std::string_view status);

// The targets the job's article is being sent to right now.
std::vector<std::string> in_flight(std::string_view job_id);
// What the send to that target that ended last (since the program started)
// answered, as the press that started it was answered; none when no send ended.
std::optional<AppResult<exports::wordpress::PublishResult>> last_wordpress_send(std::string_view job_id,
                                                                                std::string_view target_id);
std::optional<AppResult<exports::website::SendResult>> last_website_send(std::string_view job_id,
                                                                         std::string_view target_id);
// How many presses wait for the send in flight to that target.
std::size_t presses_waiting(std::string_view job_id, std::string_view target_id);

// Scheduled WordPress posts recorded before their site address was kept take
// their target's address once, at start.
void keep_post_sites(const AppState& state);

// Sends the job's article to a website target, through the outbox. The
// request carries the try's `Idempotency-Key` (`resend_key`: that of the
// try it sends again, confirmed by the user). A site that may hold the
// article without having said so is an error, kMayBeOnWebsite; `unknown`
// is then set. An earlier try of publishing now whose outcome is unknown
// is refused the same way unless `confirmed`.
struct WebsiteSend {
    std::optional<std::string> scheduled_id;
    std::optional<std::string> resend_key;
    bool confirmed = false;
    bool* unknown = nullptr;
};
AppResult<exports::website::SendResult> website_publish(const AppState& state, std::string_view job_id,
                                                        std::string_view target_id, std::string_view status,
                                                        const WebsiteSend& how = {});

}  // namespace clipwren::publishing

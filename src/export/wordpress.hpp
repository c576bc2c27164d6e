#pragma once
// Talking to a WordPress site through its REST API: the site address check,
// the login header, the plain-language reading of its error replies, the
// connection test, publishing a post with its pictures and tags, moving or
// withdrawing a post, and reading a post's status.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace clipwren::exports::wordpress {

// One WordPress target ready to call.
struct Site {
    std::string base_url;      // normalised: no trailing "/"
    std::string username;
    std::string app_password;  // as stored; blanks are removed by auth()
};

// What every WordPress operation's requests wait for.
struct Timeouts {
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds total{90'000};
};

// The SEO part of article.json that a post uses; all empty when unknown.
struct SeoData {
    std::string meta_description;
    std::string slug;
    std::vector<std::string> keywords;
};

struct PublishResult {
    int64_t id = 0;
    std::string link;
    std::string edit_link;
    std::string status;
    uint32_t images_uploaded = 0;
    // Not made by this press: the post an earlier try left on the site.
    bool found = false;

    nlohmann::ordered_json to_json() const;
};

// The address a picture's `src` is written with; none leaves the picture out.
using ImageSrc = std::function<std::optional<std::string>(std::string_view src)>;
// The post content, rendered with the addresses of the uploaded pictures.
using RenderContent = std::function<std::string(const ImageSrc& image_src)>;

struct PublishInput {
    Site site;
    std::string title;
    const nlohmann::json* doc = nullptr;  // the editor document
    SeoData seo;
    std::filesystem::path project_dir;
    std::string status;                  // "publish" or "draft"
    std::optional<int64_t> time;         // Unix seconds: a future post
    RenderContent render;
    // Told the post's result as soon as WordPress has answered with its id.
    std::function<void(const PublishResult&)> on_created;
    // Told when the post itself has been sent: the reply's HTTP status, or 0
    // when no reply came (the site may then hold the post all the same).
    std::function<void(long status)> on_post_sent;
    // Told what tells the post apart just before it goes out; an error
    // stops the post there, before anything of it is sent.
    std::function<AppResult<void>(const struct Sending&)> on_sending;
};

// What a post about to go out is known by: the account sending it, the
// newest post id of that account before it (a post of this try has a
// higher one), its identity (see identity()) and its uploaded pictures.
struct Sending {
    int64_t author = 0;
    int64_t floor = 0;
    std::string identity;
    uint32_t pictures = 0;
};

// The site's account: its user id, and whether the site keeps its HTML as
// sent (an account without "unfiltered_html", as an Author, has the site's
// text filter run over everything it sends).
struct Account {
    int64_t id = 0;
    bool unfiltered_html = false;
};
AppResult<Account> account(const Site& site, const Timeouts& timeouts = {});

// What tells a post this program sent from every other post: the user who
// sent it and the letters and digits a reader sees of its title and content
// (html::visible_letters), the same whatever the site's filter rewrote of
// their markup and references. Hex SHA-256.
std::string identity(int64_t author, std::string_view title_html, std::string_view content_html);

// The newest post id of the account (0: none), whatever its status.
AppResult<int64_t> newest_post_id(const Site& site, int64_t author, const Timeouts& timeouts = {});

// The address as typed, trimmed and without "/wp-admin" or "/wp-json" at its
// end; https, or http to a local host only.
AppResult<std::string> normalize_base_url(std::string_view typed);
// Whether an http address may carry a password: its host is localhost, ::1,
// 127.x.x.x or a name ending in ".local" or ".test".
bool is_local_host(std::string_view host);
// The host part of an address: after "://", before "/", "?" or "#", without
// user information and port, without the brackets of an IPv6 address.
std::string host_of(std::string_view url);

// "Basic " and the Base64 of "user:password", the password's blanks removed.
std::string auth(const Site& site);

// The plain-language InvalidInput error for a reply that is not 2xx.
AppError explain(long status, std::string_view body);

// The display name of the logged-in user.
AppResult<std::string> test(const Site& site, const Timeouts& timeouts = {});

AppResult<PublishResult> publish(const PublishInput& input, const Timeouts& timeouts = {});

// Sets the status (and the publication time when given) of an existing post.
AppResult<void> update_post(const Site& site, int64_t post_id, std::string_view status,
                            std::optional<int64_t> time, const Timeouts& timeouts = {});

struct PostState {
    std::string status;
    std::string link;
};
struct PostGone {};
// The site refuses this login the post (401 or 403): its account may no
// longer read it, say after its role was lowered. `why` is the site's reason.
struct PostHidden {
    std::string why;
};
// The post's status and link, gone (404), hidden, or an error.
using PostStatus = std::variant<PostState, PostGone, PostHidden, AppError>;
PostStatus post_status(const Site& site, int64_t post_id, const Timeouts& timeouts = {});

// The post a hand-over whose answer never came made, when the site holds
// it: the sending account's own post, newer than `floor`, with the status
// asked (a future post: the date asked, "future" or already "publish"),
// whose title and content have this identity, and none of `taken` (posts
// already known as other hand-overs'). No other post is taken.
struct FoundPost {
    int64_t id = 0;
    std::string status;
    std::string link;
};
struct Wanted {
    std::string identity;
    int64_t author = 0;
    int64_t floor = 0;
    std::string status;           // "publish", "draft" or "future"
    std::optional<int64_t> time;  // a future post's date
};
AppResult<std::optional<FoundPost>> find_post(const Site& site, const Wanted& wanted,
                                              const std::vector<int64_t>& taken = {},
                                              const Timeouts& timeouts = {});

// The address of a post in the WordPress administration.
std::string edit_link(const Site& site, int64_t post_id);

// "YYYY-MM-DDTHH:MM:SS" in UTC: the date_gmt WordPress takes.
std::string date_gmt(int64_t unix_secs);

}  // namespace clipwren::exports::wordpress

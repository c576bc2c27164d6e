// The export target and publishing commands: WordPress sites and custom
// websites, saved, tested, removed and published to.
#include <nlohmann/json.hpp>

#include "ai/keys.hpp"
#include "commands/mod.hpp"
#include "db/export.hpp"
#include "db/mod.hpp"
#include "db/scheduled.hpp"
#include "lib.hpp"
#include "publishing/mod.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace clipwren::commands {

namespace {

namespace fs = std::filesystem;
namespace wp = exports::wordpress;
namespace web = exports::website;
using Json = nlohmann::json;
using publishing::db_of;
using publishing::key_id;
using publishing::keys_of;
using publishing::render_for_website;
using publishing::website_publish;

// Absent, empty and blank input all become nullopt, so the save and test functions can read "no
// value" as "nothing was typed". "  abc " becomes "abc".
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::string t(unicode::trim(*s));
    if (t.empty()) return std::nullopt;
    return t;
}

// Removes the prefix as often as it is repeated at the start. p must not be empty: an empty prefix
// matches every string and the loop would not end.
std::string strip_prefix(std::string s, std::string_view p) {
    while (s.substr(0, p.size()) == p) s.erase(0, p.size());
    return s;
}

// A changed address never gets the secret typed for the old one.
constexpr std::string_view kSitePasswordMoved =
    "The site address changed, so the saved application password is not sent to it. Paste the application "
    "password for this address.";

// The wording follows the login type, so a user with basic login is asked for a password and
// others for a token or key.
std::string website_secret_moved(const web::WebsiteConfig& config) {
    const std::string what = config.auth == "basic" ? "password" : "token or key";
    return "The API address now points to another website, so the saved " + what + " is not sent to it. Enter the " +
           what + " for this address.";
}

// The common ending of the list, save and remove commands, so that each of them answers with the
// list as it now stands or with the error that stopped it.
Reply targets_reply(const AppResult<std::vector<db::ExportTarget>>& list) {
    if (!list.ok()) return Reply::failure(list.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Each target goes through without_login before it is put in the reply; a reply built from the
    // rows directly would skip that step.
    for (const auto& t : list.value()) out.push_back(publishing::without_login(t));
    return Reply::success(out);
}

AppResult<std::vector<db::ExportTarget>> all_targets(const AppState& state) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    return db->list_export_targets();
}

// --- export targets -----------------------------------------------------------

Reply list_export_targets(const AppState& state, const Json&) { return targets_reply(all_targets(state)); }

AppResult<std::vector<db::ExportTarget>> remove_target(const AppState& state, const std::string& id) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    // The row goes before the secret: if the delete fails, the function returns here and the site
    // keeps both its row and its login.
    CW_TRY(db->delete_export_target(id));
    CW_TRY_ASSIGN(auto* keys, keys_of(state));
    // The site is gone once its row is: a secret left behind is only logged.
    if (auto r = keys->remove(key_id(id)); !r.ok())
        log::warn("commands", "the secret of a removed site could not be deleted: {}", r.error());
    return db->list_export_targets();
}

Reply remove_export_target(const AppState& state, const Json& args) {
    auto id = arg_string(args, "remove_export_target", "id");
    if (!id.ok()) return id.error();
    return targets_reply(remove_target(state, id.value()));
}

// --- WordPress ------------------------------------------------------------------

// A site's row first, then its secret (a new one stored, or the old one
// dropped): a row that cannot be written changes nothing, and a secret that
// cannot be stored puts the row back, so that no secret ever goes to an
// address it was not given for.
AppResult<void> save_target_then_secret(const AppState& state, const db::ExportTarget& target,
                                        const std::optional<std::string>& secret, bool drop) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    // Read before the write, because it is the only copy of the old row that can be put back.
    // Empty means the site is new, and undoing then means deleting the row.
    CW_TRY_ASSIGN(auto before, db->get_export_target(target.id));
    CW_TRY(db->upsert_export_target(target));
    // With nothing typed and nothing to drop, the stored secret stays as it is and the key store
    // is not opened at all.
    if (!secret && !drop) return ok_v;
    CW_TRY_ASSIGN(auto* keys, keys_of(state));
    // A new secret takes precedence over drop, since setting it already replaces the old one's
    // role.
    auto changed = secret ? keys->set(key_id(target.id), *secret) : keys->remove(key_id(target.id));
    if (changed.ok()) return ok_v;
    auto back = before ? db->upsert_export_target(*before) : db->delete_export_target(target.id);
    if (!back.ok()) {
        // The row keeps its new address: the old secret must not go there.
        log::warn("commands", "a site's row could not be put back: {}", back.error().message());
        if (auto gone = keys->remove(key_id(target.id)); !gone.ok())
            log::warn("commands", "a site's old secret could not be deleted: {}", gone.error());
    }
    // The caller gets the key store's error even when the row was put back, because the save as a
    // whole did not happen.
    return AppError::internal(changed.error());
}

AppResult<std::vector<db::ExportTarget>> save_wordpress(const AppState& state, const std::optional<std::string>& id,
                                                        const std::string& name, const std::string& base_url,
                                                        const std::string& username,
                                                        const std::optional<std::string>& password) {
    // The normalized address is the one compared with the stored site, shown when no name is
    // given, and saved. Using base_url further down could make an unchanged site look moved.
    CW_TRY_ASSIGN(std::string url, wp::normalize_base_url(base_url));
    std::string user(unicode::trim(username));
    if (user.empty()) return AppError::invalid_input("Enter the WordPress username.");
    // An existing site keeps its id, which also names its secret through key_id; a fresh id makes
    // a new row.
    const std::string target_id = id ? *id : ids::uuid_v4_simple();
    const auto pw = trimmed(password);
    // Leaving the password blank is accepted only when one is stored and the address has not
    // moved. The move is tested first, so the user learns that the address is the reason and not
    // that a password is missing.
    if (!pw) {
        CW_TRY_ASSIGN(auto kept, publishing::kept_secret(state, target_id, "wordpress", url));
        if (kept.moved) return AppError::invalid_input(std::string(kSitePasswordMoved));
        if (!kept.secret) {
            return AppError::invalid_input(
                "Paste the application password from WordPress (Users → Profile → Application Passwords).");
        }
    }
    std::string shown(unicode::trim(name));
    if (shown.empty()) {
        shown = url;
        // rfind with position 0 tests only the start of the string, and 8 and 7 are the lengths of
        // the two prefixes. Any path after the host stays in the shown name, unlike in
        // save_website.
        if (shown.rfind("https://", 0) == 0) shown.erase(0, 8);
        if (shown.rfind("http://", 0) == 0) shown.erase(0, 7);
    }
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    // When nothing was typed pw is empty, and with drop false only the row is written. The last
    // field is where save_website puts its configuration text; a WordPress site has none.
    CW_TRY(save_target_then_secret(state, {target_id, "wordpress", shown, url, user, std::nullopt}, pw, false));
    return db->list_export_targets();
}

// The site fields both the save and the test take; the name only when saving.
struct WordpressArgs {
    std::optional<std::string> id;
    std::string name;
    std::string base_url;
    std::string username;
    // Empty when the key is missing or null. A blank string is still present here and is turned
    // into "not typed" later by trimmed.
    std::optional<std::string> app_password;
};

// Reads the fields one by one and returns the refusal for the first bad one. c is the command's
// name and appears in that refusal, so it must be the name the command is registered under.
Result<WordpressArgs, Reply> wordpress_args(const Json& args, std::string_view c, bool with_name) {
    WordpressArgs a;
    auto id = arg_opt_string(args, c, "id");
    if (!id.ok()) return id.error();
    a.id = std::move(id).value();
    // The name is a required argument, so reading it for a test, which sends none, would refuse
    // the request.
    if (with_name) {
        auto name = arg_string(args, c, "name");
        if (!name.ok()) return name.error();
        a.name = std::move(name).value();
    }
    auto url = arg_string(args, c, "base_url");
    if (!url.ok()) return url.error();
    a.base_url = std::move(url).value();
    auto user = arg_string(args, c, "username");
    if (!user.ok()) return user.error();
    a.username = std::move(user).value();
    auto pw = arg_opt_string(args, c, "app_password");
    if (!pw.ok()) return pw.error();
    a.app_password = std::move(pw).value();
    return a;
}

Reply save_wordpress_target(const AppState& state, const Json& args) {
    auto a = wordpress_args(args, "save_wordpress_target", true);
    if (!a.ok()) return a.error();
    return targets_reply(save_wordpress(state, a->id, a->name, a->base_url, a->username, a->app_password));
}

// Logs in with the given fields and saves nothing, so a user can try a changed username or
// password before storing it.
AppResult<Json> test_wordpress(const AppState& state, const std::optional<std::string>& id,
                               const std::string& base_url, const std::string& username,
                               const std::optional<std::string>& password) {
    constexpr std::string_view no_password = "Paste the application password to test the connection.";
    std::optional<std::string> pw = trimmed(password);
    // With neither a password nor an id there is no stored secret to look up. Returning here also
    // guarantees that id holds a value where it is dereferenced below.
    if (!pw && !id) return AppError::invalid_input(std::string(no_password));
    CW_TRY_ASSIGN(std::string url, wp::normalize_base_url(base_url));
    if (!pw) {
        CW_TRY_ASSIGN(auto kept, publishing::kept_secret(state, *id, "wordpress", url));
        if (kept.moved) {
            return AppError::invalid_input(
                "The site address changed, so the saved application password is not sent to it. " +
                std::string(no_password));
        }
        // This may still be empty when the site has no stored password, which is why pw is tested
        // once more before it is used.
        pw = std::move(kept.secret);
    }
    if (!pw) return AppError::invalid_input(std::string(no_password));
    wp::Site site{url, std::string(unicode::trim(username)), *pw};
    CW_TRY_ASSIGN(std::string who, wp::test(site));
    return Json{{"ok", true}, {"message", "Connected as " + who + "."}, {"models", Json::array()}};
}

Reply test_wordpress_target(const AppState& state, const Json& args) {
    auto a = wordpress_args(args, "test_wordpress_target", false);
    if (!a.ok()) return a.error();
    auto r = test_wordpress(state, a->id, a->base_url, a->username, a->app_password);
    if (!r.ok()) return Reply::failure(r.error());
    // Built anew to fix the order of the keys as ok, message, models. The Json from test_wordpress
    // sorts its keys and would give message, models, ok.
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["message"] = r.value()["message"];
    out["models"] = nlohmann::ordered_json::array();
    return Reply::success(out);
}

Reply publish_to_wordpress(const AppState& state, const Json& args) {
    constexpr std::string_view c = "publish_to_wordpress";
    auto job = arg_string(args, c, "job_id");
    if (!job.ok()) return job.error();
    auto target = arg_string(args, c, "target_id");
    if (!target.ok()) return target.error();
    auto status = arg_string(args, c, "status");
    if (!status.ok()) return status.error();
    // The status is passed on as the page sent it; this function checks only that it is a string.
    return reply_of(publishing::publish_now(state, job.value(), target.value(), status.value()));
}

Reply publishing_in_flight(const AppState&, const Json& args) {
    // camel_key leaves a name without underscores alone, so "jobId" is looked up as written, and a
    // refusal names it in the same form.
    auto job = arg_string(args, "publishing_in_flight", "jobId");
    if (!job.ok()) return job.error();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& target : publishing::in_flight(job.value())) out.push_back(target);
    return Reply::success(out);
}

// The panel opened again while a send ran reads its answer here once it ended.
Reply publishing_result(const AppState&, const Json& args) {
    constexpr std::string_view c = "publishing_result";
    auto job = arg_string(args, c, "jobId");
    if (!job.ok()) return job.error();
    auto target = arg_string(args, c, "targetId");
    if (!target.ok()) return target.error();
    // Each lookup yields the whole result of a send, so a failed one comes back as the same error
    // reply the page would have had at the time. WordPress is asked first, then the custom
    // websites, and null means neither has a result.
    if (auto sent = publishing::last_wordpress_send(job.value(), target.value())) return reply_of(*sent);
    if (auto sent = publishing::last_website_send(job.value(), target.value())) return reply_of(*sent);
    return Reply::null();
}

// --- custom websites --------------------------------------------------------------

AppResult<std::vector<db::ExportTarget>> save_website(const AppState& state, const std::optional<std::string>& id,
                                                      const std::string& name, const web::WebsiteConfig& config,
                                                      const std::optional<std::string>& secret) {
    // Everything below uses clean and not config, so the address checked against the stored secret
    // is the same one that is saved.
    CW_TRY_ASSIGN(web::WebsiteConfig clean, web::validate(config));
    const std::string target_id = id ? *id : ids::uuid_v4_simple();
    const auto typed = trimmed(secret);
    // Kept, a secret would follow the site to its new server at the next login chosen.
    bool drop = false;
    if (!typed) {
        CW_TRY_ASSIGN(auto kept, publishing::kept_secret(state, target_id, "website", clean.url));
        // With nothing typed there are three outcomes for a stored site. Moved and still needing a
        // login is refused; moved with "none" is saved and its old secret dropped; not moved keeps
        // the secret, even when the login is "none".
        if (kept.moved && clean.auth != "none") return AppError::invalid_input(website_secret_moved(clean));
        drop = kept.moved;
        if (!kept.moved && clean.auth != "none" && !kept.secret) {
            return AppError::invalid_input("Enter the token or key your website expects.");
        }
    }
    std::string shown(unicode::trim(name));
    if (shown.empty()) {
        shown = strip_prefix(strip_prefix(clean.url, "https://"), "http://");
        // Keeps the host alone: "site/api/posts" becomes "site". Without a slash find gives npos,
        // and substr then returns the whole text.
        shown = shown.substr(0, shown.find('/'));
    }
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    // The field that holds the username for WordPress holds the login header's name here, and the
    // full configuration is stored as text in the last one. drop can be true only when typed is
    // empty.
    CW_TRY(save_target_then_secret(state, {target_id, "website", shown, clean.url, clean.auth_header, clean.to_text()},
                                   typed, drop));
    return db->list_export_targets();
}

// The site fields both the save and the test take; the name only when saving.
struct WebsiteArgs {
    std::optional<std::string> id;
    std::string name;
    web::WebsiteConfig config;
    std::optional<std::string> secret;
};

Result<WebsiteArgs, Reply> website_args(const Json& args, std::string_view c, bool with_name) {
    WebsiteArgs a;
    auto id = arg_opt_string(args, c, "id");
    if (!id.ok()) return id.error();
    a.id = std::move(id).value();
    if (with_name) {
        auto name = arg_string(args, c, "name");
        if (!name.ok()) return name.error();
        a.name = std::move(name).value();
    }
    // arg_record looks for the tree through arg_tree, so args must be the very object run_handler
    // passed in. Only then does the reader see the members in the order of the text, with repeats.
    auto config = arg_record<web::WebsiteConfig>(args, c, "config", web::read_tree);
    if (!config.ok()) return config.error();
    a.config = std::move(config).value();
    auto secret = arg_opt_string(args, c, "secret");
    if (!secret.ok()) return secret.error();
    a.secret = std::move(secret).value();
    return a;
}

Reply save_website_target(const AppState& state, const Json& args) {
    auto a = website_args(args, "save_website_target", true);
    if (!a.ok()) return a.error();
    return targets_reply(save_website(state, a->id, a->name, a->config, a->secret));
}

AppResult<web::SendResult> test_website(const AppState& state, const std::optional<std::string>& id,
                                        const web::WebsiteConfig& config, const std::optional<std::string>& secret) {
    CW_TRY_ASSIGN(web::WebsiteConfig clean, web::validate(config));
    std::optional<std::string> s = trimmed(secret);
    // A typed secret is used as it is, with no lookup. With neither a secret nor an id, s stays
    // empty and is handed to send that way.
    if (!s && id) {
        CW_TRY_ASSIGN(auto kept, publishing::kept_secret(state, *id, "website", clean.url));
        // Refused before anything is sent, so a stored secret is not tried on a new address that
        // asks for a login. A site with "none" may move freely.
        if (kept.moved && clean.auth != "none") return AppError::invalid_input(website_secret_moved(clean));
        s = std::move(kept.secret);
    }
    const Json doc = web::test_document();
    const web::ArticleData article = web::test_article(doc);
    // The sample goes through render_for_website, build_fields and map_fields with the user's own
    // settings, so a test exercises the chosen field mapping and image mode and not just the
    // connection.
    Json fields = web::build_fields(article, render_for_website(doc, {}), {}, clean.images == "json",
                                    db::scheduled::now_secs());
    return web::send(clean, s, web::map_fields(fields, clean), {}, true);
}

Reply test_website_target(const AppState& state, const Json& args) {
    auto a = website_args(args, "test_website_target", false);
    if (!a.ok()) return a.error();
    return reply_of(test_website(state, a->id, a->config, a->secret));
}

Reply publish_to_website(const AppState& state, const Json& args) {
    constexpr std::string_view c = "publish_to_website";
    auto job = arg_string(args, c, "job_id");
    if (!job.ok()) return job.error();
    auto target = arg_string(args, c, "target_id");
    if (!target.ok()) return target.error();
    auto status = arg_string(args, c, "status");
    if (!status.ok()) return status.error();
    publishing::WebsiteSend how;
    // confirm is optional, but arg_bool refuses a missing key, hence the test first. Missing or
    // null leaves the default of WebsiteSend, and a value such as "yes" is refused as not a
    // boolean.
    if (find_arg(args, "confirm") != nullptr) {
        auto confirm = arg_bool(args, c, "confirm");
        if (!confirm.ok()) return confirm.error();
        how.confirmed = confirm.value();
    }
    return reply_of(website_publish(state, job.value(), target.value(), status.value(), how));
}

}  // namespace

// All of these are marked as background, so database and network work runs on the command pool and
// does not hold up the thread that called dispatch.
void register_publish_commands(Registry& r) {
    r.add({"list_export_targets", list_export_targets, true, "Lists the WordPress sites and custom websites."});
    r.add({"remove_export_target", remove_export_target, true, "Removes a site and its stored secret."});
    r.add({"save_wordpress_target", save_wordpress_target, true,
           "Creates or updates a WordPress site. `appPassword: None` keeps the stored one."});
    r.add({"test_wordpress_target", test_wordpress_target, true, "Checks the login on a WordPress site."});
    r.add({"publish_to_wordpress", publish_to_wordpress, true,
           "Publishes the article to a WordPress site; `status` is publish or draft."});
    r.add({"publishing_in_flight", publishing_in_flight, true, "The targets the article is being sent to now."});
    r.add({"publishing_result", publishing_result, true, "What the send to a target that ended last answered."});
    r.add({"save_website_target", save_website_target, true,
           "Creates or updates a custom website. `secret: None` keeps the stored token or key."});
    r.add({"test_website_target", test_website_target, true,
           "Sends a small sample article (marked with an `X-Clipwren-Test` header) so the user can check the "
           "settings."});
    r.add({"publish_to_website", publish_to_website, true,
           "Publishes the article to a custom website. `status` is draft (the default) or publish; how the website "
           "uses it is up to the website."});
}

}  // namespace clipwren::commands

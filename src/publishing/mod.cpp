#include "publishing/mod.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "ai/keys.hpp"
#include "ai/router.hpp"
#include "db/articles.hpp"
#include "db/export.hpp"
#include "db/mod.hpp"
#include "db/scheduled.hpp"
#include "export/html.hpp"
#include "jobs/queue.hpp"
#include "lib.hpp"
#include "export/material.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/links.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "writing/article.hpp"

namespace clipwren::publishing {

namespace fs = std::filesystem;
namespace wp = exports::wordpress;
namespace web = exports::website;
using exports::material::ArticleAndDoc;
using exports::material::PublishMaterial;
using exports::material::article_and_doc;
using exports::material::kNoArticle;
using exports::material::publish_material;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kGone = "That site is no longer connected.";

AppResult<std::filesystem::path> project_dir_of(const AppState& state, const std::string& job_id) {
    if (!state.queue) return AppError::internal("the program is still starting");
    // The id names a folder: only the characters a job id is made of.
    const bool plain = !job_id.empty() && std::all_of(job_id.begin(), job_id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    });
    if (!plain) return AppError::not_found(std::string(kNoArticle));
    return state.queue->project_dir(job_id);
}

}  // namespace

std::string key_id(std::string_view target_id) { return "wp-" + std::string(target_id); }

AppResult<ai::keys::KeyStore*> keys_of(const AppState& state) {
    if (!state.router || !state.router->keys()) return AppError::internal("the program is still starting");
    return state.router->keys().get();
}

AppResult<std::optional<std::string>> stored_secret(const AppState& state, std::string_view target_id) {
    CW_TRY_ASSIGN(auto* keys, keys_of(state));
    auto r = keys->get(key_id(target_id));
    if (!r.ok()) return AppError::internal(r.error());
    return std::move(r).value();
}

AppResult<void> store_secret(const AppState& state, std::string_view target_id, std::string_view secret) {
    CW_TRY_ASSIGN(auto* keys, keys_of(state));
    auto r = keys->set(key_id(target_id), secret);
    if (!r.ok()) return AppError::internal(r.error());
    return ok_v;
}

AppResult<KeptSecret> kept_secret(const AppState& state, std::string_view target_id, std::string_view kind,
                                  std::string_view address) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    CW_TRY_ASSIGN(auto target, db->get_export_target(target_id));
    // A secret without its target has no address it belongs to.
    if (!target) return KeptSecret{};
    const std::string home = without_login(*target).base_url;
    if (target->kind != kind || !http::same_server(home, address, kind == "wordpress")) return KeptSecret{{}, true};
    CW_TRY_ASSIGN(auto secret, stored_secret(state, target_id));
    return KeptSecret{std::move(secret), false};
}

web::Rendered render_for_website(const Json& doc, const std::vector<web::ImageFile>& images) {
    exports::html::Options options;
    options.keep_h1 = false;
    options.image_src = web::names_of(images);
    return {exports::html::to_html(doc, options), exports::html::to_markdown(doc, options)};
}

AppResult<const db::Db*> db_of(const AppState& state) {
    if (!state.queue) return AppError::internal("the program is still starting");
    return &state.queue->db();
}

namespace {

// What a target's address, name and settings become without the login.
struct Unlogged {
    db::ExportTarget target;
    std::optional<links::AddressLogin> login;
};

Unlogged unlogged(db::ExportTarget t) {
    Unlogged out;
    if (auto l = links::split_login(t.base_url)) {
        t.name = text::remove_all(t.name, l->login);
        t.base_url = l->address;
        out.login = std::move(*l);
    }
    if (t.config_json) {
        if (auto c = web::config_from_text(*t.config_json); c.ok()) {
            auto config = std::move(c).value();
            if (auto l = links::split_login(config.url)) {
                t.name = text::remove_all(t.name, l->login);
                config.url = l->address;
                // The site took the address's login as a basic login.
                if (config.auth == "none" && !l->user.empty() && !l->password.empty()) {
                    config.auth = "basic";
                    config.auth_header = l->user;
                    t.username = l->user;
                }
                if (!out.login) out.login = std::move(*l);
                t.config_json = config.to_text();
            }
        }
    }
    out.target = std::move(t);
    return out;
}

}  // namespace

db::ExportTarget without_login(db::ExportTarget target) { return unlogged(std::move(target)).target; }

void move_address_logins(const AppState& state) {
    auto dbr = db_of(state);
    if (!dbr.ok()) return;
    auto targets = dbr.value()->list_export_targets();
    if (!targets.ok()) return;
    for (const auto& t : targets.value()) {
        auto u = unlogged(t);
        if (!u.login) continue;
        // The posts carry the name they were scheduled under (an unnamed
        // target's name is its address).
        if (u.target.name != t.name) (void)dbr.value()->rename_scheduled_target(t.id, t.name, u.target.name);
        if (!u.login->password.empty()) {
            auto stored = stored_secret(state, t.id);
            if (!stored.ok()) {
                log::warn("publishing", "a site's stored login could not be moved: {}", stored.error().message());
                continue;
            }
            if (!stored.value()) {
                if (auto put = store_secret(state, t.id, u.login->password); !put.ok()) {
                    log::warn("publishing", "a site's stored login could not be moved: {}", put.error().message());
                    continue;
                }
            }
        }
        if (auto saved = dbr.value()->upsert_export_target(u.target); !saved.ok()) {
            log::warn("publishing", "a site's address could not be stored without its login: {}", saved.error().message());
        }
    }
}

AppResult<wp::Site> wordpress_site(const AppState& state, std::string_view target_id) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    CW_TRY_ASSIGN(auto target, db->get_export_target(target_id));
    if (!target) return AppError::not_found(std::string(kGone));
    CW_TRY_ASSIGN(auto secret, stored_secret(state, target_id));
    if (!secret) {
        return AppError::invalid_state(
            "The application password for this site is missing. Edit the site and paste it again.");
    }
    // Never a login in the address: the password goes only in its header.
    return wp::Site{without_login(*target).base_url, target->username, *secret};
}

AppResult<web::WebsiteConfig> website_config(const db::ExportTarget& stored) {
    const auto target = without_login(stored);
    auto c = web::config_from_text(target.config_json ? *target.config_json : std::string("{}"));
    if (!c.ok()) return AppError::invalid_state("The settings of this website are damaged. Edit it and save again.");
    return std::move(c).value();
}

namespace {

AppResult<wp::PublishResult> publish_to(const AppState& state, wp::Site site, std::string_view job_id,
                                        std::string_view status, std::optional<int64_t> time,
                                        std::function<void(const wp::PublishResult&)> on_created,
                                        std::function<void(long status)> on_post_sent,
                                        std::function<void(const std::string&, uint32_t)> on_sending) {
    CW_TRY_ASSIGN(ArticleAndDoc article, article_and_doc(state, std::string(job_id)));
    CW_TRY_ASSIGN(fs::path project, project_dir_of(state, article.record.job_id));
    // Without a readable article.json the post goes out without excerpt, slug and tags.
    wp::SeoData seo;
    if (auto text = files::read_bytes(project / "article.json"); text.ok()) {
        if (auto parsed = writing::article::Article::read_json(text.value()); parsed.ok()) {
            seo.meta_description = parsed.value().seo.meta_description;
            seo.slug = parsed.value().seo.slug;
            seo.keywords = parsed.value().seo.keywords;
        }
    }
    wp::PublishInput in;
    in.site = std::move(site);
    in.title = article.record.title;
    in.doc = &article.doc;
    in.seo = std::move(seo);
    in.project_dir = project;
    in.status = status == "publish" ? "publish" : "draft";
    in.time = time;
    in.render = [&](const wp::ImageSrc& image_src) {
        exports::html::Options options;
        options.keep_h1 = false;
        options.image_src = image_src;
        return exports::html::to_html(article.doc, options);
    };
    in.on_created = std::move(on_created);
    in.on_post_sent = std::move(on_post_sent);
    in.on_sending = std::move(on_sending);
    return wp::publish(in);
}

// An earlier press of Publish now whose outcome stayed unknown, for one job
// and target: what it sent, and when. Kept in the database, so that a press
// after the program was closed looks for that post too.
struct Unconfirmed {
    std::string identity;
    uint32_t pictures = 0;
    int64_t sent_ms = 0;
};
std::string unconfirmed_key(std::string_view job_id, std::string_view target_id) {
    return "wordpress_unconfirmed:" + std::string(target_id) + ":" + std::string(job_id);
}

AppResult<std::optional<Unconfirmed>> read_unconfirmed(const db::Db& db, std::string_view job_id,
                                                       std::string_view target_id) {
    CW_TRY_ASSIGN(auto text, db.get_setting(unconfirmed_key(job_id, target_id)));
    if (!text) return std::optional<Unconfirmed>();
    const Json v = Json::parse(*text, nullptr, false);
    if (!v.is_object()) return std::optional<Unconfirmed>();
    const auto identity = v.find("identity");
    if (identity == v.end() || !identity->is_string() || identity->get<std::string>().empty())
        return std::optional<Unconfirmed>();
    Unconfirmed u;
    u.identity = identity->get<std::string>();
    u.pictures = v.value("pictures", 0u);
    u.sent_ms = v.value("sent_ms", int64_t{0});
    return std::optional<Unconfirmed>(std::move(u));
}

AppResult<void> keep_unconfirmed(const db::Db& db, std::string_view job_id, std::string_view target_id,
                                 const std::optional<Unconfirmed>& u) {
    Json v = nullptr;
    if (u) v = {{"identity", u->identity}, {"pictures", u->pictures}, {"sent_ms", u->sent_ms}};
    return db.set_setting(unconfirmed_key(job_id, target_id), v.dump());
}

// How long a request that may have reached the site can still turn into a
// post there: a proxy that gave up does not stop the site's own work.
constexpr int64_t kSiteMayStillSaveMs = 10 * 60 * 1000;

wp::PublishResult result_of(const wp::Site& site, const wp::FoundPost& f, uint32_t pictures) {
    wp::PublishResult r;
    r.images_uploaded = pictures;
    r.id = f.id;
    r.link = f.link;
    r.edit_link = wp::edit_link(site, f.id);
    r.status = f.status;
    r.found = true;
    return r;
}

}  // namespace

std::vector<int64_t> followed_posts(const AppState& state, std::string_view target_id, std::string_view except_row) {
    std::vector<int64_t> taken;
    if (auto dbr = db_of(state); dbr.ok()) {
        if (auto rows = dbr.value()->list_scheduled_posts(); rows.ok()) {
            for (const auto& r : rows.value()) {
                if (r.remote_id && r.target_id == target_id && r.id != except_row) taken.push_back(*r.remote_id);
            }
        }
    }
    return taken;
}

AppResult<wp::PublishResult> wordpress_publish(const AppState& state, std::string_view job_id,
                                               std::string_view target_id, std::string_view status,
                                               std::optional<int64_t> time,
                                               std::function<void(const wp::PublishResult&)> on_created,
                                               std::function<void(long status)> on_post_sent) {
    CW_TRY_ASSIGN(wp::Site site, wordpress_site(state, target_id));
    return publish_to(state, std::move(site), job_id, status, time, std::move(on_created), std::move(on_post_sent), {});
}

HandOver hand_over(const AppState& state, std::string_view job_id, std::string_view target_id,
                   std::string_view status, std::optional<int64_t> time,
                   std::function<void(const std::string& identity)> on_sending,
                   std::function<void(const wp::PublishResult&)> on_created) {
    HandOver out;
    auto site = wordpress_site(state, target_id);
    if (!site.ok()) {
        out.error = site.error();
        return out;
    }
    std::optional<long> reply;  // none: the post itself was never sent
    auto sent = publish_to(
        state, site.value(), job_id, status, time, std::move(on_created), [&](long s) { reply = s; },
        [&](const std::string& identity, uint32_t pictures) {
            out.identity = identity;
            out.pictures = pictures;
            if (on_sending) on_sending(identity);
        });
    if (sent.ok()) {
        out.post = std::move(sent).value();
        return out;
    }
    out.error = sent.error();
    // Refused before or with the post (a 4xx answer): the site holds none.
    if (!reply || (*reply >= 400 && *reply <= 499)) return out;
    // No answer, a cut one, a time-out or a server error (a proxy that gave
    // up while the site works on): the site may hold the post now or soon.
    auto found = wp::find_post(site.value(), out.identity, time, followed_posts(state, target_id));
    if (found.ok() && found.value()) {
        out.post = result_of(site.value(), *found.value(), out.pictures);
        out.found = true;
        out.error.reset();
        return out;
    }
    out.unknown = true;
    return out;
}

AppResult<wp::PublishResult> publish_now(const AppState& state, std::string_view job_id, std::string_view target_id,
                                         std::string_view status) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    auto earlier = read_unconfirmed(*db, job_id, target_id);
    if (!earlier.ok()) {
        return AppError::invalid_state("Clipwren could not read whether the last try of this article reached your "
                                       "site (" + earlier.error().message() +
                                       "). Look at the posts on your site before you publish it again.");
    }
    if (earlier.value()) {
        const Unconfirmed& last = *earlier.value();
        CW_TRY_ASSIGN(wp::Site site, wordpress_site(state, target_id));
        auto found = wp::find_post(site, last.identity, std::nullopt, followed_posts(state, target_id));
        if (!found.ok()) {
            return AppError::invalid_state(
                "Clipwren could not check whether your site already has this article from the last try (" +
                found.error().message() + "). Look at the posts on your site before you publish it again.");
        }
        if (found.value()) {
            // Settled: the next press is a new post.
            if (auto cleared = keep_unconfirmed(*db, job_id, target_id, std::nullopt); !cleared.ok())
                log::warn("publishing", "a settled try could not be cleared: {}", cleared.error().message());
            return result_of(site, *found.value(), last.pictures);
        }
        if (db::scheduled::now_ms() - last.sent_ms < kSiteMayStillSaveMs) {
            return AppError::invalid_state(
                "Your site has not confirmed the last try of this article yet, and may still be saving it. Look at "
                "the posts on your site in a few minutes before you publish it again.");
        }
        CW_TRY(keep_unconfirmed(*db, job_id, target_id, std::nullopt));
    }
    HandOver h = hand_over(state, job_id, target_id, status, std::nullopt);
    if (h.post) return std::move(*h.post);
    if (h.unknown) {
        if (auto kept = keep_unconfirmed(*db, job_id, target_id,
                                         Unconfirmed{h.identity, h.pictures, db::scheduled::now_ms()});
            !kept.ok()) {
            return AppError::invalid_state(
                "WordPress did not confirm the post, and Clipwren could not find it on your site yet: it may still "
                "appear there (" + h.error->message() + "). Look at the posts on your site before you publish it "
                "again.");
        }
        return AppError::invalid_state(
            "WordPress did not confirm the post, and Clipwren could not find it on your site yet: it may still "
            "appear there (" + h.error->message() + "). Publishing again first looks for it there.");
    }
    return std::move(*h.error);
}

void keep_post_sites(const AppState& state) {
    auto dbr = db_of(state);
    if (!dbr.ok()) return;
    auto targets = dbr.value()->list_export_targets();
    if (!targets.ok()) return;
    for (const auto& t : targets.value()) {
        if (t.kind != "wordpress") continue;
        if (auto kept = dbr.value()->keep_post_sites(t.id, without_login(t).base_url); !kept.ok())
            log::warn("publishing", "the site of a scheduled post could not be kept: {}", kept.error().message());
    }
}

AppResult<web::SendResult> website_publish(const AppState& state, std::string_view job_id,
                                           std::string_view target_id, std::string_view status) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    CW_TRY_ASSIGN(auto target, db->get_export_target(target_id));
    if (!target) return AppError::not_found("That website is no longer connected.");
    CW_TRY_ASSIGN(web::WebsiteConfig config, website_config(*target));
    CW_TRY_ASSIGN(auto secret, stored_secret(state, target_id));
    CW_TRY_ASSIGN(PublishMaterial material, publish_material(state, std::string(job_id)));
    CW_TRY_ASSIGN(fs::path project, project_dir_of(state, material.record.job_id));
    CW_TRY_ASSIGN(auto job, db->require_job(material.record.job_id));

    std::vector<web::ImageFile> images;
    if (config.images != "none") images = web::collect_images(material.doc, project);

    web::ArticleData data;
    data.title = material.record.title;
    data.language = material.record.language;
    data.doc = &material.doc;
    const auto& seo = material.article.seo;
    data.meta_title = seo.meta_title;
    data.meta_description = seo.meta_description;
    data.slug = seo.slug;
    data.keywords = seo.keywords;
    for (const auto& item : material.article.faq) data.faq.emplace_back(item.question, item.answer);
    data.status = status == "publish" ? "publish" : "draft";
    data.word_count = material.record.word_count;
    data.source_url = job.source_url;
    Json fields = web::build_fields(data, render_for_website(material.doc, images), images, config.images == "json",
                                    db::scheduled::now_secs());
    return web::send(config, secret, web::map_fields(fields, config), images, false);
}

}  // namespace clipwren::publishing

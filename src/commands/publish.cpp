// The export target and publishing commands: WordPress sites and custom
// websites, saved, tested, removed and published to.
#include "commands/publish.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "ai/keys.hpp"
#include "ai/router.hpp"
#include "commands/material.hpp"
#include "commands/mod.hpp"
#include "db/articles.hpp"
#include "db/export.hpp"
#include "db/mod.hpp"
#include "db/scheduled.hpp"
#include "export/html.hpp"
#include "jobs/model.hpp"
#include "jobs/queue.hpp"
#include "lib.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"
#include "writing/article.hpp"

namespace clipwren::commands {

namespace {

namespace fs = std::filesystem;
namespace wp = exports::wordpress;
namespace web = exports::website;
using Json = nlohmann::json;

constexpr std::string_view kGone = "That site is no longer connected.";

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

std::optional<std::string> trimmed(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::string t(unicode::trim(*s));
    if (t.empty()) return std::nullopt;
    return t;
}

std::string strip_prefix(std::string s, std::string_view p) {
    while (s.substr(0, p.size()) == p) s.erase(0, p.size());
    return s;
}

AppResult<std::filesystem::path> project_dir_of(const AppState& state, const std::string& job_id) {
    if (!state.queue) return AppError::internal("the program is still starting");
    // The id names a folder: only the characters a job id is made of.
    const bool plain = !job_id.empty() && std::all_of(job_id.begin(), job_id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    });
    if (!plain) return AppError::not_found(std::string(kNoArticle));
    return state.queue->project_dir(job_id);
}

// The contents name each picture as the file sent beside them is named.
web::Rendered render_for_website(const Json& doc, const std::vector<web::ImageFile>& images) {
    exports::html::Options options;
    options.keep_h1 = false;
    options.image_src = web::names_of(images);
    return {exports::html::to_html(doc, options), exports::html::to_markdown(doc, options)};
}

Reply targets_reply(const AppResult<std::vector<db::ExportTarget>>& list) {
    if (!list.ok()) return Reply::failure(list.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& t : list.value()) out.push_back(t);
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

AppResult<std::vector<db::ExportTarget>> save_wordpress(const AppState& state, const std::optional<std::string>& id,
                                                        const std::string& name, const std::string& base_url,
                                                        const std::string& username,
                                                        const std::optional<std::string>& password) {
    CW_TRY_ASSIGN(std::string url, wp::normalize_base_url(base_url));
    std::string user(unicode::trim(username));
    if (user.empty()) return AppError::invalid_input("Enter the WordPress username.");
    const std::string target_id = id ? *id : ids::uuid_v4_simple();
    if (auto pw = trimmed(password)) {
        CW_TRY(store_secret(state, target_id, *pw));
    } else {
        CW_TRY_ASSIGN(auto stored, stored_secret(state, target_id));
        if (!stored) {
            return AppError::invalid_input(
                "Paste the application password from WordPress (Users → Profile → Application Passwords).");
        }
    }
    std::string shown(unicode::trim(name));
    if (shown.empty()) {
        shown = url;
        if (shown.rfind("https://", 0) == 0) shown.erase(0, 8);
        if (shown.rfind("http://", 0) == 0) shown.erase(0, 7);
    }
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    CW_TRY(db->upsert_export_target({target_id, "wordpress", shown, url, user, std::nullopt}));
    return db->list_export_targets();
}

Reply save_wordpress_target(const AppState& state, const Json& args) {
    constexpr std::string_view c = "save_wordpress_target";
    auto id = arg_opt_string(args, c, "id");
    if (!id.ok()) return id.error();
    auto name = arg_string(args, c, "name");
    if (!name.ok()) return name.error();
    auto url = arg_string(args, c, "base_url");
    if (!url.ok()) return url.error();
    auto user = arg_string(args, c, "username");
    if (!user.ok()) return user.error();
    auto pw = arg_opt_string(args, c, "app_password");
    if (!pw.ok()) return pw.error();
    return targets_reply(save_wordpress(state, id.value(), name.value(), url.value(), user.value(), pw.value()));
}

AppResult<Json> test_wordpress(const AppState& state, const std::optional<std::string>& id,
                               const std::string& base_url, const std::string& username,
                               const std::optional<std::string>& password) {
    std::optional<std::string> pw = trimmed(password);
    if (!pw && id) {
        CW_TRY_ASSIGN(pw, stored_secret(state, *id));
    }
    if (!pw) return AppError::invalid_input("Paste the application password to test the connection.");
    CW_TRY_ASSIGN(std::string url, wp::normalize_base_url(base_url));
    wp::Site site{url, std::string(unicode::trim(username)), *pw};
    CW_TRY_ASSIGN(std::string who, wp::test(site));
    return Json{{"ok", true}, {"message", "Connected as " + who + "."}, {"models", Json::array()}};
}

Reply test_wordpress_target(const AppState& state, const Json& args) {
    constexpr std::string_view c = "test_wordpress_target";
    auto id = arg_opt_string(args, c, "id");
    if (!id.ok()) return id.error();
    auto url = arg_string(args, c, "base_url");
    if (!url.ok()) return url.error();
    auto user = arg_string(args, c, "username");
    if (!user.ok()) return user.error();
    auto pw = arg_opt_string(args, c, "app_password");
    if (!pw.ok()) return pw.error();
    auto r = test_wordpress(state, id.value(), url.value(), user.value(), pw.value());
    if (!r.ok()) return Reply::failure(r.error());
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
    return reply_of(wordpress_publish(state, job.value(), target.value(), status.value(), std::nullopt));
}

// --- custom websites --------------------------------------------------------------

AppResult<std::vector<db::ExportTarget>> save_website(const AppState& state, const std::optional<std::string>& id,
                                                      const std::string& name, const web::WebsiteConfig& config,
                                                      const std::optional<std::string>& secret) {
    CW_TRY_ASSIGN(web::WebsiteConfig clean, web::validate(config));
    const std::string target_id = id ? *id : ids::uuid_v4_simple();
    if (auto s = trimmed(secret)) {
        CW_TRY(store_secret(state, target_id, *s));
    } else if (clean.auth != "none") {
        CW_TRY_ASSIGN(auto stored, stored_secret(state, target_id));
        if (!stored) return AppError::invalid_input("Enter the token or key your website expects.");
    }
    std::string shown(unicode::trim(name));
    if (shown.empty()) {
        shown = strip_prefix(strip_prefix(clean.url, "https://"), "http://");
        shown = shown.substr(0, shown.find('/'));
    }
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    CW_TRY(db->upsert_export_target({target_id, "website", shown, clean.url, clean.auth_header, clean.to_text()}));
    return db->list_export_targets();
}

Reply save_website_target(const AppState& state, const Json& args) {
    constexpr std::string_view c = "save_website_target";
    auto id = arg_opt_string(args, c, "id");
    if (!id.ok()) return id.error();
    auto name = arg_string(args, c, "name");
    if (!name.ok()) return name.error();
    auto config = arg_record<web::WebsiteConfig>(args, c, "config", web::read_tree);
    if (!config.ok()) return config.error();
    auto secret = arg_opt_string(args, c, "secret");
    if (!secret.ok()) return secret.error();
    return targets_reply(save_website(state, id.value(), name.value(), config.value(), secret.value()));
}

AppResult<web::SendResult> test_website(const AppState& state, const std::optional<std::string>& id,
                                        const web::WebsiteConfig& config, const std::optional<std::string>& secret) {
    CW_TRY_ASSIGN(web::WebsiteConfig clean, web::validate(config));
    std::optional<std::string> s = trimmed(secret);
    if (!s && id) {
        CW_TRY_ASSIGN(s, stored_secret(state, *id));
    }
    const Json doc = web::test_document();
    const web::ArticleData article = web::test_article(doc);
    Json fields = web::build_fields(article, render_for_website(doc, {}), {}, clean.images == "json",
                                    db::scheduled::now_secs());
    return web::send(clean, s, web::map_fields(fields, clean), {}, true);
}

Reply test_website_target(const AppState& state, const Json& args) {
    constexpr std::string_view c = "test_website_target";
    auto id = arg_opt_string(args, c, "id");
    if (!id.ok()) return id.error();
    auto config = arg_record<web::WebsiteConfig>(args, c, "config", web::read_tree);
    if (!config.ok()) return config.error();
    auto secret = arg_opt_string(args, c, "secret");
    if (!secret.ok()) return secret.error();
    return reply_of(test_website(state, id.value(), config.value(), secret.value()));
}

Reply publish_to_website(const AppState& state, const Json& args) {
    constexpr std::string_view c = "publish_to_website";
    auto job = arg_string(args, c, "job_id");
    if (!job.ok()) return job.error();
    auto target = arg_string(args, c, "target_id");
    if (!target.ok()) return target.error();
    auto status = arg_string(args, c, "status");
    if (!status.ok()) return status.error();
    return reply_of(website_publish(state, job.value(), target.value(), status.value()));
}

}  // namespace

AppResult<const db::Db*> db_of(const AppState& state) {
    if (!state.queue) return AppError::internal("the program is still starting");
    return &state.queue->db();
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
    return wp::Site{target->base_url, target->username, *secret};
}

AppResult<web::WebsiteConfig> website_config(const db::ExportTarget& target) {
    auto c = web::config_from_text(target.config_json ? *target.config_json : std::string("{}"));
    if (!c.ok()) return AppError::invalid_state("The settings of this website are damaged. Edit it and save again.");
    return std::move(c).value();
}

AppResult<wp::PublishResult> wordpress_publish(const AppState& state, std::string_view job_id,
                                               std::string_view target_id, std::string_view status,
                                               std::optional<int64_t> time,
                                               std::function<void(const wp::PublishResult&)> on_created) {
    CW_TRY_ASSIGN(wp::Site site, wordpress_site(state, target_id));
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
    return wp::publish(in);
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

void register_publish_commands(Registry& r) {
    r.add({"list_export_targets", list_export_targets, true, "Lists the WordPress sites and custom websites."});
    r.add({"remove_export_target", remove_export_target, true, "Removes a site and its stored secret."});
    r.add({"save_wordpress_target", save_wordpress_target, true,
           "Creates or updates a WordPress site. `appPassword: None` keeps the stored one."});
    r.add({"test_wordpress_target", test_wordpress_target, true, "Checks the login on a WordPress site."});
    r.add({"publish_to_wordpress", publish_to_wordpress, true,
           "Publishes the article to a WordPress site; `status` is publish or draft."});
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

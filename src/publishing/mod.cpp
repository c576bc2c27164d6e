/*
 * Sends finished articles to connected WordPress sites and other websites, and keeps a record of
 * each recorded try so that a lost reply does not turn into a second post. A press enters through
 * publish_now or website_publish, passes a Flights object that lets one send per article and site
 * run, checks earlier open tries, and then loads the address, the secret and the article. With
 * outbox_write_ahead on, an outbox row in state "sending" is stored before the request goes out
 * and settled afterwards as confirmed, refused or unknown. Final outcomes the database cannot take
 * are held in Landing and retried by a background thread. Logins embedded in addresses are taken
 * out before an address is used or compared.
 */
#include "publishing/mod.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "ai/keys.hpp"
#include "ai/router.hpp"
#include "db/articles.hpp"
#include "db/export.hpp"
#include "db/mod.hpp"
#include "db/outbox.hpp"
#include "db/scheduled.hpp"
#include "export/html.hpp"
#include "jobs/queue.hpp"
#include "lib.hpp"
#include "export/material.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/ids.hpp"
#include "util/links.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"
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

// An empty id is refused separately because all_of is true for an empty range. An id such as
// "../x" fails on its dots and slash and is reported as an unknown article before the queue is
// asked for a folder.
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

// Websites use the same "wp-" prefix, since stored_secret and store_secret serve both kinds of
// target. A different prefix would leave the secrets already stored under the old names out of
// reach.
std::string key_id(std::string_view target_id) { return "wp-" + std::string(target_id); }

// The pointer is borrowed from the router, so callers must not free it or keep it beyond the
// router's life.
AppResult<ai::keys::KeyStore*> keys_of(const AppState& state) {
    if (!state.router || !state.router->keys()) return AppError::internal("the program is still starting");
    return state.router->keys().get();
}

// Keeps two cases apart: an error means the key store could not be read, while an empty optional
// means it was read and holds nothing for this target. Callers depend on the difference, for
// instance to ask for the password again only in the second case.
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

// Decides whether a stored secret may be reused for the kind and address given by the caller. An
// unknown target gives an empty result with the flag false; a different kind or server gives an
// empty result with the flag true; only a match reads the key store.
AppResult<KeptSecret> kept_secret(const AppState& state, std::string_view target_id, std::string_view kind,
                                  std::string_view address) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    CW_TRY_ASSIGN(auto target, db->get_export_target(target_id));
    // A secret without its target has no address it belongs to.
    if (!target) return KeptSecret{};
    const std::string home = without_login(*target).base_url;
    // This check comes before the secret is read, so a secret entered for one server is not handed
    // out for use with another.
    if (target->kind != kind || !http::same_server(home, address, kind == "wordpress")) return KeptSecret{{}, true};
    CW_TRY_ASSIGN(auto secret, stored_secret(state, target_id));
    return KeptSecret{std::move(secret), false};
}

// HTML and Markdown share one set of options, so both refer to the pictures by the same names as
// the files in images. The first-level heading is left out because the title travels as a field of
// its own.
web::Rendered render_for_website(const Json& doc, const std::vector<web::ImageFile>& images) {
    exports::html::Options options;
    options.keep_h1 = false;
    options.image_src = web::names_of(images);
    return {exports::html::to_html(doc, options), exports::html::to_markdown(doc, options)};
}

// The database belongs to the queue; the pointer is borrowed and lasts no longer than the queue
// does.
AppResult<const db::Db*> db_of(const AppState& state) {
    if (!state.queue) return AppError::internal("the program is still starting");
    return &state.queue->db();
}

namespace {

// What a target's address, name and settings become without the login.
struct Unlogged {
    db::ExportTarget target;
    // Set when a login was found in either address. The one from base_url wins over the one from
    // the settings.
    std::optional<links::AddressLogin> login;
};

// Works on its own copy and writes nothing to the database. It looks in two places, base_url and
// the url inside config_json, and also cuts the login's text out of the name, because a name may
// repeat the address. Settings that cannot be parsed, or whose url has no login, stay exactly as
// they were.
Unlogged unlogged(db::ExportTarget t) {
    Unlogged out;
    if (auto l = links::split_login(t.base_url)) {
        t.name = text::remove_all(t.name, l->login);
        t.base_url = l->address;
        // The move has to come last, since the name and the address above are still built from l.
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
                // Keeps the login from base_url if there was one. Like above, l may be moved from
                // only after its last use.
                if (!out.login) out.login = std::move(*l);
                t.config_json = config.to_text();
            }
        }
    }
    out.target = std::move(t);
    return out;
}

}  // namespace

// For callers that need just the cleaned address. The stored target keeps its login until
// move_address_logins rewrites it.
db::ExportTarget without_login(db::ExportTarget target) { return unlogged(std::move(target)).target; }

// Rewrites stored targets whose address still holds a login: the password goes to the key store,
// and the target is saved without it. It can be run repeatedly, because a target already cleaned
// yields no login and is skipped. A failure on one target is logged and the loop goes on with the
// next.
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
        // The password must be in the key store before the cleaned target is saved below. If
        // reading or storing fails, continue leaves the target with its login, so the password is
        // not lost and a later run can move it.
        if (!u.login->password.empty()) {
            auto stored = stored_secret(state, t.id);
            if (!stored.ok()) {
                log::warn("publishing", "a site's stored login could not be moved: {}", stored.error().message());
                continue;
            }
            // A secret already in the key store wins; the password from the address does not
            // overwrite it.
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

// Builds the site from the stored target and its secret at the time of the call, so an edited
// address or password counts from the next send on. A deleted target and a missing password give
// different errors, because the user can repair the second by editing the site.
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

// A target without settings is read as an empty JSON object, so absent settings go through the
// same parser as stored ones. Text the parser rejects becomes an error that asks the user to save
// again.
AppResult<web::WebsiteConfig> website_config(const db::ExportTarget& stored) {
    const auto target = without_login(stored);
    auto c = web::config_from_text(target.config_json ? *target.config_json : std::string("{}"));
    if (!c.ok()) return AppError::invalid_state("The settings of this website are damaged. Edit it and save again.");
    return std::move(c).value();
}

namespace {

// Loads the article, fills a wp::PublishInput and lets wp::publish do the sending. The three
// callbacks are passed through untouched; hand_over uses them to learn how far the send got, and
// an empty one is allowed for on_sending.
AppResult<wp::PublishResult> publish_to(const AppState& state, wp::Site site, std::string_view job_id,
                                        std::string_view status, std::optional<int64_t> time,
                                        std::function<void(const wp::PublishResult&)> on_created,
                                        std::function<void(long status)> on_post_sent,
                                        std::function<AppResult<void>(const wp::Sending&)> on_sending) {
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
    // A pointer into the local article, which the render lambda below also captures by reference.
    // The input must therefore not be used after this function returns.
    in.doc = &article.doc;
    in.seo = std::move(seo);
    in.project_dir = project;
    // Whatever is not exactly "publish" becomes a draft, so an unexpected word cannot put an
    // article live. A planned time travels separately in in.time.
    in.status = status == "publish" ? "publish" : "draft";
    in.time = time;
    // Rendering is a callback because the picture addresses are not known here; wp::publish passes
    // in the image_src to use.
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

// How long a request that may have reached the site can still turn into a
// post there: a proxy that gave up does not stop the site's own work.
constexpr int64_t kSiteMayStillSaveMs = 10 * 60 * 1000;

// Shapes a post found by lookup like the result of a normal send. The found flag tells callers
// that the post was discovered on the site and not read from the reply to the send.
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

// Collects the ids of posts that other scheduled rows of this target already own. The lookups pass
// them to wp::find_post, so that a post belonging to one row is not taken for the result of
// another try. A row looking for its own post names itself in except_row.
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

// Sends without an outbox row: on_sending is left empty, so no try is noted and no lookup follows
// a lost reply. hand_over is the path that adds both.
AppResult<wp::PublishResult> wordpress_publish(const AppState& state, std::string_view job_id,
                                               std::string_view target_id, std::string_view status,
                                               std::optional<int64_t> time,
                                               std::function<void(const wp::PublishResult&)> on_created,
                                               std::function<void(long status)> on_post_sent) {
    CW_TRY_ASSIGN(wp::Site site, wordpress_site(state, target_id));
    return publish_to(state, std::move(site), job_id, status, time, std::move(on_created), std::move(on_post_sent), {});
}

// When true, the outbox row is written before the request, so a crash in between still leaves a
// trace. When false, one row is inserted after the outcome is known. It is atomic because sends on
// different threads read it.
std::atomic<bool> outbox_write_ahead{true};

namespace {

// Outcomes that could not be written yet, retried by one thread until each lands.
struct Landing {
    std::mutex mu;
    // Each entry pairs a description with the write to repeat. A write stays here, or in the retry
    // thread's own list, until it succeeds.
    std::vector<std::pair<std::string, std::function<AppResult<bool>(const db::Db&)>>> kept;
    // The handle given to the latest failed land call. It is set under mu before the retry thread
    // starts, so that thread can dereference it without a check.
    std::optional<db::Db> db;
    // True while a retry thread exists. It is changed only under mu, which keeps the number of
    // such threads at one.
    bool retrying = false;
};
Landing& landing() {
    static Landing* l = new Landing();  // outlives every thread that uses it
    return *l;
}

// Every 500 ms it takes the whole list under the lock, runs the writes without it, and puts back
// those that failed. Holding mu during the writes would block each land call that needs to queue
// something meanwhile.
void retry_kept() {
    Landing& l = landing();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::vector<std::pair<std::string, std::function<AppResult<bool>(const db::Db&)>>> now;
        db::Db db;
        {
            std::lock_guard lk(l.mu);
            now.swap(l.kept);
            db = *l.db;
        }
        std::vector<std::pair<std::string, std::function<AppResult<bool>(const db::Db&)>>> still;
        for (auto& [what, write] : now) {
            if (auto r = write(db); !r.ok()) still.emplace_back(std::move(what), std::move(write));
        }
        std::lock_guard lk(l.mu);
        for (auto& k : still) l.kept.push_back(std::move(k));
        // The empty check and the flag change share one lock with the return of failed writes.
        // land adds its entry under the same lock, so an entry is either seen here or finds
        // retrying false and starts a new thread.
        if (l.kept.empty()) {
            l.retrying = false;
            return;
        }
    }
}

}  // namespace

// Tries the write at once on the calling thread, and queues it only on failure; callers get no
// error back. Since write may run later on another thread, and more than once, it must own what it
// captures and bear repetition.
void land(const db::Db& db, std::string what, std::function<AppResult<bool>(const db::Db&)> write) {
    auto r = write(db);
    if (r.ok()) return;
    log::warn("publishing", "{} could not be written yet ({}); Clipwren keeps trying", what, r.error().message());
    Landing& l = landing();
    std::lock_guard lk(l.mu);
    l.kept.emplace_back(std::move(what), std::move(write));
    l.db = db;
    if (!l.retrying) {
        l.retrying = true;
        tasks::spawn_detached("outcomes kept", retry_kept);
    }
}

namespace {

std::string outcome_text(const AppError& e) { return e.message(); }

// Settles a try; kept and retried when the store cannot take it now.
void settle_try(const db::Db& db, const std::string& id, std::string state, std::optional<int64_t> remote,
                std::optional<std::string> link, std::optional<std::string> message) {
    // Captures by value because the retry thread may run this long after settle_try has returned;
    // references to the parameters would dangle.
    land(db, "the outcome of a try", [=](const db::Db& d) -> AppResult<bool> {
        // The views are made inside the lambda so that they point into its own captured strings,
        // which live as long as the queued write.
        std::optional<std::string_view> l, m;
        if (link) l = *link;
        if (message) m = *message;
        CW_TRY(db::outbox::settle(d, id, state, remote, l, m));
        return true;
    });
}

// A time outweighs the status: "draft" with a time gives "future", while without one "publish"
// stays and other words give "draft".
std::string status_asked(std::string_view status, std::optional<int64_t> time) {
    if (time) return "future";
    return status == "publish" ? "publish" : "draft";
}

// Rebuilds the search from the row alone, so a try can be looked up after a restart. An author or
// floor that was never noted becomes 0.
wp::Wanted wanted_of(const db::OutboxRow& row) {
    return wp::Wanted{row.identity, row.author.value_or(0), row.floor.value_or(0), row.status_asked, row.run_at};
}

}  // namespace

// Asks the site whether an earlier try did arrive. An empty optional means no matching post, an
// error means the question could not be answered; callers must not treat the second as the first.
// A hit also settles the row as confirmed, with the post's edit link.
AppResult<std::optional<wp::FoundPost>> look_up_try(const AppState& state, const db::OutboxRow& row,
                                                    std::string_view except_row) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    CW_TRY_ASSIGN(wp::Site site, wordpress_site(state, row.target_id));
    // Another address is another site, where this try never went.
    if (!http::same_server(site.base_url, row.address, true)) return std::optional<wp::FoundPost>();
    CW_TRY_ASSIGN(auto found, wp::find_post(site, wanted_of(row), followed_posts(state, row.target_id, except_row)));
    if (found) settle_try(*db, row.id, "confirmed", found->id, wp::edit_link(site, found->id), std::nullopt);
    return found;
}

// Sends one post and reports one of three endings: post is set, error is set, or error is set
// together with unknown because the site may hold the post. A lost reply leads to a lookup first,
// and a hit there counts as success with found set. Without post there is always an error, which
// publish_now_once relies on.
HandOver hand_over(const AppState& state, std::string_view job_id, std::string_view target_id,
                   std::string_view status, std::optional<int64_t> time,
                   std::function<void(const std::string& identity)> on_sending,
                   std::function<void(const wp::PublishResult&)> on_created, std::optional<std::string> scheduled_id) {
    HandOver out;
    auto dbr = db_of(state);
    if (!dbr.ok()) {
        out.error = dbr.error();
        return out;
    }
    const db::Db& db = *dbr.value();
    auto site = wordpress_site(state, target_id);
    if (!site.ok()) {
        out.error = site.error();
        return out;
    }
    db::OutboxRow row;
    row.id = ids::uuid_v4_simple();
    row.job_id = std::string(job_id);
    row.target_id = std::string(target_id);
    row.target_kind = "wordpress";
    row.address = site.value().base_url;
    row.scheduled_id = std::move(scheduled_id);
    row.status_asked = status_asked(status, time);
    row.run_at = time;
    row.idempotency_key = ids::uuid_v4();
    row.state = "sending";
    // Tells outcome whether a row exists to settle, or whether it must insert one.
    bool written = false;
    std::optional<long> reply;  // none: the post itself was never sent
    auto sent = publish_to(
        state, site.value(), job_id, status, time, std::move(on_created), [&](long s) { reply = s; },
        [&](const wp::Sending& s) -> AppResult<void> {
            // These values arrive only when wp::publish is about to send the post. The identity is
            // also what outcome and the lookup need, and the picture count is copied to out for
            // the result of a post found later.
            row.author = s.author;
            row.floor = s.floor;
            row.identity = s.identity;
            row.pictures = s.pictures;
            row.created_at = db::scheduled::now_ms();
            out.identity = s.identity;
            out.pictures = s.pictures;
            if (outbox_write_ahead) {
                if (auto put = db::outbox::insert(db, row); !put.ok()) {
                    return AppError::invalid_state(
                        "Clipwren could not note this try before sending it (" + put.error().message() +
                        "), so nothing was sent. Close other programs that use Clipwren's data, then try again.");
                }
                written = true;
                out.outbox_id = row.id;
            }
            // Called after the insert, so with write-ahead on, the caller hears of an identity
            // only once its row is stored.
            if (on_sending) on_sending(s.identity);
            return ok_v;
        });
    // The outcome, on the row written before the post went out.
    const auto outcome = [&](std::string state_now, std::optional<int64_t> remote, std::optional<std::string> link,
                             std::optional<std::string> message) {
        if (row.identity.empty()) return;  // the post never went out
        if (!written) {
            // Without the write-ahead: the row only now, once.
            row.state = state_now;
            row.remote_id = remote;
            row.link = link;
            row.message = message;
            if (db::outbox::insert(db, row).ok()) out.outbox_id = row.id;
            return;
        }
        // Unknown is written once and not queued for retry, unlike confirmed and refused, which go
        // through settle_try.
        if (state_now == "unknown") {
            (void)db::outbox::settle(db, row.id, "unknown", std::nullopt, std::nullopt, message);
            return;
        }
        settle_try(db, row.id, std::move(state_now), remote, std::move(link), std::move(message));
    };
    if (sent.ok()) {
        out.post = std::move(sent).value();
        outcome("confirmed", out.post->id, out.post->edit_link, std::nullopt);
        return out;
    }
    out.error = sent.error();
    // Refused before or with the post (a 4xx answer): the site holds none.
    if (!reply || (*reply >= 400 && *reply <= 499)) {
        outcome("refused", std::nullopt, std::nullopt, outcome_text(*out.error));
        return out;
    }
    // No answer, a cut one, a time-out or a server error (a proxy that gave
    // up while the site works on): the site may hold the post now or soon.
    auto found = wp::find_post(site.value(), wanted_of(row), followed_posts(state, target_id));
    // A lookup that fails is handled like one that finds nothing: neither proves the post absent,
    // so the try ends as unknown.
    if (found.ok() && found.value()) {
        out.post = result_of(site.value(), *found.value(), out.pictures);
        out.found = true;
        out.error.reset();
        outcome("confirmed", found.value()->id, out.post->edit_link, std::nullopt);
        return out;
    }
    outcome("unknown", std::nullopt, std::nullopt, outcome_text(*out.error));
    out.unknown = true;
    return out;
}

namespace {

// One send at a time per article and site: a second press while one is in
// flight shares its outcome. The outcome of the send that ended last stays
// for a panel that saw it running (opened again while it ran) to show.
template <class T>
class Flights {
public:
    using Outcome = AppResult<T>;
    // The first caller for a key registers a future and runs send on its own thread; later callers
    // wait on that future and get a copy of the outcome, without their own send being called. The
    // mutex covers only the maps, so sends for different keys run side by side.
    Outcome run(const std::string& key, const std::function<Outcome()>& send) {
        std::shared_future<Outcome> running;
        std::promise<Outcome> mine;
        {
            std::lock_guard lk(mu_);
            auto it = flying_.find(key);
            if (it != flying_.end()) {
                running = it->second;
                ++waiting_[key];
            } else {
                flying_.emplace(key, mine.get_future().share());
            }
        }
        // Valid only for a caller that found a send under way; for the sender itself it was never
        // assigned.
        if (running.valid()) {
            Outcome shared = running.get();
            std::lock_guard lk(mu_);
            // The last waiter removes the entry, so the map holds only keys that somebody is
            // waiting on.
            if (--waiting_[key] == 0) waiting_.erase(key);
            return shared;
        }
        std::optional<Outcome> out;
        try {
            out.emplace(send());
        } catch (...) {
            // An exception becomes an ordinary error outcome. If it escaped, the key would stay in
            // flying_, and later presses would join a send that is over instead of starting one.
            out.emplace(AppError::internal("the send stopped unexpectedly"));
        }
        // The value is set before the key is erased. A press arriving in between still finds the
        // future and gets the finished outcome at once.
        mine.set_value(*out);
        std::lock_guard lk(mu_);
        // Done under the same lock as the erase, so whoever sees the send gone from flying_ can
        // already read its outcome through last.
        last_.insert_or_assign(key, *out);
        flying_.erase(key);
        return std::move(*out);
    }
    // Returns the keys with the prefix cut off: for prefix "j1\n", the key "j1\nt2" yields "t2".
    std::vector<std::string> keys_with_prefix(std::string_view prefix) {
        std::vector<std::string> out;
        std::lock_guard lk(mu_);
        for (const auto& [k, f] : flying_) {
            if (std::string_view(k).substr(0, prefix.size()) == prefix) out.push_back(k.substr(prefix.size()));
        }
        return out;
    }

    std::optional<Outcome> last(const std::string& key) {
        std::lock_guard lk(mu_);
        auto it = last_.find(key);
        if (it == last_.end()) return std::nullopt;
        return it->second;
    }

    // Counts the presses sharing a running send, not the one that started it.
    std::size_t waiting(const std::string& key) {
        std::lock_guard lk(mu_);
        auto it = waiting_.find(key);
        return it == waiting_.end() ? 0 : it->second;
    }

private:
    std::mutex mu_;
    std::map<std::string, std::shared_future<Outcome>> flying_;
    std::map<std::string, std::size_t> waiting_;
    std::map<std::string, Outcome> last_;
};

// Never freed, so a send still running while the program exits does not meet a destroyed mutex or
// map. Websites have their own object because their result type differs.
Flights<wp::PublishResult>& wordpress_flights() {
    static auto* f = new Flights<wp::PublishResult>();
    return *f;
}
Flights<web::SendResult>& website_flights() {
    static auto* f = new Flights<web::SendResult>();
    return *f;
}
// The line break ends the job id, which makes prefix searches exact. Without it, a search for job
// "1" would also match the keys of job "10".
std::string flight_key(std::string_view job_id, std::string_view target_id) {
    return std::string(job_id) + "\n" + std::string(target_id);
}

// Clears up earlier tries before it sends anything. Each open WordPress try either ends the call,
// because its post was found, could not be checked or may still appear, or is settled as missing.
// Only when none is left in doubt does hand_over run.
AppResult<wp::PublishResult> publish_now_once(const AppState& state, std::string_view job_id,
                                              std::string_view target_id, std::string_view status) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    auto earlier = db::outbox::open_tries(*db, job_id, target_id);
    if (!earlier.ok()) {
        return AppError::invalid_state("Clipwren could not read whether the last try of this article reached your "
                                       "site (" + earlier.error().message() +
                                       "). Look at the posts on your site before you publish it again.");
    }
    for (const auto& last : earlier.value()) {
        if (last.target_kind != "wordpress") continue;
        auto found = look_up_try(state, last);
        if (!found.ok()) {
            return AppError::invalid_state(
                "Clipwren could not check whether your site already has this article from the last try (" +
                found.error().message() + "). Look at the posts on your site before you publish it again.");
        }
        if (found.value()) {
            CW_TRY_ASSIGN(wp::Site site, wordpress_site(state, target_id));
            return result_of(site, *found.value(), static_cast<uint32_t>(last.pictures));
        }
        // A post not found may still be on its way. A try made 4 minutes ago (240,000 ms) is below
        // the limit of 600,000 and blocks the new send; one made 10 minutes ago or earlier is
        // settled as missing.
        if (db::scheduled::now_ms() - last.created_at < kSiteMayStillSaveMs)
            return AppError::invalid_state(std::string(kMayBeOnWordPress));
        CW_TRY(db::outbox::settle(*db, last.id, "missing", std::nullopt, std::nullopt, std::nullopt));
    }
    HandOver h = hand_over(state, job_id, target_id, status, std::nullopt);
    if (h.post) return std::move(*h.post);
    if (h.unknown) return AppError::invalid_state(std::string(kMayBeOnWordPress));
    return std::move(*h.error);
}

}  // namespace

// The key holds the article and the site but not the status: asking for "publish" while a draft
// send runs returns the draft's outcome. The lambda may capture by reference because run calls it
// on this thread before returning.
AppResult<wp::PublishResult> publish_now(const AppState& state, std::string_view job_id, std::string_view target_id,
                                         std::string_view status) {
    return wordpress_flights().run(flight_key(job_id, target_id),
                                   [&] { return publish_now_once(state, job_id, target_id, status); });
}

// Adds up both kinds of flight, since the two ids do not say which kind of target is meant.
std::size_t presses_waiting(std::string_view job_id, std::string_view target_id) {
    const std::string key = flight_key(job_id, target_id);
    return wordpress_flights().waiting(key) + website_flights().waiting(key);
}

// Gives the ids of the targets this article is being sent to right now, WordPress first.
std::vector<std::string> in_flight(std::string_view job_id) {
    const std::string prefix = std::string(job_id) + "\n";
    auto out = wordpress_flights().keys_with_prefix(prefix);
    for (auto& k : website_flights().keys_with_prefix(prefix)) out.push_back(std::move(k));
    return out;
}

// Empty until a send for this pair has ended since the program started, because outcomes are held
// in memory only.
std::optional<AppResult<wp::PublishResult>> last_wordpress_send(std::string_view job_id, std::string_view target_id) {
    return wordpress_flights().last(flight_key(job_id, target_id));
}

std::optional<AppResult<web::SendResult>> last_website_send(std::string_view job_id, std::string_view target_id) {
    return website_flights().last(flight_key(job_id, target_id));
}

// Passes on each WordPress address without its login, so no password ends up beside the scheduled
// posts. A failure for one target is logged and the others are still handled.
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

namespace {

// Loads and checks everything that can fail before a row is written, so an early return leaves no
// try marked as "sending". Unlike wordpress_site it accepts a missing secret and passes the empty
// optional on to web::send_try.
AppResult<web::SendResult> website_publish_once(const AppState& state, std::string_view job_id,
                                                std::string_view target_id, std::string_view status,
                                                const WebsiteSend& how) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    CW_TRY_ASSIGN(auto target, db->get_export_target(target_id));
    if (!target) return AppError::not_found("That website is no longer connected.");
    CW_TRY_ASSIGN(web::WebsiteConfig config, website_config(*target));
    CW_TRY_ASSIGN(auto secret, stored_secret(state, target_id));
    CW_TRY_ASSIGN(PublishMaterial material, publish_material(state, std::string(job_id)));
    CW_TRY_ASSIGN(fs::path project, project_dir_of(state, material.record.job_id));
    CW_TRY_ASSIGN(auto job, db->require_job(material.record.job_id));

    // A try of publishing now that the site may hold is sent again only
    // when the user confirms it, with that try's key.
    std::optional<std::string> key = how.resend_key;
    // Only publishing now checks for open tries. Rows that came from a schedule, or belong to
    // another kind of target, are dropped from the list and neither block this send nor get
    // settled by it.
    if (!how.scheduled_id) {
        CW_TRY_ASSIGN(auto open, db::outbox::open_tries(*db, job_id, target_id));
        std::erase_if(open, [](const db::OutboxRow& r) { return r.target_kind != "website" || r.scheduled_id; });
        if (!open.empty()) {
            if (!how.confirmed) {
                if (how.unknown) *how.unknown = true;
                return AppError::invalid_state(std::string(kMayBeOnWebsite));
            }
            // A key given by the caller goes first; otherwise the first open try lends its own.
            // The open rows are then closed as missing, since the new row takes over from them.
            if (!key) key = open.front().idempotency_key;
            for (const auto& r : open) (void)db::outbox::settle(*db, r.id, "missing", std::nullopt, std::nullopt, std::nullopt);
        }
    }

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
    const Json body = web::map_fields(fields, config);

    db::OutboxRow row;
    row.id = ids::uuid_v4_simple();
    row.job_id = std::string(job_id);
    row.target_id = std::string(target_id);
    row.target_kind = "website";
    row.address = config.url;
    row.scheduled_id = how.scheduled_id;
    row.status_asked = data.status;
    // Computed from the fields before map_fields shapes them, so it does not depend on the field
    // names a site's settings choose. Missing HTML counts as empty text.
    row.identity = exports::wordpress::identity(0, data.title, fields.value("content_html", std::string()));
    row.pictures = static_cast<int64_t>(images.size());
    row.idempotency_key = key ? *key : ids::uuid_v4();
    row.state = "sending";
    row.created_at = db::scheduled::now_ms();
    // Read once, so that the insert here and the lambda below agree even if the flag changes
    // during the send.
    const bool ahead = outbox_write_ahead.load();
    if (ahead) {
        if (auto put = db::outbox::insert(*db, row); !put.ok()) {
            return AppError::invalid_state("Clipwren could not note this try before sending it (" +
                                           put.error().message() +
                                           "), so nothing was sent. Close other programs that use Clipwren's data, "
                                           "then try again.");
        }
    }
    // Without write-ahead it inserts the finished row. Otherwise it settles the existing one:
    // unknown is written directly a single time, while the final states go through settle_try and
    // are retried.
    const auto outcome = [&](std::string state_now, std::optional<std::string> link, std::string message) {
        if (!ahead) {
            row.state = state_now;
            row.link = link;
            row.message = message;
            (void)db::outbox::insert(*db, row);
        } else if (state_now == "unknown") {
            (void)db::outbox::settle(*db, row.id, "unknown", std::nullopt, std::nullopt, message);
        } else {
            settle_try(*db, row.id, std::move(state_now), std::nullopt, std::move(link), std::move(message));
        }
    };

    web::SendOutcome sent = web::send_try(config, secret, body, images, row.idempotency_key);
    if (sent.unknown) {
        // An unknown outcome may come with a result or with an error, so the message is taken from
        // whichever is present.
        outcome("unknown", std::nullopt, sent.result ? sent.result->message : sent.error->message());
        if (how.unknown) *how.unknown = true;
        return AppError::invalid_state(std::string(kMayBeOnWebsite));
    }
    if (!sent.result) {
        outcome("refused", std::nullopt, sent.error->message());
        return std::move(*sent.error);
    }
    // A site that answered but did not accept the article is noted as refused, yet its answer is
    // returned as a normal result. Callers must check ok in it as well as the AppResult.
    outcome(sent.result->ok ? "confirmed" : "refused", sent.result->link, sent.result->message);
    return std::move(*sent.result);
}

}  // namespace

// Shares a running send for the same article and site, like publish_now. The options in how take
// effect only for the press that starts the send.
AppResult<web::SendResult> website_publish(const AppState& state, std::string_view job_id,
                                           std::string_view target_id, std::string_view status,
                                           const WebsiteSend& how) {
    return website_flights().run(flight_key(job_id, target_id),
                                 [&] { return website_publish_once(state, job_id, target_id, status, how); });
}

}  // namespace clipwren::publishing

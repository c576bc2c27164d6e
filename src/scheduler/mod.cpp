#include "scheduler/mod.hpp"

#include <chrono>
#include <thread>
#include <variant>

#include "publishing/mod.hpp"
#include "export/material.hpp"
#include "db/articles.hpp"
#include "db/export.hpp"
#include "db/mod.hpp"
#include "db/outbox.hpp"
#include "export/wordpress.hpp"
#include "lib.hpp"
#include "util/http.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"
#include "util/shown.hpp"

namespace clipwren::scheduler {

namespace {

namespace wp = exports::wordpress;
using db::ScheduledPost;

constexpr std::string_view kLocalMessage = "Clipwren sends it at the chosen time. Keep Clipwren open until then.";
constexpr std::string_view kWordPressMessage = "WordPress has the article and publishes it at the chosen time.";
constexpr std::string_view kNotMovable = "This post can no longer be moved.";
constexpr std::string_view kBusy = "This post is being sent right now. Try again in a moment.";
constexpr std::string_view kInterrupted =
    "Clipwren was closed while sending this post. Check your site, then send it again or cancel it.";
// Told at every press while the site may still be saving the post.
constexpr std::string_view kUnconfirmed =
    "WordPress did not confirm this post, and Clipwren could not yet find it on your site: it may still appear "
    "there. Clipwren keeps looking for it, and scheduling it again first looks for this one; to send it anyway, "
    "delete the failed post under Scheduled.";
constexpr std::string_view kNotOnSite =
    "WordPress did not confirm this post, and your site still did not have it ten minutes later. Schedule it "
    "again to send it.";
constexpr std::string_view kCannotTell =
    "WordPress did not confirm this post, and Clipwren cannot tell it apart from other posts on your site. Look "
    "at the posts on your site before you schedule it again.";
// How long a request that may have reached the site can still turn into a
// post there: a proxy that gave up does not stop the site's own work.
constexpr int64_t kSiteMayStillSaveMs = 10 * 60 * 1000;
constexpr std::string_view kPublishedByWordPress = "Published by WordPress.";
constexpr std::string_view kConfirmResend =
    "The site may already have this article from the last try. Look at your site first; send it again only if it "
    "is not there, and confirm that you want a second copy sent.";
constexpr std::string_view kRemoved = "The post was removed from your site.";

std::string moved_message(const std::string& was, const std::string& now) {
    return "This post was scheduled on " + was + ", but this site's address is now " + now +
           ". Clipwren changes nothing on either site: change or withdraw the post in the WordPress administration of " +
           was + ".";
}

std::string changed_on_site(const std::string& status) {
    return "The post on your site is now \"" + shown::title(status) + "\": it was changed there.";
}

// Records what the site says of a WordPress post. True when the post is
// still waiting to be published ("future").
bool record_site_state(const db::Db& db, const ScheduledPost& post, const wp::PostStatus& state) {
    if (const auto* s = std::get_if<wp::PostState>(&state)) {
        if (s->status == "future") {
            (void)db.touch_scheduled_post(post.id);
            return true;
        }
        if (s->status == "publish") {
            (void)db.update_scheduled_post(post.id, "scheduled", "sent", std::nullopt, s->link, kPublishedByWordPress);
        } else {
            (void)db.update_scheduled_post(post.id, "scheduled", "cancelled", std::nullopt, std::nullopt,
                                           changed_on_site(s->status));
        }
        return false;
    }
    if (const auto* hidden = std::get_if<wp::PostHidden>(&state)) {
        // Still scheduled as far as anyone here knows; the user is told why
        // it can no longer be followed.
        const std::string why = "Clipwren can no longer read this post on your site (" + hidden->why +
                                "), so it cannot tell whether it went live. Check it in the WordPress "
                                "administration, or connect the site again with an account that may edit it.";
        if (post.message != why)
            (void)db.update_scheduled_post(post.id, "scheduled", "scheduled", std::nullopt, std::nullopt, why);
        else
            (void)db.touch_scheduled_post(post.id);
        return false;
    }
    if (std::holds_alternative<wp::PostGone>(state)) {
        (void)db.update_scheduled_post(post.id, "scheduled", "failed", std::nullopt, std::nullopt, kRemoved);
        return false;
    }
    (void)db.touch_scheduled_post(post.id);
    return false;
}

// Claims the post for sending (its status to "sending", only when it still
// has the status it was read with), sends it and records the outcome: kept
// and written again until it lands, so that a post the site confirmed is
// never left "sending". False when the post was no longer there to claim:
// nothing was sent.
bool claim_and_send(const AppState& state, const ScheduledPost& post, std::optional<std::string> resend_key = {}) {
    auto dbr = publishing::db_of(state);
    if (!dbr.ok()) return false;
    const db::Db& db = *dbr.value();
    std::optional<std::string_view> message;
    if (post.message) message = *post.message;
    auto claimed = db.update_scheduled_post(post.id, post.status, "sending", std::nullopt, std::nullopt, message);
    if (!claimed.ok() || !claimed.value()) return false;

    const bool late = now_secs() - post.run_at > 300;
    bool unknown = false;
    publishing::WebsiteSend how;
    how.scheduled_id = post.id;
    how.resend_key = std::move(resend_key);
    how.unknown = &unknown;
    auto sent = publishing::website_publish(state, post.job_id, post.target_id, "publish", how);
    std::string status = "failed", text;
    std::optional<std::string> link;
    if (!sent.ok()) {
        status = unknown ? "unconfirmed" : "failed";
        text = unknown ? sent.error().message() : sent.error().text();
    } else if (!sent.value().ok) {
        text = sent.value().message;
    } else {
        const auto& r = sent.value();
        status = "sent";
        text = late ? "Sent late: Clipwren was closed at the chosen time. " + r.message : r.message;
        link = r.link;
    }
    publishing::land(db, "the outcome of a scheduled post", [id = post.id, status, text, link](const db::Db& d) -> AppResult<bool> {
        std::optional<std::string_view> l;
        if (link) l = *link;
        CW_TRY(d.update_scheduled_post(id, "sending", status, std::nullopt, l, text));
        return true;
    });
    return true;
}

AppResult<const db::Db*> db_of(const AppState& state) { return publishing::db_of(state); }

// What to tell the user when the target no longer names the address the
// post was made at; none while it does.
std::optional<std::string> moved(const wp::Site& site, const ScheduledPost& post) {
    if (!post.site_url || http::same_server(*post.site_url, site.base_url, true)) return std::nullopt;
    return moved_message(*post.site_url, site.base_url);
}

// The site a WordPress post was made at, while its target still names that
// address. A target moved to another address names another site, where the
// post's id is some other post: nothing is done there.
AppResult<wp::Site> site_of(const AppState& state, const ScheduledPost& post) {
    CW_TRY_ASSIGN(wp::Site site, publishing::wordpress_site(state, post.target_id));
    if (auto why = moved(site, post)) return AppError::invalid_state(std::move(*why));
    return site;
}

// A hand-over to WordPress without a usable answer: the site may hold the
// future post all the same. Looks for it as its outbox try describes it;
// the post when found, none when the site has no such post (or no try was
// noted: `*tellable` false), an error when the site could not be asked.
AppResult<std::optional<wp::FoundPost>> find_handed_over(const AppState& state, const ScheduledPost& post,
                                                         std::string* link, bool* tellable = nullptr) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    CW_TRY_ASSIGN(wp::Site site, site_of(state, post));
    CW_TRY_ASSIGN(auto tried, db::outbox::latest_for_scheduled(*db, post.id));
    if (tellable) *tellable = tried.has_value();
    if (!tried) return std::optional<wp::FoundPost>();
    CW_TRY_ASSIGN(auto found, publishing::look_up_try(state, *tried, post.id));
    if (found) *link = wp::edit_link(site, found->id);
    return found;
}

// A hand-over to WordPress whose outcome is unknown: "failed" with no post
// id, and not yet known to be missing from the site.
bool unconfirmed(const ScheduledPost& p) {
    return p.mode == "wordpress" && p.status == "failed" && !p.remote_id && p.message != kNotOnSite && p.message != kCannotTell;
}

enum class Looked { found, missing, may_come, unknown };

// Looks for an unconfirmed hand-over on the site once more. Found, it is
// followed again as "scheduled". Missing only when the site still does not
// have it once a late save could no longer turn up; until then one empty
// search proves nothing.
Looked look_again(const AppState& state, const db::Db& db, const ScheduledPost& p, std::string* why = nullptr) {
    std::string link;
    bool tellable = false;
    auto found = find_handed_over(state, p, &link, &tellable);
    if (!found.ok()) {
        if (why) *why = found.error().message();
        (void)db.touch_scheduled_post(p.id);
        return Looked::unknown;
    }
    if (found.value()) {
        (void)db.settle_wordpress_post(p.id, found.value()->id, link, kWordPressMessage, "failed");
        return Looked::found;
    }
    if (!tellable) {
        // Sent before its tries were noted: no post on the site can be known
        // to be this one.
        (void)db.update_scheduled_post(p.id, "failed", "failed", std::nullopt, std::nullopt, kCannotTell);
        return Looked::missing;
    }
    if (db::scheduled::now_ms() - p.created_at < kSiteMayStillSaveMs) {
        (void)db.touch_scheduled_post(p.id);
        return Looked::may_come;
    }
    (void)db.update_scheduled_post(p.id, "failed", "failed", std::nullopt, std::nullopt, kNotOnSite);
    return Looked::missing;
}

// Earlier hand-overs of this job to this target whose outcome is unknown
// are looked for on the site before the article is sent again, so that a
// retry does not make a second post.
AppResult<void> recover_unconfirmed(const AppState& state, const db::Db& db, const std::string& job_id,
                                    const std::string& target_id) {
    CW_TRY_ASSIGN(auto posts, db.list_scheduled_posts());
    for (const auto& p : posts) {
        if (p.job_id != job_id || p.target_id != target_id || !unconfirmed(p)) continue;
        std::string why;
        switch (look_again(state, db, p, &why)) {
            case Looked::found:
            case Looked::missing: break;
            case Looked::may_come: return AppError::invalid_state(std::string(kUnconfirmed));
            case Looked::unknown:
                return AppError::invalid_state(
                    "Clipwren could not check whether your site already has this article from an earlier try (" + why +
                    "). Try again later, or delete the failed post under Scheduled to send it anyway.");
        }
    }
    return ok_v;
}

}  // namespace

int64_t now_secs() { return db::scheduled::now_secs(); }

AppResult<void> check_time(int64_t run_at) {
    const int64_t now = now_secs();
    if (run_at < now + 60) return AppError::invalid_input("Pick a time in the future.");
    if (run_at > now + 31'622'400) return AppError::invalid_input("Pick a date within the next year.");
    return ok_v;
}

AppResult<ScheduledPost> require(const db::Db& db, std::string_view id) {
    CW_TRY_ASSIGN(auto post, db.get_scheduled_post(id));
    if (!post) return AppError::not_found("That scheduled post no longer exists.");
    return std::move(*post);
}

void send_local(const AppState& state, const ScheduledPost& post) { (void)claim_and_send(state, post); }

AppResult<ScheduledPost> schedule_post(const AppState& state, const std::string& job_id,
                                       const std::string& target_id, int64_t run_at) {
    CW_TRY(check_time(run_at));
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    CW_TRY_ASSIGN(auto target, db->get_export_target(target_id));
    if (!target) return AppError::not_found("That site is no longer connected.");
    CW_TRY_ASSIGN(auto article, db->get_article_for_job(job_id));
    if (!article) return AppError::not_found(std::string(exports::material::kNoArticle));
    constexpr std::string_view kTaken =
        "This article is already scheduled for that site. Change its time under Scheduled.";
    if (target->kind != "website") CW_TRY(recover_unconfirmed(state, *db, job_id, target_id));
    CW_TRY_ASSIGN(bool open, db->has_open_schedule(job_id, target_id));
    if (open) return AppError::invalid_state(std::string(kTaken));

    ScheduledPost post;
    post.id = ids::uuid_v4_simple();
    post.job_id = job_id;
    post.target_id = target_id;
    post.target_name = target->name;
    post.target_kind = target->kind == "website" ? "website" : "wordpress";
    post.title = article->title;
    post.run_at = run_at;
    post.created_at = db::scheduled::now_ms();
    post.updated_at = post.created_at;
    if (post.target_kind == "website") {
        post.mode = "local";
        post.status = "pending";
        post.message = std::string(kLocalMessage);
        CW_TRY_ASSIGN(bool inserted, db->insert_scheduled_post_if_free(post));
        if (!inserted) return AppError::invalid_state(std::string(kTaken));
        return post;
    }

    // The row is claimed before the site is asked, so that two calls at once
    // cannot both hand the article to WordPress. It names the site's address
    // as it is now: the post belongs there.
    CW_TRY_ASSIGN(wp::Site site, publishing::wordpress_site(state, target_id));
    post.site_url = site.base_url;
    post.mode = "wordpress";
    post.status = "sending";
    post.message = std::string(kWordPressMessage);
    CW_TRY_ASSIGN(bool inserted, db->insert_scheduled_post_if_free(post));
    if (!inserted) return AppError::invalid_state(std::string(kTaken));
    // What the post holds is kept before it goes out, and its id the moment
    // WordPress answers, so that a program closed right then still finds it.
    auto handed = publishing::hand_over(
        state, job_id, target_id, "publish", run_at,
        [&](const std::string& identity) { (void)db->note_post_identity(post.id, identity); },
        [&](const wp::PublishResult& r) { (void)db->note_wordpress_post(post.id, r.id, r.edit_link); }, post.id);
    if (handed.post) {
        const auto settled =
            db->settle_wordpress_post(post.id, handed.post->id, handed.post->edit_link, kWordPressMessage);
        if (!settled.ok()) {
            // The site has it: kept until the row can say so.
            publishing::land(*db, "a scheduled post's hand-over",
                             [id = post.id, remote = handed.post->id, link = handed.post->edit_link](const db::Db& d) {
                                 return d.settle_wordpress_post(id, remote, link, kWordPressMessage);
                             });
            ScheduledPost shown = post;
            shown.status = "scheduled";
            shown.remote_id = handed.post->id;
            shown.link = handed.post->edit_link;
            return shown;
        }
        if (!settled.value()) return AppError::internal("the scheduled post changed while it was handed to WordPress");
        return require(*db, post.id);
    }
    if (!handed.unknown) {
        (void)db->delete_scheduled_post(post.id);
        return std::move(*handed.error);
    }
    // Kept, so that the post is looked for again (by the sender, and before
    // it is sent again) instead of being sent twice.
    publishing::land(*db, "a scheduled post's unknown hand-over", [id = post.id](const db::Db& d) {
        return d.update_scheduled_post(id, "sending", "failed", std::nullopt, std::nullopt, kUnconfirmed);
    });
    return AppError::invalid_state(std::string(kUnconfirmed));
}

AppResult<std::vector<ScheduledPost>> list_scheduled_posts(const AppState& state) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    return db->list_scheduled_posts();
}

AppResult<ScheduledPost> reschedule_post(const AppState& state, const std::string& id, int64_t run_at) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    CW_TRY_ASSIGN(ScheduledPost post, require(*db, id));
    CW_TRY(check_time(run_at));
    if (post.mode == "local" && (post.status == "pending" || post.status == "failed")) {
        CW_TRY_ASSIGN(bool moved, db->update_scheduled_post(id, post.status, "pending", run_at, std::nullopt,
                                                            kLocalMessage));
        if (!moved) return AppError::invalid_state(std::string(kNotMovable));
    } else if (post.mode == "wordpress" && post.status == "scheduled" && post.remote_id) {
        CW_TRY_ASSIGN(wp::Site site, site_of(state, post));
        // A post the site has already published must not be taken offline
        // by giving it a future date again.
        auto on_site = wp::post_status(site, *post.remote_id);
        if (const auto* e = std::get_if<AppError>(&on_site)) return *e;
        if (!record_site_state(*db, post, on_site)) return AppError::invalid_state(std::string(kNotMovable));
        CW_TRY(wp::update_post(site, *post.remote_id, "future", run_at));
        CW_TRY_ASSIGN(bool moved, db->update_scheduled_post(id, "scheduled", "scheduled", run_at, std::nullopt,
                                                            kWordPressMessage));
        if (!moved) return AppError::invalid_state(std::string(kNotMovable));
    } else {
        return AppError::invalid_state(std::string(kNotMovable));
    }
    return require(*db, id);
}

AppResult<void> cancel_scheduled_post(const AppState& state, const std::string& id) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    CW_TRY_ASSIGN(ScheduledPost post, require(*db, id));
    if (post.status == "sending") return AppError::invalid_state(std::string(kBusy));
    if (post.status != "pending" && post.status != "scheduled" && post.status != "failed" &&
        post.status != "unconfirmed")
        return ok_v;
    if (post.status == "scheduled" && post.remote_id) {
        CW_TRY_ASSIGN(wp::Site site, site_of(state, post));
        auto r = wp::update_post(site, *post.remote_id, "draft", std::nullopt);
        if (!r.ok() && r.error().kind() != AppError::Kind::NotFound) return r.error();
    }
    const std::string_view text =
        post.mode == "wordpress" ? "Cancelled. The article stays on your site as a draft." : "Cancelled.";
    CW_TRY_ASSIGN(bool cancelled,
                  db->update_scheduled_post(id, post.status, "cancelled", std::nullopt, std::nullopt, text));
    if (!cancelled) {
        // The sender took it meanwhile; a post that went out stays as it is.
        CW_TRY_ASSIGN(ScheduledPost now, require(*db, id));
        if (now.status == "sending") return AppError::invalid_state(std::string(kBusy));
    }
    return ok_v;
}

AppResult<ScheduledPost> send_scheduled_post_now(const AppState& state, const std::string& id, bool confirmed) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    CW_TRY_ASSIGN(ScheduledPost post, require(*db, id));
    constexpr std::string_view kNotHere = "This post cannot be sent from here.";
    if (post.mode != "local" || (post.status != "pending" && post.status != "failed" && post.status != "unconfirmed"))
        return AppError::invalid_state(std::string(kNotHere));
    // The site may hold it: a second copy only when the user asks for it,
    // under the key of the try it repeats.
    std::optional<std::string> key;
    if (post.status == "unconfirmed") {
        if (!confirmed) return AppError::invalid_state(std::string(kConfirmResend));
        CW_TRY_ASSIGN(auto last, db::outbox::latest_for_scheduled(*db, id));
        if (last) key = last->idempotency_key;
    }
    if (!claim_and_send(state, post, key)) return AppError::invalid_state(std::string(kNotHere));
    return require(*db, id);
}

AppResult<void> delete_scheduled_post(const AppState& state, const std::string& id) {
    CW_TRY_ASSIGN(const db::Db* db, db_of(state));
    CW_TRY_ASSIGN(ScheduledPost post, require(*db, id));
    if (post.status == "pending" || post.status == "scheduled" || post.status == "sending")
        return AppError::invalid_state("Cancel the post first.");
    return db->delete_scheduled_post(id);
}

void tick(const AppState& state) {
    auto dbr = db_of(state);
    if (!dbr.ok()) return;
    const db::Db& db = *dbr.value();
    const int64_t now = now_secs();

    auto local = db.due_local_posts(now);
    if (local.ok()) {
        for (const auto& post : local.value()) send_local(state, post);
    }

    // Hand-overs whose outcome is unknown: at every pass while the site may
    // still be saving them, then every five minutes until the site answers.
    if (auto posts = db.list_scheduled_posts(); posts.ok()) {
        for (const auto& post : posts.value()) {
            if (!unconfirmed(post)) continue;
            const int64_t now_ms = db::scheduled::now_ms();
            const bool young = now_ms - post.created_at < kSiteMayStillSaveMs;
            if (!young && now_ms - post.updated_at < 300'000) continue;
            (void)look_again(state, db, post);
        }
    }

    auto remote = db.due_wordpress_posts(now);
    if (!remote.ok()) return;
    for (const auto& post : remote.value()) {
        if (!post.remote_id) continue;
        const bool recent = now - post.run_at <= 120;
        if (!recent && db::scheduled::now_ms() - post.updated_at < 300'000) continue;
        auto site = publishing::wordpress_site(state, post.target_id);
        if (!site.ok()) continue;
        if (auto why = moved(site.value(), post)) {
            // Told in the list; the site the target names now is asked nothing.
            if (post.message != *why)
                (void)db.update_scheduled_post(post.id, "scheduled", "scheduled", std::nullopt, std::nullopt, *why);
            continue;
        }
        record_site_state(db, post, wp::post_status(site.value(), *post.remote_id));
    }
}

void settle_interrupted(const AppState& state, int64_t started_ms) {
    auto dbr = db_of(state);
    if (!dbr.ok()) return;
    const db::Db& db = *dbr.value();
    // A WordPress post cut off while being handed over: WordPress may hold it
    // (its id kept when it answered, or found again by its title and time),
    // and then it is followed and can be cancelled like any scheduled post.
    if (auto posts = db.list_scheduled_posts(); posts.ok()) {
        for (const auto& post : posts.value()) {
            if (post.mode != "wordpress" || post.status != "sending" || post.updated_at >= started_ms) continue;
            std::optional<int64_t> remote = post.remote_id;
            std::string link = post.link.value_or("");
            if (!remote) {
                auto found = find_handed_over(state, post, &link);
                if (!found.ok() || !found.value()) continue;
                remote = found.value()->id;
            }
            (void)db.settle_wordpress_post(post.id, *remote, link, kWordPressMessage);
        }
    }
    // A website post cut off while being sent: its outbox try tells whether
    // the site confirmed it, or may hold it.
    if (auto posts = db.list_scheduled_posts(); posts.ok()) {
        for (const auto& post : posts.value()) {
            if (post.mode != "local" || post.status != "sending" || post.updated_at >= started_ms) continue;
            auto tried = db::outbox::latest_for_scheduled(db, post.id);
            if (!tried.ok() || !tried.value() || tried.value()->created_at < post.updated_at) continue;
            const auto& t = *tried.value();
            if (t.state == "confirmed") {
                std::optional<std::string_view> link;
                if (t.link) link = *t.link;
                (void)db.update_scheduled_post(post.id, "sending", "sent", std::nullopt, link,
                                               t.message.value_or("Published."));
            } else if (t.open()) {
                (void)db.update_scheduled_post(post.id, "sending", "unconfirmed", std::nullopt, std::nullopt,
                                               publishing::kMayBeOnWebsite);
            }
        }
    }
    // Tries of publishing now that the program stopped in: looked up on their site.
    if (auto open = db::outbox::all_open(db); open.ok()) {
        for (const auto& t : open.value()) {
            if (t.target_kind == "wordpress" && !t.scheduled_id && t.created_at < started_ms)
                (void)publishing::look_up_try(state, t);
        }
    }
    auto n = db.fail_interrupted_sends(started_ms, kInterrupted);
    if (n.ok() && n.value() > 0) log::warn("scheduler", "{} post(s) were being sent when Clipwren stopped", n.value());
}

void spawn_loop(std::weak_ptr<const AppState> weak) {
    const int64_t started_ms = db::scheduled::now_ms();
    tasks::spawn_detached("scheduled posts", [weak = std::move(weak), started_ms] {
        std::this_thread::sleep_for(std::chrono::seconds(15));
        bool settled = false;
        for (;;) {
            auto state = weak.lock();
            if (!state) return;
            if (!settled) {
                settle_interrupted(*state, started_ms);
                settled = true;
            }
            tick(*state);
            state.reset();
            std::this_thread::sleep_for(std::chrono::seconds(30));
        }
    });
}

}  // namespace clipwren::scheduler

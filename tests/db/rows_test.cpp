/*
 * Checks the typed database calls for settings, articles, frames, export targets and scheduled
 * posts by writing rows, reading them back and comparing them, often as the exact JSON text a row
 * turns into. Raw SQL through exec plants states that the typed calls are not used for, such as a
 * NULL title, and gives back the error text, empty on success. After calls with missing ids,
 * duplicates or empty lists, row counts and re-reads show what was kept. The last test covers the
 * clock conversion and needs no database.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "db/articles.hpp"
#include "db/export.hpp"
#include "db/scheduled.hpp"
#include "fixture.hpp"
#include "pipeline/frames/frames.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using clipwren::writing::frames::FrameRecord;

namespace {

// Uses ordered_json because it keeps keys in the order they were added, so a test can compare the
// whole string; plain json would sort them by name.
std::string wire(const auto& row) { return nlohmann::ordered_json(row).dump(); }

// Every post built here belongs to job j1 and target t1, so the open-schedule check sees them as
// one pair. The target kind follows from the mode, and created_at also fills updated_at.
db::ScheduledPost post(std::string id, std::string mode, std::string status, int64_t run_at, int64_t created_at) {
    db::ScheduledPost p;
    p.id = std::move(id);
    p.job_id = "j1";
    p.target_id = "t1";
    p.target_name = "Blog";
    p.target_kind = mode == "local" ? "website" : "wordpress";
    p.title = "Title";
    p.run_at = run_at;
    p.mode = std::move(mode);
    p.status = std::move(status);
    p.created_at = created_at;
    p.updated_at = created_at;
    return p;
}

std::vector<std::string> ids(const std::vector<db::ScheduledPost>& posts) {
    std::vector<std::string> out;
    for (const auto& p : posts) out.push_back(p.id);
    return out;
}

}  // namespace

using Rows = DbTest;

TEST_F(Rows, SettingsRoundTripTextUnchanged) {
    // A key that was never set is a successful read of nothing, not an error.
    EXPECT_EQ(db.get_setting("never").value(), std::nullopt);
    // The stored text "null" has to come back as text, apart from an absent key, and the last
    // value shows that odd spacing and line breaks are not normalized.
    const char* values[] = {"true", "42", "null", "\"quoted\"", "[]", "  { \"a\" :1,\n \"b\": [ ] }  "};
    for (const char* v : values) {
        ASSERT_TRUE(db.set_setting("k", v).ok());
        EXPECT_EQ(db.get_setting("k").value(), v);
    }
    ASSERT_TRUE(db.set_setting("", "1").ok());
    EXPECT_EQ(db.get_setting("").value(), "1");
    // Six saves under "k" overwrote a single row, and the empty key, which counts as a key like
    // any other, made the second.
    EXPECT_EQ(count(db, "SELECT count(*) FROM settings"), 2);
}

TEST_F(Rows, ArticleOfAJob) {
    add_job("j1");
    add_job("j2");
    EXPECT_EQ(db.get_article_for_job("j1").value(), std::nullopt);
    ASSERT_EQ(exec(db, "INSERT INTO articles (id, job_id, title, language, doc_json, word_count, created_at, "
                       "updated_at, prompt_version) VALUES "
                       "('a1', 'j1', 'Ti\"tle', 'en', '{\"type\":\"doc\"}', 812, 10, 20, '2025-09-z'),"
                       "('a2', 'j2', 'Old', 'de', '{}', 5, 1, 2, NULL)"),
              "");
    auto a = db.get_article_for_job("j1").value();
    ASSERT_TRUE(a.has_value());
    // doc_json goes out as a string holding JSON, so its quotes are escaped; it is not nested as
    // an object.
    EXPECT_EQ(wire(*a), R"({"id":"a1","job_id":"j1","title":"Ti\"tle","language":"en","doc_json":"{\"type\":\"doc\"}",)"
                        R"("word_count":812,"prompt_version":"2025-09-z","created_at":10,"updated_at":20})");
    auto old = db.get_article_for_job("j2").value();
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->prompt_version, std::nullopt);
    // An absent version is written as an explicit null; the key is not dropped.
    EXPECT_NE(wire(*old).find(R"("prompt_version":null)"), std::string::npos);

    EXPECT_EQ(wire(db::ArticleSummary{"a1", "j1", "T", 3, 9}),
              R"({"id":"a1","job_id":"j1","title":"T","word_count":3,"updated_at":9})");

    // The column accepts NULL but the reader requires a title, so the read fails with an error
    // naming the column instead of returning an empty title.
    ASSERT_EQ(exec(db, "UPDATE articles SET title = NULL WHERE id = 'a2'"), "");
    auto broken = db.get_article_for_job("j2");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind(), AppError::Kind::Internal);
    EXPECT_NE(broken.error().message().find("title"), std::string::npos) << broken.error().message();
}

TEST_F(Rows, ReplaceFramesSwapsTheWholeListOrNothing) {
    add_job("j1");
    add_job("j2");
    // Builds a frame whose path comes from its time, so 1000 gives frames/1000.jpg, with the four
    // descriptive fields left empty.
    auto frame = [](std::string id, int64_t ts) {
        return FrameRecord{std::move(id), ts, "frames/" + std::to_string(ts) + ".jpg", "ab12", 0.5,
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    };
    FrameRecord described{"f00002000", 2000, "frames/b.jpg", "ff00", 12.25, "A chart", "slide", "Q3 sales", 0.75};
    // Flattens a job's frames into one string in time order. Joining with || gives NULL as soon as
    // one part is NULL, and group_concat skips NULLs, so without ifnull a frame lacking a caption
    // would vanish from the result.
    auto rows = [&](const char* job) {
        return scalar(db, std::string("SELECT group_concat(id || ':' || timestamp_ms || ':' || path || ':' || dhash || "
                                      "':' || sharpness || ':' || ifnull(caption, '-') || ':' || ifnull(frame_type, "
                                      "'-') || ':' || ifnull(visible_text, '-') || ':' || ifnull(usefulness, '-'), "
                                      "' ') FROM (SELECT * FROM frames WHERE job_id = '") +
                              job + "' ORDER BY timestamp_ms)")
            .value_or("");
    };

    // Both jobs use the id f00001000, since a frame id has to be unique only within its job. This
    // row must survive all the changes made to j1.
    ASSERT_TRUE(db.replace_frames("j2", {frame("f00001000", 1000)}).ok());
    ASSERT_TRUE(db.replace_frames("j1", {frame("f00001000", 1000), frame("f00003000", 3000)}).ok());
    // The new list drops f00003000, keeps f00001000 and adds a fully described frame, so leftovers
    // from the earlier list would show up in the string below.
    ASSERT_TRUE(db.replace_frames("j1", {frame("f00001000", 1000), described}).ok());
    EXPECT_EQ(rows("j1"), "f00001000:1000:frames/1000.jpg:ab12:0.5:-:-:-:- "
                          "f00002000:2000:frames/b.jpg:ff00:12.25:A chart:slide:Q3 sales:0.75");
    EXPECT_EQ(rows("j2"), "f00001000:1000:frames/1000.jpg:ab12:0.5:-:-:-:-");

    // The second copy breaks the key after the replacement has begun. The count of 2 further down
    // shows that j1 kept its earlier frames, so the whole replacement was undone.
    auto dup = db.replace_frames("j1", {frame("f9", 9), frame("f9", 9)});
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error(), AppError::internal("UNIQUE constraint failed: frames.job_id, frames.id"));
    auto orphan = db.replace_frames("nope", {frame("f9", 9)});
    ASSERT_FALSE(orphan.ok());
    EXPECT_EQ(orphan.error(), AppError::internal("FOREIGN KEY constraint failed"));
    EXPECT_EQ(count(db, "SELECT count(*) FROM frames WHERE job_id = 'j1'"), 2);

    // An empty list is a valid replacement: it clears this job and leaves the other job's frame in
    // place.
    ASSERT_TRUE(db.replace_frames("j1", {}).ok());
    EXPECT_EQ(count(db, "SELECT count(*) FROM frames WHERE job_id = 'j1'"), 0);
    EXPECT_EQ(count(db, "SELECT count(*) FROM frames WHERE job_id = 'j2'"), 1);
}

TEST_F(Rows, ExportTargetsUpsertListAndDelete) {
    db::ExportTarget beta{"id-b", "wordpress", "beta", "https://b.example", "bob", std::nullopt};
    db::ExportTarget upper{"id-A", "website", "Alpha", "https://a.example/hook", "X-Key", R"({"url":"x"})"};
    db::ExportTarget lower{"id-a", "wordpress", "alpha", "https://c.example", "cy", std::nullopt};
    for (const auto& t : {beta, upper, lower}) ASSERT_TRUE(db.upsert_export_target(t).ok());

    // Saved as beta, Alpha, alpha but listed by name, with the capitalized one first of the two
    // that differ only in case.
    auto list = db.list_export_targets().value();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "Alpha");
    EXPECT_EQ(list[1].name, "alpha");
    EXPECT_EQ(list[2].name, "beta");
    EXPECT_EQ(wire(list[0]), R"({"id":"id-A","kind":"website","name":"Alpha","base_url":"https://a.example/hook",)"
                             R"("username":"X-Key","config_json":"{\"url\":\"x\"}"})");
    EXPECT_EQ(wire(list[2]), R"({"id":"id-b","kind":"wordpress","name":"beta","base_url":"https://b.example",)"
                             R"("username":"bob","config_json":null})");

    // A second save under one id replaces every column, clearing settings it no longer has.
    db::ExportTarget edited{"id-A", "wordpress", "Zeta", "https://z.example", "zed", std::nullopt};
    ASSERT_TRUE(db.upsert_export_target(edited).ok());
    // Compares the whole struct, so a config_json left over from the first save would fail here.
    EXPECT_EQ(db.get_export_target("id-A").value(), edited);
    EXPECT_EQ(count(db, "SELECT count(*) FROM export_targets"), 3);
    EXPECT_EQ(db.get_export_target("missing").value(), std::nullopt);

    ASSERT_TRUE(db.delete_export_target("id-A").ok());
    // Deleting an id that is already gone succeeds too, so callers may repeat a delete.
    ASSERT_TRUE(db.delete_export_target("id-A").ok());
    EXPECT_EQ(db.list_export_targets().value().size(), 2u);

    // The columns left out here are stored as NULL. One row that cannot be read fails the whole
    // listing; it is not skipped.
    ASSERT_EQ(exec(db, "INSERT INTO export_targets (id, kind, name) VALUES ('bad', 'wordpress', 'm')"), "");
    auto broken = db.list_export_targets();
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind(), AppError::Kind::Internal);
}

TEST_F(Rows, ScheduledPostsListAndDueQueries) {
    auto wp = post("w1", "wordpress", "scheduled", 100, 5);
    wp.remote_id = 77;
    wp.link = "https://b.example/wp-admin/post.php?post=77&action=edit";
    wp.message = "WordPress has the article and publishes it at the chosen time.";
    // Inserted out of time order and mixed in mode and status, so each query below has rows it
    // must leave out.
    const db::ScheduledPost rows[] = {
        post("l-late", "local", "pending", 200, 2), post("l-early", "local", "pending", 200, 1),
        post("l-first", "local", "pending", 50, 9), post("l-future", "local", "pending", 1000, 3),
        post("l-failed", "local", "failed", 10, 4), wp,
        post("w-sent", "wordpress", "sent", 20, 6),
    };
    for (const auto& p : rows) ASSERT_TRUE(db.insert_scheduled_post(p).ok()) << p.id;

    // Ordered by run_at, then created_at: l-early and l-late both run at 200 and were created at 1
    // and 2.
    EXPECT_EQ(ids(db.list_scheduled_posts().value()),
              (std::vector<std::string>{"l-failed", "w-sent", "l-first", "w1", "l-early", "l-late", "l-future"}));
    // Equal times come in no particular order.
    auto due = ids(db.due_local_posts(200).value());
    // The bound is inclusive: asking for 200 finds the posts at 50, 200 and 200, asking for 199
    // only the one at 50. l-failed is earlier than all of them but no longer pending.
    ASSERT_EQ(due.size(), 3u);
    EXPECT_EQ(due[0], "l-first");
    std::sort(due.begin() + 1, due.end());
    EXPECT_EQ(due, (std::vector<std::string>{"l-first", "l-early", "l-late"}));
    EXPECT_EQ(ids(db.due_local_posts(199).value()), (std::vector<std::string>{"l-first"}));
    // Among WordPress posts w1 is due exactly at 100, while w-sent at 20 is left out because it
    // already went.
    EXPECT_EQ(ids(db.due_wordpress_posts(100).value()), (std::vector<std::string>{"w1"}));
    EXPECT_TRUE(db.due_wordpress_posts(99).value().empty());

    EXPECT_EQ(db.get_scheduled_post("w1").value(), wp);
    EXPECT_EQ(db.get_scheduled_post("nope").value(), std::nullopt);
    EXPECT_EQ(wire(post("x", "local", "pending", 7, 8)),
              R"({"id":"x","job_id":"j1","target_id":"t1","target_name":"Blog","target_kind":"website",)"
              R"("title":"Title","run_at":7,"mode":"local","status":"pending","remote_id":null,"link":null,)"
              R"("message":null,"created_at":8,"updated_at":8})");

    EXPECT_TRUE(db.has_open_schedule("j1", "t1").value());
    EXPECT_FALSE(db.has_open_schedule("j1", "other").value());
    ASSERT_TRUE(db.delete_scheduled_post("nope").ok());
    // Removes just the posts that still count as open. The failed and the sent one remain, and
    // they do not block a new schedule for the same job and target.
    for (const auto& p : rows) {
        if (p.status == "pending" || p.status == "scheduled") {
            ASSERT_TRUE(db.delete_scheduled_post(p.id).ok());
        }
    }
    EXPECT_FALSE(db.has_open_schedule("j1", "t1").value());
    EXPECT_EQ(db.list_scheduled_posts().value().size(), 2u);
}

TEST_F(Rows, ScheduledPostUpdatesAreCompareAndSet) {
    auto p = post("p1", "local", "pending", 100, 5);
    p.link = "https://site.example/old";
    p.message = "Clipwren sends it at the chosen time. Keep Clipwren open until then.";
    ASSERT_TRUE(db.insert_scheduled_post(p).ok());
    // The first value() unwraps the result and the second the optional row, so this may be used
    // only while p1 exists.
    auto stored = [&] { return db.get_scheduled_post("p1").value().value(); };

    // run_at and link absent keep theirs; an absent message clears it.
    ASSERT_TRUE(db.update_scheduled_post("p1", "pending", "failed", std::nullopt, std::nullopt, std::nullopt).value());
    auto s = stored();
    EXPECT_EQ(s.status, "failed");
    EXPECT_EQ(s.run_at, 100);
    EXPECT_EQ(s.link, "https://site.example/old");
    EXPECT_EQ(s.message, std::nullopt);
    // The post was created with updated_at 5, so a value within the last minute shows that the
    // update stamped the current time.
    EXPECT_GE(s.updated_at, db::scheduled::now_ms() - 60'000);

    // The arguments after the id are the expected status, the new status, then run_at, link and
    // message. The write happens only if the stored status equals the expected one.
    ASSERT_TRUE(db.update_scheduled_post("p1", "failed", "pending", 300, "https://site.example/new", "Moved.").value());
    s = stored();
    EXPECT_EQ(s.run_at, 300);
    EXPECT_EQ(s.link, "https://site.example/new");
    EXPECT_EQ(s.message, "Moved.");

    // A send that finds the post already cancelled writes nothing.
    ASSERT_TRUE(db.update_scheduled_post("p1", "pending", "cancelled", std::nullopt, std::nullopt, "Cancelled.").value());
    auto before = stored();
    // The stored status is "cancelled", not the expected "pending", so the call succeeds but
    // reports false. A missing id gives the same false, so callers cannot tell the two apart.
    EXPECT_FALSE(db.update_scheduled_post("p1", "pending", "sent", std::nullopt, "https://x", "Sent.").value());
    EXPECT_EQ(stored(), before);
    EXPECT_FALSE(db.update_scheduled_post("nope", "pending", "sent", std::nullopt, std::nullopt, std::nullopt).value());

    // Set far into the past so that the touch has to move it visibly, even within the same
    // millisecond.
    ASSERT_EQ(exec(db, "UPDATE scheduled_posts SET updated_at = 1 WHERE id = 'p1'"), "");
    ASSERT_TRUE(db.touch_scheduled_post("p1").ok());
    ASSERT_TRUE(db.touch_scheduled_post("nope").ok());
    auto touched = stored();
    EXPECT_GT(touched.updated_at, 1);
    // With the old time put back, equality shows that the touch changed no other field.
    touched.updated_at = before.updated_at;
    EXPECT_EQ(touched, before);
}

TEST(Clock, UnixMillisecondsTruncateAndStopAtTheEpoch) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    // 123,999,999 ns is 123.999999 ms, which is cut to 123 and not rounded to 124. Times before
    // the epoch give 0, even one nanosecond before it.
    EXPECT_EQ(db::scheduled::unix_ms(epoch + seconds(1'700'000'000) + nanoseconds(123'999'999)), 1'700'000'000'123);
    EXPECT_EQ(db::scheduled::unix_ms(epoch - seconds(5)), 0);
    EXPECT_EQ(db::scheduled::unix_ms(epoch - nanoseconds(1)), 0);
    EXPECT_GT(db::scheduled::now_ms(), 1'700'000'000'000);
}

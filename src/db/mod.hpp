#pragma once
// The SQLite store: one shared handle on a pool of connections, on which
// every query operation hangs. Query operations live in the files of this
// folder (jobs.cpp, settings.cpp, articles.cpp, export.cpp, scheduled.cpp,
// transcript.cpp); each section below names its file. The statement API
// they use is db/sql.hpp.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace clipwren::writing::frames {
struct FrameRecord;
}
namespace clipwren::writing::transcript {
struct Segment;
}
namespace clipwren::jobs::model {
struct Job;
template <class Text>
struct StoredJob;
using JobRow = StoredJob<std::string>;
enum class JobStatus : std::uint8_t;
enum class Stage : std::uint8_t;
}  // namespace clipwren::jobs::model

namespace clipwren::ai::config {
struct AiSettings;
}

namespace clipwren::db {

class Pool;
class Conn;
struct PoolOptions;
struct ArticleRecord;   // db/articles.hpp
struct ArticleSummary;  // db/articles.hpp
struct ArticleNotes;    // db/articles.hpp
struct ExportTarget;    // db/export.hpp
struct ScheduledPost;   // db/scheduled.hpp

class Db {
public:
    // Creates the parent folder (mode 0700), opens or creates the file with
    // a pool of at most 5 connections, and applies the migrations.
    static AppResult<Db> open(const std::filesystem::path& path);
    // The same with other pool limits (tests shorten the waits).
    static AppResult<Db> open(const std::filesystem::path& path, const PoolOptions& options);

    // What an existing database file is, read without changing a byte of it,
    // before it is opened to be used.
    struct Inspection {
        enum class Kind { absent, usable, not_a_database, damaged, newer } kind = Kind::absent;
        std::string detail;  // SQLite's text, or the newest version the file records
    };
    static Inspection inspect(const std::filesystem::path& path);

    Db() = default;
    explicit Db(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
    const std::shared_ptr<Pool>& pool() const { return pool_; }

    // A connection from the pool for one statement or one transaction.
    AppResult<Conn> connect() const;

    // --- jobs (db/jobs.cpp) ----------------------------------------------------
    // Every statement binds its values; `updated_at` is the current time.

    // The job, or NotFound "job {}".
    AppResult<jobs::model::Job> require_job(const std::string& id) const;
    // Every job, newest first (equal times: the later row first). A row that
    // cannot be read shows as failed with its reading error.
    AppResult<std::vector<jobs::model::Job>> list_jobs() const;
    // The same list as the reply's text (`to_text` of it), each job written
    // as its row is read, so no list of jobs is held; `amend` changes what is
    // shown of a job, never its row.
    AppResult<std::string> list_jobs_text(const std::function<void(jobs::model::Job&)>& amend = {}) const;
    // The guarded status change: the transition table, then compare-and-set
    // on the status read, at most 3 attempts. Always writes `error`.
    // `between` runs after each read, before the write (to watch races).
    AppResult<jobs::model::Job> change_status(const std::string& id, jobs::model::JobStatus requested,
                                              const std::optional<std::string>& error,
                                              const std::function<void()>& between = {}) const;
    // The same, except that a job found running is left alone and returned
    // as read, with `was_running` set.
    AppResult<jobs::model::Job> change_status_unless_running(const std::string& id, jobs::model::JobStatus requested,
                                                             bool& was_running) const;
    AppResult<void> set_job_stage(const std::string& id, std::optional<jobs::model::Stage> stage) const;
    // The stages that had nothing to do for the job and those that fell short
    // of what they were for, each in stage order.
    AppResult<void> set_job_stage_lists(const std::string& id, const std::vector<jobs::model::Stage>& skipped,
                                        const std::vector<jobs::model::Stage>& fell_short) const;
    // Clamped to 0.0..1.0.
    AppResult<void> set_job_progress(const std::string& id, double progress) const;
    // A title or duration not given keeps the stored one.
    AppResult<void> set_job_metadata(const std::string& id, const std::optional<std::string>& title,
                                     std::optional<std::int64_t> duration_ms) const;
    // The prompt set that wrote the job's article.
    AppResult<void> set_job_prompt_version(const std::string& id, std::string_view version) const;
    // Stores a new job row.
    AppResult<void> insert_job(const jobs::model::Job& job) const;
    // Sets the oldest queued job running in one statement and returns its raw
    // row; none when nothing is queued. The caller converts the row.
    AppResult<std::optional<jobs::model::JobRow>> claim_next_job() const;
    // Keeps a pause (`cancel` false) or cancel asked for on the row of a
    // running job, until its next status; whether the job was running.
    AppResult<bool> record_stop_request(const std::string& id, bool cancel) const;
    // Every running job with a pause or cancel on its row becomes paused or
    // cancelled as asked (at start, before the rest is requeued); the number of jobs.
    AppResult<std::int64_t> end_stopped_jobs() const;
    // The request kept on the row: none, "pause" or "cancel".
    AppResult<std::optional<std::string>> stop_request(const std::string& id) const;
    // Puts every running job back to queued; the number of jobs.
    AppResult<std::int64_t> requeue_running_jobs() const;
    // A running job whose row cannot be read becomes failed with `error`
    // (only while it is still running); whether it changed.
    AppResult<bool> fail_unreadable_job(const std::string& id, const std::string& error) const;
    // The stored status text, read without reading the rest of the row; none
    // when there is no such job.
    AppResult<std::optional<std::string>> stored_status(const std::string& id) const;
    // Deletes the job unless it is running; whether a row went.
    AppResult<bool> delete_job_unless_running(const std::string& id) const;

    // --- transcript (db/transcript.cpp) -----------------------------------------
    // Replaces the job's transcript rows with one row per segment, in one
    // transaction; on any error the earlier rows stay.
    AppResult<void> replace_transcript(const std::string& job_id,
                                       const std::vector<writing::transcript::Segment>& segments) const;

    // --- settings (db/settings.cpp) ---------------------------------------------
    // The stored JSON text of a key, none when the key has no row.
    AppResult<std::optional<std::string>> get_setting(std::string_view key) const;
    // Inserts the key or replaces its value; the text is stored unchanged.
    AppResult<void> set_setting(std::string_view key, std::string_view value_json) const;

    // --- AI settings (ai/config.cpp) --------------------------------------------
    // The settings under "ai"; none stored, or text that cannot be read, gives
    // no providers (the second is logged).
    AppResult<ai::config::AiSettings> load_ai_settings() const;
    AppResult<void> save_ai_settings(const ai::config::AiSettings& settings) const;

    // --- articles and frames (db/articles.cpp) ----------------------------------
    // The job's article; none when it has none yet.
    AppResult<std::optional<ArticleRecord>> get_article_for_job(std::string_view job_id) const;
    // NotFound "article {}" when there is no such row.
    AppResult<ArticleRecord> require_article(std::string_view id) const;
    // Every article's list row, newest updated_at first.
    AppResult<std::vector<ArticleSummary>> list_articles() const;
    // In one transaction: the new document, its word count and one timestamp
    // for both the row and a new revision; the article keeps its newest 50
    // revisions. NotFound "article {}" (nothing written) when there is no such row.
    AppResult<void> update_article_doc(std::string_view id, std::string_view doc_json, int64_t word_count,
                                       std::string_view reason) const;
    // In one transaction: the job's article rows replaced by a new one (a new
    // id) holding the document, with one revision "generated" of the same
    // time. An article that has revisions saved by the user keeps its id and
    // those revisions; only its generated ones are replaced. The article's id.
    // The writer's notes and the search metadata are kept with it (none: not known).
    AppResult<std::string> replace_article_for_job(std::string_view job_id, std::string_view title,
                                                   std::string_view language, std::string_view doc_json,
                                                   int64_t word_count, std::string_view prompt_version,
                                                   const std::optional<std::string>& notes_json = std::nullopt,
                                                   const std::optional<std::string>& seo_json = std::nullopt) const;
    // The notes and search metadata kept with the job's article; none when
    // the job has no article.
    AppResult<std::optional<ArticleNotes>> get_article_notes_for_job(std::string_view job_id) const;
    // Replaces the job's screenshot rows with `frames`, in one transaction.
    AppResult<void> replace_frames(std::string_view job_id,
                                   const std::vector<writing::frames::FrameRecord>& frames) const;

    // --- export targets (db/export.cpp) -----------------------------------------
    AppResult<std::optional<ExportTarget>> get_export_target(std::string_view id) const;
    // Every target, by name in byte order.
    AppResult<std::vector<ExportTarget>> list_export_targets() const;
    // Inserts the target, or replaces every column but the id of an existing one.
    AppResult<void> upsert_export_target(const ExportTarget& target) const;
    // Deleting an id without a row is no error.
    AppResult<void> delete_export_target(std::string_view id) const;

    // --- scheduled posts (db/scheduled.cpp) -------------------------------------
    AppResult<std::optional<ScheduledPost>> get_scheduled_post(std::string_view id) const;
    // Every post, by run_at, then created_at.
    AppResult<std::vector<ScheduledPost>> list_scheduled_posts() const;
    // Whether the job has a "pending", "scheduled" or "sending" post for the target.
    AppResult<bool> has_open_schedule(std::string_view job_id, std::string_view target_id) const;
    AppResult<void> insert_scheduled_post(const ScheduledPost& post) const;
    // Inserts the post unless the job already has an open post ("pending",
    // "scheduled" or "sending") for the target; false when it has.
    AppResult<bool> insert_scheduled_post_if_free(const ScheduledPost& post) const;
    // A WordPress post being handed over ("sending", or "failed" when the
    // hand-over's outcome was unknown) becomes "scheduled" with the site's
    // post id; false when the row no longer has the expected status.
    AppResult<bool> settle_wordpress_post(std::string_view id, int64_t remote_id, std::string_view link,
                                          std::string_view message, std::string_view expected = "sending") const;
    // Keeps the site's post id and address on a post still being handed
    // over ("sending"), the moment WordPress has answered; false otherwise.
    AppResult<bool> note_wordpress_post(std::string_view id, int64_t remote_id, std::string_view link) const;
    // Keeps the identity of a post being handed over ("sending") just
    // before it goes out; false otherwise.
    AppResult<bool> note_post_identity(std::string_view id, std::string_view identity) const;
    // WordPress posts of the target that have no site address yet take this
    // one; the number changed.
    AppResult<int64_t> keep_post_sites(std::string_view target_id, std::string_view site_url) const;
    // Posts left "sending" by an earlier run (last changed before
    // `before_ms`) become "failed" with the message; the number changed.
    AppResult<int64_t> fail_interrupted_sends(int64_t before_ms, std::string_view message) const;
    // Moves the post from `expected_status` to `status`, so that a cancel and a
    // send cannot overwrite each other: false when the row is gone or its
    // status is no longer the expected one (nothing is written then). Sets
    // updated_at; run_at and link only when given; message always (none clears it).
    AppResult<bool> update_scheduled_post(std::string_view id, std::string_view expected_status,
                                          std::string_view status, std::optional<int64_t> run_at,
                                          std::optional<std::string_view> link,
                                          std::optional<std::string_view> message) const;
    // Sets only updated_at.
    AppResult<void> touch_scheduled_post(std::string_view id) const;
    // Deleting an id without a row is no error.
    AppResult<void> delete_scheduled_post(std::string_view id) const;
    // The target name copied onto a target's posts, where it is still `old_name`.
    AppResult<void> rename_scheduled_target(std::string_view target_id, std::string_view old_name,
                                            std::string_view new_name) const;
    // Local posts still "pending" and WordPress posts still "scheduled" whose
    // run_at is at or before `now_secs`, earliest first.
    AppResult<std::vector<ScheduledPost>> due_local_posts(int64_t now_secs) const;
    AppResult<std::vector<ScheduledPost>> due_wordpress_posts(int64_t now_secs) const;

private:
    std::shared_ptr<Pool> pool_;
};

}  // namespace clipwren::db

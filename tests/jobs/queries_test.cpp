/*
 * Checks the job table's queries against a database: status changes and their retry under
 * competing writes, the field setters, list order, claiming and requeueing. The tests work on the
 * inherited `db`. They add jobs, often bend the rows with raw SQL to reach a state or time the
 * calls alone would not give, then run the query under test. Results are compared with the
 * returned value and, where it matters, with the row read back, so a method that reports a change
 * without storing it fails.
 */
#include <gtest/gtest.h>

#include "db/scheduled.hpp"
#include "jobs/fixture.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using model::JobStatus;

namespace {
using Queries = JobsTest;

// The order is part of the transition table below: row and column numbers there are indexes into
// this array, so moving an entry means moving the matching row and column too.
constexpr JobStatus kAll[] = {JobStatus::queued, JobStatus::running, JobStatus::paused,
                              JobStatus::failed, JobStatus::done,    JobStatus::cancelled};
}  // namespace

// The error carries the id that was asked for. For a job that exists, the whole object is compared
// with the one add_job returned, so a field lost or altered in storage shows up here.
TEST_F(Queries, RequireJob) {
    auto missing = db.require_job("no-such-id");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), AppError::not_found("job no-such-id"));
    auto job = add_job();
    EXPECT_EQ(stored(job.id), job);
}

TEST_F(Queries, TransitionTable) {
    // Rows: current status; columns: requested, in the order of kAll.
    const bool allowed[6][6] = {
        {false, true, true, false, false, true},   // queued
        {true, false, true, true, true, true},     // running
        {true, false, false, false, false, true},  // paused
        {true, false, false, false, false, true},  // failed
        {false, false, false, false, false, false},  // done
        {false, false, false, false, false, false},  // cancelled
    };
    // All 36 pairs are tried, each on a fresh job, because an allowed change alters the row and
    // would spoil the starting status of the next pair.
    for (int from = 0; from < 6; ++from) {
        for (int to = 0; to < 6; ++to) {
            std::string label = std::string(model::as_str(kAll[from])) + " -> " + std::string(model::as_str(kAll[to]));
            // The pure rule and the stored change are held to the same table, so
            // transition_allowed and change_status cannot drift apart unnoticed.
            EXPECT_EQ(model::transition_allowed(kAll[from], kAll[to]), allowed[from][to]) << label;
            auto job = add_job();
            set_status(job.id, kAll[from], "old error");
            // The new text differs from the planted "old error", so the error field alone tells
            // whether the row was written.
            auto r = db.change_status(job.id, kAll[to], std::optional<std::string>("new error"));
            if (allowed[from][to]) {
                ASSERT_TRUE(r.ok()) << label << ": " << r.error().debug();
                EXPECT_EQ(r.value().status, kAll[to]) << label;
                EXPECT_EQ(r.value().error, "new error") << label;
            } else {
                ASSERT_FALSE(r.ok()) << label;
                EXPECT_EQ(r.error(), AppError::invalid_state("job is " + std::string(model::as_str(kAll[from])) +
                                                             ", cannot become " + std::string(model::as_str(kAll[to]))))
                    << label;
                // A refused change must leave the row whole: neither the status nor the error text
                // may be written before the rule is checked.
                auto row = stored(job.id);
                EXPECT_EQ(row.status, kAll[from]) << label;
                EXPECT_EQ(row.error, "old error") << label;
            }
        }
    }
}

TEST_F(Queries, ChangeStatusWritesErrorAndTime) {
    auto job = add_job();
    // Backdating the row makes the time check meaningful: a change that left updated_at alone
    // would still read 1, far below `before`.
    sql(db, "UPDATE jobs SET updated_at = 1 WHERE id = ?1", job.id);
    auto before = db::scheduled::now_ms();
    auto running = db.change_status(job.id, JobStatus::running, std::nullopt);
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running.value().error.has_value());
    EXPECT_GE(running.value().updated_at, before);

    auto failed = db.change_status(job.id, JobStatus::failed, std::optional<std::string>("write: boom"));
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(failed.value().error, "write: boom");
    // A change without error text clears the stored one.
    auto queued = db.change_status(job.id, JobStatus::queued, std::nullopt);
    ASSERT_TRUE(queued.ok());
    EXPECT_FALSE(queued.value().error.has_value());
    // The column is read straight from the table, so the clearing is proved in storage and not
    // only in the returned job.
    EXPECT_FALSE(column(db, "SELECT error FROM jobs WHERE id = ?1", job.id).has_value());
}

// change_status runs the given callback between its read and its write, and the write takes effect
// only if the status is still the one read. Otherwise it reads again and retries, three attempts
// in all. With two spoiled attempts it reads queued (now paused), then paused (now failed), then
// failed, which stays put and becomes cancelled. A third spoiled attempt ends in the "changed
// concurrently" error. If the competitor writes done, the next read finds a status that may not
// become cancelled, and the ordinary refusal is returned.
TEST_F(Queries, CompareAndSetAgainstACompetingWriter) {
    // The competing writer moves the status between each read and write.
    struct Case {
        int writes;             // how many attempts it spoils
        const char* sequence[3];  // the status it writes each time
        // Empty when the change must be refused; `message` then holds the expected text, and is
        // null otherwise.
        std::optional<JobStatus> result;
        const char* message;
    };
    const Case cases[] = {
        {1, {"paused"}, JobStatus::cancelled, nullptr},
        {2, {"paused", "failed"}, JobStatus::cancelled, nullptr},
        {3, {"paused", "failed", "paused"}, {}, "job changed concurrently, try again"},
        {1, {"done"}, {}, "job is done, cannot become cancelled"},
    };
    for (const Case& c : cases) {
        auto job = add_job();
        int n = 0;
        auto r = db.change_status(job.id, JobStatus::cancelled, std::nullopt, [&] {
            // Each status written must differ from the one just read, or the write would go
            // through. That is why the third case may return to paused: the comparison is with the
            // latest read, not with earlier ones.
            if (n < c.writes) sql(db, "UPDATE jobs SET status = ?1 WHERE id = ?2", std::string(c.sequence[n]), job.id);
            ++n;
        });
        if (c.result) {
            ASSERT_TRUE(r.ok()) << c.writes << ": " << r.error().debug();
            EXPECT_EQ(r.value().status, *c.result);
            // The callback runs once per attempt, so the count is the spoiled attempts plus the
            // one that succeeded.
            EXPECT_EQ(n, c.writes + 1);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), AppError::invalid_state(c.message));
        }
    }

    // The row disappears between the read and the write.
    auto job = add_job();
    // A deleted row also makes the write match nothing, but the outcome has to be not_found and
    // not the advice to try again.
    auto gone = db.change_status(job.id, JobStatus::paused, std::nullopt,
                                 [&] { sql(db, "DELETE FROM jobs WHERE id = ?1", job.id); });
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), AppError::not_found("job " + job.id));
}

TEST_F(Queries, StageProgressAndMetadata) {
    auto job = add_job();
    // Values are clamped to the range 0 to 1 before storing: 1.7 becomes 1.0 and -0.2 becomes 0.0.
    // Exact comparison works because 0, 0.25 and 1 have exact binary forms.
    const std::pair<double, double> progress[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.25, 0.25}};
    for (auto [value, want] : progress) {
        ASSERT_TRUE(db.set_job_progress(job.id, value).ok());
        EXPECT_EQ(stored(job.id).progress, want) << value;
    }
    ASSERT_TRUE(db.set_job_stage(job.id, model::Stage::frame_understanding).ok());
    EXPECT_EQ(column(db, "SELECT stage FROM jobs WHERE id = ?1", job.id), "frame_understanding");
    // For the stage, nullopt is a value in its own right and clears the column. In
    // set_job_metadata below, nullopt means "leave as it is".
    ASSERT_TRUE(db.set_job_stage(job.id, std::nullopt).ok());
    EXPECT_FALSE(column(db, "SELECT stage FROM jobs WHERE id = ?1", job.id).has_value());

    ASSERT_TRUE(db.set_job_metadata(job.id, std::string("Title"), 90000).ok());
    sql(db, "UPDATE jobs SET updated_at = 1 WHERE id = ?1", job.id);
    // With both arguments absent, the title and duration stay but updated_at still moves, which
    // the backdated 1 makes visible.
    ASSERT_TRUE(db.set_job_metadata(job.id, std::nullopt, std::nullopt).ok());
    auto row = stored(job.id);
    EXPECT_EQ(row.title, "Title");
    EXPECT_EQ(row.duration_ms, 90000);
    EXPECT_GT(row.updated_at, 1);
    ASSERT_TRUE(db.set_job_metadata(job.id, std::string("Other"), std::nullopt).ok());
    EXPECT_EQ(stored(job.id).duration_ms, 90000);
    EXPECT_EQ(stored(job.id).title, "Other");

    // Writes to an id without a row change nothing and succeed.
    EXPECT_TRUE(db.set_job_progress("nope", 0.5).ok());
    EXPECT_TRUE(db.set_job_stage("nope", model::Stage::write).ok());
    EXPECT_TRUE(db.set_job_metadata("nope", std::string("t"), 1).ok());
}

TEST_F(Queries, ListOrderAndUnreadableRows) {
    auto a = add_job();
    auto b = add_job();
    auto c = add_job();
    // Two jobs share the time 10 and the third, though inserted last, gets 5. It must come last,
    // which shows that created_at outranks the insertion order.
    sql(db, "UPDATE jobs SET created_at = 10 WHERE id = ?1 OR id = ?2", a.id, b.id);
    sql(db, "UPDATE jobs SET created_at = 5 WHERE id = ?1", c.id);
    auto list = db.list_jobs();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list.value().size(), 3u);
    EXPECT_EQ(list.value()[0].id, b.id);  // equal times: inserted later first
    EXPECT_EQ(list.value()[1].id, a.id);
    EXPECT_EQ(list.value()[2].id, c.id);

    // Status text is matched by exact case, so 'Queued' cannot be read. Fetching that job alone is
    // an error, but the list must still show it, as failed with the reason in its error field, so
    // one damaged row does not hide the others.
    sql(db, "UPDATE jobs SET status = 'Queued' WHERE id = ?1", a.id);
    auto shown = db.list_jobs();
    ASSERT_TRUE(shown.ok());
    ASSERT_EQ(shown.value().size(), 3u);
    EXPECT_EQ(db.require_job(a.id).error(), AppError::internal("bad status 'Queued'"));
    // Index 1 is the place the row had before the damage: its created_at is still readable and
    // goes on deciding the order.
    const model::Job& damaged = shown.value()[1];
    EXPECT_EQ(damaged.id, a.id);
    EXPECT_EQ(damaged.status, JobStatus::failed);
    EXPECT_EQ(damaged.error, "bad status 'Queued'");
    EXPECT_EQ(damaged.source_url, a.source_url);
    EXPECT_EQ(damaged.created_at, 10);
}

// Whatever order the jobs were stored in, the list is the order SQLite
// sorts them in: created_at descending, the later row first on a tie.
TEST_F(Queries, ListOrderForEveryStoringOrder) {
    // Each list gives created_at values in storing order. For {1, 3, 3, 2, 9, 0} the jobs come
    // back by position as 4, 2, 1, 3, 0, 5: of the two with time 3, the one stored later leads.
    const std::vector<std::vector<int>> cases = {
        {1, 2, 3, 4, 5},      // stored in the order they were made
        {5, 4, 3, 2, 1},      // made in the other order
        {7, 7, 7},            // all at once
        {1, 3, 3, 2, 9, 0},   // a mix with a tie
        {4},
    };
    for (const auto& times : cases) {
        sql(db, "DELETE FROM jobs");
        for (int t : times) {
            auto job = add_job();
            sql(db, "UPDATE jobs SET created_at = ?1 WHERE id = ?2", std::to_string(t), job.id);
        }
        // A gap in the row numbers, as deleting a job leaves.
        auto gone = add_job();
        sql(db, "DELETE FROM jobs WHERE id = ?1", gone.id);

        auto conn = db.connect();
        ASSERT_TRUE(conn.ok());
        // The expected order comes from SQLite itself over a separate connection, so list_jobs is
        // not measured against its own result.
        auto st = conn.value().prepare("SELECT id FROM jobs ORDER BY created_at DESC, rowid DESC");
        ASSERT_TRUE(st.ok());
        auto want = st.value().all([](const db::Stmt& row) { return row.text(0); });
        ASSERT_TRUE(want.ok());
        auto list = db.list_jobs();
        ASSERT_TRUE(list.ok());
        std::vector<std::string> got;
        for (const auto& job : list.value()) got.push_back(job.id);
        EXPECT_EQ(got, want.value()) << ::testing::PrintToString(times);
        // The reply's text, written as the rows are read, lists them alike.
        auto text = db.list_jobs_text();
        ASSERT_TRUE(text.ok());
        // The text has to equal the serialised list byte for byte, so a change to the format must
        // reach both ways of producing it.
        EXPECT_EQ(text.value(), model::to_text(list.value())) << ::testing::PrintToString(times);
    }
}

TEST_F(Queries, ClaimAndRequeue) {
    auto first = add_job();
    auto second = add_job();
    // With equal times, the claim takes the job inserted first, the reverse of the list's tie
    // rule. The planted error shows that claiming clears it.
    sql(db, "UPDATE jobs SET created_at = 7, error = 'old'");
    auto claimed = db.claim_next_job();
    ASSERT_TRUE(claimed.ok() && claimed.value());
    EXPECT_EQ(claimed.value()->id, first.id);
    EXPECT_EQ(claimed.value()->status, "running");
    EXPECT_FALSE(claimed.value()->error.has_value());
    EXPECT_EQ(stored(first.id).status, JobStatus::running);

    auto next = db.claim_next_job();
    ASSERT_TRUE(next.ok() && next.value());
    EXPECT_EQ(next.value()->id, second.id);
    // An empty queue is a success holding no job, so callers must test the result and then the
    // optional inside it.
    auto none = db.claim_next_job();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());

    // Both jobs are running by now, so requeueing reports 2. It changes the status but keeps the
    // stage and progress, and a second call finds nothing running and reports 0.
    sql(db, "UPDATE jobs SET stage = 'write', progress = 0.5");
    auto requeued = db.requeue_running_jobs();
    ASSERT_TRUE(requeued.ok());
    EXPECT_EQ(requeued.value(), 2);
    auto row = stored(first.id);
    EXPECT_EQ(row.status, JobStatus::queued);
    EXPECT_EQ(row.stage, model::Stage::write);
    EXPECT_EQ(row.progress, 0.5);
    EXPECT_EQ(db.requeue_running_jobs().value(), 0);
}

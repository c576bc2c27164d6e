/*
 * Checks the rules the database itself keeps, mostly by raw SQL against the real schema: cascading
 * deletes, keys and references, and the full-text index that follows the transcript segments. Each
 * statement's error text is compared exactly, with an empty string meaning it was accepted.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

using namespace clipwren;
using namespace clipwren::testing;

using Schema = DbTest;

TEST_F(Schema, DeletingAJobDeletesItsRowsButKeepsScheduledPosts) {
    add_job("j1");
    add_job("j2");
    // Gives both jobs the same kinds of rows, so a delete that reaches too far shows up in j2's
    // counts.
    ASSERT_EQ(exec(db,
                   "INSERT INTO transcript_segments (job_id, start_ms, end_ms, text) VALUES ('j1', 0, 10, 'a'), "
                   "('j2', 0, 10, 'b');"
                   "INSERT INTO frames (id, job_id) VALUES ('f00001000', 'j1'), ('f00001000', 'j2');"
                   "INSERT INTO articles (id, job_id, title) VALUES ('a1', 'j1', 'T'), ('a2', 'j2', 'U');"
                   "INSERT INTO article_revisions (article_id, doc_json) VALUES ('a1', '{}'), ('a2', '{}');"
                   "INSERT INTO scheduled_posts VALUES ('p1', 'j1', 't1', 'Blog', 'wordpress', 'T', 5, 'local', "
                   "'pending', NULL, NULL, NULL, 1, 1, NULL, NULL);"),
              "");
    // Each delete runs on whichever pooled connection is free; foreign keys hold on all.
    std::vector<db::Conn> held;
    // With four connections held, the delete has to run on some other one. Cascades work only
    // where that connection has foreign keys switched on.
    for (int i = 0; i < 4; ++i) held.push_back(db.connect().value());
    ASSERT_EQ(exec(db, "DELETE FROM jobs WHERE id = 'j1'"), "");
    held.clear();

    for (auto table : {"transcript_segments", "frames", "articles"}) {
        EXPECT_EQ(count(db, std::string("SELECT count(*) FROM ") + table + " WHERE job_id = 'j1'"), 0) << table;
        EXPECT_EQ(count(db, std::string("SELECT count(*) FROM ") + table + " WHERE job_id = 'j2'"), 1) << table;
    }
    // Revisions carry no job id. The one for a1 goes in two steps, from job to article and from
    // article to revision, which leaves the one for a2.
    EXPECT_EQ(count(db, "SELECT count(*) FROM article_revisions"), 1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM scheduled_posts WHERE job_id = 'j1'"), 1);
}

TEST_F(Schema, KeysAndReferencesAreEnforced) {
    add_job("j1");
    add_job("j2");
    struct Case {
        const char* sql;
        const char* error;  // empty: accepted
    };
    // Order matters: the third case repeats the first and fails only because that row was stored.
    // A scheduled post naming an unknown job is accepted, which is why posts outlive their job.
    const Case cases[] = {
        {"INSERT INTO frames (id, job_id) VALUES ('f1', 'j1')", ""},
        {"INSERT INTO frames (id, job_id) VALUES ('f1', 'j2')", ""},
        {"INSERT INTO frames (id, job_id) VALUES ('f1', 'j1')", "UNIQUE constraint failed: frames.job_id, frames.id"},
        {"INSERT INTO frames (id, job_id) VALUES ('f2', 'nope')", "FOREIGN KEY constraint failed"},
        {"INSERT INTO transcript_segments (job_id, text) VALUES ('nope', 'x')", "FOREIGN KEY constraint failed"},
        {"INSERT INTO articles (id, job_id) VALUES ('a', 'nope')", "FOREIGN KEY constraint failed"},
        {"INSERT INTO scheduled_posts VALUES ('p1', 'nope', 'nope', 'n', 'website', 'T', 5, 'local', 'pending', "
         "NULL, NULL, NULL, 1, 1, NULL, NULL)",
         ""},
        {"INSERT INTO settings (key, value_json) VALUES ('k', NULL)", "NOT NULL constraint failed: settings.value_json"},
    };
    for (const auto& c : cases) EXPECT_EQ(exec(db, c.sql), c.error) << c.sql;
}

TEST_F(Schema, FullTextIndexFollowsTheSegments) {
    add_job("j1");
    auto hits = [&](const char* word) {
        return count(db, std::string("SELECT count(*) FROM transcript_fts WHERE transcript_fts MATCH '") + word + "'");
    };
    ASSERT_EQ(exec(db, "INSERT INTO transcript_segments (job_id, start_ms, end_ms, text) VALUES "
                       "('j1', 0, 900, 'the quick brown fox'), ('j1', 900, 1800, 'jumps over')"),
              "");
    EXPECT_EQ(hits("quick"), 1);
    EXPECT_EQ(hits("jumps"), 1);
    // The index's rowid is the segment's id, so a match can be joined back to its start time, here
    // the second segment's 900.
    EXPECT_EQ(scalar(db, "SELECT s.start_ms FROM transcript_fts JOIN transcript_segments s ON s.id = "
                         "transcript_fts.rowid WHERE transcript_fts MATCH 'jumps'"),
              "900");

    // An update has to take the old words out of the index as well as add the new ones.
    ASSERT_EQ(exec(db, "UPDATE transcript_segments SET text = 'a lazy dog' WHERE start_ms = 0"), "");
    EXPECT_EQ(hits("quick"), 0);
    EXPECT_EQ(hits("lazy"), 1);

    // The segments go by cascade here, not by a direct delete, and the index has to follow that
    // too.
    ASSERT_EQ(exec(db, "DELETE FROM jobs WHERE id = 'j1'"), "");
    EXPECT_EQ(hits("lazy"), 0);
    EXPECT_EQ(hits("jumps"), 0);
    // The index agrees with its content table.
    EXPECT_EQ(exec(db, "INSERT INTO transcript_fts (transcript_fts, rank) VALUES ('integrity-check', 1)"), "");
}

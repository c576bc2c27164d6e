/*
 * Exercises opening a database and applying its migrations against real files in temporary
 * folders. Db::open is the full path under test, while Pool::create with migrations::apply lets a
 * test stop at a chosen version or feed in a bad script. Tests then read schema_migrations and the
 * schema back to see what was applied, kept or refused. Cases that reopen a file let the first
 * handle leave its scope beforehand.
 */
#include "support/paths.hpp"
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "db/migrations.hpp"
#include "fixture.hpp"

using namespace clipwren;
using namespace clipwren::testing;

namespace {

// Entry i describes version i + 1, so a new migration needs its description added at the end.
const char* const kDescriptions[] = {"init", "article prompt version", "frames per job key", "export target config",
                                     "scheduled posts", "jobs by created", "job stop request", "job skipped stages",
                                     "job fell short stages", "scheduled post site", "article notes", "outbox"};

// Flattens every record to text, one line per version with a bar after each column, so two
// snapshots compare as strings. The install time and duration are included, so a migration that
// was recorded anew would likely show even if its checksum stayed the same.
std::string migration_rows(const db::Db& db) {
    auto conn = db.connect();
    auto st = conn.value().prepare(
        "SELECT version, description, installed_on, success, hex(checksum), execution_time FROM schema_migrations "
        "ORDER BY version");
    std::string out;
    while (st.value().step().value()) {
        for (int i = 0; i < 6; ++i) out += st.value().opt_text(i).value_or("NULL") + "|";
        out += "\n";
    }
    return out;
}

// A database that has applied only the first `n` migrations.
void make_partial(const std::filesystem::path& file, std::size_t n) {
    // Goes through the pool instead of Db::open, which would apply the whole list. Here n must not
    // exceed the list's length, or resize would append blank migrations. A failed ASSERT leaves
    // only this helper, and the calling test carries on.
    auto pool = db::Pool::create(file);
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.ok());
    auto list = db::migrations::resolved();
    list.resize(n);
    auto r = db::migrations::apply(conn.value(), list);
    ASSERT_TRUE(r.ok()) << r.error();
}

}  // namespace

TEST(Migrations, EmbeddedListIsTheTwelveNumberedScripts) {
    auto list = db::migrations::resolved();
    // Has to stop on a mismatch, since the loop indexes kDescriptions with the list's positions.
    ASSERT_EQ(list.size(), 12u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].version, static_cast<int64_t>(i + 1));
        EXPECT_EQ(list[i].description, kDescriptions[i]);
        EXPECT_EQ(list[i].checksum.size(), 48u);
    }
    // The checksum covers the script's exact bytes, comment lines included.
    std::ifstream in(clipwren::testing::source_dir() / "migrations/0005_scheduled_posts.sql", std::ios::binary);
    // Stream buffer iterators keep white space and newlines, which formatted reading would skip;
    // the digest depends on each of those bytes.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(list[4].sql, bytes);
    EXPECT_EQ(list[4].checksum, db::migrations::sha384(bytes));
    // Searching backwards from position 0 can match only at the start, so this tests for a leading
    // comment. That makes the digest comparison above cover comment text too.
    EXPECT_EQ(list[4].sql.rfind("-- ", 0), 0u);
}

TEST(DbOpen, FreshFolderGetsEverySchemaObject) {
    TempDir dir;
    // Neither data nor nested exists yet, so the open has to create both levels.
    auto file = dir / "data" / "nested" / "clipwren.db";
    auto opened = db::Db::open(file);
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    auto& db = opened.value();

    for (auto folder : {dir / "data", dir / "data" / "nested"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permissions: only the owner may read,
        // write or enter each folder.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "nested" / "projects"));

    // A row counts only if it succeeded, has a duration other than -1 and holds a 48-byte
    // checksum, so one incomplete record brings the total below 12.
    EXPECT_EQ(count(db, "SELECT count(*) FROM schema_migrations WHERE success AND execution_time <> -1 "
                        "AND length(checksum) = 48"),
              12);
    EXPECT_EQ(scalar(db, "SELECT group_concat(description, ',') FROM (SELECT description FROM schema_migrations "
                         "ORDER BY version)"),
              "init,article prompt version,frames per job key,export target config,scheduled posts,jobs by created,"
              "job stop request,job skipped stages,job fell short stages,scheduled post site,article notes,outbox");
    const char* objects[] = {"table jobs", "table transcript_segments", "table transcript_fts", "table frames",
                             "table articles", "table article_revisions", "table export_targets", "table settings",
                             "table scheduled_posts", "table outbox", "index idx_jobs_status_created", "index idx_segments_job",
                             "index idx_frames_job", "index scheduled_posts_due", "index idx_jobs_created", "trigger transcript_ai",
                             "trigger transcript_ad", "trigger transcript_au"};
    for (std::string o : objects) {
        // Splits at the first space: "table jobs" becomes type 'table' and name 'jobs' in the
        // query.
        auto space = o.find(' ');
        auto sql = "SELECT count(*) FROM sqlite_master WHERE type = '" + o.substr(0, space) + "' AND name = '" +
                   o.substr(space + 1) + "'";
        EXPECT_EQ(count(db, sql), 1) << o;
    }
    EXPECT_EQ(scalar(db, "SELECT group_concat(name, ',') FROM pragma_table_info('articles')"),
              "id,job_id,title,language,doc_json,word_count,created_at,updated_at,prompt_version,notes_json,seo_json");
    EXPECT_EQ(scalar(db, "SELECT group_concat(name, ',') FROM pragma_table_info('export_targets')"),
              "id,kind,name,base_url,username,config_json");
    EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
    // In SQLite this setting and the busy timeout belong to a connection, not to the file as WAL
    // mode does. Each scalar call connects anew, so these check what connections handed out by Db
    // carry.
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(scalar(db, "PRAGMA busy_timeout"), "5000");
}

TEST(DbOpen, DatabaseAtVersionThreeGetsTheRest) {
    TempDir dir;
    auto file = dir / "clipwren.db";
    make_partial(file, 3);
    {
        // A bare pool leaves the file at version 3 while the row goes in. The block ends before
        // Db::open, so this connection is released first.
        auto pool = db::Pool::create(file);
        auto conn = pool->acquire();
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn.value()
                        .exec("INSERT INTO export_targets (id, kind, name, base_url, username) "
                              "VALUES ('t1', 'wordpress', 'Blog', 'https://b.example', 'ann')")
                        .ok());
    }
    auto opened = db::Db::open(file);
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    auto& db = opened.value();
    // Versions 1 to 3 were already recorded, so the open has to add 4 to 12 without repeating the
    // earlier ones.
    EXPECT_EQ(scalar(db, "SELECT group_concat(version, ',') FROM schema_migrations"), "1,2,3,4,5,6,7,8,9,10,11,12");
    EXPECT_EQ(count(db, "SELECT count(*) FROM pragma_table_info('jobs') WHERE name = 'stop_request'"), 1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM pragma_table_info('jobs') WHERE name = 'skipped_stages'"), 1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM pragma_table_info('jobs') WHERE name = 'fell_short_stages'"), 1);
    // The row written under the old schema has to survive the upgrade, with NULL in the column it
    // never set.
    EXPECT_EQ(count(db, "SELECT count(*) FROM export_targets WHERE id = 't1' AND config_json IS NULL"), 1);
    EXPECT_EQ(count(db, "SELECT count(*) FROM scheduled_posts"), 0);
}

TEST(DbOpen, UpToDateDatabaseIsLeftAlone) {
    TempDir dir;
    auto file = dir / "clipwren.db";
    std::string before;
    {
        auto db = db::Db::open(file);
        ASSERT_TRUE(db.ok());
        before = migration_rows(db.value());
    }
    auto again = db::Db::open(file);
    ASSERT_TRUE(again.ok()) << again.error().debug();
    // Equal snapshots mean the second open neither added nor rewrote a record.
    EXPECT_EQ(migration_rows(again.value()), before);
}

TEST(DbOpen, MismatchedRecordsStopTheOpen) {
    struct Case {
        const char* name;
        const char* tamper;  // SQL run on a database at version 5
        std::string message;
    };
    // Each case spoils one record: a checksum that no longer matches, a version beyond the known
    // twelve, or a success flag turned off.
    const Case cases[] = {
        {"modified", "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 2",
         "migration 2 was previously applied but has been modified"},
        {"missing",
         "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
         "VALUES (99, 'later', TRUE, zeroblob(48), 1)",
         "migration 99 was previously applied but is missing in the resolved migrations"},
        {"partial", "UPDATE schema_migrations SET success = FALSE WHERE version = 4",
         "migration 4 is partially applied; remove its row from the schema_migrations table by hand and start again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto file = dir / "clipwren.db";
        std::string before;
        {
            auto db = db::Db::open(file);
            ASSERT_TRUE(db.ok());
            // Tampering happens after a successful open, so the altered record is the only reason
            // for the next open to fail. The snapshot is taken afterwards and includes the change.
            ASSERT_EQ(exec(db.value(), c.tamper), "");
            before = migration_rows(db.value());
        }
        auto r = db::Db::open(file);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), AppError::internal(c.message));
        // Db::open refuses this file, so the records are read through a Db built straight on a
        // pool. They have to be exactly as the tampering left them.
        auto pool = db::Pool::create(file);
        EXPECT_EQ(migration_rows(db::Db(pool)), before);
    }
}

TEST(DbOpen, ModifiedScriptStopsAfterApplyingLowerMissingOnes) {
    TempDir dir;
    auto file = dir / "clipwren.db";
    make_partial(file, 3);
    auto pool = db::Pool::create(file);
    auto conn = pool->acquire();
    // Leaves records for 1 and 2 only, with the digest of 2 zeroed; the tables themselves stay at
    // version 3.
    ASSERT_TRUE(conn.value().exec("DELETE FROM schema_migrations WHERE version = 3; "
                                  "UPDATE schema_migrations SET checksum = zeroblob(48) WHERE version = 2")
                    .ok());
    // 3 is missing but 2 differs: the stop comes at 2, before 3 is tried.
    auto r = db::migrations::apply(conn.value(), db::migrations::resolved());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "migration 2 was previously applied but has been modified");
}

TEST(DbOpen, FailingScriptIsRolledBackAndNotRecorded) {
    TempDir dir;
    auto file = dir / "clipwren.db";
    auto list = db::migrations::resolved();
    const auto n = static_cast<int64_t>(list.size());
    // Applies the full list first, so the broken script is the only one still pending below.
    make_partial(file, list.size());
    auto pool = db::Pool::create(file);
    auto conn = pool->acquire();
    // The first statement is valid and the second fails, so half_done would remain if the script
    // were not undone as a whole.
    std::string sql = "CREATE TABLE half_done (x INTEGER);\nINSERT INTO nowhere VALUES (1);\n";
    // Numbered n + 1, so 13 after twelve, with a digest that matches its text; the failure
    // therefore comes from running the SQL.
    list.push_back({n + 1, "broken", sql, db::migrations::sha384(sql)});
    auto r = db::migrations::apply(conn.value(), list);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "while executing migration " + std::to_string(n + 1) + ": no such table: nowhere");
    db::Db db(pool);
    EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'half_done'"), 0);
    // Still n rows: the failed script left no record, not even an unsuccessful one.
    EXPECT_EQ(count(db, "SELECT count(*) FROM schema_migrations"), n);
}

TEST(DbOpen, UnusableLocationsAreRefused) {
    TempDir dir;
    {
        // An ordinary file stands where the data folder should be.
        std::ofstream(dir / "blocker") << "x";
        auto r = db::Db::open(dir / "blocker" / "data" / "clipwren.db");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), AppError::Kind::Internal);
        // The operating system's wording is searched for inside the message, so text around it may
        // vary.
        EXPECT_NE(r.error().message().find("Not a directory"), std::string::npos) << r.error().message();
        EXPECT_FALSE(std::filesystem::exists(dir / "blocker" / "data"));
    }
    {
        auto file = dir / "notes.db";
        std::ofstream out(file);
        // Writes 7200 bytes, well past SQLite's 100-byte header, so there is a full header to
        // reject.
        for (int i = 0; i < 200; ++i) out << "this is not a database file at all. ";
        // Closing flushes the text to disk. Opened too early, the file could still be empty, and
        // SQLite accepts an empty file as a new database.
        out.close();
        auto r = db::Db::open(file);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), AppError::internal("file is not a database"));
    }
}

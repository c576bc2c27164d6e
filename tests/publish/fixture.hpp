/*
 * Puts a finished article straight into the database and the project folder, so that a publishing
 * test needs no pipeline run. seed_article works through the fixture's current database and queue,
 * which wait_briefly_for_locks replaces. A WriteLock belongs after the seeding: while it is held,
 * the inserts would be refused.
 */
#pragma once
// The real command table over a real database, with a stored job, its
// article row, article.json and real JPEG screenshots in its project folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "ai/app_fixture.hpp"
#include "ai/router.hpp"
#include "db/sql.hpp"
#include "jobs/queue.hpp"
#include "db/articles.hpp"
#include "db/export.hpp"
#include "db/fixture.hpp"
#include "db/scheduled.hpp"
#include "jobs/model.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "writing/article.hpp"

namespace clipwren::testing {

// A small real JPEG made by ffmpeg once per test program; `n` changes its picture.
inline std::string test_jpeg(int n = 0) {
    // Static, so the folder and the pictures in it last until the program ends and later calls
    // only read the file.
    static TempDir dir;
    const auto path = dir / ("f" + std::to_string(n) + ".jpg");
    if (!std::filesystem::exists(path)) {
        // The hue turns by 17 degrees for each step of n, so n = 3 gives 51 and other bytes than n
        // = 0. The path is quoted for the shell.
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=96x64:rate=1 -vf hue=h=" +
                                std::to_string(n * 17) + " -frames:v 1 '" + path.string() + "'";
        // Without a working ffmpeg the result is an empty string, not a failure of its own.
        if (std::system(cmd.c_str()) != 0) return {};
    }
    return files::read_bytes(path).value_or(std::string());
}

struct SeedOptions {
    int pictures = 2;
    std::vector<std::string> keywords = {"video", "tutorial"};
    // When false, the article exists only as its database row and article.json is not written.
    bool article_file = true;
    std::string source_url = "https://videos.example.test/watch?v=1";
    // Carries markup and an ampersand, so output that forgets to escape the title shows it.
    std::string title = "How to <b>test</b> & ship";
    std::string intro = "Intro text.";
};

// Another program's write transaction on the database file, held until dropped.
class WriteLock {
public:
    explicit WriteLock(const std::filesystem::path& file) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &h_), SQLITE_OK);
        // IMMEDIATE takes the write lock now; a plain BEGIN would wait for the first write and
        // lock nobody out until then.
        EXPECT_EQ(sqlite3_exec(h_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h_);
    }
    ~WriteLock() {
        // Nothing was written, so the rollback only gives the lock back.
        sqlite3_exec(h_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(h_);
    }
    // A copy would roll back and close the same handle a second time.
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    sqlite3* h_ = nullptr;
};

class PublishTest : public AppTest {
protected:
    // The database opened again with a short wait for a lock, so that a
    // write another program's lock refuses answers soon.
    void wait_briefly_for_locks() {
        db::PoolOptions o;
        o.busy_timeout = std::chrono::milliseconds(200);
        // The queue and the router were built on the earlier database object, so both are made
        // again; otherwise their writes would still wait as long as before.
        db = db::Db::open(dir / "clipwren.db", o).value();
        state.queue = jobs::queue::JobQueue::create(db, dir / "projects", events);
        state.router = std::make_shared<ai::router::Router>(db, keys, local);
    }

    // A job with an article; its id.
    std::string seed_article(const SeedOptions& o = {}) {
        const std::string job = ids::uuid_v4();
        auto quoted = [](std::string s) {
            std::string out;
            // Doubles each single quote, as SQL text needs: it's becomes 'it''s'.
            for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
            return "'" + out + "'";
        };
        // A job as create_job stores it: its options in full.
        EXPECT_EQ(exec(db, "INSERT INTO jobs (id, source_url, options_json, status, routing_json, created_at, "
                           "updated_at) VALUES ('" + job + "', " + quoted(o.source_url) + ", " +
                               quoted(jobs::model::to_text(jobs::model::JobOptions{})) + ", 'done', '{}', 1, 1)"),
                  "");
        const auto project = state.queue->project_dir(job);
        // The pictures below are written into this folder, so it has to exist first.
        std::filesystem::create_directories(project / "frames");
        nlohmann::json content = nlohmann::json::array();
        content.push_back({{"type", "heading"}, {"attrs", {{"level", 1}}},
                           {"content", {{{"type", "text"}, {"text", o.title}}}}});
        content.push_back({{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", o.intro}}}}});
        for (int i = 0; i < o.pictures; ++i) {
            const std::string src = "frames/f" + std::to_string(1000 + i) + ".jpg";
            // Only four different pictures are made, which keeps ffmpeg runs few: with five
            // pictures, the fifth has the bytes of the first under a name of its own, f1004.jpg.
            EXPECT_TRUE(files::write_bytes(project / src, test_jpeg(i % 4)).ok());
            content.push_back({{"type", "videoFrame"},
                               {"attrs",
                                {{"frameId", "f" + std::to_string(i)},
                                 {"timestampMs", 1000 * i},
                                 {"src", src},
                                 {"alt", "Shot " + std::to_string(i)},
                                 {"caption", "Caption " + std::to_string(i)}}}});
        }
        const nlohmann::json doc = {{"type", "doc"}, {"content", content}};
        const std::string article_id = ids::uuid_v4_simple();
        // The document is escaped twice, by dump for JSON and by quoted for SQL. The job row has
        // to exist before this one refers to it.
        EXPECT_EQ(exec(db, "INSERT INTO articles (id, job_id, title, language, doc_json, word_count, created_at, "
                           "updated_at) VALUES ('" + article_id + "', '" + job + "', " +
                               quoted(o.title) + ", 'en', " + quoted(doc.dump()) +
                               ", 440, 1, 1)"),
                  "");
        if (o.article_file) {
            writing::article::Article a;
            a.title = o.title;
            a.language = "en";
            a.seo.meta_title = "Testing and shipping";
            a.seo.meta_description = "A short guide.";
            // Part of the job id keeps the slugs of several seeded articles apart.
            a.seo.slug = "how-to-test-" + job.substr(0, 8);
            a.seo.keywords = o.keywords;
            a.faq = {{"Why?", "Because."}};
            EXPECT_TRUE(files::write_bytes(project / "article.json", a.write_pretty_json()).ok());
        }
        return job;
    }
};

}  // namespace clipwren::testing

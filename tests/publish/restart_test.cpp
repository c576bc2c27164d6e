// The sender across restarts of the program: the real services and command
// table (the test host), a real data folder, and our loopback website.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "db/mod.hpp"
#include "db/sql.hpp"
#include "db/scheduled.hpp"
#include "jobs/model.hpp"
#include "publish/receiver.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "writing/article.hpp"

// Runs the test host as a child process three times over one data folder and drives it over HTTP,
// while the test opens the same database file itself to plant rows. The first run saves a website
// and schedules a post an hour ahead. With no host running, that post's time is moved into the
// past and a row stuck in "sending" is added. The second run must send the one and fail the other,
// and the third must send nothing more. The receiving site lives in the test process, so its
// record spans all three runs.
extern char** environ;

namespace clipwren::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The program's services and commands over HTTP, in their own process.
class SpawnedHost {
public:
    // Starts the host with its standard output tied to a pipe and blocks until the first line is
    // complete, then takes the number after the last colon as the port. A line without a colon
    // gives port 0, which fails the check at the end.
    SpawnedHost(const std::filesystem::path& data, const std::filesystem::path& config) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // HOME and the config folder point into the temporary directory; the loop below drops the
        // inherited values of both, so the child does not see each name twice.
        std::vector<std::string> env = {"CLIPWREN_DATA_DIR=" + data.string(), "XDG_CONFIG_HOME=" + config.string(),
                                        "CLIPWREN_TEST_HOST_PORT=0", "HOME=" + config.string()};
        for (char** e = environ; *e != nullptr; ++e) {
            std::string v(*e);
            // No desktop session: secrets go to the data folder's file.
            if (v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || v.rfind("HOME=", 0) == 0 ||
                v.rfind("XDG_CONFIG_HOME=", 0) == 0)
                continue;
            env.push_back(v);
        }
        // These pointers lead into the strings of env, so they are taken only once env is
        // complete: a later push_back could move the strings. The null pointer ends the list.
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        const std::string program = (fakes_dir() / "clipwren_test_host").string();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        // With the parent's copy of the write end still open, the read loop would wait forever if
        // the host died before printing its line.
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        // The read end stays open until stop(), because a host that writes to a pipe without a
        // reader is ended by SIGPIPE.
        fd_ = out[0];
        auto colon = line.rfind(':');
        port_ = colon == std::string::npos ? 0 : std::stoi(line.substr(colon + 1));
        EXPECT_GT(port_, 0) << line;
    }
    ~SpawnedHost() { stop(); }

    // Returns JSON null when no answer arrives, and a discarded value when the body is not JSON;
    // neither throws here.
    json invoke(const std::string& name, const json& args = json::object()) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(60, 0);
        auto res = client.Post(("/invoke/" + name).c_str(), args.dump(), "application/json");
        EXPECT_TRUE(res) << name;
        if (!res) return nullptr;
        EXPECT_EQ(res->status, 200) << name << ": " << res->body;
        return json::parse(res->body, nullptr, false);
    }

    // SIGKILL gives the host no chance to tidy up, and waitpid makes sure it is gone before the
    // caller goes on with the database. Resetting pid_ turns a second call into a no-op.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        close(fd_);
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int port_ = 0;
};

// Stores a finished job with its article directly, both as rows and as article.json in the project
// folder. Each call uses a new job id, so several can share one database. The values are joined
// into the SQL text, so none may contain a single quote.
std::string seed(const db::Db& db, const std::filesystem::path& data) {
    const std::string job = ids::uuid_v4();
    auto conn = db.connect().value();
    // A job as create_job stores it: its options in full (they hold no quote).
    EXPECT_TRUE(conn.exec("INSERT INTO jobs (id, options_json, status, routing_json, created_at, updated_at) VALUES ('" +
                          job + "', '" + jobs::model::to_text(jobs::model::JobOptions{}) + "', 'done', '{}', 1, 1)")
                    .ok());
    const json doc = {{"type", "doc"},
                      {"content", {{{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "Hello."}}}}}}}};
    EXPECT_TRUE(conn.exec("INSERT INTO articles (id, job_id, title, language, doc_json, word_count, created_at, "
                          "updated_at) VALUES ('a" + job + "', '" + job + "', 'Later', 'en', '" + doc.dump() +
                          "', 1, 1, 1)")
                    .ok());
    writing::article::Article a;
    a.title = "Later";
    EXPECT_TRUE(files::create_dirs(data / "projects" / job).ok());
    EXPECT_TRUE(files::write_bytes(data / "projects" / job / "article.json", a.write_pretty_json()).ok());
    return job;
}

// Polls twice a second and returns the row once it has the wanted status. At the limit it returns
// the row as last seen, so the caller's check can show the real status, or null if the id was
// never listed.
json wait_for_status(SpawnedHost& host, const std::string& id, const std::string& status, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    json found;
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& p : host.invoke("list_scheduled_posts")) {
            if (p["id"] == id) found = p;
        }
        if (found.is_object() && found["status"] == status) return found;
        std::this_thread::sleep_for(500ms);
    }
    return found;
}

TEST(SenderAcrossRestarts, ADuePostGoesOutOnceAndAnInterruptedSendIsNotRepeated) {
    TempDir data, config;
    Receiver site;
    std::string target, job, post_id;
    {
        // Leaving the block kills the host, also when an ASSERT returns early.
        SpawnedHost first(data.path(), config.path());
        auto list = first.invoke(
            "save_website_target",
            {{"name", "Mine"},
             {"config",
              {{"url", site.url("/api/posts")}, {"method", "POST"}, {"auth", "bearer"}, {"auth_header", ""},
               {"images", "none"}, {"fields", json::array({{{"from", "title"}, {"to", "title"}}})}}},
             {"secret", "tok"}});
        ASSERT_EQ(list.size(), 1u) << list;
        target = list[0]["id"];
        auto db = db::Db::open(data / "clipwren.db").value();
        job = seed(db, data.path());
        auto post = first.invoke("schedule_post", {{"jobId", job}, {"targetId", target},
                                                   {"runAt", db::scheduled::now_secs() + 3600}});
        ASSERT_EQ(post["status"], "pending") << post;
        post_id = post["id"];
        // The program closes before the post's time.
    }
    auto db = db::Db::open(data / "clipwren.db").value();
    auto conn = db.connect().value();
    // While it was closed the time passed; and a send of another post was cut off midway.
    ASSERT_TRUE(conn.exec("UPDATE scheduled_posts SET run_at = " + std::to_string(db::scheduled::now_secs() - 3600) +
                          " WHERE id = '" + post_id + "'")
                    .ok());
    const std::string cut = seed(db, data.path());
    // No process stands behind this "sending" row. It has its own job, so it cannot be confused
    // with the scheduled post.
    db::ScheduledPost interrupted{"cut1", cut, target, "Mine", "website", "Cut", db::scheduled::now_secs() - 100,
                                  "local", "sending", std::nullopt, std::nullopt, std::nullopt, 1000, 1000};
    ASSERT_TRUE(db.insert_scheduled_post(interrupted).ok());
    // From here the site answers 401 unless the token matches. The first host was given "tok", so
    // the second must find it in the stored data.
    site.expect(Receiver::Login{"Authorization", "Bearer tok"});

    {
        SpawnedHost second(data.path(), config.path());
        auto sent = wait_for_status(second, post_id, "sent", 60s);
        EXPECT_EQ(sent["status"], "sent") << sent;
        EXPECT_EQ(sent["message"], "Sent late: Clipwren was closed at the chosen time. Published.");
        auto cut_row = wait_for_status(second, "cut1", "failed", 5s);
        EXPECT_EQ(cut_row["message"],
                  "Clipwren was closed while sending this post. Check your site, then send it again or cancel it.");
    }
    {
        // Started again and through its first pass: nothing goes out twice.
        SpawnedHost third(data.path(), config.path());
        // That nothing happens cannot be polled for, so this waits a fixed time.
        std::this_thread::sleep_for(18s);
        EXPECT_EQ(wait_for_status(third, post_id, "sent", 1s)["status"], "sent");
    }
    // The site records a request before it checks the login, so even a refused repeat, or a resend
    // of the interrupted post, would raise this count.
    auto got = site.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(json::parse(got[0].body)["title"], "Later");
}

}  // namespace
}  // namespace clipwren::testing

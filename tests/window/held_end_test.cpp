// A job whose end cannot be written at first: another program holds the
// database (BEGIN IMMEDIATE on the real file) past the program's own wait
// while the job's stage fails, or while the user cancels it. The Progress
// screen shows it still running while the end waits, and the ended job once
// the database is free; History then deletes it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "db/mod.hpp"
#include "jobs/queue.hpp"
#include "page_driver.hpp"
#include "screenshots.hpp"
#include "sidecar/mod.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using clipwren::shell::app::App;
using clipwren::testing::button_named;
using clipwren::testing::settled_after;
using clipwren::testing::when_ready;
using json = nlohmann::json;

namespace {

// The writing end of the named pipe once a program has it open for reading
// (opening it without waiting succeeds only then); -1 before.
int writer_for(const fs::path& pipe) { return ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }

struct Case {
    const char* name;
    bool cancelled;  // by the user while the database is held; else the stage fails
    const char* heading;
    const char* status;
};

}  // namespace

TEST(HeldEndWindow, AJobEndedWhileTheDatabaseIsHeldShowsEndedOnceItIsFree) {
    std::string why;
    clipwren::testing::TempDir home;
    const auto* display = clipwren::testing::ready_for_shell(home / "cache", &why);
    if (display == nullptr) GTEST_FAIL() << "the window tests need a virtual display (scripts/install-deps installs Xvfb): " << why;
    clipwren::sidecar::override_program_dir(clipwren::testing::clipwren_binary().parent_path());
    struct Reset {
        ~Reset() { clipwren::sidecar::override_program_dir(std::nullopt); }
    } reset;

    const Case cases[] = {
        {"the stage fails", false, "Something went wrong", "failed"},
        {"cancelled", true, "Cancelled", "cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data = home / c.name;
        // The job's video is a named pipe: the probe reads it until its
        // writing end closes, so the test chooses when the stage ends.
        const fs::path video = data / "clip.mp4";
        std::string job_id;
        {
            fs::create_directories(data);
            auto db = clipwren::db::Db::open(data / "clipwren.db");
            ASSERT_TRUE(db.ok()) << db.error().debug();
            ASSERT_TRUE(db->set_setting("setup_complete", "true").ok());
            { std::ofstream(video) << "a file to be replaced"; }
            auto queue = clipwren::jobs::queue::JobQueue::create(db.value(), data / "projects", nullptr);
            clipwren::jobs::model::JobOptions options;
            options.ai_mode = clipwren::jobs::model::AiMode::cloud;
            auto job = queue->create(clipwren::jobs::model::NewJob{video.string(), options});
            ASSERT_TRUE(job.ok()) << job.error().debug();
            job_id = job->id;
            fs::remove(video);
            ASSERT_EQ(::mkfifo(video.c_str(), 0600), 0);
        }

        // Another program's write transaction on the same file.
        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open((data / "clipwren.db").c_str(), &holder), SQLITE_OK);
        bool held = false;
        int writer = -1;
        struct Close {
            sqlite3* db;
            int& fd;
            ~Close() {
                if (fd >= 0) ::close(fd);
                sqlite3_close(db);
            }
        } close_holder{holder, writer};
        auto exec = [holder](const char* sql) { return sqlite3_exec(holder, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };

        auto shot = [display](std::string name) {
            return [display, name](App&) { clipwren::testing::screenshot(display->name(), name); };
        };
        const std::string tag = c.cancelled ? "cancelled" : "failed";
        const std::string heading = "((t) => [...document.querySelectorAll('h1')].some((h) => h.textContent === t))";
        const std::string running = "document.querySelector('.stage[data-look=\"active\"][data-stage=\"probe\"]')";
        const std::string badges = "[...document.querySelectorAll('.stage .badge')].map((b) => b.textContent)";
        const std::string controls = "[data-testid=\"job-controls\"]";
        const std::string row = "document.querySelector('.job-row-body')";
        const std::string history =
            "[...document.querySelectorAll('nav a')].find((a) => a.textContent.trim() === 'History').click();";
        const std::string state =
            "const job = await window.__clipwren.invoke('get_job', { id: " + json(job_id).dump() + " });"
            "return JSON.stringify({ status: job.status, running: document.body.textContent.includes('Running…'),"
            " line: document.querySelector('[data-testid=\"progress-line\"]')?.textContent ?? null });";
        // The stage ends: by the user's cancel, or by what the probe reads, which is no video.
        const std::string end_stage =
            c.cancelled ? when_ready(button_named("Cancel job", controls),
                                     button_named("Cancel job", controls) + ".click();") +
                              when_ready(button_named("Keep it", controls),
                                         button_named("Cancel job", controls) + ".click(); return 'asked';")
                        : std::string();
        clipwren::testing::PageDriver d({
            {"history", when_ready(heading + "('Analyse a video')", history + "return 'opened';"), nullptr, nullptr},
            {"progress", when_ready(row, row + ".querySelector('a').click(); return 'opened';"), nullptr, nullptr},
            // The probe has the video open; it reads on until the writing end closes.
            {"probing", "", nullptr, [&] { return (writer = writer_for(video)) >= 0; }},
            {"held", when_ready(running, "return 'running';"),
             [&](App&) {
                 held = exec("BEGIN IMMEDIATE");
                 if (c.cancelled) return;
                 (void)!::write(writer, "not a video\n", 12);
                 ::close(writer);
                 writer = -1;
             },
             nullptr},
            {"stage ended", end_stage,
             nullptr,
             // The probe is gone: the job's end is the worker's next write.
             [&] {
                 const int fd = writer_for(video);
                 if (fd >= 0) ::close(fd);
                 return fd < 0 && errno == ENXIO;
             }},
            {"while held", when_ready(running, "return JSON.stringify(" + badges + ");"), nullptr,
             settled_after(std::chrono::milliseconds(500))},
            {"held shot", "", shot("window-held-end-" + tag + "-waiting"), nullptr},
            // A write of the program's own, begun after the job's end was, gives
            // up on the held database: the end's first try has given up too, and
            // the row still says running.
            {"refused",
             "let answer = 'written';"
             "try { await window.__clipwren.invoke('set_setting', { key: 'defaults', valueJson: '{\\\"ai_mode\\\":\\\"cloud\\\"}' }); }"
             " catch (e) { answer = 'refused'; }"
             "const job = await window.__clipwren.invoke('get_job', { id: " + json(job_id).dump() + " });"
             "return JSON.stringify({ answer, status: job.status, running: !!" + running + " });",
             nullptr, nullptr},
            {"released", "", [&](App&) { held = held && exec("COMMIT"); }, nullptr},
            {"ended",
             when_ready(heading + "(" + json(c.heading).dump() + ") && !document.body.textContent.includes('Running…')",
                        state),
             nullptr, settled_after(std::chrono::milliseconds(500))},
            {"ended shot", "", shot("window-held-end-" + tag), nullptr},
            // History: the delete asked and called off, then asked and done.
            {"deleted",
             // Progress has no sidebar: its way back ("Back", or the link back to New Analysis).
             "[...document.querySelectorAll('a, button')].find((b) => b.textContent.includes('Back')).click();" +
                 when_ready("document.querySelector('nav a')", history) +
                 when_ready(row + " && " + row + ".querySelector('[aria-label=\"Delete\"]')",
                            row + ".querySelector('[aria-label=\"Delete\"]').click();") +
                 when_ready(button_named("Cancel", ".job-row-body"), button_named("Cancel", ".job-row-body") + ".click();") +
                 when_ready(row + ".querySelector('[aria-label=\"Delete\"]')",
                            "const kept = !!" + row + ";" + row + ".querySelector('[aria-label=\"Delete\"]').click();") +
                 when_ready(button_named("Delete", ".job-row-body"), button_named("Delete", ".job-row-body") + ".click();") +
                 when_ready("!" + row,
                            "const jobs = await window.__clipwren.invoke('list_jobs', {});"
                            "return JSON.stringify({ kept, left: jobs.length });"),
             nullptr, nullptr},
        });
        ASSERT_EQ(clipwren::testing::drive_shell(d, data, &why), 0) << why;

        EXPECT_NE(d.results["probing"], "timed out") << "the probe never opened the video";
        EXPECT_EQ(d.results["held"], "running");
        EXPECT_TRUE(held) << sqlite3_errmsg(holder);
        if (c.cancelled) EXPECT_EQ(d.results["stage ended"], "asked");
        const json badge_list = json::parse(d.results["while held"], nullptr, false);
        ASSERT_TRUE(badge_list.is_array()) << d.results["while held"];
        EXPECT_NE(std::find(badge_list.begin(), badge_list.end(), "Running…"), badge_list.end()) << badge_list.dump();
        EXPECT_EQ(json::parse(d.results["refused"], nullptr, false),
                  json::parse(R"({"answer":"refused","status":"running","running":true})"))
            << d.results["refused"];
        const json ended = json::parse(d.results["ended"], nullptr, false);
        ASSERT_TRUE(ended.is_object()) << d.results["ended"];
        EXPECT_EQ(ended["status"], c.status);
        EXPECT_EQ(ended["running"], false);
        EXPECT_TRUE(ended["line"].is_string() && !ended["line"].get<std::string>().empty()) << ended.dump();
        const json deleted = json::parse(d.results["deleted"], nullptr, false);
        ASSERT_TRUE(deleted.is_object()) << d.results["deleted"];
        EXPECT_EQ(deleted["kept"], true);
        EXPECT_EQ(deleted["left"], 0);
        EXPECT_FALSE(fs::exists(data / "projects" / job_id));
    }
}

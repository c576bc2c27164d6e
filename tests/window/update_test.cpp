// The update and relaunch in the real shell's window: Settings finds a newer
// version on a loopback update server of our own, "Update and restart" in the
// banner downloads it (its progress shown as it comes), checks its minisign
// signature, puts it in place of the program's file, closes the window and
// starts the new file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "db/mod.hpp"
#include "page_driver.hpp"
#include "screenshots.hpp"
#include "shell/app.hpp"
#include "shell/process.hpp"
#include "shell/updater.hpp"
#include "support/loopback_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/shell_app.hpp"
#include "support/sqlite_file.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clipwren::shell::app::App;
using nlohmann::json;

using clipwren::testing::button_named;
using clipwren::testing::when_ready;

TEST(UpdateWindow, UpdateAndRestartPutsTheSignedFileInPlaceAndStartsIt) {
    std::string why;
    clipwren::testing::TempDir home;
    const auto* display = clipwren::testing::ready_for_shell(home / "cache", &why);
    if (display == nullptr) GTEST_FAIL() << "the window tests need a virtual display (scripts/install-deps installs Xvfb): " << why;
    const fs::path data = home / "data";
    ASSERT_TRUE(clipwren::db::Db::open(data / "clipwren.db").ok());
    clipwren::testing::exec_sql(data / "clipwren.db",
                                "INSERT INTO settings (key, value_json) VALUES ('setup_complete', 'true')");

    // The program's file, and the new one: a program that says it was started.
    const fs::path program = home / "bin" / "clipwren";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "the old program";
    ::chmod(program.c_str(), 0755);
    const fs::path started = home / "started";
    std::string next = "#!/bin/sh\necho \"started $0\" > '" + started.string() + "'\n";
    // An even length, so that its first half is exactly 50%.
    if (next.size() % 2 != 0) next += "\n";

    clipwren::testing::Signer signer;
    clipwren::testing::LoopbackServer server;
    std::mutex mu;
    std::vector<std::string> asked;
    server.server().Get(R"(/api/updates/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(mu);
        asked.push_back(req.matches[1].str());
        res.set_content(json{{"version", "1.0.0"},
                             {"notes", "Faster exports."},
                             {"pub_date", "2026-12-01T10:00:00Z"},
                             {"url", server.url("/download/clipwren")},
                             {"signature", signer.sign(next)}}
                            .dump(),
                        "application/json");
    });
    // The file comes in two halves; the second waits until the test has seen the first one's progress.
    std::atomic<bool> second_half{false};
    server.server().Get("/download/clipwren", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(next.size(), "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     const std::size_t half = next.size() / 2;
                                     if (offset < half) return sink.write(next.data(), half);
                                     for (int i = 0; i < 600 && !second_half.load(); ++i) {
                                         std::this_thread::sleep_for(100ms);
                                     }
                                     return sink.write(next.data() + offset, next.size() - offset);
                                 });
    });
    server.start();

    clipwren::shell::updater::Settings settings;
    settings.server = server.base();
    settings.public_key = signer.public_key();
    settings.current_version = "0.9.13";
    settings.arch = "x86_64";
    settings.install_path = program;
    clipwren::testing::ShellFacilities facilities;
    facilities.updater = std::make_shared<clipwren::shell::updater::Updater>(settings);
    facilities.process = std::make_shared<clipwren::shell::process::Process>(program.string());

    auto shot = [display](const char* name) {
        return [display, name](App&) { clipwren::testing::screenshot(display->name(), name); };
    };
    clipwren::testing::PageDriver d({
        {"settings",
         when_ready("document.querySelector('a[href=\"/settings\"]')",
              "document.querySelector('a[href=\"/settings\"]').click();") +
             when_ready(button_named("Check for updates", ".update-card"), button_named("Check for updates", ".update-card") +
                                                                   ".click();") +
             when_ready("document.querySelector('.update-banner')",
                  "return document.querySelector('[data-testid=\"update-status\"]').textContent + '|' +"
                  " document.querySelector('.update-banner').textContent;"),
         nullptr, nullptr},
        // Until the sidebar is on the screen.
        {"drawn", "", nullptr, clipwren::testing::once_painted(display->name(), "200x80+0+50")},
        {"settle", "", nullptr, clipwren::testing::settled_after(1000ms)},
        {"offer shot", "", shot("window-update-available"), nullptr},
        {"install", button_named("Update and restart", ".update-banner") + ".click(); return 'clicked';", nullptr,
         nullptr},
        // The download's progress reaches the banner and the card while it runs.
        {"downloading",
         when_ready("document.querySelector('.update-banner')?.textContent.endsWith('%')",
                    "return document.querySelector('.update-banner').textContent + '|' +"
                    " document.querySelector('[data-testid=\"update-status\"]').textContent;"),
         nullptr, clipwren::testing::settled_after(1000ms)},
        {"downloading shot", "", shot("window-update-downloading"), nullptr},
        // The window closes by itself once the update is in place; nothing after this step runs.
        {"second half", "", [&second_half](App&) { second_half = true; }, [] { return false; }},
    });
    ASSERT_EQ(clipwren::testing::drive_shell(d, data, &why, facilities), 0) << why;

    EXPECT_EQ(d.results["settings"],
              "Version 1.0.0 is available.|Clipwren 1.0.0 is ready to install.Update and restart");
    EXPECT_EQ(d.results["install"], "clicked");
    EXPECT_EQ(d.results["downloading"], "Downloading Clipwren 1.0.0… 50%|Downloading version 1.0.0… 50%");
    EXPECT_TRUE(facilities.process->relaunch_requested()) << "the window closed without a relaunch";
    {
        // The page's own check 30 s after the start may come too on a slow run.
        std::lock_guard lk(mu);
        ASSERT_FALSE(asked.empty());
        for (const auto& a : asked) EXPECT_EQ(a, "linux/x86_64/0.9.13");
    }
    EXPECT_EQ(clipwren::files::read_bytes(program).value_or(""), next);
    EXPECT_FALSE(fs::exists(program.string() + ".update"));
    // The new file was started in place of the old one.
    EXPECT_TRUE(clipwren::testing::wait_until([&] { return fs::exists(started); }))
        << "the new file was not started " << clipwren::testing::after_wait_limit();
    EXPECT_EQ(clipwren::files::read_bytes(started).value_or(""), "started " + program.string() + "\n");
}

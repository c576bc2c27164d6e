// The real window under a virtual display, driven from the keyboard as a
// person would: New Analysis to a started job for someone else's video.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "program_env.hpp"
#include "screenshots.hpp"
#include "support/desktop.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "support/sqlite_file.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
// Last: it brings in Xlib, whose macros clash with other headers.
#include "keyboard.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clipwren::testing::Child;
using clipwren::testing::Keyboard;
using clipwren::testing::program_env;
using clipwren::testing::screenshot;
using clipwren::testing::TempDir;
using clipwren::testing::VirtualDisplay;
using clipwren::testing::wait_limit;

namespace {

// The source and status of every stored job.
std::vector<std::pair<std::string, std::string>> jobs(const fs::path& db) {
    std::vector<std::pair<std::string, std::string>> out;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(conn);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT source_url, status FROM jobs", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                             reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return out;
}

// A model file of its catalog size counts as installed; a sparse file costs nothing.
void install_model(const fs::path& data, const std::string& relative, std::uintmax_t size) {
    fs::create_directories((data / relative).parent_path());
    std::ofstream(data / relative).close();
    fs::resize_file(data / relative, size);
}

constexpr const char* kCaptions =
    "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\nWelcome to the budget walkthrough\n\n"
    "00:00:02.000 --> 00:00:04.000\nOpen the settings page\n";

}  // namespace

TEST(NewAnalysisWindow, TheKeyboardStartsAJobFromALink) {
    std::string why;
    auto display = VirtualDisplay::start(&why);
    if (!display) GTEST_FAIL() << "the window tests need a virtual display (scripts/install-deps installs Xvfb): " << why;
    TempDir home;
    fs::path data = home / "data" / "clipwren";
    const auto env = program_env(home, display->name());

    // A first start makes the database; then the setup is marked done and the
    // local models are put in place, as a finished first run leaves them.
    {
        auto first = Child::spawn(clipwren::testing::clipwren_binary().string(), {}, env);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->wait_for_line("page ready", wait_limit())) << first->err();
        kill(first->pid(), SIGTERM);
        ASSERT_TRUE(first->wait(wait_limit()));
    }
    clipwren::testing::exec_sql(data / "clipwren.db",
         "INSERT INTO settings (key, value_json) VALUES ('setup_complete', 'true'), "
         "('defaults', '{\"ai_mode\":\"local\"}')");
    install_model(data, "models/whisper/ggml-base.bin", 147951465);
    install_model(data, "models/llm/qwen2.5-3b-instruct/Qwen2.5-3B-Instruct-Q4_K_M.gguf", 1929903264);

    // Someone else's video: a page with a video and its captions, read by the real yt-dlp.
    clipwren::testing::LoopbackServer site;
    site.server().Get("/watch", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><title>Budget walkthrough</title><video src=\"/v.mp4\">"
                        "<track kind=\"subtitles\" srclang=\"en\" src=\"/subs.en.vtt\"></video>",
                        "text/html");
    });
    site.server().Get("/subs.en.vtt", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kCaptions, "text/vtt");
    });
    const std::string link = "http://127.0.0.1:" + std::to_string(site.start()) + "/watch?v=1";

    auto child = Child::spawn(clipwren::testing::clipwren_binary().string(), {}, env);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for_line("page ready", wait_limit())) << child->err();
    // The first paint comes a while after the page's first command on a busy machine.
    ASSERT_TRUE(clipwren::testing::wait_for_paint(display->name(), "200x80+0+50", wait_limit())) << "the window never showed the page";
    // The screen's own reads come in after its first paint.
    std::this_thread::sleep_for(1500ms);

    Keyboard keys(display->name());
    ASSERT_TRUE(keys.ok());
    using clipwren::testing::look;
    // One Tab, then until the focus ring has moved (it is drawn a moment later
    // on a busy machine).
    auto tab = [&] {
        const std::string screen = look(display->name(), "%#");
        keys.press(XK_Tab);
        for (int w = 0; w < 100 && look(display->name(), "%#") == screen; ++w) std::this_thread::sleep_for(100ms);
    };
    // A click on the program's name at the top of the sidebar gives the page the
    // keyboard without pressing any control; Tab goes on from there, through the
    // sidebar to the own-video question. How many controls lie before it depends
    // on what the sidebar has loaded by then, so it goes on until the focus ring
    // stands on the left edge of "Yes, it is mine".
    keys.click(150, 30);
    auto ring_on_yes = [&] { return look(display->name(), "%[fx:mean.r<0.5]", "2x40+450+250") == "1"; };
    bool on_yes = false;
    for (int i = 0; i < 20 && !on_yes; ++i) {
        tab();
        on_yes = ring_on_yes();
    }
    ASSERT_TRUE(on_yes) << "the keyboard never reached the own-video question";
    // Right chooses "No, it is someone else's": its card turns the chosen colour.
    keys.press(XK_Right);
    ASSERT_TRUE(clipwren::testing::wait_until(
        [&] { return look(display->name(), "%[fx:mean.r<0.9]", "200x6+760+318") == "1"; }))
        << "Right did not choose \"No, it is someone else's\" " << clipwren::testing::after_wait_limit();
    keys.press(XK_Tab);
    keys.type(link);
    screenshot(display->name(), "window-link-typed");
    // On through the link's clear button, the options, the video search and the
    // recent list to the main button at the foot of the screen, one control at a
    // time until the button wears the keyboard's focus ring (the accent colour in
    // the rows just above it): how many controls lie between depends on what the
    // screen has loaded by then.
    auto ring_on_button = [&] { return look(display->name(), "%[fx:mean.r<0.5]", "400x2+500+799") == "1"; };
    bool on_button = false;
    for (int i = 0; i < 40 && !on_button; ++i) {
        tab();
        on_button = ring_on_button();
    }
    screenshot(display->name(), "window-start-focused");
    ASSERT_TRUE(on_button) << "the keyboard never reached the main button";
    keys.press(XK_space);

    // The job is stored with the typed link, and the window moves on to its progress.
    std::vector<std::pair<std::string, std::string>> stored;
    clipwren::testing::wait_until([&] {
        stored = jobs(data / "clipwren.db");
        return !stored.empty();
    }, 250ms);
    // Drawing lags behind on a busy machine; the picture is for people to look at.
    std::this_thread::sleep_for(4s);
    screenshot(display->name(), "window-progress");
    ASSERT_EQ(stored.size(), 1u) << "no job was started from the keyboard " << clipwren::testing::after_wait_limit();
    EXPECT_EQ(stored[0].first, link);

    // Ctrl+Q quits, as in every desktop program.
    keys.press(XK_q, false, true);
    auto status = child->wait(wait_limit());
    if (!status) kill(child->pid(), SIGTERM);
    ASSERT_TRUE(status) << "Ctrl+Q did not quit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child->err();
}

// A new user's first hour in the real window, from a fresh data folder: the
// setup in Local mode, then New Analysis with someone else's captioned video.
// Nothing is downloaded before a local mode is chosen; New Analysis names
// every missing model before the button is pressed, and the refusal stands
// beside the button; with the small generated models in place the job starts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "page_driver.hpp"
#include "screenshots.hpp"
#include "sidecar/mod.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using clipwren::shell::app::App;
using clipwren::testing::button_named;
using clipwren::testing::choose_card;
using clipwren::testing::settled_after;
using clipwren::testing::when_ready;
using json = nlohmann::json;

namespace {

constexpr const char* kFirstJobCaptions =
    "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\nWelcome to the budget walkthrough\n\n"
    "00:00:02.000 --> 00:00:04.000\nOpen the settings page\n";


// Every model row of the list: its id, role, status, bytes and whether it failed.
const std::string kFirstJobModelStates =
    "const list = await window.__clipwren.invoke('list_local_models', {});"
    "return JSON.stringify(list.models.map((m) => ({ id: m.id, role: m.role, recommended: m.recommended,"
    " status: m.status, bytes: m.downloaded_bytes, failed: m.error !== null })));";


}  // namespace

TEST(FirstJobWindow, SetupInLocalModeThenTheFirstJobFromACaptionedLink) {
    std::string why;
    clipwren::testing::TempDir home;
    const auto* display = clipwren::testing::ready_for_shell(home / "cache", &why);
    if (display == nullptr) GTEST_FAIL() << "the window tests need a virtual display (scripts/install-deps installs Xvfb): " << why;
    const fs::path data = home / "data";
    // The programs as `make run` lays them out, beside the program.
    clipwren::sidecar::override_program_dir(clipwren::testing::clipwren_binary().parent_path());
    struct Reset {
        ~Reset() { clipwren::sidecar::override_program_dir(std::nullopt); }
    } reset;
    // The data folder's bin is where the program looks for yt-dlp first.
    fs::create_directories(data / "bin");
    fs::create_symlink("/usr/bin/yt-dlp", data / "bin" / "yt-dlp");

    clipwren::testing::LoopbackServer site;
    site.server().Get("/watch", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><title>Budget walkthrough</title><video src=\"/v.mp4\">"
                        "<track kind=\"subtitles\" srclang=\"en\" src=\"/subs.en.vtt\"></video>",
                        "text/html");
    });
    site.server().Get("/subs.en.vtt", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kFirstJobCaptions, "text/vtt");
    });
    const std::string link = "http://127.0.0.1:" + std::to_string(site.start()) + "/watch?v=1";

    bool folder_before_choice = true;
    auto shot = [display](const char* name) {
        return [display, name](App&) { clipwren::testing::screenshot(display->name(), name); };
    };
    const std::string heading = "((t) => [...document.querySelectorAll('h1')].some((h) => h.textContent === t))";
    const std::string footer_error = "document.querySelector('footer [data-testid=\"create-error\"]')";
    const std::string missing = "document.querySelector('footer [data-testid=\"missing-models\"]')";
    const std::string start = "document.querySelector('[data-testid=\"start\"]')";
    clipwren::testing::PageDriver d({
        // A fresh start opens the setup, and no model download has begun.
        {"setup",
         when_ready(heading + "('Checking your computer') && document.querySelector('.check-row')",
                    "return location.pathname;"),
         nullptr,
         settled_after(std::chrono::milliseconds(1500))},
        {"before any choice", kFirstJobModelStates,
         [&](App& app) {
             shot("window-first-setup-check")(app);
             folder_before_choice = fs::exists(data / "models");
         },
         nullptr},
        {"to the mode step",
         when_ready(button_named("Continue") + " && !" + button_named("Continue") + ".disabled",
                    button_named("Continue") + ".click(); return 'on';"),
         nullptr, nullptr},
        {"local chosen",
         when_ready(heading + "('How should Clipwren use AI?')", choose_card("Free, on your computer") + "return 'chosen';"), nullptr,
         settled_after(std::chrono::milliseconds(500))},
        {"still nothing downloaded", kFirstJobModelStates, shot("window-first-setup-mode"), nullptr},
        {"to the models step", button_named("Continue") + ".click(); return 'on';", nullptr, nullptr},
        // The recommended models start downloading once the free mode is chosen (they fail here: no network).
        {"models step",
         when_ready(heading + "('Download your models')",
                    "const until = Date.now() + " + clipwren::testing::page_wait_limit_ms() + ";"
                    "for (;;) {"
                    "  const list = await window.__clipwren.invoke('list_local_models', {});"
                    "  const asked = list.models.filter((m) => m.recommended && (m.status === 'downloading' || m.error !== null));"
                    "  if (new Set(asked.map((m) => m.role)).size === 3 || Date.now() > until)"
                    "    return JSON.stringify(asked.map((m) => m.role).sort());"
                    "  await new Promise((r) => setTimeout(r, 100));"
                    "}"),
         nullptr, settled_after(std::chrono::milliseconds(1000))},
        {"models shot", "", shot("window-first-setup-models"), nullptr},
        {"finish", button_named("Finish") + ".click(); return 'finished';", nullptr, nullptr},
        // New Analysis for someone else's video: every missing model is named before the button is pressed.
        {"new analysis",
         when_ready(heading + "('Analyse a video')", choose_card("No, it is someone else") + "return 'answered';"),
         nullptr, nullptr},
        {"link typed",
         when_ready("document.querySelector('input[aria-label=\"Video link\"]')",
                    "const input = document.querySelector('input[aria-label=\"Video link\"]');"
                        "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
                        "set.call(input, " + json(link).dump() + ");"
                        "input.dispatchEvent(new Event('input', { bubbles: true }));"
                        "return 'typed';"),
         nullptr, nullptr},
        {"missing named",
         when_ready(missing, "const list = await window.__clipwren.invoke('list_local_models', {});"
                             "const names = list.models.filter((m) => m.recommended && m.role !== 'vision').map((m) => m.name);"
                             "const text = " + missing + ".textContent;"
                             "return JSON.stringify({ names: names.every((n) => text.includes(n)), text,"
                             " button: " + start + ".textContent });"),
         nullptr, settled_after(std::chrono::milliseconds(1000))},
        {"missing shot", "", shot("window-first-missing-models"), nullptr},
        // Pressed anyway: the refusal names both models and stands beside the button, in view.
        {"refused",
         start + ".click();" +
             when_ready(footer_error, "const r = " + footer_error +
                                          ".getBoundingClientRect();"
                                          "return JSON.stringify({ text: " + footer_error +
                                          ".textContent, inView: r.top >= 0 && r.bottom <= innerHeight });"),
         nullptr, settled_after(std::chrono::milliseconds(1000))},
        {"refused shot", "", shot("window-first-refused"), nullptr},
        // The small generated models go where a user's own models go.
        {"models in place", "",
         [&data](App&) {
             fs::create_directories(data / "models" / "whisper");
             fs::create_directories(data / "models" / "llm");
             fs::copy_file(clipwren::testing::test_models_dir() / "ggml-tiny-random.bin",
                           data / "models" / "whisper" / "ggml-tiny-random.bin");
             fs::copy_file(clipwren::testing::test_models_dir() / "tiny-llama.gguf",
                           data / "models" / "llm" / "tiny-llama.gguf");
         },
         nullptr},
        {"started",
         start + ".click();" +
             // The screen names itself a moment after the address changes.
             when_ready("location.pathname === '/queue' && document.title.startsWith('Analysing')",
                        "const id = new URLSearchParams(location.search).get('id');"
                        "const job = await window.__clipwren.invoke('get_job', { id });"
                        "return JSON.stringify({ source: job.source_url, mode: job.options.ai_mode, title: document.title });"),
         nullptr, settled_after(std::chrono::milliseconds(2000))},
        {"progress shot", "", shot("window-first-progress"), nullptr},
    });
    ASSERT_EQ(clipwren::testing::drive_shell(d, data, &why), 0) << why;

    EXPECT_EQ(d.results["setup"], "/setup");
    // Before a local mode was chosen nothing was asked of the download server.
    for (const char* step : {"before any choice", "still nothing downloaded"}) {
        const json models = json::parse(d.results[step], nullptr, false);
        ASSERT_TRUE(models.is_array() && !models.empty()) << step << ": " << d.results[step];
        for (const auto& m : models) {
            EXPECT_EQ(m["status"], "not_installed") << step << ": " << m.dump();
            EXPECT_EQ(m["bytes"], 0) << step << ": " << m.dump();
            EXPECT_EQ(m["failed"], false) << step << ": " << m.dump();
        }
    }
    EXPECT_FALSE(folder_before_choice) << "a model folder before any choice";
    // Choosing Local asked for the recommended speech, writing and vision models.
    EXPECT_EQ(d.results["models step"], R"(["speech","vision","writing"])");

    const json named = json::parse(d.results["missing named"], nullptr, false);
    ASSERT_TRUE(named.is_object()) << d.results["missing named"];
    EXPECT_EQ(named["names"], true) << named["text"];
    EXPECT_EQ(named["button"], "Analyse & generate: SEO blog article");
    const json refused = json::parse(d.results["refused"], nullptr, false);
    ASSERT_TRUE(refused.is_object()) << d.results["refused"];
    EXPECT_EQ(refused["text"],
              "This job needs a speech recognition model and a writing model on your computer, and they are not "
              "installed yet. Download them under AI Model first.");
    EXPECT_EQ(refused["inView"], true);

    const json started = json::parse(d.results["started"], nullptr, false);
    ASSERT_TRUE(started.is_object()) << d.results["started"];
    EXPECT_EQ(started["source"], link);
    EXPECT_EQ(started["mode"], "local");
    EXPECT_EQ(started["title"], "Analysing… – Clipwren");
}

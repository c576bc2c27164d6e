// Cancel pressed in the real window while a job writes its article: the
// cloud model (a loopback stand-in) holds the article's reply open as a slow
// model does, and the screen must move to the cancelled job within seconds,
// with the model's request dropped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "ai/config.hpp"
#include "db/mod.hpp"
#include "page_driver.hpp"
#include "screenshots.hpp"
#include "sidecar/mod.hpp"
#include "support/article_replies.hpp"
#include "support/loopback_server.hpp"
#include "support/named_model.hpp"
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

// Three WebVTT cues, served as the video's English subtitles, so the job has words to write about.
constexpr const char* kStopCaptions =
    "WEBVTT\n\n00:00:00.500 --> 00:00:05.000\nThe timeline editor trims clips the moment you drag their edges.\n\n"
    "00:00:05.500 --> 00:00:10.000\nHolding the shift key while dragging moves every later clip along.\n\n"
    "00:00:10.500 --> 00:00:15.000\nMarkers on the ruler show where the music changes its beat.\n";

}  // namespace

// The shell runs inside this process, driven step by step, so environment variables and overrides
// set here reach it directly. The test prepares a data folder, a model and a video page, all on
// this computer, then lets the page start a job and cancel it.
TEST(StopWindow, CancelDuringWritingChangesTheScreenWithinSeconds) {
    std::string why;
    clipwren::testing::TempDir home;
    const auto* display = clipwren::testing::ready_for_shell(home / "cache", &why);
    if (display == nullptr) GTEST_FAIL() << "the window tests need a virtual display (scripts/install-deps installs Xvfb): " << why;
    // Nothing leaves this computer, but the stand-ins on it are reached directly.
    for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "127.0.0.1,localhost", 1);
    // A failed ASSERT returns from the test at once; the destructor still removes the variables on
    // that path, so later tests in this process do not inherit them.
    struct Offline {
        ~Offline() {
            for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
        }
    } offline;
    const fs::path data = home / "data";
    clipwren::sidecar::override_program_dir(clipwren::testing::clipwren_binary().parent_path());
    // Clears the override on every way out, for the same reason as the proxy variables.
    struct Reset {
        ~Reset() { clipwren::sidecar::override_program_dir(std::nullopt); }
    } reset;
    fs::create_directories(data / "bin");
    // The job's downloader is the system's own yt-dlp, linked into the data folder.
    fs::create_symlink("/usr/bin/yt-dlp", data / "bin" / "yt-dlp");
    fs::create_directories(data / "models" / "whisper");
    fs::copy_file(clipwren::testing::test_models_dir() / "ggml-tiny-random.bin",
                  data / "models" / "whisper" / "ggml-tiny-random.bin");

    // The writer is a cloud model that holds the article's reply open.
    clipwren::testing::NamedModel model;
    clipwren::testing::replies::answer_well(model);
    // Set after the good answers: the other requests are answered at once, so the job gets as far
    // as the article and stops there.
    model.hold("fast_article");
    {
        // The block closes this connection before the shell opens the same file.
        auto db = clipwren::db::Db::open(data / "clipwren.db");
        ASSERT_TRUE(db.ok()) << db.error().debug();
        clipwren::ai::config::ProviderConfig c;
        c.id = "compatible";
        c.kind = clipwren::ai::config::ProviderKind::OpenAiCompatible;
        c.name = "Writer";
        c.model = "m";
        c.base_url = model.base();
        // The first member lists the one provider and the second names it by id as the one in use.
        ASSERT_TRUE(db->save_ai_settings(clipwren::ai::config::AiSettings{{c}, c.id}).ok());
        ASSERT_TRUE(db->set_setting("setup_complete", "true").ok());
        ASSERT_TRUE(db->set_setting("defaults", R"({"ai_mode":"cloud"})").ok());
    }

    // The page stands in for a video site: one video element with a subtitle track that points at
    // the captions above.
    clipwren::testing::LoopbackServer site;
    site.server().Get("/watch", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><title>Timeline editing</title><video src=\"/v.mp4\">"
                        "<track kind=\"subtitles\" srclang=\"en\" src=\"/subs.en.vtt\"></video>",
                        "text/html");
    });
    site.server().Get("/subs.en.vtt", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kStopCaptions, "text/vtt");
    });
    const std::string link = "http://127.0.0.1:" + std::to_string(site.start()) + "/watch?v=1";

    // Makes a step's action from a file name. The inner function keeps only pointers, which is
    // fine for string literals and a display that outlasts the run. It does nothing unless
    // CLIPWREN_UI_ARTEFACTS is set.
    auto shot = [display](const char* name) {
        return [display, name](App&) { clipwren::testing::screenshot(display->name(), name); };
    };
    const std::string heading = "((t) => [...document.querySelectorAll('h1')].some((h) => h.textContent === t))";
    const std::string start = "document.querySelector('[data-testid=\"start\"]')";
    // A selector, unlike the two expressions around it, because it is used both to narrow
    // button_named and inside querySelectorAll.
    const std::string controls = "[data-testid=\"job-controls\"]";
    const std::string writing = "document.querySelector('.stage[data-look=\"active\"][data-stage=\"write\"]')";
    // Each step has a name, a script for the page, an action on the app and a condition to wait
    // for; its result is kept under its name. The order carries the test: "held" waits until the
    // model has the article's request, or Cancel could hit an earlier stage. The first press only
    // opens the confirmation, and "confirmed" presses the button of the same name in it. The link
    // is set through the input's native setter and followed by a bubbling input event, so the
    // page's handlers notice it.
    clipwren::testing::PageDriver d({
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
        {"started",
         when_ready(start + " && !" + start + ".disabled", start + ".click();") +
             when_ready("location.pathname === '/queue'", "return new URLSearchParams(location.search).get('id');"),
         nullptr, nullptr},
        // The article's request is under way and held.
        {"held", "", nullptr, [&model] { return model.holding() == 1; }},
        {"asked",
         when_ready(writing + " && " + button_named("Cancel job", controls),
                    button_named("Cancel job", controls) + ".click();" +
                        when_ready(button_named("Keep it", controls),
                                   "const buttons = [...document.querySelectorAll('" + controls + " button')];"
                                   "const boxes = buttons.map((b) => b.getBoundingClientRect());"
                                   "const oneLine = boxes.every((r) => r.height < 40 && r.top === boxes[0].top);"
                                   "return JSON.stringify({ oneLine, buttons: buttons.length });")),
         nullptr, settled_after(std::chrono::milliseconds(1000))},
        {"confirmation shot", "", shot("window-stop-confirm"), nullptr},
        {"confirmed", button_named("Cancel job", controls) + ".click(); return 'pressed';", nullptr, nullptr},
        // The screen changes within seconds: the suite's wait is the deadline.
        {"changed",
         when_ready(heading + "('Cancelled')",
                    "const id = new URLSearchParams(location.search).get('id');"
                    "const job = await window.__clipwren.invoke('get_job', { id });"
                    "return JSON.stringify({ status: job.status, stage: job.stage,"
                    " pause: document.querySelectorAll('" + controls + "').length });"),
         nullptr, settled_after(std::chrono::milliseconds(1000))},
        {"cancelled shot", "", shot("window-stop-cancelled"), nullptr},
        {"dropped", "", nullptr, [&model] { return model.dropped() == 1; }},
    });
    // Nothing below is worth reading if the run itself failed, hence the fatal check.
    ASSERT_EQ(clipwren::testing::drive_shell(d, data, &why), 0) << why;

    // A condition that never came true leaves "timed out" as its step's result.
    EXPECT_NE(d.results["held"], "timed out") << "the article was never asked for";
    // Parsing without exceptions turns a reply that is not JSON into a value that is no object, so
    // the next check can print the raw text.
    const json asked = json::parse(d.results["asked"], nullptr, false);
    ASSERT_TRUE(asked.is_object()) << d.results["asked"];
    // True when each button is under 40 pixels high and shares the first one's top. Tops of 120
    // and 120 pass; a second button pushed down to 160 does not.
    EXPECT_EQ(asked["oneLine"], true) << "the confirmation's buttons wrap";
    EXPECT_EQ(asked["buttons"], 2);
    const json changed = json::parse(d.results["changed"], nullptr, false);
    ASSERT_TRUE(changed.is_object()) << d.results["changed"];
    EXPECT_EQ(changed["status"], "cancelled");
    // The cancelled job keeps the stage it was stopped in, which shows that Cancel really struck
    // during the writing.
    EXPECT_EQ(changed["stage"], "write");
    // Counts the job controls left on the screen: a cancelled job offers none.
    EXPECT_EQ(changed["pause"], 0);
    EXPECT_NE(d.results["dropped"], "timed out") << "the model request was not dropped";
    // One request in all: the dropped article must not be asked for again.
    EXPECT_EQ(model.calls("fast_article").size(), 1u);
}

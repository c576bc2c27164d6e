/*
 * Runs the real shell inside the test process and judges it by what its page reports back. Each
 * test prepares a display and a temporary home, lists named steps for a PageDriver, and hands them
 * to drive_shell. A step pairs a script for the page with optional native code: a hook given the
 * App, and a condition to wait for. What a script returns is stored in d.results under the step's
 * name, so the expectations come after drive_shell has returned. Steps share one page, so a
 * promise that one step leaves on window can be awaited by a later one.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <thread>

#include "choosers.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/dialogs.hpp"
#include "page_driver.hpp"
#include "support/browser.hpp"
#include "support/desktop.hpp"
#include "support/shell_app.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using clipwren::shell::app::App;

// The real shell in this process, its page driven through the web view.
TEST(WindowBridge, ThePageTalksToTheNativeSide) {
    std::string why;
    clipwren::testing::TempDir home;
    if (!clipwren::testing::ready_for_shell(home / "cache", &why)) {
        GTEST_FAIL() << "the window tests need a virtual display (scripts/install-deps installs Xvfb): " << why;
    }
    // Any web link goes to a stand-in, never to a real browser.
    clipwren::testing::process_browser();

    fs::path data = home / "data";
    fs::create_directories(data / "projects" / "job 1");
    // A one-pixel PNG inside the projects folder, and the same file outside it.
    const unsigned char png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                                 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
                                 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The space and the # are there to test the escaping in assetUrl: a bare # would start the
    // URL's fragment, and the page would ask for "f" instead of "f#1.png".
    for (const fs::path& p : {data / "projects" / "job 1" / "f#1.png", data / "outside.png"}) {
        // The stream is a temporary, so each file is flushed and closed by the end of this
        // statement, before the page can ask for it.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(png), sizeof png);
    }
    // Builds a step's script. Both outcomes resolve the promise, so a refused image is an ordinary
    // result to compare and not a script error. The JSON dump turns the path into a quoted and
    // escaped JavaScript string.
    auto image = [](const fs::path& p) {
        return "return await new Promise((resolve) => { const i = new Image(); i.onload = () => resolve('loaded');"
               " i.onerror = () => resolve('refused'); i.src = window.__clipwren.assetUrl(" +
               nlohmann::json(p.string()).dump() + "); });";
    };

    // The message carries a quote and a closing script tag, which would break out of a string or a
    // script element if the payload were pasted unescaped into page code. The text is compact and
    // keeps its key order, because the page's JSON.stringify output is compared with it character
    // by character.
    const std::string progress = R"({"job_id":"j1","stage":"probe","progress":0.5,"message":"a\"</script>"})";
    clipwren::testing::PageDriver d({
        {"app_info", "return JSON.stringify(await window.__clipwren.invoke('app_info', {}));", nullptr},
        {"error object",
         "try { await window.__clipwren.invoke('set_setting', {key: 'k', valueJson: '{'}); return 'resolved'; }"
         " catch (e) { return typeof e + ':' + e.kind; }",
         nullptr},
        {"refusal",
         "try { await window.__clipwren.invoke('get_setting', {key: 5}); return 'resolved'; }"
         " catch (e) { return typeof e + ':' + e; }",
         nullptr},
        {"event",
         "return await new Promise((resolve) => { const off = window.__clipwren.listen('job-progress',"
         " (p) => { off(); resolve(JSON.stringify(p)); }); });",
         [progress](App& app) {
             // From another thread, as the worker sends them; an unknown name never reaches the page.
             std::thread([emitter = app.emitter(), progress] {
                 // The thread works on its own copies of the emitter handle and the text, and the
                 // join keeps the hook from returning before both events are sent.
                 emitter->emit("job-exploded", R"({"job_id":"j1"})");
                 emitter->emit("job-progress", progress);
             }).join();
         }},
        // A name that is not well formed is refused whole, never run as the command it starts with.
        {"lone surrogate",
         "try { await window.__clipwren.invoke('app_info\\uD800', {}); return 'resolved'; }"
         " catch (e) { return typeof e + ':' + e; }",
         nullptr},
        {"lone surrogate inside",
         "try { await window.__clipwren.invoke('app_info\\uDC00x', {}); return 'resolved'; }"
         " catch (e) { return typeof e + ':' + e; }",
         nullptr},
        {"nul inside",
         "try { await window.__clipwren.invoke('app_info\\u0000', {}); return 'resolved'; }"
         " catch (e) { return typeof e + ':' + e; }",
         nullptr},
        {"inline script",
         "const s = document.createElement('script'); s.textContent = 'window.__inline = 1;';"
         " document.head.appendChild(s); return window.__inline === 1 ? 'ran' : 'blocked';",
         nullptr},
        {"asset inside", image(data / "projects" / "job 1" / "f#1.png"), nullptr},
        {"asset outside", image(data / "outside.png"), nullptr},
        {"asset by dots", image(data / "projects" / "job 1" / ".." / ".." / "outside.png"), nullptr},
    });
    // An EXPECT and not an ASSERT, so the comparisons below still run after a failed drive and
    // show which steps went wrong.
    EXPECT_EQ(clipwren::testing::drive_shell(d, data, &why), 0) << why;

    // Compared as exact text, so a new version number, a reordered key or another architecture
    // needs a change here.
    EXPECT_EQ(d.results["app_info"], R"({"name":"Clipwren","version":"0.9.13","os":"linux","arch":"x86_64"})");
    // Two shapes of rejection are told apart: broken JSON in a setting's value gives an object
    // with a kind, while an argument of the wrong type gives a plain string.
    EXPECT_EQ(d.results["error object"], "object:invalid_input");
    EXPECT_EQ(d.results["refusal"],
              "string:invalid args `key` for command `get_setting`: invalid type: integer `5`, expected a string");
    // The doubled backslash is literal, so the lone surrogate comes back spelled out as a
    // lowercase escape. If the name were cut at the bad character, app_info would answer and the
    // step would return "resolved".
    EXPECT_EQ(d.results["lone surrogate"], "string:command app_info\\ud800 not found");
    EXPECT_EQ(d.results["lone surrogate inside"], "string:command app_info\\udc00x not found");
    EXPECT_EQ(d.results["nul inside"], "string:command app_info\uFFFD not found");
    EXPECT_EQ(d.results["event"], progress);
    // An inline script runs while it is being appended, so the step can read the flag straight
    // away without waiting.
    EXPECT_EQ(d.results["inline script"], "blocked");
    EXPECT_EQ(d.results["asset inside"], "loaded");
    // The bytes equal those of the image that loaded, so the refusal comes from the file's place
    // and not from its content.
    EXPECT_EQ(d.results["asset outside"], "refused");
    // This path begins with the projects folder but climbs two levels, from "job 1" to projects to
    // data, and so names outside.png. Comparing path prefixes as text would let it through.
    EXPECT_EQ(d.results["asset by dots"], "refused");
}

using clipwren::testing::open_choosers;

// More file dialogs waiting for the user than the command pool has threads,
// and another command is still answered; then every dialog answers too.
TEST(WindowBridge, ASlowDialogDoesNotHoldUpOtherCommands) {
    std::string why;
    clipwren::testing::TempDir home;
    if (!clipwren::testing::ready_for_shell(home / "cache", &why)) {
        GTEST_FAIL() << "the window tests need a virtual display (scripts/install-deps installs Xvfb): " << why;
    }

    // The command pool's size, and one more.
    const std::size_t dialogs = std::max(4u, std::thread::hardware_concurrency()) + 1;
    // The first step stores the promises without awaiting them, then waits until the dialogs are
    // visible, so the second step's command really competes with them. Its race against a timer
    // turns a blocked command into a readable wrong answer instead of a hang.
    clipwren::testing::PageDriver d({
        {"ask",
         "window.__picks = []; for (let i = 0; i < " + std::to_string(dialogs) +
             "; i++) window.__picks.push(window.__clipwren.invoke('pick_video_file', {})); return 'asked';",
         nullptr, [dialogs] { return open_choosers().size() >= dialogs; }},
        {"other",
         "return await Promise.race([window.__clipwren.invoke('get_setting', { key: 'defaults' }).then(JSON.stringify),"
         " new Promise((resolve) => setTimeout(() => resolve('no answer " + clipwren::testing::after_wait_limit() +
             "'), " + clipwren::testing::page_wait_limit_ms() + "))]);",
         nullptr, nullptr},
        {"cancelled", "return JSON.stringify(await Promise.all(window.__picks));",
         [](App&) {
             // The list is collected once before the loop, so dialogs that close on their response
             // do not disturb the walk.
             for (GtkFileChooser* chooser : open_choosers()) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
         },
         nullptr},
    });
    EXPECT_EQ(clipwren::testing::drive_shell(d, home / "data", &why, clipwren::testing::with_native_dialogs()), 0) << why;

    EXPECT_EQ(d.results["ask"], "asked");
    // The data folder is new and holds no "defaults" setting, so a prompt answer is null.
    EXPECT_EQ(d.results["other"], "null");
    // A cancelled pick resolves to null. One rejection would fail the whole Promise.all, so the
    // expected text is one null per dialog, such as [null,null,null,null,null] for five.
    nlohmann::json none = nlohmann::json::array();
    for (std::size_t i = 0; i < dialogs; ++i) none.push_back(nullptr);
    EXPECT_EQ(d.results["cancelled"], none.dump());
}

// GTK's own file dialog hands the page a file whose name is not UTF-8 as its
// file:// address, every byte kept, so the import opens that very file.
TEST(WindowBridge, TheNativePickerHandsOnANameThatIsNotUtf8Whole) {
    std::string why;
    clipwren::testing::TempDir home;
    if (!clipwren::testing::ready_for_shell(home / "cache", &why)) {
        GTEST_FAIL() << "the window tests need a virtual display (scripts/install-deps installs Xvfb): " << why;
    }
    // The byte E9 followed by a dot is not valid UTF-8, so this name cannot travel to the page as
    // plain JSON text.
    const std::filesystem::path file = home / "caf\xE9.mp4";
    { std::ofstream(file) << "video"; }
    // The odd byte becomes %E9, which leaves pure ASCII that the JSON dump accepts. The returned
    // string belongs to the caller, hence the g_free once it is copied.
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    const std::string expected = nlohmann::json(std::string(uri)).dump();
    g_free(uri);

    clipwren::testing::PageDriver d({
        {"ask", "window.__pick = window.__clipwren.invoke('pick_video_file', {}); return 'asked';", nullptr,
         [] { return !open_choosers().empty(); }},
        {"choose", "",
         [file](App&) {
             for (GtkFileChooser* chooser : open_choosers()) gtk_file_chooser_set_filename(chooser, file.c_str());
         },
         [file] {
             // GTK applies a chosen file name asynchronously, while it loads the folder. The step
             // therefore polls until the chooser reports this very path, since accepting earlier
             // could return no file.
             for (GtkFileChooser* chooser : open_choosers()) {
                 gchar* name = gtk_file_chooser_get_filename(chooser);
                 const bool chosen = name != nullptr && file.native() == name;
                 g_free(name);
                 if (!chosen) return false;
             }
             return true;
         }},
        {"picked", "return JSON.stringify(await window.__pick);",
         [](App&) {
             for (GtkFileChooser* chooser : open_choosers()) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
         },
         nullptr},
    });
    EXPECT_EQ(clipwren::testing::drive_shell(d, home / "data", &why, clipwren::testing::with_native_dialogs()), 0) << why;
    EXPECT_EQ(d.results["picked"], expected);
}

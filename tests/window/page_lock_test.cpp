// The web view shows only the program's own pages: web links go to the
// user's browser (a stand-in registered as the desktop's default), other
// addresses are refused, and a foreign document can neither call nor listen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "page_driver.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "support/browser.hpp"
#include "support/desktop.hpp"
#include "support/shell_app.hpp"
#include "support/temp_dir.hpp"
#include "util/main_thread.hpp"

namespace fs = std::filesystem;
using clipwren::shell::app::App;
using clipwren::testing::PageStep;

namespace {

// A script that clicks a link to `href`.
std::string click(const std::string& href) {
    return "const a = document.createElement('a'); a.href = " + nlohmann::json(href).dump() + ";" +
           " a.textContent = 'link'; document.body.appendChild(a); a.click(); a.remove(); return 'clicked';";
}

class WindowPageLock : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!clipwren::testing::ready_for_shell(home / "cache", &why)) {
            GTEST_FAIL() << "the window tests need a virtual display (scripts/install-deps installs Xvfb): " << why;
        }
        browser = &clipwren::testing::process_browser();
    }

    // Runs the steps in the real shell on a data folder of its own.
    std::map<std::string, std::string> run(std::vector<PageStep> steps) {
        clipwren::testing::PageDriver driver(std::move(steps));
        std::string why;
        EXPECT_EQ(clipwren::testing::drive_shell(driver, home / "data", &why), 0) << why;
        return driver.results;
    }

    // Until the browser has been handed `n` addresses.
    std::function<bool()> browser_has(std::size_t n) {
        return [this, n] { return browser->addresses().size() >= n; };
    }

    clipwren::testing::TempDir home;
    const clipwren::testing::StandInBrowser* browser = nullptr;
};

}  // namespace

TEST_F(WindowPageLock, WebLinksGoToTheBrowserAndTheRestIsRefused) {
    auto r = run({
        {"mark", "window.__mark = 'ours'; return location.href;", nullptr, nullptr},
        {"link", click("https://example.com/article?q=1&x=%22a%22"), nullptr, browser_has(1)},
        {"window.open", "window.open('https://example.org/w'); return 'opened';", nullptr, browser_has(2)},
        // A dropped file would be shown the same way: as a file:// address.
        {"file", "location.href = 'file:///etc/hostname'; return 'sent';", nullptr, nullptr},
        {"after file", click("https://example.com/after"), nullptr, browser_has(3)},
        {"still ours", "return window.__mark + ' ' + location.href;", nullptr, nullptr},
    });
    // The program's own page, at whichever of its addresses it has gone to by then.
    EXPECT_EQ(r["mark"].rfind("clipwren://app/", 0), 0u) << r["mark"];
    EXPECT_EQ(browser->addresses(),
              (std::vector<std::string>{"https://example.com/article?q=1&x=%22a%22",
                                        "https://example.org/w", "https://example.com/after"}));
    EXPECT_EQ(r["still ours"].rfind("ours clipwren://app/", 0), 0u) << r["still ours"];
}

// A document of another origin in the view (as the web view shows its own
// error pages, past the navigation policy) gets no answer and no event, even
// when it poses as the page script.
TEST_F(WindowPageLock, AForeignDocumentNeitherCallsNorHears) {
    const std::string foreign_uri = "http://127.0.0.1:9/foreign";
    const std::string foreign = R"(<!doctype html><p>elsewhere</p><script>
window.__clipwren = Object.freeze({ __emit: function (n) { window.heard = (window.heard || '') + n; } });
</script>)";
    WebKitWebView* view = nullptr;
    bool delivered = false;
    // Set when the foreign document has finished loading: the program's page may
    // still be changing its own address when the other load is asked for.
    struct Foreign {
        std::string uri;
        bool loaded = false;
    } seen{foreign_uri};
    const std::string call =
        "try { return 'answered ' + await window.webkit.messageHandlers.clipwren.postMessage("
        "{ name: 'app_info', args: '{}' }); } catch (e) { return e.message; }";
    auto r = run({
        {"foreign", "",
         [&](App& app) {
             view = app.web_view();
             g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer p) {
                                  auto* f = static_cast<Foreign*>(p);
                                  if (e == WEBKIT_LOAD_FINISHED && webkit_web_view_get_uri(v) == f->uri) f->loaded = true;
                              }),
                              &seen);
             webkit_web_view_load_alternate_html(view, foreign.c_str(), foreign_uri.c_str(), nullptr);
         },
         [&] { return seen.loaded && webkit_web_view_get_uri(view) == foreign_uri && !webkit_web_view_is_loading(view); }},
        {"where", "return location.href;", nullptr, nullptr},
        {"call", call, nullptr, nullptr},
        {"call with a token", "try { return 'answered ' + await window.webkit.messageHandlers.clipwren.postMessage("
                              "{ name: 'app_info', args: '{}', token: 'guess' }); } catch (e) { return e.message; }",
         nullptr, nullptr},
        {"emit", "",
         [&](App& app) {
             std::thread([emitter = app.emitter()] {
                 emitter->emit("job-progress", R"({"job_id":"j1","stage":"probe","progress":0.5,"message":null})");
             }).join();
             // Tasks of the main loop run in the order they were posted: once this
             // one has run, the event has gone to the page, if it was going to.
             clipwren::main_thread::post([&delivered] { delivered = true; });
         },
         [&] { return delivered; }},
        {"heard", "return String(window.heard);", nullptr, nullptr},
        // On its way to one of the program's pages, the document is still foreign.
        {"on its way",
         "location.href = 'clipwren://app/index.html'; "
         "try { return 'answered ' + await window.webkit.messageHandlers.clipwren.postMessage("
         "{ name: 'app_info', args: '{}' }); } catch (e) { return e.message; }",
         nullptr, [&] { return webkit_web_view_get_uri(view) != foreign_uri && !webkit_web_view_is_loading(view); }},
        {"arrived", "return typeof window.__clipwren.invoke + ' ' + location.href;", nullptr, nullptr},
    });
    EXPECT_NE(r["where"].rfind("clipwren:", 0), 0u) << r["where"];
    EXPECT_EQ(r["call"], std::string(clipwren::shell::bridge::kNotOwnPage));
    EXPECT_EQ(r["call with a token"], std::string(clipwren::shell::bridge::kNotOwnPage));
    EXPECT_EQ(r["heard"], "undefined");
    EXPECT_EQ(r["on its way"], std::string(clipwren::shell::bridge::kNotOwnPage));
    // Arrived, the program's own page has the page script again (at the address it
    // has gone on to by itself by then, the first-run setup here).
    EXPECT_EQ(r["arrived"].rfind("function clipwren://app/", 0), 0u) << r["arrived"];
}

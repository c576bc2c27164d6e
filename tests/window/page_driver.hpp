#pragma once
// Drives the page of the shell built in this process from the native side, one
// step after another once the page has loaded: a script run in the page's main
// document (an async function body returning text), an optional native action
// right after it is sent, and an optional condition waited for on the main
// loop before the next step. After the last step the shell quits.
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dialogs.hpp"
#include "shell/app.hpp"
#include "support/browser.hpp"
#include "support/desktop.hpp"
#include "support/shell_app.hpp"
#include "support/wait.hpp"

namespace clipwren::testing {

// Readies this process for the shell on the shared virtual display: no
// accessibility bus, settings in memory, GTK's own file dialogs, no network
// and a stand-in browser. The display's name, or nothing (with `why`).
inline const VirtualDisplay* ready_for_shell(const std::filesystem::path& cache_home, std::string* why) {
    auto* display = process_display(why);
    if (display == nullptr) return nullptr;
    ::setenv("DISPLAY", display->name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    ::setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
    use_offline_proxy();
    process_browser();
    return display;
}

struct PageStep {
    std::string name;
    std::string script;  // empty: none
    std::function<void(shell::app::App&)> then;
    std::function<bool()> until;  // polled until it holds, up to the suite's wait limit
};

class PageDriver {
public:
    explicit PageDriver(std::vector<PageStep> steps) : steps_(std::move(steps)) {}

    // From the shell's setup: the steps start when the page's first load finishes.
    void start(shell::app::App& app) {
        app_ = &app;
        g_signal_connect(app.web_view(), "load-changed", G_CALLBACK(&PageDriver::on_load), this);
    }

    // What each step's script answered; for a step whose condition never held,
    // "timed out after N s waiting for <step>" and what its script had answered.
    std::map<std::string, std::string> results;

private:
    static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        auto* d = static_cast<PageDriver*>(self);
        if (event != WEBKIT_LOAD_FINISHED || d->started_) return;
        d->started_ = true;
        d->run_next();
    }

    void run_next() {
        if (next_ == steps_.size()) return app_->quit(0);
        const PageStep& s = steps_[next_++];
        if (s.script.empty()) {
            if (s.then) s.then(*app_);
            return wait_for(s);
        }
        webkit_web_view_call_async_javascript_function(app_->web_view(), s.script.c_str(), -1, nullptr, nullptr,
                                                       nullptr, nullptr, &PageDriver::on_result, this);
        if (s.then) s.then(*app_);
    }

    static void on_result(GObject* view, GAsyncResult* result, gpointer self) {
        auto* d = static_cast<PageDriver*>(self);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        std::string text;
        if (v != nullptr) {
            char* s = jsc_value_to_string(v);
            text = s ? s : "";
            g_free(s);
            g_object_unref(v);
        } else {
            text = std::string("script failed: ") + error->message;
            g_error_free(error);
        }
        const PageStep& s = d->steps_[d->next_ - 1];
        d->results[s.name] = text;
        d->wait_for(s);
    }

    void wait_for(const PageStep& s) {
        if (!s.until) return run_next();
        deadline_ = std::chrono::steady_clock::now() + wait_limit();
        g_timeout_add(50, &PageDriver::poll, this);
    }

    static gboolean poll(gpointer self) {
        auto* d = static_cast<PageDriver*>(self);
        const PageStep& s = d->steps_[d->next_ - 1];
        if (!s.until()) {
            if (std::chrono::steady_clock::now() < d->deadline_) return G_SOURCE_CONTINUE;
            const auto answered = d->results.find(s.name);
            d->results[s.name] = "timed out " + after_wait_limit() + " waiting for the step \"" + s.name + "\"" +
                                 (answered == d->results.end() ? "" : " (its script answered: " + answered->second + ")");
        }
        d->run_next();
        return G_SOURCE_REMOVE;
    }

    std::vector<PageStep> steps_;
    std::size_t next_ = 0;
    bool started_ = false;
    shell::app::App* app_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
};

// The page's own wait limit, for scripts that wait in the page: the same figure in milliseconds.
inline std::string page_wait_limit_ms() {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait_limit()).count());
}

// A step's script that waits (up to the wait limit) until the expression `ready` holds, then runs `then`.
inline std::string when_ready(const std::string& ready, const std::string& then) {
    return "{ const until = Date.now() + " + page_wait_limit_ms() + ";"
           "  while (!(" + ready + ")) {"
           "    if (Date.now() > until) return 'never (" + after_wait_limit() + "): ' + " + nlohmann::json(ready).dump() + ";"
           "    await new Promise((r) => setTimeout(r, 50));"
           "  }"
           "}" + then;
}

// The expression for the button reading `label` inside `scope` (a selector; empty: anywhere).
inline std::string button_named(const std::string& label, const std::string& scope = "") {
    return "[...document.querySelectorAll(" + nlohmann::json(scope.empty() ? "button" : scope + " button").dump() +
           ")].find((b) => b.textContent.trim() === " + nlohmann::json(label).dump() + ")";
}

// Clicks the radio card whose text begins with `label`.
inline std::string choose_card(const std::string& label) {
    return "[...document.querySelectorAll('label.radio-card')].find((l) => l.textContent.trim().startsWith(" +
           nlohmann::json(label).dump() + ")).querySelector('input').click();";
}

// A step condition that holds once `how_long` has passed on the main loop, so
// that the window has drawn what the page shows.
inline std::function<bool()> settled_after(std::chrono::milliseconds how_long) {
    auto until = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    return [until, how_long] {
        if (!*until) *until = std::chrono::steady_clock::now() + how_long;
        return std::chrono::steady_clock::now() >= **until;
    };
}

// Runs the driver's steps in the program's shell built on `data`; the shell's
// exit status, or -1 (with `why`) when it could not be built. Native file
// dialogs asked for are taken away again afterwards.
inline int drive_shell(PageDriver& driver, const std::filesystem::path& data, std::string* why,
                       const ShellFacilities& facilities = {}) {
    auto app = build_shell_app(data, [&driver](shell::app::App& a) { driver.start(a); }, why, facilities);
    if (!app) return -1;
    int status = run_shell_app(*app);
    if (facilities.native_dialogs) commands::dialogs::install(nullptr);
    return status;
}

}  // namespace clipwren::testing

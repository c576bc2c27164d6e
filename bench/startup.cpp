// Start-up, bridge and memory figures of the real program under a virtual
// display, side by side with the bare-window floor (bench_bare_window).
//
// - start to first answer: from spawning the program to its "page ready" log
//   line, written when the page's first app_info call has been answered;
// - idle resident memory of the native process, 3 s after that;
// - round trip of one command through the real bridge, timed inside the page
//   (in this process, with the same shell, command table and services);
// - start to an interactive New Analysis screen: from spawning a process that
//   builds the program's own shell (this program with --new-analysis) to the
//   moment the page shows the screen's own-video question, its main button
//   and the version the first command answered. The finished screen cannot be
//   seen from outside the real program, so a child of this benchmark stands in
//   for it, started and measured the way the bare window is.
#include "support/paths.hpp"
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/mod.hpp"
#include "shell/app.hpp"
#include "support/desktop.hpp"
#include "support/shell_app.hpp"
#include "support/temp_dir.hpp"
#include "shell/paths.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clipwren::testing::Child;

namespace {

constexpr int kRuns = 5;

template <class T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double since_ms(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

struct Start {
    double ms = 0;
    // New Analysis only: spawn to the page's navigation, to its script run (the document's
    // DOMContentLoaded), to the first thing the page draws into its root, and on to the screen
    // built in the document.
    double navigation_ms = 0;
    double script_ms = 0;
    double rendered_ms = 0;
    double built_ms = 0;
    double trip_ms = 0;
    long peak_kib = 0;
    long idle_kib = 0;
};

bool floor_run(const std::string& bare, const std::map<std::string, std::string>& env, Start& out) {
    auto t0 = std::chrono::steady_clock::now();
    auto child = Child::spawn(bare, {"--once"}, env);
    if (!child || !child->wait_for_line("answered", 60s)) return false;
    out.ms = since_ms(t0);
    long rss = 0;
    std::sscanf(child->out().c_str(), "answered %ld %ld", &rss, &out.peak_kib);
    if (!child->wait_for_line("round trip", 60s)) return false;
    out.trip_ms = std::stod(child->out().substr(child->out().find("round trip ") + 11));
    child->wait(30s);
    return true;
}

bool program_run(const std::map<std::string, std::string>& env, Start& out, bool idle) {
    auto t0 = std::chrono::steady_clock::now();
    auto child = Child::spawn(clipwren::testing::clipwren_binary().string(), {}, env);
    if (!child || !child->wait_for_line("page ready", 60s)) {
        if (child) std::fprintf(stderr, "%s%s", child->out().c_str(), child->err().c_str());
        return false;
    }
    out.ms = since_ms(t0);
    if (idle) {
        std::this_thread::sleep_for(3s);
        auto m = clipwren::testing::memory_of(child->pid());
        out.idle_kib = m.rss_kib;
        out.peak_kib = m.peak_kib;
    }
    kill(child->pid(), SIGTERM);
    auto status = child->wait(30s);
    return status.has_value();
}

// The page's own timing of many calls through the bridge.
constexpr const char* kRoundTrip = R"JS(
const b = window.__clipwren;
async function time(name, args, n) {
  let refused = null;
  for (let i = 0; i < 50; i++) { try { await b.invoke(name, args); } catch (e) {} }
  const t0 = performance.now();
  for (let i = 0; i < n; i++) {
    try { await b.invoke(name, args); } catch (e) { refused = typeof e === 'string' ? e : JSON.stringify(e); }
  }
  return { ms: (performance.now() - t0) / n, refused: refused };
}
return JSON.stringify({ app_info: await time('app_info', {}, 1000),
                        get_setting: await time('get_setting', { key: 'bench' }, 1000) });
)JS";

std::string g_round_trip;

void on_round_trip(GObject* view, GAsyncResult* result, gpointer app) {
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (v != nullptr) {
        char* s = jsc_value_to_string(v);
        g_round_trip = s;
        g_free(s);
        g_object_unref(v);
    } else {
        g_round_trip = std::string("{\"error\":") + nlohmann::json(error->message).dump() + "}";
        g_error_free(error);
    }
    static_cast<clipwren::shell::app::App*>(app)->quit(0);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer app) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    webkit_web_view_call_async_javascript_function(view, kRoundTrip, -1, nullptr, nullptr, nullptr, nullptr,
                                                   &on_round_trip, app);
}

// The program's own shell in this process, with a hook that times the bridge from the page.
bool round_trip(const fs::path& data_dir, nlohmann::json& out) {
    std::string why;
    auto app = clipwren::testing::build_shell_app(
        data_dir,
        [](clipwren::shell::app::App& app) {
            g_signal_connect(app.web_view(), "load-changed", G_CALLBACK(&on_load), &app);
        },
        &why);
    if (!app) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return false;
    }
    clipwren::testing::run_shell_app(*app);
    out = nlohmann::json::parse(g_round_trip, nullptr, false);
    return !out.is_discarded() && !out.contains("error");
}

// Set from the top of the page: records when the New Analysis screen first
// stands ready for input, watching every change of the document.
#define CW_READY                                                                                               \
    "() => document.querySelector('input[name=\"own-video\"]') && document.querySelector('[data-testid=\"start\"]') && " \
    "(document.querySelector('[data-testid=\"app-version\"]')?.textContent ?? '') !== ''"

// Set from the top of the page: records when the New Analysis screen first
// stands ready for input, watching every change of the document.
constexpr const char* kWatchInteractive = "(() => { window.__watching = true; const ready = " CW_READY R"JS(;
  const watch = new MutationObserver(() => {
    if (!window.__renderedAt && document.getElementById('root')?.firstChild) {
      window.__renderedAt = performance.timeOrigin + performance.now();
    }
    if (!ready()) return;
    watch.disconnect();
    window.__builtAt = performance.timeOrigin + performance.now();
    // The first frame drawn with it.
    requestAnimationFrame(() => { window.__interactiveAt = performance.timeOrigin + performance.now(); });
  });
  watch.observe(document, { childList: true, subtree: true, characterData: true });
})())JS";

// Once the page has loaded: the watch's time, or (when the watch came too
// late for this document) the first frame from now on in which the screen is ready.
constexpr const char* kAwaitInteractive = "const ready = " CW_READY R"JS(;
const watched = window.__watching === true;
if (!watched) {
  while (!ready()) await new Promise((r) => requestAnimationFrame(r));
  const now = performance.timeOrigin + performance.now();
  return JSON.stringify({ origin: performance.timeOrigin, built: now, at: now, watched });
}
const nav = performance.getEntriesByType('navigation')[0];
while (!window.__interactiveAt) await new Promise((r) => setTimeout(r, 5));
return JSON.stringify({ origin: performance.timeOrigin, built: window.__builtAt, at: window.__interactiveAt, watched,
                       script: performance.timeOrigin + (nav ? nav.domContentLoadedEventEnd : 0),
                       rendered: window.__renderedAt ?? window.__builtAt });
)JS";
#undef CW_READY

void on_interactive(GObject* view, GAsyncResult* result, gpointer app) {
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (v != nullptr) {
        char* s = jsc_value_to_string(v);
        std::printf("interactive %s\n", s);
        g_free(s);
        g_object_unref(v);
    } else {
        std::printf("failed %s\n", error->message);
        g_error_free(error);
    }
    std::fflush(stdout);
    static_cast<clipwren::shell::app::App*>(app)->quit(0);
}

void on_new_analysis_load(WebKitWebView* view, WebKitLoadEvent event, gpointer app) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    webkit_web_view_call_async_javascript_function(view, kAwaitInteractive, -1, nullptr, nullptr, nullptr, nullptr,
                                                   &on_interactive, app);
}

// The child: the program's shell on the program's data folder, reporting when New Analysis is ready.
int new_analysis_child() {
    auto dir = clipwren::shell::paths::data_dir();
    if (!dir.ok()) return std::fprintf(stderr, "%s\n", dir.error().c_str()), 1;
    std::string why;
    auto app = clipwren::testing::build_shell_app(
        dir.value(),
        [](clipwren::shell::app::App& app) {
            WebKitUserScript* script =
                webkit_user_script_new(kWatchInteractive, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(app.web_view()), script);
            webkit_user_script_unref(script);
            g_signal_connect(app.web_view(), "load-changed", G_CALLBACK(&on_new_analysis_load), &app);
        },
        &why);
    if (!app) return std::fprintf(stderr, "%s\n", why.c_str()), 1;
    return clipwren::testing::run_shell_app(*app);
}

// Spawn to the child's interactive screen, in ms; false when it never got there.
bool new_analysis_run(const std::string& self, const std::map<std::string, std::string>& env, Start& out,
                      bool* watched) {
    const double t0 = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto child = Child::spawn(self, {"--new-analysis"}, env);
    if (!child || !child->wait_for_line("interactive ", 60s)) {
        if (child) std::fprintf(stderr, "%s%s", child->out().c_str(), child->err().c_str());
        return false;
    }
    const auto& text = child->out();
    auto j = nlohmann::json::parse(text.substr(text.find("interactive ") + 12, text.find('\n', text.find("interactive ")) -
                                                                                  text.find("interactive ") - 12),
                                   nullptr, false);
    if (!j.is_object() || !j["at"].is_number()) return false;
    out.ms = j["at"].get<double>() - t0;
    out.navigation_ms = j.value("origin", 0.0) - t0;
    out.built_ms = j.value("built", 0.0) - t0;
    out.script_ms = j.value("script", 0.0) - t0;
    out.rendered_ms = j.value("rendered", 0.0) - t0;
    *watched = *watched && j.value("watched", false);
    child->wait(30s);
    return true;
}

std::string rt_text(const nlohmann::json& r) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.3f ms", r.value("ms", -1.0));
    std::string s = buf;
    if (r.contains("refused") && r["refused"].is_string()) s += " (answered: " + r["refused"].get<std::string>() + ")";
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--new-analysis") return new_analysis_child();
    std::string why;
    auto display = clipwren::testing::VirtualDisplay::start(&why);
    if (!display) {
        std::fprintf(stderr, "bench_startup: %s\n", why.c_str());
        return 1;
    }
    clipwren::testing::TempDir home;
    auto env = clipwren::testing::current_environment();
    env.erase("WAYLAND_DISPLAY");
    env["DISPLAY"] = display->name();
    env["HOME"] = home.path().string();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["XDG_CACHE_HOME"] = (home / "cache").string();
    env["NO_COLOR"] = "1";
    clipwren::testing::add_offline_proxy(env);

    const std::string bare = (fs::read_symlink("/proc/self/exe").parent_path() / "bench_bare_window").string();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<Start> floor(kRuns), program(kRuns), analysis(kRuns);
    Start first;
    // The first start creates and migrates the database; it is reported on its own.
    if (!program_run(env, first, false)) return std::fprintf(stderr, "bench_startup: Clipwren did not start\n"), 1;
    // Past the first-run setup, so that the window opens on New Analysis.
    {
        auto db = clipwren::db::Db::open(home / "data" / "clipwren" / "clipwren.db");
        if (!db.ok() || !db.value().set_setting("setup_complete", "true").ok()) {
            return std::fprintf(stderr, "bench_startup: the database could not be written\n"), 1;
        }
    }
    bool watched = true;
    for (int i = 0; i < kRuns; ++i) {
        if (!floor_run(bare, env, floor[i])) return std::fprintf(stderr, "bench_startup: the bare window failed\n"), 1;
        if (!program_run(env, program[i], true)) return std::fprintf(stderr, "bench_startup: Clipwren failed\n"), 1;
        if (!new_analysis_run(self, env, analysis[i], &watched)) {
            return std::fprintf(stderr, "bench_startup: New Analysis never became ready\n"), 1;
        }
    }

    setenv("DISPLAY", display->name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("NO_COLOR", "1", 1);
    clipwren::testing::use_offline_proxy();
    nlohmann::json rt;
    if (!round_trip(home / "data" / "clipwren", rt)) {
        std::fprintf(stderr, "bench_startup: the bridge round trip failed: %s\n", g_round_trip.c_str());
        return 1;
    }

    auto ms = [](const std::vector<Start>& v, double Start::*f = &Start::ms) {
        std::vector<double> x;
        for (auto& s : v) x.push_back(s.*f);
        return median(x);
    };
    auto mb = [](const std::vector<Start>& v, long Start::*f) {
        std::vector<long> x;
        for (auto& s : v) x.push_back(s.*f);
        return static_cast<double>(median(x)) / 1024.0;
    };
    double floor_ms = ms(floor), prog_ms = ms(program);
    double floor_peak = mb(floor, &Start::peak_kib), prog_peak = mb(program, &Start::peak_kib);
    std::printf("Clipwren start-up under Xvfb, median of %d runs\n", kRuns);
    std::printf("  %-34s %12s %12s %10s\n", "", "bare window", "Clipwren", "");
    std::printf("  %-34s %9.0f ms %9.0f ms %9.2fx  (aim <= 1.25x)\n", "start to first answered command", floor_ms,
                prog_ms, prog_ms / floor_ms);
    std::printf("  %-34s %9.0f ms %9.0f ms %9.2fx  (aim <= 1.3x)%s\n", "start to interactive New Analysis", floor_ms,
                ms(analysis), ms(analysis) / floor_ms, watched ? "" : " (seen late: the watch came after the screen)");
    std::printf("  %-34s %12s %9.0f ms\n", "  of which: to the page's navigation", "-", ms(analysis, &Start::navigation_ms));
    std::printf("  %-34s %12s %9.0f ms\n", "  then to its script run", "-",
                ms(analysis, &Start::script_ms) - ms(analysis, &Start::navigation_ms));
    std::printf("  %-34s %12s %9.0f ms\n", "  then to its first render", "-",
                ms(analysis, &Start::rendered_ms) - ms(analysis, &Start::script_ms));
    std::printf("  %-34s %12s %9.0f ms\n", "  then to the screen built", "-",
                ms(analysis, &Start::built_ms) - ms(analysis, &Start::rendered_ms));
    std::printf("  %-34s %12s %9.0f ms\n", "  then to its first frame", "-",
                ms(analysis) - ms(analysis, &Start::built_ms));
    std::printf("  %-34s %9.0f MB %9.0f MB %+8.0f MB  (aim <= +40 MB)\n", "peak resident memory (UI process)",
                floor_peak, prog_peak, prog_peak - floor_peak);
    std::printf("  %-34s %12s %9.0f MB\n", "idle resident memory (UI process)", "-", mb(program, &Start::idle_kib));
    std::printf("  %-34s %12s %9.0f ms\n", "first start (new database)", "-", first.ms);
    std::vector<double> trips;
    for (auto& s : floor) trips.push_back(s.trip_ms);
    std::printf("  %-34s %9.3f ms %12s\n", "one message and its reply", median(trips), "");
    std::printf("  %-34s %12s %s\n", "bridge round trip, app_info", "-", rt_text(rt["app_info"]).c_str());
    std::printf("  %-34s %12s %s\n", "bridge round trip, get_setting", "-", rt_text(rt["get_setting"]).c_str());
    return 0;
}

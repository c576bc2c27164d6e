// Start-up, bridge and memory figures of the real program under a virtual
// display, side by side with the bare-window floor (bench_bare_window).
//
// - start to first answer: from spawning the program to its "page ready" log
//   line, written when the page's first app_info call has been answered;
// - idle resident memory of the native process, 3 s after that;
// - the memory of the whole process tree (the program's own process and
//   WebKit's web and network processes) against the floor's tree, 3 s after
//   the first answer, and on a tour of the screens driven from the keyboard
//   that ends with a minute on a long article;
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
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/mod.hpp"
#include "shell/app.hpp"
#include "support/desktop.hpp"
#include "support/processes.hpp"
#include "support/shell_app.hpp"
#include "support/finished_job.hpp"
#include "support/temp_dir.hpp"
#include "shell/paths.hpp"
#include "window/screenshots.hpp"
// Last: it brings in Xlib, whose macros clash with other headers.
#include "window/keyboard.hpp"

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

// One process's memory in KiB as the kernel counts it (smaps_rollup): resident,
// proportional (each shared page split among the processes that map it, so the
// libraries of a tree are counted once) and anonymous (what the process itself
// allocated). Proportional memory also falls when another program on the machine
// maps the same libraries (another WebKit window); anonymous memory does not.
struct Mem {
    long rss = 0;
    long pss = 0;
    long anon = 0;
};

Mem rollup_of(pid_t pid) {
    Mem m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        char key[64] = {0};
        long kib = 0;
        if (std::sscanf(line.c_str(), "%63s %ld kB", key, &kib) != 2) continue;
        const std::string k = key;
        if (k == "Rss:") m.rss = kib;
        else if (k == "Pss:") m.pss = kib;
        else if (k == "Anonymous:") m.anon = kib;
    }
    return m;
}

// A process tree's memory by part: the program's (or the floor's) own process,
// WebKit's web and network processes, and anything else they started.
struct Tree {
    std::map<std::string, Mem> parts;
    Mem all;
    int processes = 0;
};

std::string part_of(pid_t pid, pid_t root) {
    if (pid == root) return "own process";
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(in, comm);
    if (comm.rfind("WebKitWebProces", 0) == 0) return "web process";
    if (comm.rfind("WebKitNetworkPr", 0) == 0) return "network process";
    if (comm.rfind("WebKitGPUProces", 0) == 0) return "GPU process";
    return comm;
}

// The process and every descendant (WebKit's processes may sit under a sandbox helper).
Tree tree_of(pid_t root) {
    Tree t;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : clipwren::testing::children_of(p)) todo.push_back(c);
        const Mem m = rollup_of(p);
        if (m.rss == 0) continue;  // gone, or a zombie
        Mem& part = t.parts[part_of(p, root)];
        for (Mem* x : {&part, &t.all}) {
            x->rss += m.rss;
            x->pss += m.pss;
            x->anon += m.anon;
        }
        ++t.processes;
    }
    return t;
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
    Tree tree;  // 3 s after the first answer
};

constexpr auto kSettle = 3s;

// `minute`: also the tree a minute after the first, still open and idle.
bool floor_run(const std::string& bare, const std::map<std::string, std::string>& env, Start& out,
               Tree* minute = nullptr) {
    auto t0 = std::chrono::steady_clock::now();
    auto child = Child::spawn(bare, {"--once", "--hold"}, env);
    if (!child || !child->wait_for_line("answered", 60s)) return false;
    out.ms = since_ms(t0);
    const auto answered = std::chrono::steady_clock::now();
    long rss = 0;
    std::sscanf(child->out().c_str(), "answered %ld %ld", &rss, &out.peak_kib);
    if (!child->wait_for_line("round trip", 60s)) return false;
    out.trip_ms = std::stod(child->out().substr(child->out().find("round trip ") + 11));
    std::this_thread::sleep_until(answered + kSettle);
    out.tree = tree_of(child->pid());
    if (minute != nullptr) {
        std::this_thread::sleep_until(answered + kSettle + 60s);
        *minute = tree_of(child->pid());
    }
    kill(child->pid(), SIGTERM);
    return child->wait(30s).has_value();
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
        std::this_thread::sleep_for(kSettle);
        auto m = clipwren::testing::memory_of(child->pid());
        out.idle_kib = m.rss_kib;
        out.peak_kib = m.peak_kib;
        out.tree = tree_of(child->pid());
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


// A finished job with a 5,000-word article of 20 sections, each with a 1280x720
// picture, as the assemble stage leaves it, so that the Article screen holds a
// long article as users meet it.
constexpr const char* kTourJob = "0b7e4c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d";

bool seed_article(const fs::path& data) {
    static const char* const kWords[] = {"plan",  "every", "monthly", "cost",   "with",   "care",  "and",
                                         "track", "what",  "the",     "budget", "really", "spends", "on"};
    auto text = [](const std::string& t) { return nlohmann::json{{"type", "text"}, {"text", t}}; };
    nlohmann::json content = nlohmann::json::array();
    int word = 0;
    for (int section = 1; section <= 20; ++section) {
        content.push_back({{"type", "heading"},
                           {"attrs", {{"level", 2}}},
                           {"content", nlohmann::json::array({text("Section " + std::to_string(section))})}});
        for (int p = 0; p < 5; ++p) {
            std::string t;
            for (int w = 0; w < 50; ++w) t += std::string(w == 0 ? "" : " ") + kWords[word++ % 14];
            content.push_back({{"type", "paragraph"}, {"content", nlohmann::json::array({text(t + ".")})}});
        }
        char name[32];
        std::snprintf(name, sizeof name, "frames/f%05d.jpg", section);
        content.push_back({{"type", "videoFrame"},
                           {"attrs", {{"frameId", "f" + std::to_string(section)}, {"timestampMs", section * 180000},
                                      {"src", name}, {"alt", "Shot"}, {"caption", "Shot"}}}});
    }
    clipwren::testing::FinishedJob job;
    job.id = kTourJob;
    job.title = "A long article";
    job.source_url = "https://www.youtube.com/watch?v=tour";
    job.duration_ms = 3600000;
    job.doc = {{"type", "doc"}, {"content", content}};
    job.word_count = 5000;
    job.seo = {{"meta_title", "A long article"}, {"meta_description", "A long article."},
               {"slug", "a-long-article"}, {"keywords", {"budget"}}};
    job.pictures = 20;
    job.picture_size = "1280x720";
    return clipwren::testing::seed_finished_job(data, job);
}

// True once a window of the display has this title.
bool titled(const std::string& display, const std::string& title, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const std::string cmd = "xwininfo -display " + display + " -root -tree 2>/dev/null";
    while (std::chrono::steady_clock::now() < until) {
        FILE* p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        if (p != nullptr) pclose(p);
        if (out.find("\"" + title + "\"") != std::string::npos) return true;
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

struct Tour {
    std::vector<std::pair<std::string, Tree>> steps;  // the first screen, each screen visited, a minute on the last
};

// The program as `make run` lays it out, on a home holding the long article:
// New Analysis, then History, Scheduled, AI Model, Settings and the article
// from the sidebar by the keyboard, 3 s on each, then a minute on the article.
bool tour_run(std::map<std::string, std::string> env, const std::string& display, Tour& out) {
    clipwren::testing::TempDir home;
    if (!seed_article(home / "data" / "clipwren")) return std::fprintf(stderr, "the article was not seeded\n"), false;
    env["HOME"] = home.path().string();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["XDG_CACHE_HOME"] = (home / "cache").string();
    auto child = Child::spawn(clipwren::testing::clipwren_binary().string(), {}, env);
    if (!child || !child->wait_for_line("page ready", 60s)) return false;
    const auto ready = std::chrono::steady_clock::now();
    if (!clipwren::testing::wait_for_paint(display, "200x80+0+50", 60s)) {
        return std::fprintf(stderr, "the sidebar was never drawn\n"), false;
    }
    std::this_thread::sleep_until(ready + kSettle);
    out.steps.emplace_back("New Analysis (first screen)", tree_of(child->pid()));
    clipwren::testing::Keyboard keys(display);
    if (!keys.ok()) return false;
    // The five sidebar entries, then the recent job, each reached by Tab from the
    // program's name at the top of the sidebar. The title shows the screen where
    // it names one.
    const struct {
        const char* name;
        int tabs;
        const char* title;
    } kScreens[] = {{"History", 2, nullptr},
                    {"Scheduled", 3, nullptr},
                    {"AI Model", 4, "AI Model – Clipwren"},
                    {"Settings", 5, "Settings – Clipwren"},
                    {"the article", 6, "Blog Post – Clipwren"}};
    for (const auto& screen : kScreens) {
        keys.click(150, 30);
        for (int i = 0; i < screen.tabs; ++i) keys.press(XK_Tab);
        keys.press(XK_Return);
        if (screen.title != nullptr && !titled(display, screen.title, 30s)) {
            return std::fprintf(stderr, "%s never showed\n", screen.name), false;
        }
        std::this_thread::sleep_for(kSettle);
        out.steps.emplace_back(screen.name, tree_of(child->pid()));
    }
    std::this_thread::sleep_for(60s);
    out.steps.emplace_back("a minute on the article", tree_of(child->pid()));
    kill(child->pid(), SIGTERM);
    return child->wait(30s).has_value();
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The median of each part and of the whole over the runs.
Tree median_tree(const std::vector<Tree>& runs) {
    Tree t;
    std::map<std::string, std::vector<Mem>> parts;
    std::vector<Mem> all;
    for (const auto& r : runs) {
        for (const auto& [name, m] : r.parts) parts[name].push_back(m);
        all.push_back(r.all);
    }
    auto med = [](const std::vector<Mem>& v) {
        std::vector<long> rss, pss, anon;
        for (const auto& m : v) rss.push_back(m.rss), pss.push_back(m.pss), anon.push_back(m.anon);
        return Mem{median(rss), median(pss), median(anon)};
    };
    for (const auto& [name, v] : parts) t.parts[name] = med(v);
    t.all = med(all);
    t.processes = runs.empty() ? 0 : runs.front().processes;
    return t;
}

std::string mem_text(const Mem& m) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%5.0f %5.0f %5.0f", mib(m.pss), mib(m.rss), mib(m.anon));
    return buf;
}

// Each part of both trees (PSS, RSS and anonymous memory in MB), their sums, and the program's tree above the floor's.
void print_trees(const std::string& moment, const Tree& floor, const Tree& prog) {
    std::printf("  memory of the process trees, %s\n", moment.c_str());
    std::printf("    %-28s %17s    %17s\n", "MB: PSS RSS anonymous", "bare window", "Clipwren");
    std::vector<std::string> names = {"own process", "web process", "network process"};
    for (const auto* t : {&floor, &prog})
        for (const auto& [name, m] : t->parts)
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    for (const auto& name : names) {
        auto f = floor.parts.find(name);
        auto p = prog.parts.find(name);
        std::printf("    %-28s %17s    %17s\n", name.c_str(), f == floor.parts.end() ? "-" : mem_text(f->second).c_str(),
                    p == prog.parts.end() ? "-" : mem_text(p->second).c_str());
    }
    std::printf("    %-28s %17s    %17s\n", ("all (" + std::to_string(floor.processes) + " and " +
                                              std::to_string(prog.processes) + " processes)").c_str(),
                mem_text(floor.all).c_str(), mem_text(prog.all).c_str());
    const double above = mib(prog.all.pss - floor.all.pss);
    std::printf("    %-28s %+6.0f MB PSS, %+.0f MB RSS, %+.0f MB anonymous  (aim <= +40 MB): %s\n",
                "Clipwren above the floor", above, mib(prog.all.rss - floor.all.rss), mib(prog.all.anon - floor.all.anon),
                above <= 40.0 ? "met" : "missed");
}

// The tour's trees beside the floor's (its one screen, 3 s after its answer and a minute later).
void print_tour(const Tour& tour, const Tree& floor, const Tree& floor_minute) {
    std::printf("  the screens visited from the keyboard, one run (the floor has one screen; its tree 3 s after "
                "its answer and a minute later):\n");
    std::printf("    %-28s %17s    %17s\n", "MB: PSS RSS anonymous", "bare window", "Clipwren");
    for (const auto& [name, t] : tour.steps) {
        const bool last = &t == &tour.steps.back().second;
        const Tree& f = last ? floor_minute : floor;
        auto web = t.parts.find("web process");
        std::printf("    %-28s %17s    %17s  (web process %s)\n", name.c_str(), mem_text(f.all).c_str(),
                    mem_text(t.all).c_str(), web == t.parts.end() ? "-" : mem_text(web->second).c_str());
    }
    print_trees("after a minute on the article", floor_minute, tour.steps.back().second);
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

    // The tour, once, beside the floor held open for the same minute.
    Start held;
    Tree floor_minute;
    Tour tour;
    const bool toured = floor_run(bare, env, held, &floor_minute) && tour_run(env, display->name(), tour);
    if (!toured) std::fprintf(stderr, "bench_startup: the tour of the screens failed\n");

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
    {
        std::vector<Tree> f, p;
        for (auto& s : floor) f.push_back(s.tree);
        for (auto& s : program) p.push_back(s.tree);
        print_trees("3 s after the first answer (median of " + std::to_string(kRuns) + ")", median_tree(f),
                    median_tree(p));
    }
    if (toured) print_tour(tour, held.tree, floor_minute);
    std::printf("  %-34s %12s %9.0f ms\n", "first start (new database)", "-", first.ms);
    std::vector<double> trips;
    for (auto& s : floor) trips.push_back(s.trip_ms);
    std::printf("  %-34s %9.3f ms %12s\n", "one message and its reply", median(trips), "");
    std::printf("  %-34s %12s %s\n", "bridge round trip, app_info", "-", rt_text(rt["app_info"]).c_str());
    std::printf("  %-34s %12s %s\n", "bridge round trip, get_setting", "-", rt_text(rt["get_setting"]).c_str());
    return 0;
}

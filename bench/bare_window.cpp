// The floor of the window stack: a bare GTK window with a WebKitGTK view that
// loads a one-line page from a custom scheme, sends one message, gets the
// reply and quits.
//
//   bench_bare_window          runs itself five times under a virtual display
//                              and prints the median figures
//   bench_bare_window --once   one window; prints "answered <rss KiB> <peak KiB>",
//                              then "round trip <ms>" for one message and its reply
//   bench_bare_window --once --hold
//                              the same, then stays open until SIGTERM, so that its
//                              processes can be measured beside the program's
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/desktop.hpp"

namespace {

bool g_hold = false;

// After the first answer the page times 1000 more messages, one after another.
constexpr const char* kPage =
    "<!doctype html><script>const h = webkit.messageHandlers.bench;"
    "h.postMessage('ping').then(async () => { const t0 = performance.now();"
    " for (let i = 0; i < 1000; i++) await h.postMessage('again');"
    " h.postMessage('done ' + (performance.now() - t0) / 1000); });</script>";

void on_page(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* s = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
    webkit_uri_scheme_request_finish(request, s, static_cast<gint64>(std::strlen(kPage)), "text/html");
    g_object_unref(s);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    char* text = jsc_value_to_string(value);
    std::string message = text;
    g_free(text);
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "pong");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    if (message == "ping") {
        auto m = clipwren::testing::memory_of(getpid());
        std::printf("answered %ld %ld\n", m.rss_kib, m.peak_kib);
    } else if (message.rfind("done ", 0) == 0) {
        std::printf("round trip %s ms\n", message.substr(5).c_str());
        if (!g_hold) gtk_main_quit();
    }
    std::fflush(stdout);
    return TRUE;
}

int once() {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, "bench", &on_page, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(&on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://page/index.html");
    g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
    gtk_main();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--once") {
        g_hold = argc > 2 && std::string(argv[2]) == "--hold";
        return once();
    }

    std::string why;
    auto display = clipwren::testing::VirtualDisplay::start(&why);
    if (!display) {
        std::fprintf(stderr, "bench_bare_window: %s\n", why.c_str());
        return 1;
    }
    auto env = clipwren::testing::current_environment();
    env["DISPLAY"] = display->name();
    std::vector<double> ms, trip;
    std::vector<long> peak;
    for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto child = clipwren::testing::Child::spawn("/proc/self/exe", {"--once"}, env);
        if (!child || !child->wait_for_line("answered", std::chrono::seconds(60))) {
            std::fprintf(stderr, "bench_bare_window: the window did not answer\n");
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        long rss = 0, hwm = 0;
        std::sscanf(child->out().c_str(), "answered %ld %ld", &rss, &hwm);
        peak.push_back(hwm);
        if (!child->wait_for_line("round trip", std::chrono::seconds(60))) {
            std::fprintf(stderr, "bench_bare_window: no round trip\n");
            return 1;
        }
        trip.push_back(std::stod(child->out().substr(child->out().find("round trip ") + 11)));
        child->wait(std::chrono::seconds(30));
    }
    std::sort(trip.begin(), trip.end());
    std::sort(ms.begin(), ms.end());
    std::sort(peak.begin(), peak.end());
    std::printf("bare window (median of 5): start to answer %.0f ms, peak resident memory %.0f MB,"
                " message round trip %.3f ms\n",
                ms[2], static_cast<double>(peak[2]) / 1024.0, trip[2]);
    return 0;
}

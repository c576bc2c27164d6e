#include "util/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

#include "util/log.hpp"

namespace clipwren::main_thread {
namespace {

std::atomic<std::thread::id> g_main{};

gboolean run_once(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    try {
        (*fn)();
    } catch (const std::exception& e) {
        log::error("util::main_thread", "main-loop task failed: {}", e.what());
    }
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void bind() { g_main.store(std::this_thread::get_id()); }

bool is_current() { return g_main.load() == std::this_thread::get_id(); }

void post(std::function<void()> fn) {
    // An idle source on the default context: sources of one priority run in the order they were added.
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_once, new std::function<void()>(std::move(fn)), &destroy);
}

}  // namespace clipwren::main_thread

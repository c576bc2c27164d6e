#pragma once
// Waiting on this thread's GTK main loop for work another thread hands back.
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "support/wait.hpp"

namespace clipwren::testing {

// Runs the main loop until the future is ready; nothing when `timeout` (the suite's wait limit) passes first.
template <class T>
std::optional<T> pump_until(std::future<T>& f, std::chrono::seconds timeout = wait_limit()) {
    using namespace std::chrono_literals;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (f.wait_for(0s) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(5ms);
    }
    return f.get();
}

}  // namespace clipwren::testing

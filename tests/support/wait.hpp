#pragma once
// How long the window tests wait for what they are waiting for. Every wait is
// for a condition; the limit is one figure for the whole suite, far above what
// a loaded machine needs, so that reaching it means the condition never came.
// CLIPWREN_TEST_WAIT_SECONDS sets another figure (the page tests read the same).
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace clipwren::testing {

inline constexpr std::chrono::seconds kDefaultWaitLimit{240};

inline std::chrono::seconds wait_limit() {
    static const std::chrono::seconds limit = [] {
        const char* v = std::getenv("CLIPWREN_TEST_WAIT_SECONDS");
        if (v == nullptr || *v == '\0') return kDefaultWaitLimit;
        char* end = nullptr;
        const long s = std::strtol(v, &end, 10);
        return end != v && *end == '\0' && s > 0 ? std::chrono::seconds(s) : kDefaultWaitLimit;
    }();
    return limit;
}

// "after 240 s": for the message of a wait that gave up.
inline std::string after_wait_limit() { return "after " + std::to_string(wait_limit().count()) + " s"; }

// Polls `holds` every `every` until it is true (true) or the limit has passed (false).
inline bool wait_until(const std::function<bool()>& holds,
                       std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
    const auto until = std::chrono::steady_clock::now() + wait_limit();
    for (;;) {
        if (holds()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(every);
    }
}

}  // namespace clipwren::testing

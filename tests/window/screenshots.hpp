#pragma once
// Pictures of the virtual display kept as test artefacts, for people to look
// at (never compared with stored pictures), a check that an area of the screen
// has been drawn, and a fingerprint of an area of the screen to see it change.
// Pictures are taken only when CLIPWREN_UI_ARTEFACTS names a folder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/wait.hpp"

namespace clipwren::testing {

inline void screenshot(const std::string& display, const std::string& name) {
    const char* dir = std::getenv("CLIPWREN_UI_ARTEFACTS");
    if (dir == nullptr || *dir == '\0') return;
    std::filesystem::create_directories(dir);
    std::string cmd = "import -display " + display + " -window root '" +
                      (std::filesystem::path(dir) / (name + ".png")).string() + "' >/dev/null 2>&1";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
}

// True once the area of the screen given as "WxH+X+Y" is no longer one flat colour.
inline bool painted(const std::string& display, const std::string& area) {
    std::string cmd = "import -display " + display + " -window root -crop " + area +
                      " -format '%[fx:standard_deviation>0.02]' info: 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    char buf[16] = {0};
    bool yes = fgets(buf, sizeof buf, p) != nullptr && buf[0] == '1';
    pclose(p);
    return yes;
}

// ImageMagick's answer to `format` for the screen area "WxH+X+Y" (all of
// the screen when empty): "%#" is a digest of its pixels.
inline std::string look(const std::string& display, const std::string& format, const std::string& area = "") {
    std::string cmd = "import -display " + display + " -window root " + (area.empty() ? "" : "-crop " + area + " ") +
                      "-format '" + format + "' info: 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    char buf[128] = {0};
    std::string out = fgets(buf, sizeof buf, p) != nullptr ? buf : "";
    pclose(p);
    return out;
}

// Until the area is painted, up to `limit` (the suite's wait limit).
inline bool wait_for_paint(const std::string& display, const std::string& area,
                           std::chrono::seconds limit = wait_limit()) {
    using namespace std::chrono_literals;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (painted(display, area)) return true;
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

// The same as a condition polled on the main loop: each look blocks the loop
// for a moment, so it looks at most every half second.
inline std::function<bool()> once_painted(const std::string& display, const std::string& area) {
    auto next = std::make_shared<std::chrono::steady_clock::time_point>();
    return [display, area, next] {
        if (std::chrono::steady_clock::now() < *next) return false;
        *next = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        return painted(display, area);
    };
}

}  // namespace clipwren::testing

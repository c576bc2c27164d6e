#pragma once
// The environment the window tests start the real program in.
#include <map>
#include <string>

#include "support/desktop.hpp"
#include "support/temp_dir.hpp"

namespace clipwren::testing {

// A home of its own, no colours, and the given display (if any).
inline std::map<std::string, std::string> program_env(const TempDir& home, const std::string& display) {
    auto env = current_environment();
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    env["HOME"] = home.path().string();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["XDG_CACHE_HOME"] = (home / "cache").string();
    env["XDG_CONFIG_HOME"] = (home / "config").string();
    env["XDG_RUNTIME_DIR"] = home.path().string();
    env["NO_COLOR"] = "1";
    env["NO_AT_BRIDGE"] = "1";
    if (!display.empty()) env["DISPLAY"] = display;
    add_offline_proxy(env);
    return env;
}

}  // namespace clipwren::testing

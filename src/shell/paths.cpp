#include "shell/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace fs = std::filesystem;

namespace clipwren::shell::paths {

Result<fs::path, std::string> data_dir(const Getenv& getenv) {
    const char* xdg = getenv("XDG_DATA_HOME");
    if (xdg != nullptr && fs::path(xdg).is_absolute()) return fs::path(xdg) / kAppFolder;
    const char* home = getenv("HOME");
    std::string home_dir = home != nullptr ? home : "";
    if (home_dir.empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) home_dir = pw->pw_dir;
    }
    if (home_dir.empty() || !fs::path(home_dir).is_absolute()) {
        return err(std::string("unknown path: no home folder was found for the data folder"));
    }
    return fs::path(home_dir) / ".local" / "share" / kAppFolder;
}

Result<fs::path, std::string> data_dir() {
    return data_dir([](const char* name) { return std::getenv(name); });
}

}  // namespace clipwren::shell::paths

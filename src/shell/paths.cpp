/*
 * Works out the per-user folders from the environment and reserves the data folder for one
 * process. The two lookups only compute paths; claim_data_dir() is the step that touches the disk,
 * and it should succeed before anything in the folder is used. Its lock lives in an open file
 * descriptor kept in a process-wide map.
 */
#include "shell/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace fs = std::filesystem;

namespace clipwren::shell::paths {

Result<fs::path, std::string> data_dir(const Getenv& getenv) {
    const char* xdg = getenv("XDG_DATA_HOME");
    if (xdg != nullptr && fs::path(xdg).is_absolute()) return fs::path(xdg) / kAppFolder;
    const char* home = getenv("HOME");
    std::string home_dir = home != nullptr ? home : "";
    // The user database is asked only when HOME is unset or empty. A relative HOME is not replaced
    // from there; it ends in the error below.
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

namespace {

std::mutex g_claims_mu;
// Folder -> the open lock file, kept until the process ends.
std::map<std::string, int>& claims() {
    // Allocated once and not destroyed, so the map stays usable while the process shuts down.
    static auto* held = new std::map<std::string, int>();
    return *held;
}

}  // namespace

Result<void, std::string> claim_data_dir(const fs::path& dir) {
    std::lock_guard lk(g_claims_mu);
    // The key is the path as text, so a repeated claim is recognised only in the same spelling.
    if (claims().contains(dir.string())) return ok_v;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err("Clipwren could not create its data folder " + dir.string() + ": " + ec.message());
    // Only a folder that is ours is tightened; another owner's stays as it is.
    struct stat st {};
    // 077 picks the group and other bits: 0755 & 077 is 055, so the folder is tightened, while
    // 0700 gives 0 and is left alone.
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
        ::chmod(dir.c_str(), 0700) != 0) {
        return err("Clipwren could not make its data folder " + dir.string() + " private: " + std::strerror(errno));
    }
    const fs::path lock = dir / "clipwren.lock";
    // O_CLOEXEC keeps the descriptor out of programs started from here; an inherited copy would
    // hold the lock after this process ends.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return err("Clipwren could not open " + lock.string() + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, because close() may overwrite errno.
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) {
            return err("Clipwren is already running with the data folder " + dir.string() +
                       "; switch to its window, or close it before starting another.");
        }
        return err("Clipwren could not lock " + lock.string() + ": " + std::strerror(e));
    }
    claims()[dir.string()] = fd;
    return ok_v;
}

fs::path web_data_dir(const fs::path& data_dir) { return data_dir / "webview"; }

fs::path web_cache_dir() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && fs::path(xdg).is_absolute()) return fs::path(xdg) / kAppFolder / "webview";
    const char* home = std::getenv("HOME");
    if (home != nullptr && fs::path(home).is_absolute()) return fs::path(home) / ".cache" / kAppFolder / "webview";
    return fs::temp_directory_path() / kAppFolder / "webview";
}

}  // namespace clipwren::shell::paths

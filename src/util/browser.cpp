/*
 * Checks that an address is a web link, then hands it to a launcher program as a child process.
 * The check comes first, so a refused address starts no process. A detached task waits for the
 * child, so callers return without waiting for the browser.
 */
#include "util/browser.hpp"

#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/tasks.hpp"

extern char** environ;

namespace clipwren::browser {

bool is_web_link(std::string_view uri) {
    // GLib needs a NUL-terminated string, which a string_view does not promise.
    const std::string text(uri);
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return false;
    const std::string scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const bool web = (scheme == "http" || scheme == "https") && host != nullptr && *host != '\0';
    g_uri_unref(parsed);
    return web;
}

Result<void, std::string> open_with(const std::string& launcher, std::string_view uri) {
    if (!is_web_link(uri)) return err(std::string("Only http and https addresses are opened in the browser."));
    std::string address(uri);
    std::vector<char*> argv{const_cast<char*>(launcher.c_str()), address.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, launcher.c_str(), nullptr, nullptr, argv.data(), environ);
    // posix_spawnp returns the error number itself; errno is not the place to look.
    if (rc != 0) return err("could not open the browser: " + std::string(std::strerror(rc)));
    // The launcher is left to itself, but its exit is collected so it leaves no zombie.
    tasks::spawn_detached("browser launcher", [pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
    return ok_v;
}

Result<void, std::string> open(std::string_view uri) { return open_with("xdg-open", uri); }

}  // namespace clipwren::browser

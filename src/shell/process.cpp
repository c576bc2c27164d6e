/*
 * Carries out the page's requests to quit or restart: exit() calls the shell's quit callback,
 * relaunch() first sets a flag for the shell to read, and start_again() spawns the path noted at
 * construction.
 */
#include "shell/process.hpp"

#include <spawn.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "util/log.hpp"

extern char** environ;

namespace clipwren::shell::process {

Process::Process() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) exe_.assign(buf, static_cast<std::size_t>(n));
}

void Process::set_quit(std::function<void(int)> quit) {
    std::lock_guard lk(mu_);
    quit_ = std::move(quit);
}

void Process::exit(int status) {
    std::function<void(int)> quit;
    {
        std::lock_guard lk(mu_);
        // Copied under the lock but called outside it, so the callback may use this object without
        // deadlocking.
        quit = quit_;
    }
    if (quit) quit(status);
}

void Process::relaunch() {
    relaunch_.store(true);
    exit(0);
}

bool Process::start_again() const {
    if (exe_.empty()) {
        log::error("shell::process", "could not find the program to start it again");
        return false;
    }
    std::string exe = exe_;
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        log::error("shell::process", "could not start the program again: error {}", rc);
        return false;
    }
    return true;
}

}  // namespace clipwren::shell::process

/*
 * Runs programs on a private X server and collects what they print. A display is started by
 * forking Xvfb and reading the number it reports through a pipe; a child is spawned with both
 * outputs on pipes, and one pump moves their bytes into buffers while callers wait for a line or
 * for the exit. The objects own their processes, so destroying one ends and reaps its process. The
 * remaining functions prepare a child's environment, block outside network access and read memory
 * figures from /proc.
 */
#include "support/desktop.hpp"
#include "support/wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace clipwren::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// The pointers refer to the strings inside `v`, so `v` must stay alive and unchanged until the
// exec or spawn call has used them. The closing null marks the end of the array.
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Polls every 10 ms instead of blocking, which lets the caller turn to a stronger signal. False
// means the time ran out or waitpid failed.
bool reap(pid_t pid, int* status, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0) return false;
        if (Clock::now() >= until) return false;
        usleep(10 * 1000);
    }
}

}  // namespace

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(std::string* why) {
    std::string xvfb = find_program("Xvfb");
    if (xvfb.empty()) {
        if (why) *why = "Xvfb is not installed (Debian package xvfb)";
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    std::vector<std::string> args = {xvfb,  "-displayfd", "3",      "-nolisten",   "tcp",
                                     "-noreset", "-screen", "0", "1280x1024x24"};
    auto argv = c_strings(args);
    // Taken before the fork so that the child can compare it with its own parent.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The server goes with the test process, even when that one is killed. With -noreset it
        // does not restart when its last client leaves, so programs can follow one another.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl. If it was already gone, the
        // parent id differs and the child leaves by itself.
        if (getppid() != parent) _exit(1);
        // The display number comes back on fd 3; Xvfb's own chatter is dropped.
        dup2(fds[1], 3);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(xvfb.c_str(), argv.data());
        _exit(127);
    }
    // With the parent's write end closed, a server that exits early gives end of file on the read
    // end, and the loop below stops without waiting out the limit.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        if (why) *why = std::string("Xvfb could not be started: ") + std::strerror(errno);
        return nullptr;
    }
    std::string number;
    auto until = Clock::now() + wait_limit();
    // The number may arrive in pieces, so only the newline proves it complete: "9" then "9\n"
    // gives display ":99", not ":9".
    while (number.find('\n') == std::string::npos && Clock::now() < until) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        if (why) *why = "Xvfb did not report its display " + after_wait_limit();
        return nullptr;
    }
    number.resize(number.find('\n'));
    return std::unique_ptr<VirtualDisplay>(new VirtualDisplay(pid, ":" + number));
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    if (!reap(pid_, &st, std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
    }
}

VirtualDisplay* process_display(std::string* why) {
    static std::string reason;
    // The start is tried once per process. After a failure, later calls return null again with the
    // reason kept from that attempt.
    static std::unique_ptr<VirtualDisplay> display = VirtualDisplay::start(&reason);
    if (!display && why) *why = reason;
    return display.get();
}

std::unique_ptr<Child> Child::spawn(const std::string& program, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env) {
    int out[2], errp[2];
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    if (pipe2(errp, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    auto argv = c_strings(argv_s);
    auto envp = c_strings(env_s);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends, or the pipes would never report end of file after the
    // child has gone.
    close(out[1]);
    close(errp[1]);
    if (rc != 0) {
        close(out[0]);
        close(errp[0]);
        return nullptr;
    }
    return std::unique_ptr<Child>(new Child(pid, out[0], errp[0]));
}

Child::~Child() {
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
    }
}

// A time-out also returns true, since it only means nothing has arrived yet. A pipe at its end is
// closed and set to -1, so later calls skip it and false comes once both are gone.
bool Child::pump(std::chrono::milliseconds timeout) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return false;
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(timeout.count())) <= 0) return true;
    for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        bool is_out = fds[i].fd == out_fd_;
        if (got <= 0) {
            close(fds[i].fd);
            (is_out ? out_fd_ : err_fd_) = -1;
            continue;
        }
        (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
    }
    return true;
}

bool Child::wait_for_line(const std::string& text, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    for (;;) {
        // Only whole lines count.
        auto end = out_.rfind('\n');
        // `scanned_` is the start of the first line not yet examined. With "ready\npar" and the
        // text "ready", the last newline is at 5, the match ends there and `scanned_` becomes 6;
        // "par" waits for its newline. Lines after a match stay available to the next call, while
        // passed lines are not searched again.
        if (end != std::string::npos && end >= scanned_) {
            auto pos = out_.find(text, scanned_);
            if (pos != std::string::npos && pos + text.size() <= end) {
                scanned_ = out_.find('\n', pos) + 1;
                return true;
            }
            scanned_ = end + 1;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        if (!pump(std::min(left, std::chrono::milliseconds(100)))) return false;
    }
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (r < 0 || Clock::now() >= until) return std::nullopt;
        // Reading while waiting keeps a talkative child from blocking on a full pipe and never
        // exiting. Once both pipes have ended, the sleep keeps this loop from spinning.
        if (!pump(std::chrono::milliseconds(50))) usleep(10 * 1000);
    }
    // The child is reaped and its id may be reused, so the destructor must no longer signal it.
    pid_ = -1;
    // What the child wrote before it ended; helpers it started may hold the pipes a little longer.
    auto drain_until = Clock::now() + std::chrono::milliseconds(500);
    while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < drain_until) pump(std::chrono::milliseconds(50));
    return status;
}

std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        // Splits at the first equals sign, so "A=b=c" gives the key "A" and the value "b=c".
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return env;
}

namespace {
// Port 9 (discard) has no listener here: a connection there is refused at once.
constexpr const char* kClosedProxy = "http://127.0.0.1:9";
constexpr const char* kProxyVars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
}  // namespace

void add_offline_proxy(std::map<std::string, std::string>& env) {
    for (const char* name : kProxyVars) env[name] = kClosedProxy;
    // Exceptions left in these variables would let the hosts they list bypass the closed proxy.
    env.erase("no_proxy");
    env.erase("NO_PROXY");
}

void use_offline_proxy() {
    for (const char* name : kProxyVars) setenv(name, kClosedProxy, 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
}

Memory memory_of(pid_t pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    // Takes each line's label, then a number for the two wanted ones, and discards the rest,
    // including the unit. If the process has no readable status file, both fields stay -1.
    while (in >> key) {
        if (key == "VmRSS:") in >> m.rss_kib;
        else if (key == "VmHWM:") in >> m.peak_kib;
        std::string rest;
        std::getline(in, rest);
    }
    return m;
}

}  // namespace clipwren::testing

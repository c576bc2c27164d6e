/*
 * Starts child programs, each in a process group of its own, and sees them to their end. spawn()
 * makes the pipes and starts the program by fork and exec when it is bound, else by posix_spawn;
 * the Child it gives owns the pipe ends and the duty to reap. The stage runner and the capture run
 * share one pattern: poll both pipes until they end, then wait for the exit, looking at a flag or
 * deadline in between. Bound programs stand in one set under one lock, which reaping,
 * end_programs() and end_orphans() all rely on. Orphans of an earlier run are found through /proc
 * by an environment entry.
 */
#include "proc/mod.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <thread>


#include "util/tasks.hpp"
#include "util/text.hpp"
#include "jobs/runner.hpp"

extern char** environ;

namespace clipwren::proc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 64 * 1024;

// Leaves -1 behind, so a second call does nothing; release() and close_pipes count on that after
// an early close.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// An exit with 3 gives code 3. A kill by SIGKILL gives signal 9 and no code, and the missing code
// is what makes success() false.
ExitStatus from_wait_status(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) {
        s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        s.signal = WTERMSIG(st);
    }
    return s;
}

// Gives -1 when the headers or the kernel lack the call; the wait loops then fall back to short
// sleeps.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

// Bytes are joined with OR, so a top bit set in one of them survives: 0x61 | 0xC3 is 0xE3, not
// below 0x80. An empty line counts as ASCII.
bool is_ascii(std::string_view s) {
    unsigned char any = 0;
    for (char c : s) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

// Splits a byte stream into lines; a carriage return before the line feed goes too.
class LineSplitter {
public:
    // An unfinished line waits in buf_ for the next chunk: "ab\ncd" and then "e\n" give "ab" and
    // "cde". The view handed to on_line is good only during the call, so a receiver that keeps the
    // line must copy it.
    template <class F>
    void push(std::string_view bytes, F&& on_line) {
        std::size_t start = 0;
        for (;;) {
            auto nl = bytes.find('\n', start);
            if (nl == std::string_view::npos) break;
            // With nothing held over, the line is passed straight from the chunk without a copy.
            if (buf_.empty()) {
                emit(bytes.substr(start, nl - start), on_line);
            } else {
                buf_.append(bytes.substr(start, nl - start));
                emit(buf_, on_line);
                buf_.clear();
            }
            start = nl + 1;
        }
        buf_.append(bytes.substr(start));
    }

    // Gives out a last line that had no line feed. Text that ended in a line feed leaves buf_
    // empty, so no extra empty line appears.
    template <class F>
    void finish(F&& on_line) {
        if (!buf_.empty()) {
            emit(buf_, on_line);
            buf_.clear();
        }
    }

private:
    template <class F>
    static void emit(std::string_view line, F& on_line) {
        // Just one carriage return goes. It is looked for on the whole line, so a "\r\n" split
        // between two reads is still handled.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (is_ascii(line)) {
            on_line(line);
            return;
        }
        // Decoding waits for the whole line: done chunk by chunk, it would spoil a character whose
        // bytes fell into two reads.
        const std::string text = text::lossy_utf8(line);
        on_line(std::string_view(text));
    }

    std::string buf_;
};

// Keeps the newest lines up to its capacity, so a program that floods standard error cannot make
// the stored text grow in number of lines.
class Ring {
public:
    explicit Ring(std::size_t cap) : cap_(cap) {}
    void push(std::string line) {
        if (lines_.size() == cap_) lines_.pop_front();
        lines_.push_back(std::move(line));
    }
    std::string joined() const {
        std::string out;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (i > 0) out += '\n';
            out += lines_[i];
        }
        return out;
    }

private:
    std::size_t cap_;
    std::deque<std::string> lines_;
};

// Reads what one pipe has now; false once it has ended.
bool drain_once(int fd, std::string& chunk) {
    // One read per call, and only after poll has reported the pipe: the pipes are blocking, so a
    // second read could hang and leave the control flag or deadline unheeded.
    chunk.resize(kReadSize);
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            chunk.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            chunk.clear();
            return true;
        }
        // End of file and a real read error end up the same here, so the caller closes the pipe
        // and its loop can finish.
        chunk.clear();
        return false;
    }
}

// A name that decoding would change is not valid UTF-8; the plain word "program" stands in for it
// to keep the error message readable.
std::string program_label(const std::filesystem::path& program) {
    std::string name = program.filename().string();
    if (name.empty() || text::lossy_utf8(name) != name) return "program";
    return name;
}

// The division cuts off the fraction, so 1 is added to avoid waking just before the time: 99.4 ms
// left gives 100. A past time gives 0 and never a negative number, which poll would take as "wait
// for ever".
int ms_until(Clock::time_point t) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    if (d <= 0) return 0;
    return static_cast<int>(d) + 1;
}

// Pause and cancel look the same from here: both kill the program and are reported as interrupted.
bool stop_requested(const ControlFlag& control) {
    auto v = control.load(std::memory_order_acquire);
    return v == 1 || v == 2;
}

}  // namespace

std::string ExitStatus::describe() const {
    // The signal is looked at only when there is no code. A signal number without a known short
    // name is shown as the number alone.
    if (code) return "exit status: " + std::to_string(*code);
    std::string s = "signal: " + std::to_string(signal);
    if (const char* abbrev = ::sigabbrev_np(signal)) s += std::string(" (SIG") + abbrev + ")";
    return s;
}

std::string os_error_text(int error_number) { return std::strerror(error_number); }


// Runs the same splitter and ring as the stage runner: "a\nb\nc\n" with a count of 2 gives "b\nc".
std::string last_lines(std::string_view text, std::size_t count) {
    Ring ring(count);
    LineSplitter split;
    auto push = [&](std::string_view line) { ring.push(std::string(line)); };
    split.push(text, push);
    split.finish(push);
    return ring.joined();
}

// --- Child -------------------------------------------------------------------

namespace {

// Bound programs not yet reaped, by pid (each leads its own group). Leaked on
// purpose: the exit handler may run while statics are being destroyed.
std::mutex& bound_mu() {
    static auto* mu = new std::mutex;
    return *mu;
}
// Touch this set only with bound_mu() held.
std::set<pid_t>& bound_groups() {
    static auto* groups = new std::set<pid_t>;
    return *groups;
}

// Signals a program starts with at their default action, whatever we do with them.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

// Both numbers are borrowed from spawn(); the start functions copy them onto 1 and 2 and leave
// closing to the caller.
struct Streams {
    int out = -1;     // the child's standard output, or -1 for the null device
    int err = -1;     // the same for standard error
};

// The child's failure before its program runs: the error number to the parent, then out.
[[noreturn]] void child_failed(int report, int e) {
    // So small a pipe write is never split, so the parent reads a whole number or nothing. _exit
    // then skips the exit handlers and output buffers copied from the parent.
    [[maybe_unused]] auto n = ::write(report, &e, sizeof e);
    ::_exit(127);
}

// The child side of a bound start: system calls only, no allocation.
[[noreturn]] void exec_bound(const char* program, char* const* argv, char* const* envp, Streams io, const char* cwd,
                             pid_t parent, int report) {
    if (::setpgid(0, 0) != 0) child_failed(report, errno);
    // The kernel sends this when the thread that forked ends, so that thread has to outlive the
    // program. run_spec and capture start and wait on the same thread.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(report, errno);
    // A parent that died before the line above sends no signal: look.
    if (::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Exec resets caught signals but leaves ignored ones ignored, so the reset is done by hand. It
    // must come before the mask is opened below, or a pending signal could run one of our handlers
    // in the child.
    for (int s : kDefaultSignals) ::sigaction(s, &dfl, nullptr);
    // The copies made by dup2 lose close-on-exec, so 0, 1 and 2 reach the program while null_fd
    // itself closes at the exec.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) child_failed(report, errno);
    if (::dup2(null_fd, 0) < 0 || ::dup2(io.out >= 0 ? io.out : null_fd, 1) < 0 ||
        ::dup2(io.err >= 0 ? io.err : null_fd, 2) < 0) {
        child_failed(report, errno);
    }
    // Comes before execve, so a relative program path is looked up from this folder.
    if (cwd != nullptr && ::chdir(cwd) != 0) child_failed(report, errno);
    // The parent blocked every signal before the fork and a mask outlives exec; without this the
    // program would start deaf to SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    child_failed(report, errno);
}

// fork and exec, for a program that must die with us: posix_spawn cannot ask
// for the parent-death signal. Gives 0 and the pid, or the error number.
int start_bound(const char* program, char* const* argv, char* const* envp, Streams io, const char* cwd,
                pid_t& pid_out) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    // Taken before the fork: the child compares it with getppid() to notice that its parent has
    // already gone.
    const pid_t parent = ::getpid();
    // None of our signal handlers may run in the child before it execs.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) exec_bound(program, argv, envp, io, cwd, parent, report[1]);
    // Saved before the calls below can change errno. The parent's copy of the write end has to be
    // closed before the read, or the pipe would never seem to end.
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return fork_error;
    }
    // The child does the same; whichever runs first, the group exists from here on.
    ::setpgid(pid, pid);
    int child_error = 0;
    ssize_t n;
    // Blocks until the child has either replaced itself by the program or reported why not, so a
    // bad path is an error of the start and not an odd exit later.
    do {
        n = ::read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // The report pipe closes unwritten when the exec succeeds.
    if (n == 0) {
        pid_out = pid;
        return 0;
    }
    // The failed child has already left by _exit(127); it is reaped here because no Child will
    // exist to do it.
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A read that failed or came up short holds no usable error number, so ECHILD stands in.
    return n == static_cast<ssize_t>(sizeof child_error) ? child_error : ECHILD;
}

// The start for programs that may outlive this process. It sets up the same streams, signals,
// folder and group as exec_bound, but not the parent-death signal.
int start_spawned(const char* program, char* const* argv, char* const* envp, const SpawnSpec& spec, Streams io,
                  pid_t& pid_out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (int fd : {1, 2}) {
        const int from = fd == 1 ? io.out : io.err;
        if (from >= 0) {
            posix_spawn_file_actions_adddup2(&actions, from, fd);
        } else {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
        }
    }
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : kDefaultSignals) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group led by the child. Child::kill() depends on it, since it signals
    // the group numbered like the child.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The error number is the return value here, not errno. No PATH search is made: a bare name is
    // looked for in the working folder.
    int rc = ::posix_spawn(&pid_out, program, &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

}  // namespace

// On failure every pipe end is closed again. On success the Child owns the two read ends, which
// are -1 when no pipes were asked for.
Result<Child, int> Child::spawn(const SpawnSpec& spec) {
    // The -1 marks let close_pipes run whichever of the two pipe2 calls failed.
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    auto close_pipes = [&] {
        for (int* p : {out_pipe, err_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if (spec.pipes) {
        // Close-on-exec, so that a program started at the same time by another
        // thread never holds our pipes open.
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
            // Kept before close() can overwrite errno.
            int e = errno;
            close_pipes();
            return err(e);
        }
    }
    // Left as it is when there are neither pipes nor an output_fd, which sends both outputs to the
    // null device.
    Streams io;
    if (spec.pipes) {
        io = {out_pipe[1], err_pipe[1]};
    } else if (spec.output_fd >= 0) {
        io = {spec.output_fd, spec.output_fd};
    }

    const std::string program = spec.program.string();
    // Holds bare pointers into `program` and spec.args, so both must stay unchanged until the
    // start call returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    std::vector<char*> envp;
    char** env = environ;
    // Without extra entries the program gets our own environment directly and no copy is built.
    if (!spec.extra_env.empty()) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            std::string_view entry(*e);
            bool replaced = false;
            for (const auto& [k, v] : spec.extra_env) {
                // The "=" check keeps longer names apart: for the key PATH, "PATH=/bin" is dropped
                // but "PATHS=/x" stays, because its character at index 4 is "S".
                if (entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=') replaced = true;
            }
            if (!replaced) env_store.emplace_back(entry);
        }
        for (const auto& [k, v] : spec.extra_env) env_store.push_back(k + "=" + v);
        // Pointers are taken only once env_store has stopped growing; a later push_back could move
        // the strings and leave them dangling.
        for (auto& s : env_store) envp.push_back(s.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    int rc = 0;
    if (spec.bound) {
        // Registered under the lock before anyone can ask end_programs() for it.
        std::lock_guard lk(bound_mu());
        rc = start_bound(program.c_str(), argv.data(), env, io, spec.cwd ? spec.cwd->c_str() : nullptr, pid);
        if (rc == 0) bound_groups().insert(pid);
    } else {
        rc = start_spawned(program.c_str(), argv.data(), env, spec, io, pid);
    }
    // The parent must let go of the write ends, or the read ends would stay open after the program
    // has gone and the poll loops would never finish.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (rc != 0) {
        close_pipes();
        return err(rc);
    }

    Child c;
    c.pid_ = pid;
    c.bound_ = spec.bound;
    c.out_fd_ = out_pipe[0];
    c.err_fd_ = err_pipe[0];
    // The child has not been reaped yet, so its number cannot have passed to another process.
    c.pidfd_ = open_pidfd(pid);
    return c;
}

// The source is left with pid -1 and no descriptors, so its destructor kills and closes nothing.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      bound_(std::exchange(o.bound_, false)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      status_(std::move(o.status_)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // Assigning over a child that still runs kills and reaps it first.
        release();
        pid_ = std::exchange(o.pid_, -1);
        bound_ = std::exchange(o.bound_, false);
        out_fd_ = std::exchange(o.out_fd_, -1);
        err_fd_ = std::exchange(o.err_fd_, -1);
        pidfd_ = std::exchange(o.pidfd_, -1);
        status_ = std::move(o.status_);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    // A reaped child is not signalled, as its number may be in use again. One not yet reaped must
    // be waited for, or it would remain a zombie.
    if (pid_ > 0 && !status_) kill_and_wait();
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(pidfd_);
    pid_ = -1;
}

void Child::close_stdout() { close_fd(out_fd_); }
void Child::close_stderr() { close_fd(err_fd_); }

// Takes no lock itself: for a bound child the caller must already hold bound_mu().
void Child::reaped_now(int wait_status) {
    status_ = from_wait_status(wait_status);
    if (bound_) bound_groups().erase(pid_);
}

Result<std::optional<ExitStatus>, int> Child::try_wait() {
    // A process can be reaped only once, so the stored status answers all later calls.
    if (status_) return std::optional<ExitStatus>(status_);
    // A bound child leaves the list in the same step as it is reaped, so that
    // end_programs() never signals a group whose number was given away again.
    std::unique_lock<std::mutex> lk;
    if (bound_) lk = std::unique_lock(bound_mu());
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return err(errno);
    // Still running: an empty value, which is not an error.
    if (r == 0) return std::optional<ExitStatus>();
    reaped_now(st);
    return std::optional<ExitStatus>(status_);
}

// A bound child is waited for in two steps. WNOWAIT leaves it a zombie that keeps its number, so
// the long wait needs no lock; try_wait() then reaps it under the lock. Holding the lock all along
// would block end_programs() and every other bound start.
Result<ExitStatus, int> Child::wait() {
    if (status_) return *status_;
    if (bound_) {
        // Wait without reaping, then reap under the lock (see try_wait).
        siginfo_t info{};
        int r;
        do {
            r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return err(errno);
        auto now = try_wait();
        if (!now.ok()) return err(now.error());
        if (now->has_value()) return **now;
    }
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return err(errno);
    std::unique_lock<std::mutex> lk;
    if (bound_) lk = std::unique_lock(bound_mu());
    reaped_now(st);
    return *status_;
}

void Child::kill() {
    // More than a shortcut: with pid_ at -1 the fallback below would be kill(-1), which signals
    // every process we are allowed to reach.
    if (pid_ <= 0 || status_) return;
    // The child leads its own group: this reaches the programs it started too.
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

void Child::kill_and_wait() {
    kill();
    (void)wait();
}

// --- the stage runner ----------------------------------------------------------

namespace {

// run() writes this text into the environment and end_orphans() compares it byte for byte, so both
// must go through here. "/data/x/../a/" and "/data/a" both give "/data/a". Symbolic links are not
// resolved.
std::string project_tag(const std::filesystem::path& dir) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(dir, ec);
    auto normal = (ec ? dir : abs).lexically_normal();
    // "a/." and "a/" name the folder "a".
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal.string();
}

// From the given spec only fields such as extra_env count; program, args and bound are
// overwritten. The line callbacks run on this thread, so a slow one delays the look at the control
// flag.
Result<ProcOutput, RunFailure> run_spec(const ControlFlag& control, SpawnSpec spec, const RunOpts& opts,
                                        const LineFn& on_line) {
    spec.program = opts.program;
    spec.args = opts.args;
    spec.bound = true;
    auto spawned = Child::spawn(spec);
    if (!spawned.ok()) {
        return err(RunFailure{FailureKind::fatal,
                              "could not start " + program_label(opts.program) + ": " + os_error_text(spawned.error())});
    }
    Child child = std::move(spawned).value();

    ProcOutput out;
    Ring ring(kStderrLines);
    LineSplitter out_lines, err_lines;
    auto on_out = [&](std::string_view line) {
        if (on_line) on_line(line);
        if (opts.capture_stdout) {
            out.stdout += line;
            out.stdout += '\n';
        }
    };
    auto on_err = [&](std::string_view line) {
        if (on_line) on_line(line);
        ring.push(std::string(line));
    };
    // The program is killed and reaped before the caller hears of the interruption.
    auto interrupted = [&]() -> Result<ProcOutput, RunFailure> {
        child.kill_and_wait();
        return err(RunFailure{FailureKind::interrupted, {}});
    };

    thread_local std::minstd_rand rng{std::random_device{}()};
    // Due at once, so a stop requested before the start is noticed on the first pass.
    auto next_tick = Clock::now();
    std::string chunk;
    while (child.stdout_fd() >= 0 || child.stderr_fd() >= 0) {
        // Judged by the clock and not by a poll time-out: a program that writes without pause
        // would keep poll from ever timing out.
        if (Clock::now() >= next_tick) {
            if (stop_requested(control)) return interrupted();
            next_tick = Clock::now() + kTick;
        }
        pollfd fds[2];
        int n = 0;
        if (child.stdout_fd() >= 0) fds[n++] = {child.stdout_fd(), POLLIN, 0};
        if (child.stderr_fd() >= 0) fds[n++] = {child.stderr_fd(), POLLIN, 0};
        int rc = ::poll(fds, static_cast<nfds_t>(n), ms_until(next_tick));
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        // Serve ready pipes in a random order so that a busy one never starves the other.
        if (n == 2 && (rng() & 1u)) std::swap(fds[0], fds[1]);
        for (int i = 0; i < n; ++i) {
            // Any event counts, not just POLLIN. A closed pipe may report a hang-up alone, and the
            // read must still happen to see the end.
            if (fds[i].revents == 0) continue;
            // Worked out before close_stdout() can turn that descriptor into -1.
            const bool is_out = fds[i].fd == child.stdout_fd();
            const bool open = drain_once(fds[i].fd, chunk);
            if (is_out) {
                out_lines.push(chunk, on_out);
                if (!open) {
                    out_lines.finish(on_out);
                    child.close_stdout();
                }
            } else {
                err_lines.push(chunk, on_err);
                if (!open) {
                    err_lines.finish(on_err);
                    child.close_stderr();
                }
            }
        }
    }

    // Both pipes have ended, yet the program may still run: keep obeying the flag.
    for (;;) {
        auto st = child.try_wait();
        // A program that cannot be started is fatal, but failing to ask for its status is
        // transient.
        if (!st.ok()) return err(RunFailure{FailureKind::transient, os_error_text(st.error())});
        if (st->has_value()) {
            const ExitStatus& s = **st;
            out.success = s.success();
            out.code = s.code;
            out.stderr = ring.joined();
            return out;
        }
        if (Clock::now() >= next_tick) {
            if (stop_requested(control)) return interrupted();
            next_tick = Clock::now() + kTick;
        }
        // The pidfd wakes the poll as soon as the program exits; without one the loop looks again
        // after 1 to 5 ms.
        if (child.exit_fd() >= 0) {
            pollfd p{child.exit_fd(), POLLIN, 0};
            ::poll(&p, 1, ms_until(next_tick));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(ms_until(next_tick), 1, 5)));
        }
    }
}

}  // namespace

Result<ProcOutput, RunFailure> run_controlled(const ControlFlag& control, const RunOpts& opts, const LineFn& on_line) {
    return run_spec(control, SpawnSpec{}, opts, on_line);
}

Result<ProcOutput, jobs::runner::StageError> run(const jobs::runner::StageCtx& ctx, const RunOpts& opts,
                                                 const LineFn& on_line) {
    using jobs::runner::StageError;
    SpawnSpec spec;
    // Programs started by this one inherit the entry too, so end_orphans() can find them as well.
    spec.extra_env = {{kProjectEnv, project_tag(ctx.dir)}};
    auto r = run_spec(*ctx.control, std::move(spec), opts, on_line);
    if (r.ok()) return std::move(r).value();
    switch (r.error().kind) {
        case FailureKind::interrupted: return err(StageError::interrupted());
        case FailureKind::transient: return err(StageError::transient(std::move(r.error().message)));
        case FailureKind::fatal: break;
    }
    return err(StageError::fatal(std::move(r.error().message)));
}

// --- capture runs ----------------------------------------------------------------

Result<Captured, CaptureFailure> capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit, const std::function<bool()>& stop) {
    // A probe can take many seconds: the command pool does not wait behind it.
    tasks::Blocking waiting;
    SpawnSpec spec;
    spec.program = program;
    spec.args = args;
    spec.bound = true;
    auto spawned = Child::spawn(spec);
    if (!spawned.ok()) return err(CaptureFailure{CaptureFailure::Kind::start, spawned.error()});
    Child child = std::move(spawned).value();

    // Set after the start, so the time spent starting is not counted.
    const auto deadline = Clock::now() + limit;
    // With a stop to hear, no wait is longer than this.
    constexpr int kStopLook = 25;
    // A stop function cannot wake poll, so waits are cut short to ask it again: with 10 s left the
    // wait is 25 ms.
    auto wait_ms = [&] { return stop ? std::min(ms_until(deadline), kStopLook) : ms_until(deadline); };
    auto stopped = [&] { return stop && stop(); };
    Captured c;
    std::string chunk;
    // A pipe ends only when its last writer closes it. If the program exits but something it
    // started keeps an output open, this loop goes on until the limit.
    while (child.stdout_fd() >= 0 || child.stderr_fd() >= 0) {
        if (Clock::now() >= deadline) {
            child.kill_and_wait();
            return err(CaptureFailure{CaptureFailure::Kind::timed_out, 0});
        }
        if (stopped()) {
            child.kill_and_wait();
            return err(CaptureFailure{CaptureFailure::Kind::stopped, 0});
        }
        pollfd fds[2];
        int n = 0;
        if (child.stdout_fd() >= 0) fds[n++] = {child.stdout_fd(), POLLIN, 0};
        if (child.stderr_fd() >= 0) fds[n++] = {child.stderr_fd(), POLLIN, 0};
        int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms());
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            const bool is_out = fds[i].fd == child.stdout_fd();
            const bool open = drain_once(fds[i].fd, chunk);
            (is_out ? c.out : c.err) += chunk;
            if (!open) is_out ? child.close_stdout() : child.close_stderr();
        }
    }
    for (;;) {
        auto st = child.try_wait();
        if (!st.ok()) return err(CaptureFailure{CaptureFailure::Kind::wait, st.error()});
        if (st->has_value()) {
            c.status = **st;
            return c;
        }
        // The limit still holds here, for a program that closed its outputs and runs on.
        if (Clock::now() >= deadline) {
            child.kill_and_wait();
            return err(CaptureFailure{CaptureFailure::Kind::timed_out, 0});
        }
        if (stopped()) {
            child.kill_and_wait();
            return err(CaptureFailure{CaptureFailure::Kind::stopped, 0});
        }
        if (child.exit_fd() >= 0) {
            pollfd p{child.exit_fd(), POLLIN, 0};
            ::poll(&p, 1, wait_ms());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(ms_until(deadline), 1, 5)));
        }
    }
}

Result<ProcOutput, std::string> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                            int timeout_seconds) {
    // A negative time-out becomes 0, and a limit of 0 times out on the first pass.
    auto c = capture(program, args, std::chrono::seconds(std::max(timeout_seconds, 0)));
    if (!c.ok()) {
        switch (c.error().kind) {
            case CaptureFailure::Kind::start:
                return err("could not start the program: " + os_error_text(c.error().os_error));
            case CaptureFailure::Kind::timed_out:
                return err(std::string("it took too long to respond"));
            case CaptureFailure::Kind::wait:
                return err(os_error_text(c.error().os_error));
            case CaptureFailure::Kind::stopped:  // this run has no stop to hear
                return err(std::string("it was stopped"));
        }
    }
    ProcOutput out;
    out.stdout = text::lossy_utf8(c->out);
    out.stderr = last_lines(text::lossy_utf8(c->err), kStderrLines);
    out.success = c->status.success();
    out.code = c->status.code;
    return out;
}

// Only sends the signal: nothing is reaped and the set stays as it is. Under the lock each listed
// number still belongs to an unreaped child, so no foreign group is hit.
void end_programs() {
    std::lock_guard lk(bound_mu());
    for (pid_t pid : bound_groups()) ::kill(-pid, SIGKILL);
}

namespace {

// What /proc tells of one process: its group and whether it is a zombie.
struct ProcStat {
    pid_t group = 0;
    bool zombie = false;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // The name in parentheses may hold spaces and brackets itself, as in "12 (a) b) S 1 12", so
    // fields are counted from the last bracket. There the state is "S", the parent 1 and the group
    // 12.
    auto paren = all.rfind(')');
    // Also taken when the process has gone, as the text is then empty.
    if (paren == std::string::npos || paren + 2 >= all.size()) return std::nullopt;
    ProcStat st;
    st.zombie = all[paren + 2] == 'Z';
    // ") S ppid pgrp ..."
    long ppid = 0, pgrp = 0;
    if (std::sscanf(all.c_str() + paren + 1, " %*c %ld %ld", &ppid, &pgrp) != 2) return std::nullopt;
    st.group = static_cast<pid_t>(pgrp);
    return st;
}

// Entries in environ end with a zero byte and are compared whole, so the mark for "/data/a" does
// not match "/data/ab". A file that cannot be opened counts as no match.
bool carries(pid_t pid, std::string_view entry) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    if (!in) return false;
    std::string env((std::istreambuf_iterator<char>(in)), {});
    std::size_t start = 0;
    while (start < env.size()) {
        auto end = env.find('\0', start);
        if (end == std::string::npos) end = env.size();
        if (std::string_view(env).substr(start, end - start) == entry) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::size_t end_orphans(const std::filesystem::path& project_dir) {
    const std::string entry = std::string(kProjectEnv) + "=" + project_tag(project_dir);
    const pid_t self = ::getpid();
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = d.path().filename().string();
        // Only names made of digits are processes; /proc holds other entries too.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self || !carries(pid, entry)) continue;
        auto st = proc_stat(pid);
        if (!st || st->zombie) continue;
        {
            // A program of ours that still runs is no orphan.
            std::lock_guard lk(bound_mu());
            // Judged by group, so programs started by a running bound program are spared as well
            // while they stay in its group.
            if (bound_groups().count(st->group) > 0) continue;
        }
        ::kill(pid, SIGKILL);
        found.push_back(pid);
    }
    // Killed is not yet gone: a program inside a write finishes it first.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (pid_t pid : found) {
        for (;;) {
            auto st = proc_stat(pid);
            // A zombie counts as gone: it runs no more code, and reaping it is its own parent's
            // part.
            if (!st || st->zombie || Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Counts the processes signalled, including one that outlasted the deadline.
    return found.size();
}

// "-x.mp4" in the folder /data gives "file:/data/-x.mp4". If the absolute path cannot be found,
// the path is used as given after the prefix.
std::string ffmpeg_file_arg(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    return "file:" + (ec ? p : abs).string();
}

}  // namespace clipwren::proc

/*
 * Starts other programs with posix_spawn, reads their output through pipes and collects their exit
 * status. A Child owns the process id and the descriptors, and ends and reaps a program still
 * running when it is dropped. run_controlled passes lines on while they arrive and obeys a stop
 * flag; capture gathers raw bytes under a deadline. Both first read until the two pipes have ended
 * and then wait for the exit. run and run_capture turn their failures into the errors their own
 * callers expect.
 */
#include "pipeline/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <thread>


#include "util/text.hpp"
#include "jobs/runner.hpp"

extern char** environ;

namespace clipwren::pipeline::proc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 64 * 1024;

// Resets the variable to -1, so closing the same descriptor twice does nothing and cannot hit a
// number the system has since reused.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A normal exit fills code and a death by signal fills signal, leaving code empty; describe relies
// on that difference.
ExitStatus from_wait_status(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) {
        s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        s.signal = WTERMSIG(st);
    }
    return s;
}

// A pidfd becomes readable when the process ends, which lets poll wait for the exit. Where the
// system call is absent or fails the result is -1, and the wait loops fall back to short sleeps.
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

// ORs the bytes together, so one byte of 0x80 or more leaves the top bit set: 0x61 | 0xC3 is 0xE3,
// not ASCII. An empty string counts as ASCII.
bool is_ascii(std::string_view s) {
    unsigned char any = 0;
    for (char c : s) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

// Splits a byte stream into lines; a carriage return before the line feed goes too.
class LineSplitter {
public:
    // A line may arrive over several calls: after "ab", pushing "c\nd" emits "abc" and keeps "d"
    // in buf_. The view given to on_line may point into buf_ or a temporary, so a callback must
    // copy what it wants to keep.
    template <class F>
    void push(std::string_view bytes, F&& on_line) {
        std::size_t start = 0;
        for (;;) {
            auto nl = bytes.find('\n', start);
            if (nl == std::string_view::npos) break;
            // With nothing held over, the line lies whole inside bytes and is passed on without a
            // copy.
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

    // Emits a last line that had no line feed. Input that ended in a line feed leaves buf_ empty,
    // so no extra empty line appears.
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
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // ASCII is already valid UTF-8 and goes through uncopied. Other text is converted a whole
        // line at a time, so a character split between two reads has been joined again by then.
        if (is_ascii(line)) {
            on_line(line);
            return;
        }
        const std::string text = text::lossy_utf8(line);
        on_line(std::string_view(text));
    }

    std::string buf_;
};

// Keeps the newest cap_ lines and drops the oldest: with room for two, pushing a, b and c leaves
// "b\nc" from joined, without a line feed at the end.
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
    // Grown to full size for the read and cut back to what arrived, so the caller's buffer is
    // reused between calls.
    chunk.resize(kReadSize);
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            chunk.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nothing to read just now is not the end: the chunk is empty, but the pipe still counts
        // as open.
        if (n < 0 && errno == EAGAIN) {
            chunk.clear();
            return true;
        }
        // End of file and other read errors both end the pipe. The empty chunk lets callers push
        // it without checking the result first.
        chunk.clear();
        return false;
    }
}

// Gives only the file name, keeping folders out of messages, and a plain word when the name is
// empty or would be changed by the UTF-8 conversion.
std::string program_label(const std::filesystem::path& program) {
    std::string name = program.filename().string();
    if (name.empty() || text::lossy_utf8(name) != name) return "program";
    return name;
}

// The cast drops the fraction, so one is added to make a wait end after t instead of just before
// it: 4.7 ms left gives 5. With under one millisecond left the result is 0.
int ms_until(Clock::time_point t) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    if (d <= 0) return 0;
    return static_cast<int>(d) + 1;
}

// The values 1 and 2 both end the run here; other values let it go on.
bool stop_requested(const ControlFlag& control) {
    auto v = control.load(std::memory_order_acquire);
    return v == 1 || v == 2;
}

}  // namespace

std::string ExitStatus::describe() const {
    if (code) return "exit status: " + std::to_string(*code);
    std::string s = "signal: " + std::to_string(signal);
    // sigabbrev_np returns null for a number it doesn't know, and then the bare number stands.
    // Signal 9 reads "signal: 9 (SIGKILL)".
    if (const char* abbrev = ::sigabbrev_np(signal)) s += std::string(" (SIG") + abbrev + ")";
    return s;
}

std::string os_error_text(int error_number) { return std::strerror(error_number); }


// Uses the same splitter as the live output, so line endings are treated alike: "a\nb\nc\n" with a
// count of 2 gives "b\nc".
std::string last_lines(std::string_view text, std::size_t count) {
    Ring ring(count);
    LineSplitter split;
    auto push = [&](std::string_view line) { ring.push(std::string(line)); };
    split.push(text, push);
    split.finish(push);
    return ring.joined();
}

// --- Child -------------------------------------------------------------------

Result<Child, int> Child::spawn(const SpawnSpec& spec) {
    // The -1 marks an end that isn't open, so close_pipes works at whatever point the setup fails,
    // such as when only the first pipe was made.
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
            // Saved first because the close calls may overwrite errno.
            int e = errno;
            close_pipes();
            return err(e);
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that reads its input sees the end at once instead of waiting on ours.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (spec.pipes) {
        // The copies made by dup2 lack the close-on-exec flag, so descriptors 1 and 2 survive into
        // the program while the pipe originals close.
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    } else if (spec.output_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, spec.output_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, spec.output_fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // File actions run before the program is executed, so a relative program path is then looked
    // up from this folder.
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals and the blocked mask are inherited through exec. Resetting both gives the
    // program normal signal behaviour whatever this process or thread has set.
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 makes the child the leader of a new group whose id is its own pid; kill depends on
    // this when it signals -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string program = spec.program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    std::vector<char*> envp;
    char** env = environ;
    // Without extra variables the child gets our environment as it is; otherwise a copy is built
    // in which the extra values replace entries of the same name.
    if (!spec.extra_env.empty()) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            std::string_view entry(*e);
            bool replaced = false;
            for (const auto& [k, v] : spec.extra_env) {
                // Testing for '=' right after the key keeps longer names apart: the key PATH
                // matches "PATH=/bin" but not "PATHEXT=x".
                if (entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=') replaced = true;
            }
            if (!replaced) env_store.emplace_back(entry);
        }
        for (const auto& [k, v] : spec.extra_env) env_store.push_back(k + "=" + v);
        // Pointers are taken once env_store is complete, since growing the vector moves the
        // strings and would leave earlier pointers dangling.
        for (auto& s : env_store) envp.push_back(s.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    // posix_spawn returns the error number itself, and it does not search PATH, so program must be
    // a usable path.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Our copies of the write ends must go, or the pipes would never report their end and the read
    // loops would not finish.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (rc != 0) {
        close_pipes();
        return err(rc);
    }

    Child c;
    c.pid_ = pid;
    c.out_fd_ = out_pipe[0];
    c.err_fd_ = err_pipe[0];
    c.pidfd_ = open_pidfd(pid);
    return c;
}

// The source is left with a pid of -1 and no descriptors, so its destructor has nothing to kill or
// close.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      status_(std::move(o.status_)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The child held so far is killed and reaped before its fields are overwritten; otherwise
        // its pid and descriptors would be lost.
        release();
        pid_ = std::exchange(o.pid_, -1);
        out_fd_ = std::exchange(o.out_fd_, -1);
        err_fd_ = std::exchange(o.err_fd_, -1);
        pidfd_ = std::exchange(o.pidfd_, -1);
        status_ = std::move(o.status_);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    if (pid_ > 0 && !status_) kill_and_wait();
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(pidfd_);
    pid_ = -1;
}

void Child::close_stdout() { close_fd(out_fd_); }
void Child::close_stderr() { close_fd(err_fd_); }

Result<std::optional<ExitStatus>, int> Child::try_wait() {
    // A process can be reaped once only, so the status is kept and later calls are answered from
    // it.
    if (status_) return std::optional<ExitStatus>(status_);
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return err(errno);
    // Zero from waitpid means the program is still running, reported as success with an empty
    // value.
    if (r == 0) return std::optional<ExitStatus>();
    status_ = from_wait_status(st);
    return std::optional<ExitStatus>(status_);
}

Result<ExitStatus, int> Child::wait() {
    if (status_) return *status_;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return err(errno);
    status_ = from_wait_status(st);
    return *status_;
}

void Child::kill() {
    // After reaping, the pid may belong to another process. A pid_ of -1 must not get through
    // either: passed to the system's kill, it addresses every process we may signal.
    if (pid_ <= 0 || status_) return;
    // The child leads its own group: this reaches the programs it started too.
    if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

// SIGKILL cannot be caught or ignored, which is why the wait after it has no time limit.
void Child::kill_and_wait() {
    kill();
    (void)wait();
}

// --- the stage runner ----------------------------------------------------------

Result<ProcOutput, RunFailure> run_controlled(const ControlFlag& control, const RunOpts& opts, const LineFn& on_line) {
    SpawnSpec spec;
    spec.program = opts.program;
    spec.args = opts.args;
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
    // Error lines go to the same callback as normal output, but only the newest kStderrLines are
    // held for the result.
    auto on_err = [&](std::string_view line) {
        if (on_line) on_line(line);
        ring.push(std::string(line));
    };
    auto interrupted = [&]() -> Result<ProcOutput, RunFailure> {
        child.kill_and_wait();
        return err(RunFailure{FailureKind::interrupted, {}});
    };

    thread_local std::minstd_rand rng{std::random_device{}()};
    // Due at once, so a stop already requested is seen before the first poll.
    auto next_tick = Clock::now();
    std::string chunk;
    while (child.stdout_fd() >= 0 || child.stderr_fd() >= 0) {
        // Tested by the clock and not just after a quiet poll, so a program that prints without
        // pause can still be stopped.
        if (Clock::now() >= next_tick) {
            if (stop_requested(control)) return interrupted();
            next_tick = Clock::now() + kTick;
        }
        pollfd fds[2];
        int n = 0;
        // A closed pipe is left out of the array; once one has ended, n is 1 and poll watches the
        // other.
        if (child.stdout_fd() >= 0) fds[n++] = {child.stdout_fd(), POLLIN, 0};
        if (child.stderr_fd() >= 0) fds[n++] = {child.stderr_fd(), POLLIN, 0};
        int rc = ::poll(fds, static_cast<nfds_t>(n), ms_until(next_tick));
        if (rc < 0 && errno != EINTR) break;
        // A timeout or an interrupting signal goes back to the top, where the flag is looked at
        // again.
        if (rc <= 0) continue;
        // Serve ready pipes in a random order so that a busy one never starves the other.
        if (n == 2 && (rng() & 1u)) std::swap(fds[0], fds[1]);
        for (int i = 0; i < n; ++i) {
            // A hang-up without data also sets revents; the read then returns 0 and the pipe is
            // closed.
            if (fds[i].revents == 0) continue;
            // Decided before the pipe may be closed below, because closing changes what stdout_fd
            // gives.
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
        // With a pidfd the poll wakes as soon as the program exits; without one the loop looks
        // again every 1 to 5 ms.
        if (child.exit_fd() >= 0) {
            pollfd p{child.exit_fd(), POLLIN, 0};
            ::poll(&p, 1, ms_until(next_tick));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(ms_until(next_tick), 1, 5)));
        }
    }
}

// Carries the failure kind over to the stage's error type. The fatal case leaves the switch and is
// returned below it.
Result<ProcOutput, jobs::runner::StageError> run(const jobs::runner::StageCtx& ctx, const RunOpts& opts,
                                                 const LineFn& on_line) {
    using jobs::runner::StageError;
    auto r = run_controlled(*ctx.control, opts, on_line);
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
                                         std::chrono::milliseconds limit) {
    SpawnSpec spec;
    spec.program = program;
    spec.args = args;
    auto spawned = Child::spawn(spec);
    if (!spawned.ok()) return err(CaptureFailure{CaptureFailure::Kind::start, spawned.error()});
    Child child = std::move(spawned).value();

    // One deadline covers both reading and waiting for the exit. A limit of zero has passed by the
    // first check, so the program is killed and reported as timed out.
    const auto deadline = Clock::now() + limit;
    Captured c;
    std::string chunk;
    while (child.stdout_fd() >= 0 || child.stderr_fd() >= 0) {
        if (Clock::now() >= deadline) {
            child.kill_and_wait();
            return err(CaptureFailure{CaptureFailure::Kind::timed_out, 0});
        }
        pollfd fds[2];
        int n = 0;
        if (child.stdout_fd() >= 0) fds[n++] = {child.stdout_fd(), POLLIN, 0};
        if (child.stderr_fd() >= 0) fds[n++] = {child.stderr_fd(), POLLIN, 0};
        int rc = ::poll(fds, static_cast<nfds_t>(n), ms_until(deadline));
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
        // A program can close its output and keep running, so time is checked here too, but after
        // try_wait: one that has already exited still counts as finished.
        if (Clock::now() >= deadline) {
            child.kill_and_wait();
            return err(CaptureFailure{CaptureFailure::Kind::timed_out, 0});
        }
        if (child.exit_fd() >= 0) {
            pollfd p{child.exit_fd(), POLLIN, 0};
            ::poll(&p, 1, ms_until(deadline));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(ms_until(deadline), 1, 5)));
        }
    }
}

Result<ProcOutput, std::string> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                            int timeout_seconds) {
    // A negative timeout becomes 0, which times out at once.
    auto c = capture(program, args, std::chrono::seconds(std::max(timeout_seconds, 0)));
    if (!c.ok()) {
        switch (c.error().kind) {
            case CaptureFailure::Kind::start:
                return err("could not start the program: " + os_error_text(c.error().os_error));
            case CaptureFailure::Kind::timed_out:
                return err(std::string("it took too long to respond"));
            case CaptureFailure::Kind::wait:
                return err(os_error_text(c.error().os_error));
        }
    }
    ProcOutput out;
    out.stdout = text::lossy_utf8(c->out);
    out.stderr = last_lines(text::lossy_utf8(c->err), kStderrLines);
    out.success = c->status.success();
    out.code = c->status.code;
    return out;
}

// The "file:" prefix keeps ffmpeg from reading a name such as "a:b.mp4" as a protocol or one with
// a leading dash as an option. If no absolute path can be formed, the path is used as given.
std::string ffmpeg_file_arg(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    return "file:" + (ec ? p : abs).string();
}

}  // namespace clipwren::pipeline::proc

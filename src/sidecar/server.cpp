/*
 * Runs at most one helper server per slot, speech and language, and lends it out through leases. A
 * call to ensure queues on the slot's ticket lock, reuses the running process when its arguments
 * match, or else waits for its leases to end, stops it and starts another. A start passes the
 * version check, gets a loopback port, spawns the process, records its PID and polls until it
 * answers. Slot state changes under the slot lock; the stopping flag and the PID of a fresh child
 * are set under stop_mu_, so exit and spawn cannot miss each other. Leases share a user count that
 * holds back switching and idle reaping.
 */
#include "sidecar/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/http.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"
#include "util/files.hpp"

namespace clipwren::sidecar::server {

namespace fs = std::filesystem;
using proc::Child;
using proc::os_error_text;

namespace {

// A start exactly 60 seconds old has left the window. With starts at 0, 20 and 40 seconds, a
// fourth is refused at 59 and allowed at 60.
constexpr auto kStartWindow = std::chrono::seconds(60);
constexpr std::size_t kMaxStartsInWindow = 3;

// Holds one permit of a FifoLock for a scope. Either constructor ends up owning it, so the
// destructor unlocks exactly once on each return path.
class FifoGuard {
public:
    explicit FifoGuard(FifoLock& l) : l_(l) { l_.lock(); }
    // Takes over a permit already held.
    FifoGuard(FifoLock& l, std::adopt_lock_t) : l_(l) {}
    ~FifoGuard() { l_.unlock(); }
    FifoGuard(const FifoGuard&) = delete;
    FifoGuard& operator=(const FifoGuard&) = delete;

private:
    FifoLock& l_;
};


// Builds the text that decides whether a running server can be reused. The \x01 between arguments
// keeps {"a b"} and {"a", "b"} apart. Port and key are added to the command line later, so they
// don't affect the comparison.
std::string join_launch(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += '\x01';
        out += args[i];
    }
    return out;
}

std::string closing_text(const std::string& name) {
    return fmt::format("{} is not started because Clipwren is closing.", name);
}

std::string stopped_text(const std::string& name) {
    return fmt::format("The wait for {} ended because the job was paused or cancelled.", name);
}

// An empty function means the caller never stops; calling it directly would throw.
bool asked_to_stop(const std::function<bool()>& stop) { return stop && stop(); }

// How often a caller's own stop is looked at while it waits its turn.
constexpr auto kStopPoll = std::chrono::milliseconds(100);

std::string pid_file_name(Sidecar kind) { return std::string(file_name(kind)) + ".pid"; }

// The private folder for PID and key files: readable by the user alone.
Result<void, std::string> ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    // An existing folder is no error here, so the chmod below also narrows one that was created
    // with wider permissions.
    fs::create_directories(dir, ec);
    if (ec) return err(ec.message());
    if (::chmod(dir.c_str(), 0700) != 0) return err(os_error_text(errno));
    return ok_v;
}

// Replaces the file rather than rewriting it: the old one is unlinked and O_EXCL insists on a new
// one, so mode 0600 applies from the start and no earlier mode or link is carried over.
Result<void, std::string> write_private_file(const fs::path& file, const std::string& content) {
    ::unlink(file.c_str());
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return err(os_error_text(errno));
    std::size_t done = 0;
    while (done < content.size()) {
        // A write may take only part of the text or be interrupted by a signal; the loop goes on
        // from the bytes already done.
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because close may change errno.
            int e = errno;
            ::close(fd);
            return err(os_error_text(e));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok_v;
}

// Records what kill_leftovers needs to recognise this process after a restart. A failed write is
// only logged, as the server works without the record.
void write_pid_file(const fs::path& file, pid_t pid, const fs::path& program, const std::vector<std::string>& argv) {
    std::error_code ec;
    nlohmann::ordered_json j;
    j["pid"] = pid;
    // /proc/<pid>/exe shows the path with links resolved, so the canonical form is stored for the
    // comparison. If it can't be resolved, the path is kept as given.
    j["exe"] = fs::canonical(program, ec).string();
    if (ec) j["exe"] = program.string();
    j["argv"] = argv;
    auto r = write_private_file(file, j.dump());
    if (!r.ok()) log::warn("sidecar::server", "could not record the server's process: {}", r.error());
}

std::string read_text(const fs::path& p) { return files::read_bytes(p).value_or(std::string()); }

// A zombie counts as gone: it has ended and only waits for its parent to collect it.
bool process_gone(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    // The command name stands in parentheses and may hold some itself, so the last one is sought.
    // In "812 (a) b) Z 1" the state letter is two characters after it.
    auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// True when the process is still the server that the PID file describes.
bool matches_record(pid_t pid, const std::string& exe, const std::vector<std::string>& argv) {
    std::error_code ec;
    const std::string proc = "/proc/" + std::to_string(pid);
    fs::path actual = fs::read_symlink(proc + "/exe", ec);
    if (ec) return false;
    const std::string a = actual.string();
    // Linux appends " (deleted)" when the file was removed or replaced while the process ran, for
    // instance by an update.
    if (a != exe && a != exe + " (deleted)") return false;
    const std::string cmdline = read_text(proc + "/cmdline");
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Each argument ends with a NUL, so "a\0b\0" gives {"a", "b"}. Empty arguments are kept, since
    // the list must equal the recorded one. A PID reused by another program fails this or the path
    // check.
    while (start < cmdline.size()) {
        auto nul = cmdline.find('\0', start);
        if (nul == std::string::npos) nul = cmdline.size();
        parts.push_back(cmdline.substr(start, nul - start));
        start = nul + 1;
    }
    return parts == argv;
}

}  // namespace

// --- the lease and the lock ---------------------------------------------------------

Lease& Lease::operator=(Lease&& other) noexcept {
    // Gives back the lease held so far before taking the other's. The move leaves the other's
    // users_ null, so its destructor doesn't count down a second time.
    if (this != &other) {
        if (users_) users_->fetch_sub(1);
        base_url = std::move(other.base_url);
        api_key = std::move(other.api_key);
        users_ = std::move(other.users_);
    }
    return *this;
}

Lease::~Lease() {
    if (users_) users_->fetch_sub(1);
}

// Serves callers in order of arrival: each draws a ticket and waits until serving_ reaches it. The
// lock is free when next_ equals serving_.
void FifoLock::lock() {
    std::unique_lock lk(mu_);
    const auto ticket = next_++;
    cv_.wait(lk, [&] { return serving_ == ticket; });
}

bool FifoLock::try_lock_for(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    const auto ticket = next_++;
    if (cv_.wait_for(lk, limit, [&] { return serving_ == ticket; })) return true;
    // The ticket is already in the line, so it can't just be dropped: unlock would hand the turn
    // to nobody and block those behind it.
    abandoned_.push_back(ticket);
    return false;
}

// Waits like lock, but asks stop after each poll interval. The turn is tested first, so a free
// lock is taken even when stop would say yes. stop runs with mu_ held and must not call back into
// this lock, not even waiting().
bool FifoLock::lock_unless(const std::function<bool()>& stop, std::chrono::milliseconds poll) {
    std::unique_lock lk(mu_);
    const auto ticket = next_++;
    for (;;) {
        if (cv_.wait_for(lk, poll, [&] { return serving_ == ticket; })) return true;
        if (stop && stop()) {
            abandoned_.push_back(ticket);
            return false;
        }
    }
}

std::size_t FifoLock::waiting() {
    std::lock_guard lk(mu_);
    const auto queued = next_ - serving_;
    // Leaves out the holder and those who gave up. With serving_ 4, next_ 7 and ticket 5
    // abandoned: 3 in line, less the holder, less one, gives 1.
    return queued == 0 ? 0 : static_cast<std::size_t>(queued - 1) - abandoned_.size();
}

void FifoLock::unlock() {
    {
        std::lock_guard lk(mu_);
        ++serving_;
        // Skips tickets whose owners left. With serving_ now 5 and 5 and 6 abandoned, it moves on
        // to 7. They may have been abandoned in any order, hence the search on each step.
        for (;;) {
            auto it = std::find(abandoned_.begin(), abandoned_.end(), serving_);
            if (it == abandoned_.end()) break;
            abandoned_.erase(it);
            ++serving_;
        }
    }
    // All waiters share one condition variable and only one has the right ticket; waking a single
    // one could pick the wrong thread.
    cv_.notify_all();
}

// --- helpers --------------------------------------------------------------------------

Result<std::uint16_t, std::string> free_port() {
    // Takes the error number as a value, so callers can save it before close.
    auto fail = [](int e) { return err("no free network port: " + os_error_text(e)); };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then tells which one. The socket is
    // closed again so that the server can bind the number itself.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        return fail(e);
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int e = errno;
        ::close(fd);
        return fail(e);
    }
    ::close(fd);
    return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

// The last three lines on one line for an error message: "a\nb\nc\nd\n" becomes "b | c | d". The
// final newline adds no empty line, and an unreadable file gives an empty text.
std::string log_tail(const fs::path& file) {
    const std::string text = read_text(file);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    const std::size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
    std::string out;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) out += " | ";
        out += lines[i];
    }
    return out;
}

// Ends servers that outlived an earlier run. It must run before this run starts its own, since the
// records have the same file names; create calls it first.
void kill_leftovers(const fs::path& data_dir) {
    for (Sidecar kind : {Sidecar::whisper_server, Sidecar::llama_server}) {
        const fs::path file = data_dir / "servers" / pid_file_name(kind);
        const std::string text = read_text(file);
        if (text.empty()) continue;
        try {
            auto j = nlohmann::json::parse(text);
            const pid_t pid = j.at("pid").get<pid_t>();
            const auto exe = j.at("exe").get<std::string>();
            const auto argv = j.at("argv").get<std::vector<std::string>>();
            if (pid > 1 && matches_record(pid, exe, argv)) {
                // Each server leads a process group of its own.
                if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
                else ::kill(pid, SIGKILL);
                // Waits up to 2 seconds (200 times 10 ms) for the process to disappear, then goes
                // on regardless.
                for (int i = 0; i < 200 && !process_gone(pid); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                log::info("sidecar::server", "ended a {} left running by an earlier start", file_name(kind));
            }
        } catch (const std::exception&) {
            // A damaged record names no process we could safely end.
        }
        // The record goes whether or not it matched; a stale one would only be checked again at
        // the next start.
        std::error_code ec;
        fs::remove(file, ec);
    }
}

// --- the supervisor ----------------------------------------------------------------------

Servers::Servers(fs::path data_dir, Options options) : data_dir_(std::move(data_dir)), options_(std::move(options)) {}

Servers::~Servers() = default;

std::shared_ptr<Servers> Servers::create(const fs::path& data_dir, Options options) {
    kill_leftovers(data_dir);
    return std::make_shared<Servers>(data_dir, std::move(options));
}

// The task never ends and owns a shared pointer, so the Servers object lives as long as the
// process. An unused server is stopped at the first 30-second pass after its 600 seconds are over.
void Servers::spawn_reaper(std::shared_ptr<Servers> servers) {
    tasks::spawn_detached("server reaper", [servers = std::move(servers)] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(30));
            servers->reap_idle(std::chrono::seconds(600));
        }
    });
}

// True when the whole pause went by, false as soon as stop_all begins. The flag is set under the
// same mutex, so its wake-up can't be missed.
bool Servers::pause_unless_stopping(std::chrono::milliseconds d) {
    std::unique_lock lk(stop_mu_);
    return !stop_cv_.wait_for(lk, d, [this] { return stopping_.load(); });
}

// The caller must hold the slot's lock. Returns the port of the stopped server, or 0 when none was
// running. Leases are not looked at here; that is for the caller to decide.
std::uint16_t Servers::stop_running(Slot& slot) {
    if (!slot.running) return 0;
    Running r = std::move(*slot.running);
    slot.running.reset();
    r.child.kill_and_wait();
    slot.live_pid.store(0);
    std::error_code ec;
    fs::remove(state_dir() / pid_file_name(slot.kind), ec);
    return r.port;
}

// The slot's lock stays held during the wait, so no new lease is granted and the count can only
// fall. False means the time ran out, the caller stopped or the program is closing; ensure tells
// these apart.
bool Servers::wait_for_leases(Slot& slot, const Running& running, const std::function<bool()>& stop) {
    const auto until = Clock::now() + options_.lease_wait;
    // Those waiting here already hold the lock and are missing from its queue, so waiting() adds
    // this counter. The destructor takes it back on each return.
    struct Counted {
        std::atomic<std::size_t>& n;
        explicit Counted(std::atomic<std::size_t>& c) : n(c) { ++n; }
        ~Counted() { --n; }
    } counted(slot.lease_waiters);
    while (running.users->load() > 0) {
        if (Clock::now() >= until || asked_to_stop(stop)) return false;
        if (!pause_unless_stopping(std::chrono::milliseconds(20))) return false;
    }
    return true;
}

std::size_t Servers::waiting(Sidecar kind) {
    Slot& slot = slot_for(kind);
    return slot.lock.waiting() + slot.lease_waiters.load();
}

// Returns a lease on a server started with exactly these arguments. The slot's lock is held
// through the whole start, so a second caller with the same arguments waits and then shares the
// result.
Result<Lease, std::string> Servers::ensure(Sidecar kind, std::vector<std::string> args,
                                           const std::string& health_path, bool with_key,
                                           const std::function<bool()>& stop) {
    const std::string name(file_name(kind));
    std::string launch = join_launch(args);
    Slot& slot = slot_for(kind);
    if (stopping_.load()) return err(closing_text(name));
    if (asked_to_stop(stop)) return err(stopped_text(name));

    // A caller that is cancelled in the queue leaves it at the next poll, about 100 ms later.
    if (!slot.lock.lock_unless(stop, kStopPoll)) return err(stopped_text(name));
    FifoGuard guard(slot.lock, std::adopt_lock);
    bool deliberate_switch = false;
    if (slot.running) {
        Running& r = *slot.running;
        auto st = r.child.try_wait();
        // A value means the process has exited. A failed query also counts as not alive, which
        // leads to a fresh start.
        const bool alive = st.ok() && !st->has_value();
        if (alive && r.launch_args == launch) {
            r.last_used = options_.now();
            // Counted under the slot's lock, so reap_idle and a switch can't stop the server
            // between this check and the lease.
            r.users->fetch_add(1);
            return Lease("http://127.0.0.1:" + std::to_string(r.port), r.api_key, r.users);
        }
        if (alive) {
            // Another model is wanted: let the work on this one finish first.
            if (!wait_for_leases(slot, r, stop)) {
                if (stopping_.load()) return err(closing_text(name));
                if (asked_to_stop(stop)) return err(stopped_text(name));
                return err(fmt::format(
                    "{} is still busy with another model. Try again when the current work has finished.", name));
            }
            // Replacing a healthy server is no sign of a crash, so this start is not held against
            // the limit.
            deliberate_switch = true;
        }
        // Also clears up after a server that exited by itself: its PID file and live_pid must go
        // before the next start.
        stop_running(slot);
    }
    return start_locked(slot, kind, std::move(args), std::move(launch), health_path, with_key, deliberate_switch,
                        stop);
}

// The caller must hold the slot's lock. slot.running is filled only at the very end, so a server
// that never became ready is not found by later calls.
Result<Lease, std::string> Servers::start_locked(Slot& slot, Sidecar kind, std::vector<std::string> args,
                                                 std::string launch, const std::string& health_path, bool with_key,
                                                 bool deliberate_switch, const std::function<bool()>& stop) {
    const std::string name(file_name(kind));
    // The crash-loop guard: at most three starts a minute, switches between models aside.
    const auto now = options_.now();
    while (!slot.recent_starts.empty() && now - slot.recent_starts.front() >= kStartWindow)
        slot.recent_starts.pop_front();
    if (!deliberate_switch) {
        if (slot.recent_starts.size() >= kMaxStartsInWindow)
            return err(fmt::format(
                "{} keeps stopping right after it starts. Check the log in the Clipwren data folder.", name));
        // Entered before the version check, so a program that fails that check uses up attempts as
        // well.
        slot.recent_starts.push_back(now);
    }
    // A start the caller stopped is no sign of a server that keeps failing.
    auto forget_start = [&] {
        // The last entry is this very start, because the slot's lock keeps others from adding one.
        if (!deliberate_switch && !slot.recent_starts.empty()) slot.recent_starts.pop_back();
    };

    // The version check can take long: it hears the caller's stop and the
    // program's exit, which may have begun meanwhile.
    auto program = require(data_dir_, kind, [&] { return stopping_.load() || asked_to_stop(stop); });
    // The callback above joins both reasons to stop, so closing is tested first to give the right
    // message.
    if (stopping_.load()) return err(closing_text(name));
    if (!program.ok() && (program.error().stopped || asked_to_stop(stop))) {
        forget_start();
        return err(stopped_text(name));
    }
    if (!program.ok()) return err(program.error().message);
    if (stopping_.load()) return err(closing_text(name));
    if (asked_to_stop(stop)) {
        forget_start();
        return err(stopped_text(name));
    }

    CW_TRY_ASSIGN(const std::uint16_t port, free_port());

    std::optional<std::string> key;
    fs::path key_file;
    if (with_key) {
        key = ids::uuid_v4_simple();
        // The key goes by a file only the user can read, never on the command line.
        CW_TRY(ensure_private_dir(state_dir()));
        key_file = state_dir() / (name + ".key");
        CW_TRY(write_private_file(key_file, *key + "\n"));
    }
    // Removes the key file on each way out, success included; by then the server has answered its
    // health check. Without a key the path is empty and nothing is unlinked.
    struct KeyFileGone {
        fs::path p;
        ~KeyFileGone() {
            if (!p.empty()) ::unlink(p.c_str());
        }
    } key_file_gone{key_file};

    std::error_code ec;
    fs::create_directories(logs_dir(), ec);
    const fs::path log_path = logs_dir() / (name + ".log");
    // Opened for appending, so the output of earlier starts stays in the log.
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) return err(os_error_text(errno));

    proc::SpawnSpec spec;
    spec.program = *program;
    spec.args = args;
    for (const char* a : {"--host", "127.0.0.1", "--port"}) spec.args.emplace_back(a);
    spec.args.push_back(std::to_string(port));
    if (with_key) {
        spec.args.emplace_back("--api-key-file");
        spec.args.push_back(key_file.string());
    }
    spec.pipes = false;
    spec.output_fd = log_fd;
    if (program->has_parent_path()) spec.cwd = program->parent_path();
    // Spawned under the exit's lock: once stop_all has begun nothing new
    // starts, and what started before is in live_pid for stop_all to end.
    std::unique_lock stop_lock(stop_mu_);
    if (stopping_.load()) {
        ::close(log_fd);
        return err(closing_text(name));
    }
    auto spawned = Child::spawn(spec);
    ::close(log_fd);
    if (!spawned.ok()) return err(fmt::format("could not start {}: {}", name, os_error_text(spawned.error())));
    Child child = std::move(spawned).value();
    // Stored before the mutex is released, so stop_all either finds this PID or has set its flag
    // in time to prevent the spawn.
    slot.live_pid.store(child.pid());
    stop_lock.unlock();

    // The full command line, program first and port included, as matches_record will compare it
    // with the one the system reports.
    std::vector<std::string> argv{program->string()};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    (void)ensure_private_dir(state_dir());
    const fs::path pid_file = state_dir() / pid_file_name(kind);
    write_pid_file(pid_file, child.pid(), *program, argv);

    auto healthy = wait_healthy(child, port, health_path, kind, stop);
    if (!healthy.ok()) {
        // A start given up half way is ended: the next caller starts afresh.
        child.kill_and_wait();
        slot.live_pid.store(0);
        fs::remove(pid_file, ec);
        // A failure of the server itself stays in the count; only a start the caller gave up is
        // taken out.
        if (asked_to_stop(stop)) forget_start();
        return err(healthy.error());
    }

    // Starts at 1 for the lease returned below, so the new server is in use from the beginning.
    auto users = std::make_shared<std::atomic<long>>(1);
    slot.running = Running{std::move(child), port, key, std::move(launch), options_.now(), users};
    return Lease("http://127.0.0.1:" + std::to_string(port), key, users);
}

// Polls until a 2xx answer. The exit check comes before each request, so a crashed server is
// reported with its last log lines instead of running into the time limit.
Result<void, std::string> Servers::wait_healthy(Child& child, std::uint16_t port, const std::string& health_path,
                                                Sidecar kind, const std::function<bool()>& stop) {
    const std::string name(file_name(kind));
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + health_path;
    req.total_timeout = options_.health_request_limit;
    // Lets a request already under way end early; without it, a stop would wait for the request's
    // own timeout.
    req.cancelled = [this, &stop] { return stopping_.load() || asked_to_stop(stop); };
    const auto started = Clock::now();
    for (;;) {
        auto st = child.try_wait();
        if (st.ok() && st->has_value()) {
            return err(fmt::format("{} exited during startup ({}). {}", name, (*st)->describe(),
                                   log_tail(logs_dir() / (name + ".log"))));
        }
        if (stopping_.load()) return err(closing_text(name));
        if (asked_to_stop(stop)) return err(stopped_text(name));
        auto r = http::send(req);
        if (r.ok() && r->status >= 200 && r->status <= 299) return ok_v;
        // Tested after the request, so at least one attempt is made however short the limit is.
        if (Clock::now() - started > options_.ready_limit) {
            child.kill_and_wait();
            return err(fmt::format("{} did not become ready within {} seconds.", name,
                                   std::chrono::duration_cast<std::chrono::seconds>(options_.ready_limit).count()));
        }
        if (asked_to_stop(stop)) return err(stopped_text(name));
        if (!pause_unless_stopping(options_.ready_poll)) return err(closing_text(name));
    }
}

void Servers::reap_idle(std::chrono::milliseconds idle) {
    for (Slot* slot : {&speech_, &language_}) {
        // Waits its turn like any caller. While it holds the lock no lease can be added, so a
        // count of 0 stays 0 until the server is stopped.
        FifoGuard guard(slot->lock);
        if (!slot->running) continue;
        const Running& r = *slot->running;
        // Idle time runs from the last lease granted, and a server with an open lease is kept
        // however old that is.
        if (r.users->load() != 0 || options_.now() - r.last_used < idle) continue;
        const auto port = stop_running(*slot);
        log::info("sidecar::server", "stopped idle AI server on port {}", port);
    }
}

// Ends both servers for good: the flag is never reset here, and each later ensure is refused. Open
// leases are not waited for.
void Servers::stop_all() {
    {
        std::lock_guard lk(stop_mu_);
        stopping_.store(true);
    }
    // Wakes pauses in the health and lease waits, so that their holders release the slot locks
    // within stop_wait.
    stop_cv_.notify_all();
    for (Slot* slot : {&speech_, &language_}) {
        if (slot->lock.try_lock_for(options_.stop_wait)) {
            stop_running(*slot);
            slot->lock.unlock();
            continue;
        }
        // A start that does not give way in time: end its process from here;
        // the start itself then fails and reaps it.
        const pid_t pid = slot->live_pid.load();
        // Zero means no process has been spawned yet; the flag already set keeps that start from
        // spawning one.
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            log::warn("sidecar::server", "{} was still starting at exit and was killed", file_name(slot->kind));
        } else {
            log::info("sidecar::server", "{} was still being checked at exit and will not start",
                      file_name(slot->kind));
        }
    }
}

}  // namespace clipwren::sidecar::server

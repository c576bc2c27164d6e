#pragma once
// Supervisor of the local model servers (speech recognition and language model).
//
// A server is started once per set of launch arguments, shared by every
// caller that asks for the same arguments, kept alive while leases on it
// exist, stopped after ten idle minutes and at exit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proc/mod.hpp"
#include "sidecar/mod.hpp"
#include "util/result.hpp"

namespace clipwren::sidecar::server {

using Clock = std::chrono::steady_clock;

// A caller's claim on a running server; the idle reaper leaves a server
// alone while a lease on it lives, and a switch to other arguments waits for
// its leases to end.
class Lease {
public:
    Lease(std::string base_url, std::optional<std::string> api_key, std::shared_ptr<std::atomic<long>> users)
        : base_url(std::move(base_url)), api_key(std::move(api_key)), users_(std::move(users)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // "http://127.0.0.1:{port}"
    std::string base_url;
    std::optional<std::string> api_key;

private:
    std::shared_ptr<std::atomic<long>> users_;
};

// Tunables; the defaults are the program's, tests shorten them.
struct Options {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::chrono::milliseconds ready_limit{180000};
    std::chrono::milliseconds ready_poll{250};
    std::chrono::milliseconds health_request_limit{2000};
    // Longest wait for the leases on a server before it is switched to other arguments.
    std::chrono::milliseconds lease_wait{600000};
    // Longest wait of stop_all for a slot that is busy starting a server.
    std::chrono::milliseconds stop_wait{5000};
};

// A lock that hands its one permit out in request order, and can be waited for
// with a limit.
class FifoLock {
public:
    void lock();
    bool try_lock_for(std::chrono::milliseconds limit);
    // Waits its turn like lock(), giving up its place once `stop` says true
    // (asked every `poll`); false when it gave up.
    bool lock_unless(const std::function<bool()>& stop, std::chrono::milliseconds poll);
    void unlock();
    // How many callers hold a ticket and wait for their turn.
    std::size_t waiting();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    std::vector<std::uint64_t> abandoned_;
};

class Servers {
public:
    // Ends model servers an earlier run left behind, then makes the two empty slots.
    static std::shared_ptr<Servers> create(const std::filesystem::path& data_dir, Options options = {});
    // Starts the idle reaper task and returns at once.
    static void spawn_reaper(std::shared_ptr<Servers> servers);

    explicit Servers(std::filesystem::path data_dir, Options options = {});
    ~Servers();
    Servers(const Servers&) = delete;
    Servers& operator=(const Servers&) = delete;

    const std::filesystem::path& data_dir() const { return data_dir_; }

    // A lease on a ready server started with `args` (plus host, port and, when
    // `with_key`, a fresh access key), or the plain-language reason it failed.
    // `stop` is the caller's own pause or cancel: once it says true every wait
    // here (for the slot, for the leases on another model, for the server's
    // start) ends within a poll, and a start this caller began is ended.
    Result<Lease, std::string> ensure(Sidecar kind, std::vector<std::string> args, const std::string& health_path,
                                      bool with_key, const std::function<bool()>& stop = {});
    // Stops every server without leases whose last hand-out is at least `idle` ago.
    void reap_idle(std::chrono::milliseconds idle);
    // Kills every running server and waits until each has exited; a start in
    // progress is cut short rather than waited for without limit.
    void stop_all();
    // How many callers of `ensure` wait right now: for the slot another
    // caller holds, or for the leases on the server they are to replace.
    std::size_t waiting(Sidecar kind);

    // Where the supervisor keeps its per-server files (PID files, key files).
    std::filesystem::path state_dir() const { return data_dir_ / "servers"; }
    std::filesystem::path logs_dir() const { return data_dir_ / "logs"; }

private:
    struct Running {
        proc::Child child;
        std::uint16_t port = 0;
        std::optional<std::string> api_key;
        std::string launch_args;
        Clock::time_point last_used;
        std::shared_ptr<std::atomic<long>> users;
    };

    struct Slot {
        explicit Slot(Sidecar k) : kind(k) {}
        Sidecar kind;
        FifoLock lock;
        std::optional<Running> running;
        std::deque<Clock::time_point> recent_starts;
        // The process of this slot, readable without the lock, so that the
        // exit can kill a server whose start it cannot wait for.
        std::atomic<pid_t> live_pid{0};
        // Callers inside the wait for the leases of `running`.
        std::atomic<std::size_t> lease_waiters{0};
    };

    Slot& slot_for(Sidecar kind) { return kind == Sidecar::whisper_server ? speech_ : language_; }
    Result<Lease, std::string> start_locked(Slot& slot, Sidecar kind, std::vector<std::string> args,
                                            std::string launch, const std::string& health_path, bool with_key,
                                            bool deliberate_switch, const std::function<bool()>& stop);
    Result<void, std::string> wait_healthy(proc::Child& child, std::uint16_t port, const std::string& health_path,
                                           Sidecar kind, const std::function<bool()>& stop);
    bool wait_for_leases(Slot& slot, const Running& running, const std::function<bool()>& stop);
    // Takes the slot's server out, kills it and waits for it; gives its port.
    std::uint16_t stop_running(Slot& slot);
    // Sleeps, or less when the program starts to exit; false once it does.
    bool pause_unless_stopping(std::chrono::milliseconds d);

    std::filesystem::path data_dir_;
    Options options_;
    std::atomic<bool> stopping_{false};
    // Lets waits of a start end early when the program exits.
    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    Slot speech_{Sidecar::whisper_server};
    Slot language_{Sidecar::llama_server};
};

// A TCP port free on 127.0.0.1 at the moment of the call, or the system's error.
Result<std::uint16_t, std::string> free_port();

// The last three lines of a file joined with " | "; empty when it cannot be read.
std::string log_tail(const std::filesystem::path& file);

// Ends the servers that an earlier run of the program started in this data
// folder: only processes whose PID file, program and command line still match.
void kill_leftovers(const std::filesystem::path& data_dir);

}  // namespace clipwren::sidecar::server

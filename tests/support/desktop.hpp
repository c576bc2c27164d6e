#pragma once
// Helpers for tests and benchmarks that run real programs on a virtual
// display: an Xvfb server of their own, and child processes whose output is
// read line by line.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace clipwren::testing {

// An Xvfb server on a free display number, stopped with the object.
class VirtualDisplay {
public:
    // Null when Xvfb is not installed or did not start; `why` says which.
    static std::unique_ptr<VirtualDisplay> start(std::string* why);
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    ~VirtualDisplay();

    // ":N"
    const std::string& name() const { return name_; }

private:
    VirtualDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
    pid_t pid_ = -1;
    std::string name_;
};

// One display for the whole test process, started on first use and kept to its
// end: GTK, once connected in a process, cannot move to another display.
VirtualDisplay* process_display(std::string* why);

// A child process with standard output and standard error on pipes.
class Child {
public:
    // `env` is the whole environment of the child.
    static std::unique_ptr<Child> spawn(const std::string& program, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();  // kills and reaps a child that is still running

    pid_t pid() const { return pid_; }
    // Reads until a line of standard output contains `text`; false on end of output or time-out.
    bool wait_for_line(const std::string& text, std::chrono::milliseconds timeout);
    // Reads both outputs to their end and reaps the child; its wait status, or nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    Child(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
    // Reads what is there within `timeout`; false when both outputs have ended.
    bool pump(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::size_t scanned_ = 0;
};

// The environment of this process, for building a child's.
std::map<std::string, std::string> current_environment();

// Proxy settings that send every request not meant for the loopback address to
// a closed loopback port, so that tests and benchmarks running the whole
// program (which may start model downloads) never reach the network.
void add_offline_proxy(std::map<std::string, std::string>& env);
// The same for this process.
void use_offline_proxy();

// Resident and peak resident memory of a process in KiB (VmRSS, VmHWM).
struct Memory {
    long rss_kib = -1;
    long peak_kib = -1;
};
Memory memory_of(pid_t pid);

}  // namespace clipwren::testing

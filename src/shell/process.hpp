#pragma once
// Process control for the page: end the program, or end it and start it again.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace clipwren::shell::process {

class Process {
public:
    // Notes the program's file now: an installed update replaces it, and
    // the running program's own link then names the old, deleted one.
    Process();
    // The same for the program file at `exe`.
    explicit Process(std::string exe) : exe_(std::move(exe)) {}

    // How the shell closes its window; set by the shell when it is built.
    void set_quit(std::function<void(int status)> quit);

    // Closes the window in the usual way; the program then exits with `status`.
    void exit(int status);
    // As exit(0), and the program is started again once it has cleaned up.
    void relaunch();

    bool relaunch_requested() const { return relaunch_.load(); }
    // Starts a new instance of this program's executable; returns at once.
    bool start_again() const;

private:
    std::mutex mu_;
    std::function<void(int)> quit_;
    std::atomic<bool> relaunch_{false};
    std::string exe_;
};

}  // namespace clipwren::shell::process

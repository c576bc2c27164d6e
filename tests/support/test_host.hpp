// The test-only host started as the build lays it out, its commands called
// over loopback HTTP and its event stream collected.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "proc/mod.hpp"

namespace clipwren::testing {

// The host on a fresh data folder; everything not loopback goes to a closed
// port (loopback too, unless `loopback_direct`).
proc::SpawnSpec host_spec(const std::filesystem::path& data, bool loopback_direct = false);

class Host {
public:
    explicit Host(const std::filesystem::path& data, bool loopback_direct = false);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The command's JSON answer; throws with the status and body otherwise.
    nlohmann::json call(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
    // The raw answer, for the refusals.
    httplib::Result post(const std::string& name, const nlohmann::json& args);
    int port() const { return port_; }
    pid_t pid() const { return child_->pid(); }

private:
    std::optional<proc::Child> child_;
    std::thread drain_;
    int port_ = 0;
};

// The /events stream collected in the background.
class EventLog {
public:
    explicit EventLog(int port);
    ~EventLog();
    std::string text();

private:
    httplib::Client client_;
    std::thread thread_;
    std::mutex mu_;
    std::string text_;
    std::atomic<bool> stop_{false};
};

// One model of every role, as files of their catalog sizes (no bytes written).
void install_models(const std::filesystem::path& data);

// Polls get_job until the job is neither queued nor running.
nlohmann::json wait_until_settled(Host& host, const std::string& id);

}  // namespace clipwren::testing

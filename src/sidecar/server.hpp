#pragma once
// Supervisor of the local model servers (speech recognition and language model).
#include <filesystem>
#include <memory>

namespace clipwren::sidecar::server {

class Servers {
public:
    // Ends model servers an earlier run left behind, then makes the two empty slots.
    static std::shared_ptr<Servers> create(const std::filesystem::path& data_dir);
    // Starts the idle reaper task and returns at once.
    static void spawn_reaper(std::shared_ptr<Servers> servers);
    // Kills every running server and waits until each has exited.
    void stop_all();

    explicit Servers(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
    const std::filesystem::path& data_dir() const { return data_dir_; }

private:
    std::filesystem::path data_dir_;
};

}  // namespace clipwren::sidecar::server

#pragma once
// The local model manager: downloads and selection of local model files.
#include <filesystem>
#include <memory>

namespace clipwren::models::manager {

class Manager {
public:
    static std::shared_ptr<Manager> create(const std::filesystem::path& data_dir);
    // Starts downloads of the recommended writing and vision models when none is installed.
    static void install_best(std::shared_ptr<Manager> manager);

    explicit Manager(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
    const std::filesystem::path& data_dir() const { return data_dir_; }

private:
    std::filesystem::path data_dir_;
};

}  // namespace clipwren::models::manager

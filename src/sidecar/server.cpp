#include "sidecar/server.hpp"

namespace clipwren::sidecar::server {

std::shared_ptr<Servers> Servers::create(const std::filesystem::path& data_dir) {
    return std::make_shared<Servers>(data_dir);
}

void Servers::spawn_reaper(std::shared_ptr<Servers>) {}

void Servers::stop_all() {}

}  // namespace clipwren::sidecar::server

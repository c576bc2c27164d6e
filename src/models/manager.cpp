#include "models/manager.hpp"

namespace clipwren::models::manager {

std::shared_ptr<Manager> Manager::create(const std::filesystem::path& data_dir) {
    return std::make_shared<Manager>(data_dir);
}

void Manager::install_best(std::shared_ptr<Manager>) {}

}  // namespace clipwren::models::manager

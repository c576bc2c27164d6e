#include "shell/updater.hpp"

namespace clipwren::shell::updater {

std::optional<Update> Updater::check() const { return std::nullopt; }

}  // namespace clipwren::shell::updater

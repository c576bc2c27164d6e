/*
 * Keeps event names in the order they were added and refuses repeats, using a linear search.
 */
#include "shell/events.hpp"

#include <algorithm>

namespace clipwren::shell::events {

Result<void, std::string> Registry::add(std::string_view name) {
    if (contains(name)) return err("Another event with name " + std::string(name) + " is already registered!");
    names_.emplace_back(name);
    return ok_v;
}

bool Registry::contains(std::string_view name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

Result<Registry, std::string> registry_of(const std::vector<std::string_view>& names) {
    Registry r;
    // Stops at the first failure: for "a", "b", "a" the third add fails and the partly filled
    // registry is discarded.
    for (auto n : names) CW_TRY(r.add(n));
    return r;
}

Result<Registry, std::string> job_events() {
    return registry_of(std::vector<std::string_view>(kJobEvents.begin(), kJobEvents.end()));
}

}  // namespace clipwren::shell::events

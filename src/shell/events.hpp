#pragma once
// The names of the events the native side may send to the page.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace clipwren::shell::events {

// The six job events, in the order they are registered.
inline constexpr std::array<std::string_view, 6> kJobEvents = {
    "job-progress",       "job-stage-changed", "job-status-changed",
    "transcript-segment", "frame-described",   "article-section-written",
};

class Registry {
public:
    // Fails with "Another event with name {} is already registered!".
    Result<void, std::string> add(std::string_view name);
    bool contains(std::string_view name) const;
    const std::vector<std::string>& names() const { return names_; }

private:
    std::vector<std::string> names_;
};

// A registry holding `names` in order, or the first duplicate's failure.
Result<Registry, std::string> registry_of(const std::vector<std::string_view>& names);

// The registry of the six job events.
Result<Registry, std::string> job_events();

}  // namespace clipwren::shell::events

#pragma once
// The user's browser, reached through the desktop's launcher (`xdg-open` on
// the search path) with the address as its only argument, never through a
// shell. It needs no GTK, so worker threads and GTK's own thread open links
// the same way.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace clipwren::browser {

// Whether the address is an http or https link with a host.
bool is_web_link(std::string_view uri);

// Starts the launcher with a web link; anything else is refused. Success
// means the launcher started; it is reaped in the background.
Result<void, std::string> open(std::string_view uri);
// The same with another launcher program (looked up on the search path).
Result<void, std::string> open_with(const std::string& launcher, std::string_view uri);

}  // namespace clipwren::browser

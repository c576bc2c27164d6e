#pragma once
// The program's own shell built in this process, the way the program builds
// it (command table, job events, services on a data folder), for window tests
// and benchmarks that drive the page from the native side.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace clipwren::testing {

// `after_setup` runs at the end of the setup hook, with the web view loading the page.
// Null, with the reason in `why`, when the shell cannot be built.
std::unique_ptr<shell::app::App> build_shell_app(const std::filesystem::path& data_dir,
                                                 std::function<void(shell::app::App&)> after_setup,
                                                 std::string* why);

// Runs the loop to its end, stopping the local servers on the final exit event.
int run_shell_app(shell::app::App& app);

}  // namespace clipwren::testing

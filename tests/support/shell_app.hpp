#pragma once
// The program's own shell built in this process, the way the program builds
// it (command table, job events, services on a data folder), for window tests
// and benchmarks that drive the page from the native side.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace clipwren::shell::updater {
class Updater;
}
namespace clipwren::shell::process {
class Process;
}

namespace clipwren::testing {

// The facilities to build the shell with; by default the build's updater, this
// process's own relaunch, and whatever file dialogs are installed.
struct ShellFacilities {
    bool native_dialogs = false;
    std::shared_ptr<shell::updater::Updater> updater;
    std::shared_ptr<shell::process::Process> process;
};

inline ShellFacilities with_native_dialogs() {
    ShellFacilities f;
    f.native_dialogs = true;
    return f;
}

// `after_setup` runs at the end of the setup hook, with the web view loading the page.
// Null, with the reason in `why`, when the shell cannot be built.
std::unique_ptr<shell::app::App> build_shell_app(const std::filesystem::path& data_dir,
                                                 std::function<void(shell::app::App&)> after_setup,
                                                 std::string* why, const ShellFacilities& facilities = {});

// Runs the loop to its end, stopping the local servers on the final exit event.
int run_shell_app(shell::app::App& app);

}  // namespace clipwren::testing

#pragma once
// Puts the stand-in programs built in tests/fakes where the program looks
// for its external tools, under the names it looks for.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace clipwren::testing {

// A stand-in program built from tests/fakes/<name>.cpp.
inline std::filesystem::path fake_program(const std::string& name) {
    return fakes_dir() / name;
}

// Copies a stand-in program to folder/name as it is. The copy is renamed into
// place, so a program still running from an earlier copy does not stop it.
inline std::filesystem::path install_fake(const std::filesystem::path& folder, const std::string& name,
                                          const std::string& fake) {
    std::filesystem::create_directories(folder);
    const auto target = folder / name;
    const auto staging = folder / (name + ".new");
    std::filesystem::copy_file(fake_program(fake), staging, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(staging, target);
    return target;
}

// Copies the scripted stand-in (fake_tool) to folder/name, with the steps it
// acts out whatever its arguments (one step a line in "<name>.mode").
inline std::filesystem::path install_fake_tool(const std::filesystem::path& folder, const std::string& name,
                                               const std::vector<std::string>& steps) {
    const auto target = install_fake(folder, name, "fake_tool");
    std::ofstream mode(target.string() + ".mode", std::ios::trunc);
    for (const auto& s : steps) mode << s << "\n";
    return target;
}


// Copies a stand-in server (fake_whisper_server, fake_llama_server) to
// folder/name, with arguments it adds to whatever it is started with (one a
// line in "<name>.args"), such as {"--fake-fail-health", "3"}.
inline std::filesystem::path install_fake_server(const std::filesystem::path& folder, const std::string& name,
                                                 const std::string& fake, const std::vector<std::string>& extra = {}) {
    const auto target = install_fake(folder, name, fake);
    std::ofstream args(target.string() + ".args", std::ios::trunc);
    for (const auto& a : extra) args << a << "\n";
    return target;
}

}  // namespace clipwren::testing

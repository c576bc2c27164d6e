#pragma once
// Puts the stand-in programs built in tests/fakes where the program looks
// for its external tools, under the names it looks for.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace clipwren::testing {

// A stand-in program built from tests/fakes/<name>.cpp.
inline std::filesystem::path fake_program(const std::string& name) {
    return std::filesystem::path(CLIPWREN_FAKES_DIR) / name;
}

// Copies the scripted stand-in (fake_tool) to folder/name, with the steps it
// acts out whatever its arguments (one step a line in "<name>.mode").
inline std::filesystem::path install_fake_tool(const std::filesystem::path& folder, const std::string& name,
                                               const std::vector<std::string>& steps) {
    std::filesystem::create_directories(folder);
    const auto target = folder / name;
    std::filesystem::copy_file(fake_program("fake_tool"), target,
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream mode(target.string() + ".mode", std::ios::trunc);
    for (const auto& s : steps) mode << s << "\n";
    return target;
}

// Copies a stand-in program to folder/name as it is.
inline std::filesystem::path install_fake(const std::filesystem::path& folder, const std::string& name,
                                          const std::string& fake) {
    std::filesystem::create_directories(folder);
    const auto target = folder / name;
    std::filesystem::copy_file(fake_program(fake), target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

}  // namespace clipwren::testing

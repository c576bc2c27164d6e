#pragma once
// Where the program keeps its per-user data.
#include <filesystem>
#include <functional>
#include <string>

#include "util/result.hpp"

namespace clipwren::shell::paths {

// The folder name below the user's data folder.
inline constexpr const char* kAppFolder = "clipwren";

using Getenv = std::function<const char*(const char*)>;

// $XDG_DATA_HOME/clipwren when XDG_DATA_HOME is an absolute path, else
// ~/.local/share/clipwren; fails when no home folder can be found.
Result<std::filesystem::path, std::string> data_dir(const Getenv& getenv);
Result<std::filesystem::path, std::string> data_dir();

}  // namespace clipwren::shell::paths

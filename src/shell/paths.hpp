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

// Makes the data folder this process's own: created private (0700), tightened
// to 0700 when it is ours but was made wider (the web view used to create it),
// and locked for the life of the process so that a second instance on the same
// folder stops before it touches the database. Claiming the same folder again
// in one process is a no-op. The refusal is one sentence for the user.
Result<void, std::string> claim_data_dir(const std::filesystem::path& dir);

// Where the web view keeps its own storage and cache: never the data folder itself.
std::filesystem::path web_data_dir(const std::filesystem::path& data_dir);
std::filesystem::path web_cache_dir();

}  // namespace clipwren::shell::paths

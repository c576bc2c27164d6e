#pragma once
// Whole-file reads and writes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace clipwren::files {

// The file's bytes; none when it cannot be read.
std::optional<std::string> read_bytes(const std::filesystem::path& path);
// Creates or replaces the file; the system's text on failure.
Result<void, std::string> write_bytes(const std::filesystem::path& path, std::string_view bytes);
// Creates the folder and its missing parents; the system's text on failure.
Result<void, std::string> create_dirs(const std::filesystem::path& path);

}  // namespace clipwren::files

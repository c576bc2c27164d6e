#pragma once
// Whole-file reads and writes, with the system's error text on failure.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace clipwren::files {

// The whole file; the system's error text on failure (a folder is refused).
Result<std::string, std::string> read_bytes(const std::filesystem::path& path);
// Creates or empties the file and writes the bytes; the system's text and the path on failure.
Result<void, std::string> write_bytes(const std::filesystem::path& path, std::string_view bytes);
// Writes the bytes to a new file beside `path`, syncs it and renames it over
// `path`, so a crash leaves the old file or the new one, never a part.
Result<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes);
// Creates the folder and its missing parents; the system's text on failure.
Result<void, std::string> create_dirs(const std::filesystem::path& path);

}  // namespace clipwren::files

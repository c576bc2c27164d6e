#pragma once
// Whole-file reads and writes, with the system's error text on failure.
// Every write goes through a temporary file in the target's folder that is
// synced and renamed over the target, so a reader (or the next start after a
// crash or a full disk) finds the old file or the whole new one, never a part.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace clipwren::files {

// The whole file; the system's error text on failure (a folder is refused).
Result<std::string, std::string> read_bytes(const std::filesystem::path& path);
// Replaces the file with the bytes as a whole (through `ReplacingFile`); the
// system's text and the path on failure, the old file left as it was.
Result<void, std::string> write_bytes(const std::filesystem::path& path, std::string_view bytes);
// Creates the folder and its missing parents; the system's text on failure.
Result<void, std::string> create_dirs(const std::filesystem::path& path);

// A file written piece by piece beside its target and put in its place by
// `commit` (fsync, rename, fsync of the folder). Dropped without a commit,
// the temporary file is removed and the target is untouched. An existing
// target keeps its permissions; a new one gets `mode`.
class ReplacingFile {
public:
    static Result<ReplacingFile, std::string> open(const std::filesystem::path& target, mode_t mode = 0644);
    ReplacingFile(ReplacingFile&& other) noexcept;
    ReplacingFile& operator=(ReplacingFile&& other) noexcept;
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile();

    Result<void, std::string> write(std::string_view bytes);
    Result<void, std::string> commit();
    const std::filesystem::path& target() const { return target_; }

private:
    ReplacingFile() = default;
    void discard();

    std::filesystem::path target_;
    std::filesystem::path real_;  // the target with a link resolved
    std::filesystem::path temp_;
    int fd_ = -1;
};

}  // namespace clipwren::files

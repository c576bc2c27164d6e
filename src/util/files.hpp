#pragma once
// Whole-file reads and writes, with the system's error text on failure.
// Every write goes through a temporary file in the target's folder that is
// synced and renamed over the target, so a reader (or the next start after a
// crash or a full disk) finds the old file or the whole new one, never a part.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace clipwren::files {

// The whole file; the system's error text on failure (a folder is refused).
Result<std::string, std::string> read_bytes(const std::filesystem::path& path);
// Whether a replaced target keeps its own permissions or always gets the mode
// asked for (an owner-only secret, the program's executable file). A new
// file gets the mode less the umask, as any program's new file does.
enum class Perms { keep_existing, exactly };

// Replaces the file with the bytes as a whole (through `ReplacingFile`); the
// system's text and the path on failure, the old file left as it was.
Result<void, std::string> write_bytes(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666,
                                      Perms perms = Perms::keep_existing);
// Creates the folder and its missing parents; the system's text on failure.
Result<void, std::string> create_dirs(const std::filesystem::path& path);

// Puts a file written in place over several runs (a download kept to go on
// from) under its final name so that a crash leaves the old state or the
// whole file: fsync of the file, rename, fsync of the folder. The system's
// text and the path on failure, the file left under its own name.
Result<void, std::string> move_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// The prefix of the temporary files `ReplacingFile` names beside a target.
inline constexpr std::string_view kTempPrefix = ".clipwren-";

// Removes the temporaries a killed write left in `folder` (files named as
// `ReplacingFile` names them, untouched for ten minutes, so that a write under
// way is never cut). Best effort: what cannot go stays.
void remove_stale_temporaries(const std::filesystem::path& folder);

// A file written piece by piece beside its target and put in its place by
// `commit` (fsync, rename, fsync of the folder). Dropped without a commit,
// the temporary file is removed and the target is untouched; where the
// system allows, it has no name until the commit, so that a killed program
// leaves none. An existing
// target keeps its permissions unless `Perms::exactly`; a new one gets `mode`
// less the user's umask (`Perms::exactly`: `mode` itself).
class ReplacingFile {
public:
    static Result<ReplacingFile, std::string> open(const std::filesystem::path& target, mode_t mode = 0666,
                                                   Perms perms = Perms::keep_existing);
    ReplacingFile(ReplacingFile&& other) noexcept;
    ReplacingFile& operator=(ReplacingFile&& other) noexcept;
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile();

    Result<void, std::string> write(std::string_view bytes);
    Result<void, std::string> commit();
    // Like `commit`, but never replaces a target another writer made first:
    // false (and the temporary removed) when the target already exists.
    Result<bool, std::string> commit_new();
    const std::filesystem::path& target() const { return target_; }

private:
    ReplacingFile() = default;
    void discard();
    Result<void, std::string> sync_and_close();
    Result<bool, std::string> name_unnamed(const std::filesystem::path& at);

    std::filesystem::path target_;
    std::filesystem::path real_;  // the target with a link resolved
    std::filesystem::path temp_;  // empty while the file has no name
    int fd_ = -1;
};

// A local file as the window hands it on: its path when the path is UTF-8,
// otherwise its file:// address, which keeps every byte of the name.
std::string local_file_text(const std::filesystem::path& path);

// The path a file:// address names (its bytes as the file system has them);
// none for any other text, or an address of another host.
std::optional<std::filesystem::path> file_uri_path(std::string_view text);

}  // namespace clipwren::files

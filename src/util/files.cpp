/*
 * Reads whole files, and replaces them by filling a temporary beside the target and then giving it
 * the target's name. A `ReplacingFile` goes through open, any number of writes, and one commit;
 * `write_bytes` runs that whole path for a single buffer. Two fields carry the state: `fd_` at or
 * above zero means unfinished, and an empty `temp_` means the file has no name yet. Failures in
 * between go through `discard`, which closes and removes the temporary. The remaining functions
 * move finished files, sweep old temporaries and convert between paths and file addresses.
 */
#include "util/files.hpp"

#include "util/text.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace clipwren::files {

namespace {

// Stream operations need not set errno, so zero is reported as EIO rather than as a text that says
// success.
std::string errno_text() { return std::strerror(errno != 0 ? errno : EIO); }
std::string errno_text(int e) { return std::strerror(e != 0 ? e : EIO); }

// Six random bytes become six letters or digits. Names need not be unique here: the callers create
// them exclusively and try again on a clash.
std::string random_suffix() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        static std::atomic<unsigned> counter{0};
        // Without random bytes, the process id keeps processes apart and the counter keeps calls
        // within one apart. The largest shift is 5 * 5 = 25 bits, within the 32 of an unsigned.
        const auto n = static_cast<unsigned>(::getpid()) * 2654435761u + counter++;
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(n >> (i * 5));
    }
    std::string out;
    // The minus one leaves out the closing NUL, so 62 characters remain: byte 200 gives 200 % 62 =
    // 14, the letter o.
    for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
    return out;
}

// A rename (or link) survives a crash only once its folder is synced.
void sync_folder_of(const std::filesystem::path& file) {
    // A bare file name has no parent path; its folder is the current one.
    const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced is passed over: the new name is already in place by
    // then, and callers still report success.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

Result<std::string, std::string> read_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    // On Linux a stream can open a folder and fail only when read, so folders are refused first.
    // If this check itself fails, the open below reports the reason.
    if (std::filesystem::is_directory(path, ec)) return err(std::string(std::strerror(EISDIR)));
    // Cleared so that a failure below is not explained with an older call's errno.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(errno_text());
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return err(errno_text());
    return bytes;
}

Result<ReplacingFile, std::string> ReplacingFile::open(const std::filesystem::path& target, mode_t mode, Perms perms) {
    std::error_code ec;
    if (std::filesystem::is_directory(target, ec)) return err(errno_text(EISDIR) + ": " + target.string());
    // A link chosen as the target keeps being a link: the file it points to is replaced.
    std::filesystem::path real = target;
    // The whole chain of links is resolved, so the temporary lands in the real file's folder,
    // where a rename stays within one file system. If resolving fails, the target's own path is
    // used.
    if (std::filesystem::is_symlink(target, ec)) {
        auto resolved = std::filesystem::weakly_canonical(target, ec);
        if (!ec) real = resolved;
    }
    const auto folder = real.has_parent_path() ? real.parent_path() : std::filesystem::path(".");
    // A short name of its own, so that a target name near the system's limit
    // still has a temporary. Made with the mode asked for, so that the
    // system takes the user's umask from it as for any new file.
    std::string tmpl;
    // Where the system has them, a file without a name until it is committed:
    // a program killed while writing leaves nothing behind in the folder.
    int fd = ::access("/proc/self/fd", X_OK) == 0
                 ? ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode)
                 : -1;
    // Runs when no unnamed file could be had: /proc is missing, which `name_unnamed` needs later,
    // or the file system refuses O_TMPFILE. A taken name gets another try, up to 100; any other
    // error would repeat, so it ends the loop.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmpl = (folder / (std::string(kTempPrefix) + random_suffix())).string();
        // O_EXCL makes the call fail on an existing name, a link included, instead of writing into
        // it.
        fd = ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return err(errno_text() + ": " + target.string());
    struct stat st {};
    // fchmod ignores the umask. With umask 022, a mode of 0666 is created as 0644; `exactly` sets
    // it back to 0666, while replacing a 0600 file sets 0600. This happens before any byte is
    // written.
    if (perms == Perms::exactly) {
        ::fchmod(fd, mode);
    } else if (::stat(real.c_str(), &st) == 0) {
        ::fchmod(fd, st.st_mode & 07777);  // a replaced file keeps its mode
    }
    // From here the object owns the descriptor. An empty `tmpl` tells the later steps that the
    // file is unnamed.
    ReplacingFile f;
    f.target_ = target;
    f.real_ = real;
    f.temp_ = tmpl;
    f.fd_ = fd;
    return f;
}

// Taking the descriptor and leaving -1 turns the other object's `discard` into a no-op, so its
// destructor cannot remove the file now owned here.
ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : target_(std::move(other.target_)), real_(std::move(other.real_)), temp_(std::move(other.temp_)), fd_(std::exchange(other.fd_, -1)) {}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& other) noexcept {
    if (this != &other) {
        // An unfinished file held here is dropped first, or its descriptor and temporary would be
        // left behind.
        discard();
        target_ = std::move(other.target_);
        real_ = std::move(other.real_);
        temp_ = std::move(other.temp_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ReplacingFile::~ReplacingFile() { discard(); }

// Does nothing once `fd_` is -1, so it can follow a commit or an earlier failure. After
// `sync_and_close` the temporary is no longer its concern: the commit removes it on failure.
void ReplacingFile::discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    // An unnamed file vanishes with its last descriptor, so there is nothing to unlink.
    if (!temp_.empty()) ::unlink(temp_.c_str());
    fd_ = -1;
}

// Gives an unnamed file a name in its folder: `at` itself (false when that
// exists), or with `at` empty a new temporary name beside the target.
Result<bool, std::string> ReplacingFile::name_unnamed(const std::filesystem::path& at) {
    // The entry under /proc is a link to the open file; AT_SYMLINK_FOLLOW makes linkat name that
    // file and not the entry.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    const auto folder = real_.has_parent_path() ? real_.parent_path() : std::filesystem::path(".");
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = at.empty() ? (folder / (std::string(kTempPrefix) + random_suffix())).string() : at.string();
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp_ = name;
            return true;
        }
        if (errno != EEXIST) break;
        // The descriptor stays open on this path; `commit_new` closes it.
        if (!at.empty()) return false;
    }
    // Saved first, because the close and unlink in `discard` may change errno.
    const int e = errno;
    discard();
    return err(errno_text(e) + ": " + target_.string());
}

Result<void, std::string> ReplacingFile::write(std::string_view bytes) {
    if (fd_ < 0) return err(errno_text(EBADF) + ": " + target_.string());
    // The system may take fewer bytes than offered: of 10000 with 4096 taken, 5904 go round again.
    // A failure discards the file, so later writes and commits report EBADF.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno; treating it as EIO also keeps the loop from
            // spinning.
            const int e = n < 0 ? errno : EIO;
            discard();
            return err(errno_text(e) + ": " + target_.string());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_v;
}

// Needs a named file. On success it lies under `temp_` with no descriptor, and the caller must
// rename or unlink it.
Result<void, std::string> ReplacingFile::sync_and_close() {
    if (fd_ < 0) return err(errno_text(EBADF) + ": " + target_.string());
    if (::fsync(fd_) != 0) {
        const int e = errno;
        discard();
        return err(errno_text(e) + ": " + target_.string());
    }
    // Cleared before the close, so a failed close is never repeated on a number the system may
    // have given to another file.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(temp_.c_str());
        return err(errno_text(e) + ": " + target_.string());
    }
    return ok_v;
}

Result<void, std::string> ReplacingFile::commit() {
    if (fd_ >= 0 && temp_.empty()) {
        // Synced before it gets a name, so that a crash after naming does not leave a temporary
        // with missing bytes.
        if (::fsync(fd_) != 0) {
            const int e = errno;
            discard();
            return err(errno_text(e) + ": " + target_.string());
        }
        // linkat cannot replace an existing file, so the unnamed file first takes a temporary name
        // and is then renamed like any other.
        if (auto named = name_unnamed({}); !named.ok()) return err(named.error());
    }
    if (auto closed = sync_and_close(); !closed.ok()) return closed;
    if (::rename(temp_.c_str(), real_.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp_.c_str());
        return err(errno_text(e) + ": " + target_.string());
    }
    sync_folder_of(real_);
    return ok_v;
}

Result<bool, std::string> ReplacingFile::commit_new() {
    if (fd_ >= 0 && temp_.empty()) {
        if (::fsync(fd_) != 0) {
            const int e = errno;
            discard();
            return err(errno_text(e) + ": " + target_.string());
        }
        // Named as the target itself, which fails where the target exists.
        auto named = name_unnamed(real_);
        if (!named.ok()) return err(named.error());
        const bool made = named.value();
        // `temp_` now holds the target's own path; it is cleared so that no later `discard` could
        // delete the committed file.
        temp_.clear();
        ::close(std::exchange(fd_, -1));
        if (made) sync_folder_of(real_);
        return made;
    }
    if (auto closed = sync_and_close(); !closed.ok()) return err(closed.error());
    // link() fails on an existing name where rename() would replace it.
    const int linked = ::link(temp_.c_str(), real_.c_str());
    // Read before the unlink can change it. The unlink is right in both cases: after a successful
    // link the temporary is just a second name for the same file.
    const int e = errno;
    ::unlink(temp_.c_str());
    if (linked != 0) {
        if (e == EEXIST) return false;
        return err(errno_text(e) + ": " + target_.string());
    }
    sync_folder_of(real_);
    return true;
}

Result<void, std::string> write_bytes(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                      Perms perms) {
    auto file = ReplacingFile::open(path, mode, perms);
    if (!file.ok()) return err(file.error());
    // A failed write has already discarded the temporary, so returning leaves nothing to clean up.
    if (auto w = file->write(bytes); !w.ok()) return w;
    return file->commit();
}

// Both paths must lie on one file system, or the rename fails. A link at `to` is itself replaced,
// unlike in `ReplacingFile`.
Result<void, std::string> move_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The bytes may come from an earlier run: synced through a descriptor of its own.
    int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(errno_text() + ": " + from.string());
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        return err(errno_text(e) + ": " + from.string());
    }
    ::close(fd);
    if (::rename(from.c_str(), to.c_str()) != 0) return err(errno_text() + ": " + to.string());
    sync_folder_of(to);
    return ok_v;
}

Result<void, std::string> create_dirs(const std::filesystem::path& path) {
    std::error_code ec;
    // A folder that already exists is no error.
    std::filesystem::create_directories(path, ec);
    if (ec) return err(ec.message() + ": " + path.string());
    return ok_v;
}

void remove_stale_temporaries(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    constexpr std::size_t kSuffix = 6;  // random_suffix()'s length
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    // A folder that cannot be read ends the walk at once. Errors about one entry go into `e`
    // below, so they skip that entry and the walk goes on.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Length and prefix must both fit: 10 + 6 = 16 characters, as in .clipwren-a1B2c3.
        if (name.size() != kTempPrefix.size() + kSuffix || !name.starts_with(kTempPrefix)) continue;
        std::error_code e;
        if (!it->is_regular_file(e) || e) continue;
        const auto changed = fs::last_write_time(it->path(), e);
        // A time in the future gives a negative age, which counts as recent, so the file stays.
        if (e || now - changed < std::chrono::minutes(10)) continue;
        fs::remove(it->path(), e);
    }
}

std::string local_file_text(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (text::valid_utf8(bytes)) return bytes;
    // Bytes that are not UTF-8 are percent-encoded: 0xFF becomes %FF. GLib refuses a relative
    // path, which then falls to the lossy text.
    gchar* uri = g_filename_to_uri(bytes.c_str(), nullptr, nullptr);
    if (uri == nullptr) return text::lossy_utf8(bytes);
    std::string out(uri);
    g_free(uri);
    return out;
}

std::optional<std::filesystem::path> file_uri_path(std::string_view text) {
    // A NUL would cut the C string below short and name a different file. The prefix must be in
    // lower case.
    if (!text.starts_with("file://") || text.find('\0') != std::string_view::npos) return std::nullopt;
    gchar* hostname = nullptr;
    gchar* path = g_filename_from_uri(std::string(text).c_str(), &hostname, nullptr);
    // Worked out before the host name is freed. No host and localhost both mean this machine; the
    // answer is used once `path` is freed too.
    const bool here = hostname == nullptr || std::string_view(hostname) == "localhost";
    g_free(hostname);
    if (path == nullptr) return std::nullopt;
    std::filesystem::path out(path);
    g_free(path);
    if (!here) return std::nullopt;
    return out;
}

}  // namespace clipwren::files

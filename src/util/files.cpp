#include "util/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace clipwren::files {

namespace {

std::string errno_text() { return std::strerror(errno != 0 ? errno : EIO); }

}  // namespace

Result<std::string, std::string> read_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return err(std::string(std::strerror(EISDIR)));
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(errno_text());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return err(errno_text());
    return bytes;
}

Result<void, std::string> write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return err(errno_text() + ": " + path.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return err(errno_text() + ": " + path.string());
    return ok_v;
}

Result<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    std::string tmp = path.string() + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return err(errno_text() + ": " + path.string());
    auto fail = [&](int e) -> Result<void, std::string> {
        ::unlink(tmp.c_str());
        return err(std::string(std::strerror(e != 0 ? e : EIO)) + ": " + path.string());
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            ::close(fd);
            return fail(e);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        return fail(e);
    }
    if (::close(fd) != 0) return fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    return ok_v;
}

Result<void, std::string> create_dirs(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return err(ec.message() + ": " + path.string());
    return ok_v;
}

}  // namespace clipwren::files

#include "util/files.hpp"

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

Result<void, std::string> create_dirs(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return err(ec.message() + ": " + path.string());
    return ok_v;
}

}  // namespace clipwren::files

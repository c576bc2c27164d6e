#pragma once
// A folder on a small file system of its own (a tmpfs mounted for the test),
// so that a test can fill it to the last byte and free it again.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace clipwren::testing {

class SmallDisk {
public:
    explicit SmallDisk(const std::filesystem::path& where, const std::string& size) : where_(where) {
        std::filesystem::create_directories(where_);
        const std::string cmd = "mount -t tmpfs -o size=" + size + " clipwren-test '" + where_.string() + "' 2>/dev/null";
        mounted_ = std::system(cmd.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) (void)std::system(("umount -l '" + where_.string() + "'").c_str());
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    bool grow(const std::string& size) {
        return std::system(("mount -o remount,size=" + size + " '" + where_.string() + "'").c_str()) == 0;
    }
    const std::filesystem::path& path() const { return where_; }

    // Writes a file that takes every free byte; true when the disk is full.
    bool fill() {
        std::ofstream out(filler(), std::ios::binary | std::ios::app);
        const std::string block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
        out.close();
        // A last partial block may still fit.
        std::ofstream tail(filler(), std::ios::binary | std::ios::app);
        while (tail.put('x')) tail.flush();
        return free_bytes() == 0;
    }
    void free() {
        std::error_code ec;
        std::filesystem::remove(filler(), ec);
    }
    std::uintmax_t free_bytes() const {
        std::error_code ec;
        auto space = std::filesystem::space(where_, ec);
        return ec ? 0 : space.available;
    }

private:
    std::filesystem::path filler() const { return where_ / ".filler"; }

    std::filesystem::path where_;
    bool mounted_ = false;
};

}  // namespace clipwren::testing

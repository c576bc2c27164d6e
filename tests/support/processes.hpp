#pragma once
// Looking at processes from a test.
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace clipwren::testing {

// True while the process exists and is not a zombie.
inline bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    auto paren = all.rfind(')');
    return !(paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z');
}

// True when the process is gone or a zombie; waits up to about two seconds
// for it to get there.
inline bool process_dead(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (!process_running(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The processes whose parent is `parent`.
inline std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& d : std::filesystem::directory_iterator("/proc")) {
        const std::string name = d.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(d.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(in)), {});
        auto paren = all.rfind(')');
        long ppid = 0;
        if (paren != std::string::npos && std::sscanf(all.c_str() + paren + 1, " %*c %ld", &ppid) == 1 &&
            ppid == parent) {
            out.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return out;
}

// The process's command line, arguments joined with blanks.
inline std::string command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    for (char& c : all)
        if (c == '\0') c = ' ';
    return all;
}

}  // namespace clipwren::testing

#pragma once
// Shared parts of the stand-in model servers: their arguments (the command
// line plus the lines of "<argv[0]>.args" when that file exists, so a test
// can steer a server that the supervisor starts with fixed arguments), the
// start-up behaviours and the request log.
//
// Behaviour arguments understood by both servers:
//   --fake-exit-at-start CODE   print the start lines, then exit with CODE
//   --fake-start-lines N        lines "starting line 1".."N" on standard error
//   --fake-fail-health N        answer the first N health checks with 503
//   --fake-delay-ms N           wait N ms before each model answer
//   --fake-record FILE          append one JSON line per model request
//   --fake-hold-version FIFO    on "--version": create "FIFO.entered", then
//                               answer only once a writer has opened and
//                               closed FIFO (the test decides when)
#include <signal.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fake {

struct Args {
    std::vector<std::string> all;

    Args(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) all.emplace_back(argv[i]);
        std::ifstream extra(std::string(argv[0]) + ".args");
        std::string line;
        while (std::getline(extra, line)) {
            if (!line.empty()) all.push_back(line);
        }
    }

    bool has(const std::string& flag) const {
        for (const auto& a : all)
            if (a == flag) return true;
        return false;
    }

    std::optional<std::string> value(const std::string& flag) const {
        std::optional<std::string> found;
        for (std::size_t i = 0; i + 1 < all.size(); ++i)
            if (all[i] == flag) found = all[i + 1];
        return found;
    }

    std::optional<std::string> value(const std::string& a, const std::string& b) const {
        auto v = value(a);
        return v ? v : value(b);
    }

    long number(const std::string& flag, long fallback) const {
        auto v = value(flag);
        return v ? std::strtol(v->c_str(), nullptr, 10) : fallback;
    }
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Ends with the test process that started it, however that ends. (The
// parent-death signal would follow the starting thread, not the process.)
inline void die_with_parent() {
    const pid_t parent = ::getppid();
    std::thread([parent] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (::getppid() != parent) std::_Exit(0);
        }
    }).detach();
}

// The version command, held open for as long as the test wants.
inline void hold_version(const Args& args) {
    auto fifo = args.value("--fake-hold-version");
    if (!fifo) return;
    // Renamed into place, so that the test never reads it before the pid is in it.
    { std::ofstream(*fifo + ".entering") << ::getpid() << "\n"; }
    std::rename((*fifo + ".entering").c_str(), (*fifo + ".entered").c_str());
    std::ifstream gate(*fifo);  // blocks until the test opens the other end
    std::string ignored;
    std::getline(gate, ignored);
}

// The start-up part every stand-in shares; returns when the server should serve.
inline void start_up(const Args& args, const char* name) {
    die_with_parent();
    const long lines = args.number("--fake-start-lines", 0);
    for (long i = 1; i <= lines; ++i) std::cerr << "starting line " << i << "\n";
    std::cerr.flush();
    if (auto code = args.value("--fake-exit-at-start")) std::exit(std::atoi(code->c_str()));
    std::cerr << name << " starting on " << args.value("--host").value_or("127.0.0.1") << ":"
              << args.value("--port").value_or("8080") << "\n";
}

class Health {
public:
    explicit Health(long failures) : left_(failures) {}
    // True when this check should still fail.
    bool fail_now() { return left_.fetch_sub(1) > 0; }

private:
    std::atomic<long> left_;
};

class Recorder {
public:
    explicit Recorder(std::optional<std::string> path) : path_(std::move(path)) {}
    void write(const std::string& line) {
        if (!path_) return;
        std::lock_guard lk(mu_);
        std::ofstream(*path_, std::ios::app) << line << "\n";
    }

private:
    std::optional<std::string> path_;
    std::mutex mu_;
};

inline void delay(const Args& args) {
    const long ms = args.number("--fake-delay-ms", 0);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline int serve(httplib::Server& server, const Args& args) {
    const std::string host = args.value("--host").value_or("127.0.0.1");
    const int port = static_cast<int>(args.number("--port", 8080));
    if (!server.listen(host.c_str(), port)) {
        std::cerr << "could not listen on " << host << ":" << port << "\n";
        return 1;
    }
    return 0;
}

}  // namespace fake

// A stand-in external program that acts out a small script.
//
// The script is the file "<argv[0]>.mode" when it exists (so a copy named
// "ffmpeg" answers its version argument as the test wants), else the
// arguments, one step each. Steps:
//   out TEXT / err TEXT     a line on standard output / error
//   rawout TEXT             TEXT without a line feed on standard output
//   rawerr TEXT             the same on standard error
//   crlf TEXT               TEXT and "\r\n" on standard output
//   errlines N              N lines "line 1".."line N" on standard error
//   outlines N              N lines "line 1".."line N" on standard output
//   bytes N                 N bytes of "x" on standard output, no line feed
//   grandchild              starts a child that sleeps for ever and keeps the
//                           pipes; prints "grandchild PID" on standard output
//   closeall                closes standard output and error
//   mark FILE               appends a line to FILE (to count runs)
//   sleepms N               sleeps N milliseconds
//   hang                    sleeps for ever
//   signal N                raises signal N
//   exit N                  exits with code N
// After the last step the program exits with code 0.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

void put(FILE* f, const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

[[noreturn]] void hang() {
    for (;;) ::pause();
}

void step(const std::string& line) {
    auto sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "out") {
        put(stdout, arg + "\n");
    } else if (cmd == "err") {
        put(stderr, arg + "\n");
    } else if (cmd == "rawout") {
        put(stdout, arg);
    } else if (cmd == "rawerr") {
        put(stderr, arg);
    } else if (cmd == "crlf") {
        put(stdout, arg + "\r\n");
    } else if (cmd == "errlines" || cmd == "outlines") {
        FILE* f = cmd == "errlines" ? stderr : stdout;
        int n = std::atoi(arg.c_str());
        std::string all;
        for (int i = 1; i <= n; ++i) all += "line " + std::to_string(i) + "\n";
        put(f, all);
    } else if (cmd == "bytes") {
        put(stdout, std::string(std::strtoull(arg.c_str(), nullptr, 10), 'x'));
    } else if (cmd == "grandchild") {
        pid_t pid = ::fork();
        if (pid == 0) hang();
        put(stdout, "grandchild " + std::to_string(pid) + "\n");
    } else if (cmd == "closeall") {
        std::fclose(stdout);
        std::fclose(stderr);
    } else if (cmd == "mark") {
        std::ofstream(arg, std::ios::app) << "run\n";
    } else if (cmd == "sleepms") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    } else if (cmd == "hang") {
        hang();
    } else if (cmd == "signal") {
        ::signal(std::atoi(arg.c_str()), SIG_DFL);
        ::raise(std::atoi(arg.c_str()));
    } else if (cmd == "exit") {
        std::exit(std::atoi(arg.c_str()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> steps;
    std::ifstream mode(std::string(argv[0]) + ".mode");
    if (mode) {
        std::string line;
        while (std::getline(mode, line)) steps.push_back(line);
    } else {
        for (int i = 1; i < argc; ++i) steps.emplace_back(argv[i]);
    }
    for (const auto& s : steps) step(s);
    return 0;
}

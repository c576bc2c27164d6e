#include <cstdio>
#include <cstdlib>

#include "lib.hpp"

int main() {
    const int status = clipwren::run();
    // Background tasks are still running: end the process here, without
    // tearing down globals they may still be using.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// Figures of the child-process runner:
//
// - cancel to death: a job's cancel flag is set at a random moment while a
//   child that never exits runs; the time until the runner has killed and
//   reaped it (aim: under 200 ms);
// - overhead: the same program run through the runner (every line split and
//   handed to a callback, the flag watched) against running it directly with
//   both pipes read and the bytes thrown away (aim: under 5%).
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proc/mod.hpp"

using namespace clipwren;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double cpu_ms(int who) {
    rusage u{};
    ::getrusage(who, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// Wall time, CPU time of this thread and CPU time of the child of one run.
struct Cost {
    double wall = 0, own_cpu = 0, child_cpu = 0;
};

template <class F>
Cost measure(F&& run) {
    const double own = cpu_ms(RUSAGE_THREAD), child = cpu_ms(RUSAGE_CHILDREN);
    const auto t = Clock::now();
    run();
    return {ms_since(t), cpu_ms(RUSAGE_THREAD) - own, cpu_ms(RUSAGE_CHILDREN) - child};
}

template <class T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void cancel_to_death() {
    constexpr int kRuns = 25;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> delay(0, 400);
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        proc::ControlFlag flag{0};
        Clock::time_point asked;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + delay(rng)));
            asked = Clock::now();
            flag.store(2);
        });
        auto r = proc::run_controlled(flag, {"/usr/bin/sleep", {"1000"}, false}, {});
        const double took = ms_since(asked);
        canceller.join();
        if (r.ok() || r.error().kind != proc::FailureKind::interrupted) {
            std::printf("cancel run %d did not end interrupted\n", i);
            continue;
        }
        times.push_back(took);
    }
    std::printf("cancel to death (%d runs): min %.1f ms, median %.1f ms, max %.1f ms (aim < 200 ms)\n",
                static_cast<int>(times.size()), *std::min_element(times.begin(), times.end()), median(times),
                *std::max_element(times.begin(), times.end()));
}

void direct_run(const std::string& program, const std::vector<std::string>& args) {
    proc::SpawnSpec spec;
    spec.program = program;
    spec.args = args;
    auto child = proc::Child::spawn(spec);
    if (!child.ok()) return;
    std::vector<char> buf(64 * 1024);
    while (child->stdout_fd() >= 0 || child->stderr_fd() >= 0) {
        pollfd fds[2];
        int n = 0;
        if (child->stdout_fd() >= 0) fds[n++] = {child->stdout_fd(), POLLIN, 0};
        if (child->stderr_fd() >= 0) fds[n++] = {child->stderr_fd(), POLLIN, 0};
        if (::poll(fds, static_cast<nfds_t>(n), -1) <= 0) continue;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (::read(fds[i].fd, buf.data(), buf.size()) <= 0) {
                fds[i].fd == child->stdout_fd() ? child->close_stdout() : child->close_stderr();
            }
        }
    }
    (void)child->wait();
}

void runner_run(const std::string& program, const std::vector<std::string>& args, std::size_t& lines) {
    proc::ControlFlag flag{0};
    lines = 0;
    (void)proc::run_controlled(flag, {program, args, false}, [&](std::string_view) { ++lines; });
}

void overhead(const char* label, const std::string& program, const std::vector<std::string>& args) {
    constexpr int kRuns = 9;
    std::vector<double> dw, rw, dc, rc, child;
    std::size_t lines = 0;
    for (int i = 0; i < kRuns; ++i) {
        // Alternate the order so that neither side always runs on a warmer machine.
        Cost d, r;
        if (i % 2 == 0) d = measure([&] { direct_run(program, args); });
        r = measure([&] { runner_run(program, args, lines); });
        if (i % 2 == 1) d = measure([&] { direct_run(program, args); });
        dw.push_back(d.wall);
        rw.push_back(r.wall);
        dc.push_back(d.own_cpu);
        rc.push_back(r.own_cpu);
        child.push_back(r.child_cpu);
    }
    const double d = median(dw), r = median(rw), c = median(child);
    std::printf("%s (%zu lines):\n  wall: direct %.1f ms, runner %.1f ms (%+.1f%%)\n"
                "  reader CPU: direct %.1f ms, runner %.1f ms; extra CPU of the runner %.1f%% of the program's %.1f ms\n",
                label, lines, d, r, (r - d) / d * 100.0, median(dc), median(rc), (median(rc) - median(dc)) / c * 100.0,
                c);
}

}  // namespace

int main() {
    cancel_to_death();
    overhead("ffmpeg, 20 s of test video to the null muxer", "/usr/bin/ffmpeg",
             {"-hide_banner", "-nostdin", "-f", "lavfi", "-i", "testsrc=duration=20:size=640x360:rate=30", "-threads",
              "1", "-f", "null", "-"});
    overhead("seq, 3 million lines", "/usr/bin/seq", {"1", "3000000"});
    return 0;
}

// Figures of the child-process runner:
//
// - cancel to death: a job's cancel flag is set at a random moment while a
//   child that never exits runs; the time until the runner has killed and
//   reaped it (aim: under 200 ms);
// - overhead: the same program run through the runner (every line split and
//   handed to a callback) against running it directly with its output
//   thrown away (aim: under 5%).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/proc.hpp"

using namespace clipwren::pipeline;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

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

double direct_run(const std::string& program, const std::vector<std::string>& args) {
    proc::SpawnSpec spec;
    spec.program = program;
    spec.args = args;
    spec.pipes = false;  // output to the null device
    const auto t = Clock::now();
    auto child = proc::Child::spawn(spec);
    if (!child.ok()) return -1;
    (void)child->wait();
    return ms_since(t);
}

double runner_run(const std::string& program, const std::vector<std::string>& args, std::size_t& lines) {
    proc::ControlFlag flag{0};
    lines = 0;
    const auto t = Clock::now();
    auto r = proc::run_controlled(flag, {program, args, false}, [&](std::string_view) { ++lines; });
    if (!r.ok()) return -1;
    return ms_since(t);
}

void overhead(const char* label, const std::string& program, const std::vector<std::string>& args) {
    constexpr int kRuns = 7;
    std::vector<double> direct, runner;
    std::size_t lines = 0;
    for (int i = 0; i < kRuns; ++i) {
        direct.push_back(direct_run(program, args));
        runner.push_back(runner_run(program, args, lines));
    }
    const double d = median(direct), r = median(runner);
    std::printf("%s: direct %.1f ms, runner %.1f ms (%zu lines), overhead %+.1f%% (aim < 5%%)\n", label, d, r, lines,
                (r - d) / d * 100.0);
}

}  // namespace

int main() {
    cancel_to_death();
    overhead("ffmpeg, 20 s of test video to the null muxer", "/usr/bin/ffmpeg",
             {"-hide_banner", "-nostdin", "-f", "lavfi", "-i", "testsrc=duration=20:size=640x360:rate=30", "-f",
              "null", "-"});
    overhead("seq, 3 million lines", "/usr/bin/seq", {"1", "3000000"});
    return 0;
}

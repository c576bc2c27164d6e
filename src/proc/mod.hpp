#pragma once
// Child processes: starting a program in its own process group with pipes,
// the stage runner that streams its output line by line and kills it (with
// its own children) on pause or cancel, and a capture run with a time-out.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace clipwren::jobs::runner {
class StageCtx;
struct StageError;
}  // namespace clipwren::jobs::runner

namespace clipwren::proc {

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    int signal = 0;

    bool success() const { return code && *code == 0; }
    // "exit status: 1", or "signal: 9 (SIGKILL)".
    std::string describe() const;
};

struct SpawnSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    // Standard output and error go to pipes, or else both to `output_fd`
    // (the null device when it is -1). Standard input is always the null device.
    bool pipes = true;
    int output_fd = -1;
    std::optional<std::filesystem::path> cwd;
    // Added to (or replacing entries of) the program's own environment.
    std::vector<std::pair<std::string, std::string>> extra_env;
    // A program this one waits for: it is killed when this process dies, even
    // by SIGKILL, and its group by end_programs() at exit.
    bool bound = false;
};

// A started child in a process group of its own. Dropping it kills the whole
// group and reaps the child, unless it was reaped already.
class Child {
public:
    // The system's error number when the program cannot be started.
    static Result<Child, int> spawn(const SpawnSpec& spec);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    int stdout_fd() const { return out_fd_; }
    int stderr_fd() const { return err_fd_; }
    // Readable once the child has exited; -1 where the system has none.
    int exit_fd() const { return pidfd_; }
    void close_stdout();
    void close_stderr();

    bool reaped() const { return status_.has_value(); }
    // The status when the child has ended, without waiting; the system's
    // error number when it cannot be asked.
    Result<std::optional<ExitStatus>, int> try_wait();
    Result<ExitStatus, int> wait();
    // SIGKILL to the whole group; errors are ignored.
    void kill();
    // kill(), then wait(); errors are ignored.
    void kill_and_wait();

private:
    Child() = default;
    void release();
    void reaped_now(int wait_status);

    pid_t pid_ = -1;
    bool bound_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int pidfd_ = -1;
    std::optional<ExitStatus> status_;
};

// What a stage asks the runner to run.
struct RunOpts {
    std::filesystem::path program;
    std::vector<std::string> args;
    bool capture_stdout = false;
};

// A program that ran to its end. The stage judges the exit itself.
struct ProcOutput {
    // Every standard output line followed by a line feed, only when asked for.
    std::string stdout;
    // The last 20 lines of standard error joined with line feeds.
    std::string stderr;
    bool success = false;
    // Absent when a signal ended the program.
    std::optional<int> code;
};

// Receives each output line without its line ending.
using LineFn = std::function<void(std::string_view line)>;

enum class FailureKind { interrupted, transient, fatal };

struct RunFailure {
    FailureKind kind = FailureKind::fatal;
    std::string message;
};

// How often a running child's job is checked for a pause or cancel: often
// enough that the kill lands well within 200 ms of the request.
inline constexpr std::chrono::milliseconds kTick{100};
inline constexpr std::size_t kStderrLines = 20;

// The control byte: 0 run, 1 pause requested, 2 cancel requested.
using ControlFlag = std::atomic<std::uint8_t>;

// Runs the program for a job whose control byte is `control`.
Result<ProcOutput, RunFailure> run_controlled(const ControlFlag& control, const RunOpts& opts, const LineFn& on_line);

// The stage runner: the same, reading the job's control flag through the
// stage context; failures become the matching stage errors.
Result<ProcOutput, jobs::runner::StageError> run(const jobs::runner::StageCtx& ctx, const RunOpts& opts,
                                                 const LineFn& on_line);

// Raw outcome of a capture run.
struct Captured {
    std::string out;
    std::string err;
    ExitStatus status;
};

struct CaptureFailure {
    enum class Kind { start, timed_out, wait, stopped } kind = Kind::start;
    int os_error = 0;
};

// Runs the program with both outputs captured whole, killing it when it has
// not exited (with both outputs ended) within `limit`, or as soon as `stop`
// (looked at every few tens of milliseconds) answers true.
Result<Captured, CaptureFailure> capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit, const std::function<bool()>& stop = {});

// A program run outside any job with a time-out in whole seconds.
Result<ProcOutput, std::string> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                            int timeout_seconds);


// Kills the process group of every bound program still running (the exit
// handler's part: a stage's program and the programs it started end with us).
void end_programs();

// The environment entry that marks a stage's programs with their job's
// project folder, so that a later run of the job finds what the last run
// left behind.
inline constexpr const char* kProjectEnv = "CLIPWREN_PROJECT";

// Kills every process of this user marked with `project_dir` that is not one
// of ours (what a killed earlier run left behind) and waits, up to a few
// seconds, until they are gone. Returns how many there were.
std::size_t end_orphans(const std::filesystem::path& project_dir);

// The system's text for an error number.
std::string os_error_text(int error_number);

// The last `count` lines of text (split at line feeds, a carriage return
// before a line feed removed), joined with line feeds.
std::string last_lines(std::string_view text, std::size_t count);

// A path as an ffmpeg or ffprobe input or output that is never read as an
// option or a protocol: "file:" and the absolute path.
std::string ffmpeg_file_arg(const std::filesystem::path& p);

}  // namespace clipwren::proc

#pragma once
// The external programs: where they are, whether they run, the verified
// memory behind `require`, free disk space and the environment check.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace clipwren::sidecar {

enum class Sidecar { yt_dlp, ffmpeg, ffprobe, whisper_server, llama_server };

inline constexpr std::array<Sidecar, 5> kSidecars = {Sidecar::yt_dlp, Sidecar::ffmpeg, Sidecar::ffprobe,
                                                     Sidecar::whisper_server, Sidecar::llama_server};

// "yt_dlp", "ffmpeg", ...
std::string_view wire_name(Sidecar s);
std::optional<Sidecar> from_wire(std::string_view wire);
// "yt-dlp", "whisper-server", ...: the file name and the name every text uses.
std::string_view file_name(Sidecar s);
// "--version" or "-version".
std::string_view version_arg(Sidecar s);

struct SidecarHealth {
    enum class State { ok, missing, blocked, broken };
    State state = State::missing;
    // The version for ok, the reason for blocked and broken.
    std::string text;

    static SidecarHealth ok(std::string version) { return {State::ok, std::move(version)}; }
    static SidecarHealth missing() { return {State::missing, {}}; }
    static SidecarHealth blocked(std::string reason) { return {State::blocked, std::move(reason)}; }
    static SidecarHealth broken(std::string reason) { return {State::broken, std::move(reason)}; }
    bool operator==(const SidecarHealth&) const = default;
};

struct SidecarStatus {
    Sidecar sidecar = Sidecar::yt_dlp;
    std::optional<std::string> path;
    SidecarHealth health;
};

// What a file looked like when its version command last passed.
struct Fingerprint {
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime_ns;
    bool operator==(const Fingerprint&) const = default;
};

struct RequireFailure {
    std::string message;
    bool transient = false;
    // The caller's stop ended the version check: nothing is known of the program.
    bool stopped = false;
};

inline constexpr std::chrono::milliseconds kVersionTimeout{30000};
inline constexpr std::string_view kTooLongToStart = "took too long to start";

// Where the running program's own folder is looked for; tests point it
// elsewhere. Without an override it is the folder of /proc/self/exe.
void override_program_dir(std::optional<std::filesystem::path> dir);

std::optional<std::filesystem::path> resolve(const std::filesystem::path& data_dir, Sidecar s);
inline constexpr std::string_view kCheckStopped = "the check was stopped";

// The program's version check; `stop` ends it early (health broken with
// kCheckStopped).
SidecarHealth verify(const std::filesystem::path& program, Sidecar s,
                     std::chrono::milliseconds limit = kVersionTimeout, const std::function<bool()>& stop = {});
SidecarStatus status(const std::filesystem::path& data_dir, Sidecar s, const std::function<bool()>& stop = {});
// A working program's path; remembered once it passed, until its file changes.
// A version check that `stop` ended fails with `stopped` set.
Result<std::filesystem::path, RequireFailure> require(const std::filesystem::path& data_dir, Sidecar s,
                                                      const std::function<bool()>& stop = {});
std::optional<Fingerprint> fingerprint(const std::filesystem::path& path);
// The reason text for a system error number met while starting a program.
std::string blocked_reason(int error_number);
std::optional<std::string> health_problem(const SidecarStatus& status);

// --- disk space and the environment ---------------------------------------------

struct DiskInfo {
    std::string path;
    double free_bytes = 0;
    double total_bytes = 0;
};

// One mounted file system as the system lists it.
struct Mount {
    std::string mount_point;
    double free_bytes = 0;
    double total_bytes = 0;
};

inline constexpr std::uint64_t kGiB = 1073741824ull;

std::optional<DiskInfo> disk_info(const std::filesystem::path& path);
// The disk of a path among the given mounts (mount points compared by component).
std::optional<DiskInfo> disk_among(const std::vector<Mount>& mounts, const std::filesystem::path& path);
// Nothing when a video of that length fits, else the refusal text.
std::optional<std::string> ensure_free_space(const std::filesystem::path& path, std::int64_t duration_ms);
std::optional<std::string> free_space_refusal(const std::optional<DiskInfo>& disk, std::int64_t duration_ms);

struct EnvironmentReport {
    std::string os;
    std::string arch;
    std::string data_dir;
    std::optional<DiskInfo> disk;
    std::vector<SidecarStatus> sidecars;
    bool pipeline_ready = false;
    std::vector<std::string> problems;
};

EnvironmentReport check_environment(const std::filesystem::path& data_dir);
// The operating system and processor the program was built for: "linux", "x86_64".
std::string_view build_os();
std::string_view build_arch();
// The report for statuses and a disk already measured.
EnvironmentReport environment_report(const std::filesystem::path& data_dir, std::vector<SidecarStatus> sidecars,
                                     std::optional<DiskInfo> disk);

nlohmann::ordered_json to_json(const SidecarHealth& h);
nlohmann::ordered_json to_json(const SidecarStatus& s);
nlohmann::ordered_json to_json(const DiskInfo& d);
nlohmann::ordered_json to_json(const EnvironmentReport& r);

}  // namespace clipwren::sidecar

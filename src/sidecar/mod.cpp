/*
 * Finds the helper programs, checks that they run and judges whether the machine can process a
 * video. resolve() picks a file, verify() runs it for its version, and status() joins the two;
 * require() adds a memory of passed checks so that a program is not started again before every
 * use. Disk space is read from the mount table and compared with an estimate based on the video's
 * length. environment_report() gathers both kinds of result, and the to_json() overloads turn them
 * into the form sent out. The folder override and the memory are process-wide, each behind its own
 * mutex.
 */
#include "sidecar/mod.hpp"

#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/text.hpp"
#include "proc/mod.hpp"

namespace clipwren::sidecar {

namespace fs = std::filesystem;

namespace {

struct Info {
    Sidecar s;
    std::string_view wire;
    std::string_view file;
    std::string_view version;
};

// info() uses the enumerator's value as the index, so each row has to stand at the position of its
// enumerator. A new program needs its row in the matching place.
constexpr std::array<Info, 5> kInfo = {{
    {Sidecar::yt_dlp, "yt_dlp", "yt-dlp", "--version"},
    {Sidecar::ffmpeg, "ffmpeg", "ffmpeg", "-version"},
    {Sidecar::ffprobe, "ffprobe", "ffprobe", "-version"},
    {Sidecar::whisper_server, "whisper_server", "whisper-server", "--version"},
    {Sidecar::llama_server, "llama_server", "llama-server", "--version"},
}};

const Info& info(Sidecar s) { return kInfo[static_cast<std::size_t>(s)]; }

std::mutex g_dir_mu;
std::optional<fs::path> g_program_dir_override;

// The override wins; otherwise it is the folder of the running executable. None when the link
// cannot be read, and resolve() then searches without the program's own folders.
std::optional<fs::path> program_dir() {
    {
        std::lock_guard lk(g_dir_mu);
        if (g_program_dir_override) return g_program_dir_override;
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

// The verified-programs memory: path -> fingerprint at its last passed check.
std::mutex g_cache_mu;
// Hold g_cache_mu while using the returned map. It is not destroyed at exit, so threads still
// running then can use it.
std::map<std::string, Fingerprint>& verified_cache() {
    static auto* cache = new std::map<std::string, Fingerprint>();
    return *cache;
}

bool is_file(const fs::path& p) {
    // The error code form does not throw: a path that is missing or cannot be examined counts as
    // no file.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string_view trim_ws(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Invalid UTF-8 is replaced first, since the line ends up in JSON and in messages. "ab \r\ncd"
// gives "ab"; output that starts with a blank line gives an empty string.
std::string first_line(std::string_view bytes) {
    std::string text = text::lossy_utf8(bytes);
    std::string_view v = text;
    auto nl = v.find('\n');
    if (nl != std::string_view::npos) {
        v = v.substr(0, nl);
        if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    }
    return std::string(trim_ws(v));
}

std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        // A trailing slash yields an empty last element. Dropping it makes "/mnt/usb/" and
        // "/mnt/usb" the same list.
        if (!c.empty()) out.push_back(c.string());
    }
    return out;
}

// Compares whole components, not text, so "/mnt/usb" holds "/mnt/usb/a" but not "/mnt/usb2". The
// size test also protects std::equal, which would read past the end of a shorter `p`.
bool under(const fs::path& mount, const fs::path& path) {
    auto m = components(mount);
    auto p = components(path);
    if (m.size() > p.size()) return false;
    return std::equal(m.begin(), m.end(), p.begin());
}

fs::path canonical_or_same(const fs::path& p) {
    std::error_code ec;
    // Fails for a path that does not exist yet; the path is then used as given, with its links
    // unresolved.
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
}

// Decimal gigabytes, so 3 GiB (3,221,225,472 bytes) prints as "3.2".
std::string gb(double bytes) { return fmt::format("{:.1f}", bytes / 1e9); }

}  // namespace

std::string_view wire_name(Sidecar s) { return info(s).wire; }
std::string_view file_name(Sidecar s) { return info(s).file; }
std::string_view version_arg(Sidecar s) { return info(s).version; }

std::optional<Sidecar> from_wire(std::string_view wire) {
    for (const auto& i : kInfo) {
        if (i.wire == wire) return i.s;
    }
    return std::nullopt;
}

// Passing none returns to the running program's own folder.
void override_program_dir(std::optional<fs::path> dir) {
    std::lock_guard lk(g_dir_mu);
    g_program_dir_override = std::move(dir);
}

std::optional<fs::path> resolve(const fs::path& data_dir, Sidecar s) {
    std::vector<fs::path> folders;
    // Listed first, so a copy of yt-dlp in the data folder is preferred to the one shipped with
    // the program. The other programs are not looked for there.
    if (s == Sidecar::yt_dlp) folders.push_back(data_dir / "bin");
    if (auto dir = program_dir()) {
        folders.push_back(*dir);
        // Joined as text: ".." stays as it is.
        folders.push_back(fs::path(dir->string() + "/../Resources"));
        folders.push_back(fs::path(dir->string() + "/../Resources/binaries"));
    }
    const fs::path name(std::string(file_name(s)));
    for (const auto& folder : folders) {
        // The second form covers a program kept in a folder of its own name. There the first form
        // is a directory, which is_file() turns down. Whether the file can be executed is not
        // tested here; verify() finds that out by running it.
        for (const fs::path& place : {folder / name, folder / name / name}) {
            if (is_file(place)) return place;
        }
    }
    return std::nullopt;
}

std::string blocked_reason(int error_number) {
    switch (error_number) {
        // Can occur although resolve() found the file: Linux also reports ENOENT when the loader
        // named inside an executable is missing.
        case ENOENT:
            return "the file could not be opened (wrong CPU architecture or damaged install)";
        case EACCES:
        case EPERM:
            return "the system denied permission to run it \u2014 antivirus software may be blocking it";
        default:
            return fmt::format("{} (os error {})", proc::os_error_text(error_number), error_number);
    }
}

SidecarHealth verify(const fs::path& program, Sidecar s, std::chrono::milliseconds limit,
                     const std::function<bool()>& stop) {
    using proc::CaptureFailure;
    auto run = proc::capture(program, {std::string(version_arg(s))}, limit, stop);
    if (!run.ok()) {
        // Running out of time and being stopped both count as broken, told apart by their fixed
        // texts, which health_problem() and require() compare against. The remaining failures to
        // run become blocked, explained by the system's error number.
        if (run.error().kind == CaptureFailure::Kind::timed_out)
            return SidecarHealth::broken(std::string(kTooLongToStart));
        if (run.error().kind == CaptureFailure::Kind::stopped) return SidecarHealth::broken(std::string(kCheckStopped));
        return SidecarHealth::blocked(blocked_reason(run.error().os_error));
    }
    // Standard error is read only when standard output is entirely empty, for programs that print
    // their version there.
    const std::string line = first_line(!run->out.empty() ? run->out : run->err);
    // A program without a version option still ran and answered: it works, its version is unknown.
    // whisper-server says so and exits with 0 or 1, depending on its version.
    if (line.rfind("error: unknown argument", 0) == 0) return SidecarHealth::ok("");
    // A printed line is enough, whatever the exit status. The status decides only when the first
    // line is blank: success means working with an unknown version, failure means broken.
    if (!line.empty()) return SidecarHealth::ok(line);
    if (run->status.success()) return SidecarHealth::ok("");
    return SidecarHealth::broken("exited with " + run->status.describe());
}

// Runs the program on each call, without the memory of passed checks that require() uses.
SidecarStatus status(const fs::path& data_dir, Sidecar s, const std::function<bool()>& stop) {
    auto path = resolve(data_dir, s);
    if (!path) return {s, std::nullopt, SidecarHealth::missing()};
    return {s, path->string(), verify(*path, s, kVersionTimeout, stop)};
}

// Size and modification time stand for the file's content, so a replaced or updated program gets
// checked again. stat() follows links, which means a link pointed at another file is noticed too.
std::optional<Fingerprint> fingerprint(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    Fingerprint f;
    f.size = static_cast<std::uint64_t>(st.st_size);
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2,000,000,005.
    f.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return f;
}

std::optional<std::string> health_problem(const SidecarStatus& status) {
    const std::string_view name = file_name(status.sidecar);
    const auto& h = status.health;
    switch (h.state) {
        case SidecarHealth::State::ok:
            return std::nullopt;
        case SidecarHealth::State::missing:
            return fmt::format("{} is missing from this installation. Reinstall Clipwren to repair it.", name);
        case SidecarHealth::State::blocked:
            return fmt::format("{} cannot run: {}", name, h.text);
        case SidecarHealth::State::broken:
            // A timeout may come from a busy machine, so the user is asked to try again and not to
            // reinstall.
            if (h.text == kTooLongToStart)
                return fmt::format("{} {}. Your computer may be busy \u2014 please try again.", name, h.text);
            return fmt::format("{} is not working ({}). Reinstall Clipwren to repair it.", name, h.text);
    }
    return std::nullopt;
}

// Returns a program that has passed its check. The quick way out needs the same path with the same
// fingerprint; otherwise the program is run. The lock is not held during that run, so two threads
// may check one program at the same time, and both then store their result.
Result<fs::path, RequireFailure> require(const fs::path& data_dir, Sidecar s, const std::function<bool()>& stop) {
    if (auto found = resolve(data_dir, s)) {
        if (auto fp = fingerprint(*found)) {
            std::lock_guard lk(g_cache_mu);
            auto it = verified_cache().find(found->string());
            if (it != verified_cache().end() && it->second == *fp) return *found;
        }
    }
    SidecarStatus st = status(data_dir, s, stop);
    // Handled before health_problem(), which would turn a stopped check into advice to reinstall
    // although nothing is known about the program.
    if (st.health.state == SidecarHealth::State::broken && st.health.text == kCheckStopped) {
        return err(RequireFailure{std::string(kCheckStopped), true, true});
    }
    if (auto problem = health_problem(st)) {
        // Marks a failure that may pass by itself. Missing and blocked programs, and those broken
        // for another reason, are not marked.
        const bool transient =
            st.health.state == SidecarHealth::State::broken && st.health.text == kTooLongToStart;
        return err(RequireFailure{*problem, transient});
    }
    fs::path path(*st.path);
    if (auto fp = fingerprint(path)) {
        std::lock_guard lk(g_cache_mu);
        // Reached only after a passed check. Failures are not remembered, so the next call runs
        // the program again and notices a repair.
        verified_cache()[path.string()] = *fp;
    }
    return path;
}

// --- disk space ----------------------------------------------------------------------

std::optional<DiskInfo> disk_among(const std::vector<Mount>& mounts, const fs::path& path) {
    // Links are resolved first, because a folder linked to another disk uses that disk's space.
    const fs::path target = canonical_or_same(path);
    const Mount* best = nullptr;
    for (const auto& m : mounts) {
        if (!under(fs::path(m.mount_point), target)) continue;
        // The longest mount point wins; between equals, the later one.
        if (best == nullptr || m.mount_point.size() >= best->mount_point.size()) best = &m;
    }
    if (best == nullptr) return std::nullopt;
    return DiskInfo{best->mount_point, best->free_bytes, best->total_bytes};
}

std::optional<DiskInfo> disk_info(const fs::path& path) {
    const fs::path target = canonical_or_same(path);
    std::vector<Mount> mounts;
    FILE* f = ::setmntent("/proc/self/mounts", "r");
    if (f == nullptr) return std::nullopt;
    mntent entry {};
    char buf[4096];
    while (::getmntent_r(f, &entry, buf, sizeof buf) != nullptr) {
        // Only the mounts that could hold the path are measured.
        if (!under(fs::path(entry.mnt_dir), target)) continue;
        struct statvfs vfs {};
        if (::statvfs(entry.mnt_dir, &vfs) != 0) continue;
        // f_bavail counts the blocks open to ordinary users, without those reserved for root, in
        // units of f_frsize: 1,000 blocks of 4,096 bytes are 4,096,000 bytes. Converting before
        // multiplying avoids integer overflow.
        mounts.push_back({entry.mnt_dir, static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize),
                          static_cast<double>(vfs.f_blocks) * static_cast<double>(vfs.f_frsize)});
    }
    ::endmntent(f);
    return disk_among(mounts, target);
}

std::optional<std::string> free_space_refusal(const std::optional<DiskInfo>& disk, std::int64_t duration_ms) {
    // An unknown disk does not hold the work up: no measurement, no refusal.
    if (!disk) return std::nullopt;
    // A negative duration counts as 0, which still asks for the fixed 1 GiB. The product of a
    // large duration and kGiB can exceed 64 bits, hence the wider type.
    const unsigned __int128 d = duration_ms < 0 ? 0 : static_cast<unsigned __int128>(duration_ms);
    // 1 GiB per hour of video, rounded up, plus 1 GiB.
    const unsigned __int128 needed = (d * kGiB + 3599999) / 3600000 + kGiB;
    // Converting a negative double to an unsigned type is undefined, so it is raised to 0 first.
    const double free_d = disk->free_bytes < 0 ? 0 : disk->free_bytes;
    const auto free_bytes = static_cast<unsigned __int128>(free_d);
    if (free_bytes >= needed) return std::nullopt;
    return fmt::format(
        "Not enough free disk space: this video needs about {} GB and only {} GB is free on {}. Free up some space and "
        "retry.",
        gb(static_cast<double>(needed)), gb(disk->free_bytes), disk->path);
}

std::optional<std::string> ensure_free_space(const fs::path& path, std::int64_t duration_ms) {
    return free_space_refusal(disk_info(path), duration_ms);
}

// --- the environment check ---------------------------------------------------------------

EnvironmentReport environment_report(const fs::path& data_dir, std::vector<SidecarStatus> sidecars,
                                     std::optional<DiskInfo> disk) {
    EnvironmentReport r;
    r.os = build_os();
    r.arch = build_arch();
    r.data_dir = data_dir.string();
    for (const auto& st : sidecars) {
        // Only these three count against readiness. The other programs still appear in the report
        // with their state, but a problem with them adds no entry to `problems`.
        const bool needed = st.sidecar == Sidecar::yt_dlp || st.sidecar == Sidecar::ffmpeg ||
                            st.sidecar == Sidecar::ffprobe;
        if (!needed) continue;
        if (auto problem = health_problem(st)) r.problems.push_back(*problem);
    }
    if (disk && static_cast<std::uint64_t>(std::max(disk->free_bytes, 0.0)) < 3 * kGiB) {
        r.problems.push_back(fmt::format("Only {} GB free on {}; at least {} GB is needed to process a video.",
                                         gb(disk->free_bytes), disk->path, 3));
    }
    // Has to follow the last check that can add a problem.
    r.pipeline_ready = r.problems.empty();
    // The moves come last because the loop and the disk test above still read both values.
    r.disk = std::move(disk);
    r.sidecars = std::move(sidecars);
    return r;
}

std::string_view build_os() { return "linux"; }

// Decided when the program is compiled, so it names the architecture of this build and not that of
// the machine it runs on.
std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

EnvironmentReport check_environment(const fs::path& data_dir) {
    std::vector<SidecarStatus> statuses;
    // The programs are run one after another, so the call blocks until the last has answered or
    // used up its time limit.
    for (Sidecar s : kSidecars) statuses.push_back(status(data_dir, s));
    return environment_report(data_dir, std::move(statuses), disk_info(data_dir));
}

// --- wire forms ------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const SidecarHealth& h) {
    // The ordered form keeps the keys in the order they are set here. Which keys follow "state"
    // depends on its value: a version, a reason or nothing.
    nlohmann::ordered_json j;
    switch (h.state) {
        case SidecarHealth::State::ok:
            j["state"] = "ok";
            // Empty when the program works but did not tell its version.
            j["version"] = h.text;
            break;
        case SidecarHealth::State::missing:
            j["state"] = "missing";
            break;
        case SidecarHealth::State::blocked:
            j["state"] = "blocked";
            j["reason"] = h.text;
            break;
        case SidecarHealth::State::broken:
            j["state"] = "broken";
            j["reason"] = h.text;
            break;
    }
    return j;
}

nlohmann::ordered_json to_json(const SidecarStatus& s) {
    nlohmann::ordered_json j;
    j["sidecar"] = std::string(wire_name(s.sidecar));
    // The key is present even without a path, holding null, so a reader need not tell a missing
    // key from an empty one.
    j["path"] = s.path ? nlohmann::ordered_json(*s.path) : nlohmann::ordered_json(nullptr);
    j["health"] = to_json(s.health);
    return j;
}

nlohmann::ordered_json to_json(const DiskInfo& d) {
    nlohmann::ordered_json j;
    j["path"] = d.path;
    j["free_bytes"] = d.free_bytes;
    j["total_bytes"] = d.total_bytes;
    return j;
}

nlohmann::ordered_json to_json(const EnvironmentReport& r) {
    nlohmann::ordered_json j;
    j["os"] = r.os;
    j["arch"] = r.arch;
    j["data_dir"] = r.data_dir;
    // As with a program's path, an unknown disk is written as null and the key stays.
    j["disk"] = r.disk ? to_json(*r.disk) : nlohmann::ordered_json(nullptr);
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : r.sidecars) list.push_back(to_json(s));
    j["sidecars"] = std::move(list);
    j["pipeline_ready"] = r.pipeline_ready;
    j["problems"] = r.problems;
    return j;
}

}  // namespace clipwren::sidecar

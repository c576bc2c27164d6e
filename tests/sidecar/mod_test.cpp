/*
 * Checks how the helper programs are found, judged by their version output, remembered and
 * reported, and whether the disk has room for a video. Fake tools scripted by short steps go into
 * temporary folders; resolve then gives a path, verify runs it and yields a health, status joins
 * the two, and require gives back a usable path or an error. The program folder override outlives
 * a single call, so the fixture sets it before each of its tests and clears it afterwards. Most
 * disk and environment tests pass in made-up figures, which lets them hit a limit to the byte.
 */
#include "sidecar/mod.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/fake_programs.hpp"
#include "support/temp_dir.hpp"

using namespace clipwren;
using namespace clipwren::sidecar;
using clipwren::testing::install_fake_tool;
namespace fs = std::filesystem;

namespace {

class SidecarTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(app);
        fs::create_directories(data);
        override_program_dir(app);
    }
    void TearDown() override { override_program_dir(std::nullopt); }

    // A tool with a mark step adds one line per run, so the line count is the number of runs. A
    // file not yet created fails to open and counts as 0.
    int runs(const fs::path& marks) {
        std::ifstream in(marks);
        int n = 0;
        std::string line;
        while (std::getline(in, line)) ++n;
        return n;
    }

    clipwren::testing::TempDir tmp;
    fs::path app = tmp / "app";
    fs::path data = tmp / "data";
};

TEST_F(SidecarTest, LocatesProgramsInTheirCandidateFolders) {
    // yt-dlp sits in both folders and the data folder's copy has to win, while ffmpeg sits in the
    // data folder alone, where it must be ignored.
    install_fake_tool(data / "bin", "yt-dlp", {"out 1"});
    install_fake_tool(app, "yt-dlp", {"out 2"});
    install_fake_tool(data / "bin", "ffmpeg", {"out 1"});
    install_fake_tool(app / "ffprobe", "ffprobe", {"out 1"});
    install_fake_tool(tmp / "Resources" / "binaries", "whisper-server", {"out 1"});
    fs::create_directory_symlink(tmp / "nowhere", app / "llama-server");

    EXPECT_EQ(resolve(data, Sidecar::yt_dlp), data / "bin" / "yt-dlp");
    EXPECT_EQ(resolve(data, Sidecar::ffmpeg), std::nullopt) << "the data folder's bin is only for yt-dlp";
    EXPECT_EQ(resolve(data, Sidecar::ffprobe), app / "ffprobe" / "ffprobe");
    // Compared as text because the .. step is expected to stay: the candidate folder is joined to
    // the program folder without normalising.
    EXPECT_EQ(resolve(data, Sidecar::whisper_server)->string(),
              app.string() + "/../Resources/binaries/whisper-server");
    EXPECT_EQ(resolve(data, Sidecar::llama_server), std::nullopt) << "a dangling link does not count";

    fs::remove(app / "llama-server");
    // The link's own path is expected, not its target: the link is followed to test it but not
    // replaced.
    fs::create_symlink(data / "bin" / "yt-dlp", app / "llama-server");
    EXPECT_EQ(resolve(data, Sidecar::llama_server), app / "llama-server") << "a link to a file counts";

    // The folder fails as the program itself, and app/ffmpeg/ffmpeg, the kind of place that worked
    // for ffprobe above, is still empty.
    fs::create_directories(app / "ffmpeg");
    EXPECT_EQ(resolve(data, Sidecar::ffmpeg), std::nullopt) << "a folder alone is not the program";

    override_program_dir(std::nullopt);
    EXPECT_EQ(resolve(tmp / "elsewhere", Sidecar::whisper_server), std::nullopt);
}

TEST_F(SidecarTest, VerifyJudgesTheFirstLineThenTheExitStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        SidecarHealth expected;
    };
    // The first line decides before the exit status does: v9 with exit 2 is ok, silence with exit
    // 3 is broken. A complaint about the unknown option still proves that the program starts, so
    // it gives ok with an empty version for exit 0 and exit 1 alike. Text after an empty first
    // line does not count, so there exit 2 decides. Blanks and a carriage return around the
    // version are cut off.
    const std::vector<Case> cases = {
        {"version on stdout", {"out ffmpeg version 6.0 Copyright", "out more"}, SidecarHealth::ok("ffmpeg version 6.0 Copyright")},
        {"version on stderr only", {"err  2024.08.06 ", "exit 0"}, SidecarHealth::ok("2024.08.06")},
        {"first line with CRLF", {"crlf v1.2"}, SidecarHealth::ok("v1.2")},
        {"version and an error code", {"out v9", "exit 2"}, SidecarHealth::ok("v9")},
        {"silent success", {}, SidecarHealth::ok("")},
        {"no version option, exit 0", {"err error: unknown argument: --version", "exit 0"}, SidecarHealth::ok("")},
        {"no version option, exit 1", {"err error: unknown argument: --version", "exit 1"}, SidecarHealth::ok("")},
        {"silent failure", {"exit 3"}, SidecarHealth::broken("exited with exit status: 3")},
        {"empty first line, text later", {"out ", "out later text", "exit 2"},
         SidecarHealth::broken("exited with exit status: 2")},
        {"killed by a signal", {"signal 9"}, SidecarHealth::broken("exited with signal: 9 (SIGKILL)")},
        {"never finishes", {"hang"}, SidecarHealth::broken("took too long to start")},
    };
    for (const auto& c : cases) {
        auto path = install_fake_tool(app, "ffmpeg", c.steps);
        // Only the hanging program meets the (shortened) limit; the others get room on a busy machine.
        const auto limit = c.steps == std::vector<std::string>{"hang"} ? std::chrono::milliseconds(300) : kVersionTimeout;
        EXPECT_EQ(verify(path, Sidecar::ffmpeg, limit), c.expected) << c.name;
    }
}

TEST_F(SidecarTest, VerifyReportsProgramsTheSystemRefuses) {
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        std::string reason;
    };
    // The kernel refuses these at exec: no execute bit gives EACCES, a script with an absent
    // interpreter gives ENOENT although the script exists, and unknown contents give ENOEXEC. The
    // first two get a wording of their own, the last shows the system's message. The length 10 is
    // 3 control bytes plus the 7 letters of garbage.
    const std::vector<Case> cases = {
        {"no execute permission", "#!/bin/sh\necho 1\n", 0644,
         "the system denied permission to run it \u2014 antivirus software may be blocking it"},
        {"missing interpreter", "#!/nonexistent/interpreter\n", 0755,
         "the file could not be opened (wrong CPU architecture or damaged install)"},
        {"not a program", std::string("\x01\x02\x03garbage", 10), 0755, "Exec format error (os error 8)"},
    };
    for (const auto& c : cases) {
        const auto path = app / "yt-dlp";
        // The temporary stream closes at the end of this statement, which flushes the file; Linux
        // will not run a file that is still open for writing. Truncating keeps the previous row's
        // mode, so chmod has to follow each time.
        std::ofstream(path, std::ios::trunc) << c.content;
        ::chmod(path.c_str(), c.mode);
        EXPECT_EQ(verify(path, Sidecar::yt_dlp), SidecarHealth::blocked(c.reason)) << c.name;
        auto st = status(data, Sidecar::yt_dlp);
        EXPECT_EQ(health_problem(st), "yt-dlp cannot run: " + c.reason) << c.name;
    }
}

TEST_F(SidecarTest, StatusWireFormAndProblemTexts) {
    auto missing = status(data, Sidecar::ffprobe);
    EXPECT_EQ(to_json(missing).dump(), R"({"sidecar":"ffprobe","path":null,"health":{"state":"missing"}})");

    install_fake_tool(app, "whisper-server", {"out whisper 1.7"});
    auto ok = status(data, Sidecar::whisper_server);
    // Comparing dumped text checks the key order too, as ordered_json keeps insertion order. The
    // wire name has an underscore where the file name has a hyphen.
    EXPECT_EQ(to_json(ok).dump(), nlohmann::ordered_json({{"sidecar", "whisper_server"},
                                                           {"path", (app / "whisper-server").string()},
                                                           {"health", {{"state", "ok"}, {"version", "whisper 1.7"}}}})
                                      .dump());

    struct Case {
        Sidecar s;
        SidecarHealth h;
        std::optional<std::string> text;
    };
    // Running out of time has its own wording, which suggests another try; a bad exit status leads
    // to the advice to reinstall. A healthy program gives no text.
    const std::vector<Case> cases = {
        {Sidecar::ffmpeg, SidecarHealth::ok("6"), std::nullopt},
        {Sidecar::ffmpeg, SidecarHealth::missing(), "ffmpeg is missing from this installation. Reinstall Clipwren to repair it."},
        {Sidecar::yt_dlp, SidecarHealth::broken("took too long to start"),
         "yt-dlp took too long to start. Your computer may be busy \u2014 please try again."},
        {Sidecar::llama_server, SidecarHealth::broken("exited with exit status: 1"),
         "llama-server is not working (exited with exit status: 1). Reinstall Clipwren to repair it."},
    };
    for (const auto& c : cases) EXPECT_EQ(health_problem({c.s, "p", c.h}), c.text);
}

TEST_F(SidecarTest, RequireRemembersAPassedProgramUntilItsFileChanges) {
    const auto marks = tmp / "ffmpeg.runs";
    const auto path = install_fake_tool(app, "ffmpeg", {"mark " + marks.string(), "out ffmpeg 6"});

    auto first = require(data, Sidecar::ffmpeg);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(*first, path);
    auto second = require(data, Sidecar::ffmpeg);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, path);
    EXPECT_EQ(runs(marks), 1) << "a remembered program is not run again";

    // Size and content stay as they are, so the time alone must be enough to drop the remembered
    // result.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
    ASSERT_TRUE(require(data, Sidecar::ffmpeg).ok());
    EXPECT_EQ(runs(marks), 2) << "a new modification time checks again";

    // Seven more bytes change the size. The first call below runs the tool and the second uses
    // that fresh result, so the count goes from 2 to 3, not 4.
    std::ofstream(path, std::ios::app | std::ios::binary) << "padding";
    ASSERT_TRUE(require(data, Sidecar::ffmpeg).ok());
    ASSERT_TRUE(require(data, Sidecar::ffmpeg).ok());
    EXPECT_EQ(runs(marks), 3) << "another size checks again, once";
}

TEST_F(SidecarTest, RequireNeverRemembersAFailure) {
    const auto marks = tmp / "ffprobe.runs";
    install_fake_tool(app, "ffprobe", {"mark " + marks.string(), "exit 3"});
    // The count has to equal i after each call: a remembered failure would leave it at 1 in the
    // second round and keep rejecting a repaired program.
    for (int i = 1; i <= 2; ++i) {
        auto r = require(data, Sidecar::ffprobe);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message,
                  "ffprobe is not working (exited with exit status: 3). Reinstall Clipwren to repair it.");
        EXPECT_FALSE(r.error().transient);
        EXPECT_EQ(runs(marks), i);
    }
    auto missing = require(data, Sidecar::llama_server);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message,
              "llama-server is missing from this installation. Reinstall Clipwren to repair it.");
}

TEST(DiskSpace, PicksTheLongestMountPointByComponent) {
    clipwren::testing::TempDir tmp;
    fs::create_directories(tmp / "disk" / "user");
    fs::create_directory_symlink(tmp / "disk" / "user", tmp / "link");
    const std::string root = tmp.path().string();
    // Each row is path, free bytes, total bytes. The dis row is a text prefix of the disk folder's
    // path but not a whole component of it, so it must not match.
    const std::vector<Mount> mounts = {
        {"/", 1, 10},
        {root + "/disk", 2, 20},
        {root + "/dis", 3, 30},
        {root + "/disk", 4, 40},
    };
    auto d = disk_among(mounts, tmp / "disk" / "user");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->path, root + "/disk");
    EXPECT_EQ(d->free_bytes, 4) << "between equal mount points the later wins";

    auto via_link = disk_among(mounts, tmp / "link");
    ASSERT_TRUE(via_link);
    EXPECT_EQ(via_link->path, root + "/disk") << "a link is measured where it points";

    // disk2 begins with the text disk but is another folder, so / is what remains. It was not
    // created either, and still gets a disk.
    auto other = disk_among(mounts, tmp / "disk2");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->path, "/");
    EXPECT_FALSE(disk_among({{"/mnt", 1, 1}}, "/srv/x"));

    auto real = disk_info(tmp.path());
    ASSERT_TRUE(real);
    EXPECT_GT(real->total_bytes, 0);
}

TEST(DiskSpace, RefusesAVideoThatWouldNotFit) {
    const double gib = 1073741824.0;
    struct Case {
        std::int64_t duration_ms;
        double free;
        std::optional<std::string> text;
    };
    const std::string tail = " GB is free on /data. Free up some space and retry.";
    // The need is 1 GiB plus 1 GiB per hour of video: 5400000 ms is 1.5 hours, so 2.5 GiB or
    // 2684354560 bytes, and exactly that much is accepted. A negative duration counts as 0. The
    // texts use decimal units, 2684354560 / 10^9 = 2.7 GB, so one byte too few shows the same
    // number twice.
    const std::vector<Case> cases = {
        {0, gib, std::nullopt},
        {-5, gib, std::nullopt},
        {0, gib - 1, "Not enough free disk space: this video needs about 1.1 GB and only 1.1" + tail},
        {3600000, 2 * gib, std::nullopt},
        {3600000, 2 * gib - 1, "Not enough free disk space: this video needs about 2.1 GB and only 2.1" + tail},
        {5400000, 2684354560.0, std::nullopt},
        {5400000, 2684354559.0, "Not enough free disk space: this video needs about 2.7 GB and only 2.7" + tail},
        // 1 ms needs 298.26... bytes more than 1 GiB, rounded up.
        {1, gib + 299, std::nullopt},
        {1, gib + 298, "Not enough free disk space: this video needs about 1.1 GB and only 1.1" + tail},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(free_space_refusal(DiskInfo{"/data", c.free, 10 * gib}, c.duration_ms), c.text)
            << c.duration_ms << " " << c.free;
    }
    // An unmeasured disk refuses nothing, even for a video of more than 27 hours.
    EXPECT_EQ(free_space_refusal(std::nullopt, 99999999), std::nullopt);
}

TEST(Environment, ProblemsInOrderAndReadiness) {
    // enough is 3 * 1073741824 bytes and low is one byte less. The message prints decimal units,
    // which is why 3.2 GB can fall short of "at least 3 GB".
    const double low = 3221225471.0, enough = 3221225472.0;
    // Builds the list in the fixed program order. ffmpeg is healthy and llama-server missing each
    // time, so a test varies the other three.
    auto statuses = [](SidecarHealth yt, SidecarHealth probe, SidecarHealth whisper) {
        return std::vector<SidecarStatus>{{Sidecar::yt_dlp, "y", yt},
                                          {Sidecar::ffmpeg, "f", SidecarHealth::ok("6")},
                                          {Sidecar::ffprobe, "p", probe},
                                          {Sidecar::whisper_server, std::nullopt, whisper},
                                          {Sidecar::llama_server, std::nullopt, SidecarHealth::missing()}};
    };
    const auto ok = SidecarHealth::ok("1");
    const auto broken = SidecarHealth::broken("exited with exit status: 1");

    auto ready = environment_report("/d", statuses(ok, ok, SidecarHealth::missing()), DiskInfo{"/", enough, 1e12});
    EXPECT_TRUE(ready.pipeline_ready);
    EXPECT_TRUE(ready.problems.empty()) << "the local servers never add a problem";

    auto low_disk = environment_report("/d", statuses(ok, ok, ok), DiskInfo{"/", low, 1e12});
    EXPECT_FALSE(low_disk.pipeline_ready);
    EXPECT_EQ(low_disk.problems,
              std::vector<std::string>{"Only 3.2 GB free on /; at least 3 GB is needed to process a video."});

    // Programs come first, in list order, and the disk last. rfind from position 0 tests for a
    // prefix and leaves the message tails open.
    auto many = environment_report("/d", statuses(broken, broken, ok), DiskInfo{"/", 1e9, 1e12});
    ASSERT_EQ(many.problems.size(), 3u);
    EXPECT_EQ(many.problems[0].rfind("yt-dlp is not working", 0), 0u);
    EXPECT_EQ(many.problems[1].rfind("ffprobe is not working", 0), 0u);
    EXPECT_EQ(many.problems[2].rfind("Only 1.0 GB free on /", 0), 0u);

    auto no_disk = environment_report("/d", statuses(ok, ok, ok), std::nullopt);
    EXPECT_TRUE(no_disk.pipeline_ready);
    auto j = to_json(no_disk);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"os", "arch", "data_dir", "disk", "sidecars", "pipeline_ready", "problems"}));
    EXPECT_TRUE(j["disk"].is_null());
    EXPECT_EQ(j["os"], "linux");
    EXPECT_EQ(j["sidecars"][3]["sidecar"], "whisper_server");
    // Byte counts are written as floating-point numbers, so 1 becomes 1.0.
    EXPECT_EQ(to_json(DiskInfo{"/", 1, 2}).dump(), R"({"path":"/","free_bytes":1.0,"total_bytes":2.0})");
}

TEST_F(SidecarTest, CheckEnvironmentRunsEveryVersionCommand) {
    // Each tool prints its own file name, so a result stored under the wrong program would show in
    // the loop below.
    for (Sidecar s : kSidecars) install_fake_tool(app, std::string(file_name(s)), {"out " + std::string(file_name(s)) + " 1.0"});
    auto r = check_environment(data);
    ASSERT_EQ(r.sidecars.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r.sidecars[i].sidecar, kSidecars[i]);
        EXPECT_EQ(r.sidecars[i].health, SidecarHealth::ok(std::string(file_name(kSidecars[i])) + " 1.0"));
    }
    EXPECT_EQ(r.data_dir, data.string());
    ASSERT_TRUE(r.disk);
}

}  // namespace

// The test host as the build lays it out, with no override of where programs
// are found: a job on a video file runs through the real ffprobe, ffmpeg and
// whisper-server.
#include <httplib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "ingest/media.hpp"
#include "models/catalog.hpp"
#include "models/manager.hpp"
#include "proc/mod.hpp"
#include "support/paths.hpp"
#include "support/processes.hpp"
#include "support/real_servers.hpp"
#include "support/test_host.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace {

using namespace clipwren;
using clipwren::testing::TempDir;
using clipwren::testing::Host;
using clipwren::testing::EventLog;
using clipwren::testing::host_spec;
using clipwren::testing::install_models;
using clipwren::testing::wait_until_settled;
using nlohmann::json;
namespace fs = std::filesystem;
namespace proc = clipwren::proc;

TEST(HostJob, AVideoFileRunsThroughProbeDownloadAudioTranscribeAndScenesWithTheRealPrograms) {
    TempDir tmp;
    const fs::path video = tmp / "My Holiday.mp4";
    clipwren::testing::media::video(video, 3, true);

    install_models(tmp / "data");
    // The small random speech model in place of the catalog's, so the real
    // whisper-server has something to load.
    fs::remove_all(tmp / "data" / "models" / "whisper");
    clipwren::testing::install_model(tmp / "data", clipwren::testing::tiny_whisper_model(), "ggml-tiny-random.bin");
    Host host(tmp / "data");
    // The build put the system's programs and the servers beside the host: all five work.
    json env = host.call("check_environment");
    ASSERT_EQ(env["sidecars"].size(), 5u) << env.dump();
    for (const auto& s : env["sidecars"]) {
        const std::string name = s["sidecar"];
        std::string file = name;
        std::replace(file.begin(), file.end(), '_', '-');
        EXPECT_EQ(s["health"]["state"], "ok") << s.dump();
        EXPECT_EQ(s["path"], (clipwren::testing::fakes_dir() / file).string());
    }

    EventLog events(host.port());
    json job = host.call("create_job", {{"input", {{"source", video.string()}, {"options", {{"ai_mode", "local"}, {"format", "long_form"}, {"style", "tutorial"}, {"density", "medium"}, {"own_video", true}}}}}});
    const std::string id = job["id"];
    const fs::path dir = host.call("get_project_dir", {{"jobId", id}}).get<std::string>();
    // Up to the transcript and the scenes; later stages need real language models.
    for (int i = 0; i < 3000 && !fs::exists(dir / ".stages" / "scenes.done"); ++i) {
        json now = host.call("get_job", {{"id", id}});
        if (now["status"] != "queued" && now["status"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    host.call("cancel_job", {{"id", id}});
    json settled = wait_until_settled(host, id);

    // Probe, download, audio and transcribe ran for real, the speech through
    // the real whisper-server the supervisor started.
    EXPECT_EQ(settled["title"], "My Holiday");
    EXPECT_NEAR(settled["duration_ms"].get<double>(), 3000, 200);
    EXPECT_GT(fs::file_size(dir / "video.mp4"), 0u);
    EXPECT_GT(fs::file_size(dir / "audio.wav"), 44u);
    auto transcript = files::read_bytes(dir / "transcript.json");
    ASSERT_TRUE(transcript.ok()) << settled.dump();
    EXPECT_EQ(json::parse(transcript.value())["source"], "whisper");
    EXPECT_TRUE(fs::exists(tmp / "data" / "logs" / "whisper-server.log"));
    EXPECT_GT(fs::file_size(dir / "scenes.json"), 0u);
    EXPECT_TRUE(fs::exists(dir / ".stages" / "scenes.done")) << settled.dump();

    // The page hears the real job's events.
    for (int i = 0; i < 100 && events.text().find("event: job-status-changed") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string seen = events.text();
    EXPECT_NE(seen.find("event: job-stage-changed"), std::string::npos) << seen;
    EXPECT_NE(seen.find("event: job-status-changed\ndata: {\"job_id\":\"" + id), std::string::npos) << seen;
}

// A video on another file system (a USB stick, a network share: here the
// machine's tmpfs beside a data folder on disk) cannot be linked and is
// copied. The copy hears a pause or a cancel between its pieces and shows how
// far it is; stopped, it leaves nothing that could be taken for the video.
TEST(HostJob, AVideoFromAnotherDriveIsCopiedInPiecesThatHearAStop) {
    TempDir tmp;
    const fs::path shm = "/dev/shm";
    struct stat here {}, there {};
    if (::stat(tmp.path().c_str(), &here) != 0 || ::stat(shm.c_str(), &there) != 0 || here.st_dev == there.st_dev) {
        GTEST_SKIP() << "no second file system beside " << tmp.path() << " to copy from";
    }
    TempDir other(shm);
    const fs::path video = other / "Camera file.mp4";
    clipwren::testing::media::video(video, 3, true);
    // Two GiB more of the video's own padding (an MP4 "free" box, holes that
    // read as zeros): a copy long enough to be stopped part way.
    {
        const std::uint64_t pad = 2ull << 30;
        const std::uint64_t start = fs::file_size(video);
        std::string head("\0\0\0\1free", 8);
        for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>((pad >> (8 * i)) & 0xff));
        std::ofstream(video, std::ios::binary | std::ios::app).write(head.data(), static_cast<std::streamsize>(head.size()));
        fs::resize_file(video, start + pad);
    }

    install_models(tmp / "data");
    Host host(tmp / "data");
    for (const char* stop : {"pause_job", "cancel_job"}) {
        SCOPED_TRACE(stop);
        // On a loaded machine the copy can end before the stop is heard, and the
        // job then stops at a later stage: such a try shows nothing, so it is
        // made again, a few times at most.
        bool caught = false;
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            json job = host.call("create_job", {{"input", {{"source", video.string()}, {"options", {{"ai_mode", "local"}, {"format", "long_form"}, {"style", "tutorial"}, {"density", "medium"}, {"own_video", true}}}}}});
            const std::string id = job["id"];
            const fs::path dir = host.call("get_project_dir", {{"jobId", id}}).get<std::string>();
            // The copy is under way once the job shows part of the download done.
            const double download_start = 1.0 / 14.0;
            json now;
            for (int i = 0; i < 60000; ++i) {
                now = host.call("get_job", {{"id", id}});
                if (now["status"] != "queued" && now["status"] != "running") break;
                const json& stage = now["stage"];
                const bool before = stage.is_null() || stage == "probe";
                if (!before && (stage != "download" || now["progress"].get<double>() > download_start + 1e-6)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ASSERT_EQ(now["stage"], "download") << "the copy was not caught under way: " << now.dump();
            ASSERT_LT(now["progress"].get<double>(), 2.0 / 14.0) << now.dump();
            host.call(stop, {{"id", id}});
            json settled = wait_until_settled(host, id);
            if (settled["stage"] != "download") {
                host.call("delete_job", {{"id", id}});
                continue;
            }
            caught = true;
            EXPECT_EQ(settled["status"], std::string(stop) == "pause_job" ? "paused" : "cancelled") << settled.dump();
            // Nothing of the stopped copy remains, under any name.
            EXPECT_FALSE(fs::exists(dir / ".stages" / "download.done"));
            for (const auto& e : fs::directory_iterator(dir)) {
                const std::string name = e.path().filename().string();
                EXPECT_TRUE(name == ".stages" || name == "source.json") << name;
            }
            host.call("delete_job", {{"id", id}});
        }
        EXPECT_TRUE(caught) << "the stop was never heard while the copy ran";
    }
}

// A job deleted while its projects folder is on a read-only drive stays,
// with its folder, and the answer says so; once writable, the delete goes.
TEST(HostJob, DeletingAJobOnAReadOnlyFolderChangesNothingAndSaysSo) {
    TempDir tmp;
    const fs::path projects = tmp / "data" / "projects";
    fs::create_directories(projects);
    auto sh = [](const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()) == 0; };
    if (!sh("mount -t tmpfs -o size=16m clipwren-test '" + projects.string() + "'")) {
        GTEST_SKIP() << "this machine does not allow a file system to be mounted";
    }
    struct Unmount {
        std::function<bool(const std::string&)> sh;
        std::string at;
        ~Unmount() { sh("umount '" + at + "'"); }
    } unmount{sh, projects.string()};

    install_models(tmp / "data");
    Host host(tmp / "data");
    // A job that fails at once: nothing reaches the link.
    json job = host.call("create_job", {{"input", {{"source", "https://127.0.0.1:9/watch"},
                                                   {"options", {{"ai_mode", "local"}, {"format", "long_form"},
                                                                {"style", "tutorial"}, {"density", "medium"},
                                                                {"own_video", false}}}}}});
    const std::string id = job["id"];
    const fs::path dir = host.call("get_project_dir", {{"jobId", id}}).get<std::string>();
    ASSERT_EQ(dir.parent_path(), projects);
    wait_until_settled(host, id);
    ASSERT_TRUE(fs::exists(dir));

    ASSERT_TRUE(sh("mount -o remount,ro '" + projects.string() + "'"));
    auto refused = host.post("delete_job", {{"id", id}});
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->status, 200);
    EXPECT_NE(refused->body.find("The job was not deleted: its folder " + dir.string() + " cannot be changed (Read-only file system)"),
              std::string::npos)
        << refused->body;
    EXPECT_EQ(host.call("get_job", {{"id", id}})["id"], id);
    EXPECT_TRUE(fs::exists(dir));

    ASSERT_TRUE(sh("mount -o remount,rw '" + projects.string() + "'"));
    host.call("delete_job", {{"id", id}});
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::is_empty(projects));
    EXPECT_FALSE(host.post("get_job", {{"id", id}})->status == 200);
}

// A web page that never answers: yt-dlp waits on it for as long as the test needs.
class SilentSite {
public:
    SilentSite() {
        server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lk(mu_);
            ++asked_;
            cv_.notify_all();
            cv_.wait_for(lk, std::chrono::seconds(60), [this] { return done_; });
            res.status = 404;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~SilentSite() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        server_.stop();
        thread_.join();
    }
    bool wait_asked() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(60), [this] { return asked_ > 0; });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/watch"; }

private:
    httplib::Server server_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    int asked_ = 0;
    bool done_ = false;
    int port_ = 0;
};

// A stage's program dies with the program that started it, even when that
// one is killed outright.
TEST(HostJob, AStagesProgramDoesNotOutliveAKilledProgram) {
    TempDir tmp;
    install_models(tmp / "data");
    SilentSite site;
    auto host = std::make_unique<Host>(tmp / "data", true);
    host->call("create_job", {{"input", {{"source", site.url()},
                                         {"options", {{"ai_mode", "local"}, {"format", "long_form"},
                                                      {"style", "tutorial"}, {"density", "medium"},
                                                      {"own_video", false}}}}}});
    // The probe's yt-dlp is inside its request.
    ASSERT_TRUE(site.wait_asked());
    pid_t ytdlp = 0;
    for (pid_t p : clipwren::testing::children_of(host->pid())) {
        if (clipwren::testing::command_line(p).find("yt-dlp") != std::string::npos) ytdlp = p;
    }
    ASSERT_GT(ytdlp, 0) << "no yt-dlp under the host";
    ASSERT_TRUE(clipwren::testing::process_running(ytdlp));
    ::kill(host->pid(), SIGKILL);
    host.reset();
    EXPECT_TRUE(clipwren::testing::process_dead(ytdlp)) << clipwren::testing::command_line(ytdlp);
}

// The data folder is private whoever made it first, and a second host on it
// stops with one sentence before it touches the first one's jobs.
TEST(HostInstance, TheDataFolderIsPrivateAndTakenByOneInstance) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    fs::create_directories(data);
    fs::permissions(data, fs::perms(0755));
    install_models(data);
    Host first(data);
    first.call("app_info");  // answered once set-up is done
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::mask, fs::perms(0700));
    json job = first.call("create_job", {{"input", {{"source", "https://vimeo.com/1"},
                                                    {"options", {{"ai_mode", "local"}, {"format", "long_form"},
                                                                 {"style", "tutorial"}, {"density", "medium"},
                                                                 {"own_video", false}}}}}});

    proc::SpawnSpec spec = host_spec(data);
    spec.pipes = false;
    spec.output_fd = ::open((tmp / "second.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto second = proc::Child::spawn(spec);
    ::close(spec.output_fd);
    ASSERT_TRUE(second.ok());
    std::optional<proc::ExitStatus> ended;
    for (int i = 0; i < 600 && !ended; ++i) {
        auto w = second->try_wait();
        if (w.ok() && w.value()) ended = *w.value();
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ended) << "the second instance kept running";
    EXPECT_FALSE(ended->success());
    const std::string said = files::read_bytes(tmp / "second.log").value_or("");
    EXPECT_NE(said.find("Clipwren is already running with the data folder " + data.string()), std::string::npos)
        << said;
    // The second one did not put the first one's job back in the queue.
    EXPECT_NE(first.call("get_job", {{"id", job["id"]}})["status"], "queued");
}

}  // namespace

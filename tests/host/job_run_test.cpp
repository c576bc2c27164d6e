// The test host as the build lays it out, with no override of where programs
// are found: a job on a video file runs through the real ffprobe, ffmpeg and
// whisper-server.
#include <httplib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "ingest/media.hpp"
#include "models/catalog.hpp"
#include "models/manager.hpp"
#include "pipeline/proc.hpp"
#include "support/paths.hpp"
#include "support/real_servers.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace {

using namespace clipwren;
using clipwren::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;
namespace proc = clipwren::pipeline::proc;

// The host on a fresh data folder; everything not loopback goes to a closed port.
proc::SpawnSpec host_spec(const fs::path& data) {
    proc::SpawnSpec spec;
    spec.program = clipwren::testing::fakes_dir() / "clipwren_test_host";
    spec.extra_env = {{"CLIPWREN_DATA_DIR", data.string()}, {"CLIPWREN_TEST_HOST_PORT", "0"},
                      {"http_proxy", "http://127.0.0.1:9"},  {"https_proxy", "http://127.0.0.1:9"},
                      {"HTTPS_PROXY", "http://127.0.0.1:9"}, {"ALL_PROXY", "http://127.0.0.1:9"},
                      {"NO_COLOR", "1"}};
    return spec;
}

class Host {
public:
    explicit Host(const fs::path& data) {
        auto child = proc::Child::spawn(host_spec(data));
        if (!child.ok()) throw std::runtime_error("cannot start the test host");
        child_.emplace(std::move(child).value());
        std::string line;
        char c = 0;
        pollfd p{child_->stdout_fd(), POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 60000) == 1 && ::read(p.fd, &c, 1) == 1) line += c;
        auto colon = line.rfind(':');
        if (!line.starts_with("listening on 127.0.0.1:") || colon == std::string::npos) {
            throw std::runtime_error("unexpected first line: " + line);
        }
        port_ = std::stoi(line.substr(colon + 1));
        // Keep both pipes drained so the host never blocks on its own output.
        drain_ = std::thread([fd1 = child_->stdout_fd(), fd2 = child_->stderr_fd()] {
            pollfd fds[2] = {{fd1, POLLIN, 0}, {fd2, POLLIN, 0}};
            char buf[4096];
            int open = 2;
            while (open > 0 && ::poll(fds, 2, -1) > 0) {
                for (auto& f : fds) {
                    if (f.fd >= 0 && (f.revents & (POLLIN | POLLHUP)) && ::read(f.fd, buf, sizeof buf) <= 0) {
                        f.fd = -1;
                        --open;
                    }
                }
            }
        });
    }
    ~Host() {
        ::kill(child_->pid(), SIGTERM);
        (void)child_->wait();
        drain_.join();
    }

    json call(const std::string& name, const json& args = json::object()) {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(60);
        auto r = c.Post("/invoke/" + name, args.dump(), "application/json");
        if (!r) throw std::runtime_error(name + ": no answer");
        if (r->status != 200) throw std::runtime_error(name + ": " + std::to_string(r->status) + " " + r->body);
        return json::parse(r->body);
    }
    int port() const { return port_; }

private:
    std::optional<proc::Child> child_;
    std::thread drain_;
    int port_ = 0;
};

// The /events stream collected in the background.
class EventLog {
public:
    explicit EventLog(int port) : client_("127.0.0.1", port) {
        client_.set_read_timeout(300);
        thread_ = std::thread([this] {
            client_.Get("/events", [this](const char* data, std::size_t n) {
                std::lock_guard lk(mu_);
                text_.append(data, n);
                return !stop_.load();
            });
        });
    }
    ~EventLog() {
        stop_ = true;
        client_.stop();
        thread_.join();
    }
    std::string text() {
        std::lock_guard lk(mu_);
        return text_;
    }

private:
    httplib::Client client_;
    std::thread thread_;
    std::mutex mu_;
    std::string text_;
    std::atomic<bool> stop_{false};
};

// One model of every role, as files of their catalog sizes (no bytes written).
void install_models(const fs::path& data) {
    std::set<clipwren::models::catalog::ModelRole> done;
    for (const auto& m : clipwren::models::catalog::builtin()) {
        if (!done.insert(m.role).second) continue;
        for (const auto& f : m.files) {
            fs::path p = clipwren::models::manager::file_path(data, m, f.file);
            fs::create_directories(p.parent_path());
            std::ofstream(p).close();
            fs::resize_file(p, f.size_bytes);
        }
    }
}

json wait_until_settled(Host& host, const std::string& id) {
    for (int i = 0; i < 1200; ++i) {
        json job = host.call("get_job", {{"id", id}});
        const std::string status = job["status"];
        if (status != "queued" && status != "running") return job;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the job never settled";
    return {};
}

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

/*
 * Starts the test host as a child process, sends it commands over loopback HTTP and collects its
 * event stream. Host learns the port from the child's first output line, and post, call and an
 * EventLog given that port connect to it. One background thread empties the host's pipes and
 * another gathers event text under a mutex; the owning object's destructor joins it.
 * install_models prepares a data folder, and wait_until_settled follows a job through Host::call.
 */
#include "support/test_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <stdexcept>

#include "models/catalog.hpp"
#include "models/manager.hpp"
#include "support/paths.hpp"

namespace clipwren::testing {

namespace fs = std::filesystem;
using nlohmann::json;

proc::SpawnSpec host_spec(const fs::path& data, bool loopback_direct) {
    proc::SpawnSpec spec;
    spec.program = fakes_dir() / "clipwren_test_host";
    spec.extra_env = {{"CLIPWREN_DATA_DIR", data.string()}, {"CLIPWREN_TEST_HOST_PORT", "0"},
                      {"http_proxy", "http://127.0.0.1:9"},  {"https_proxy", "http://127.0.0.1:9"},
                      {"HTTPS_PROXY", "http://127.0.0.1:9"}, {"ALL_PROXY", "http://127.0.0.1:9"},
                      {"NO_COLOR", "1"}};
    // Loopback stand-ins for the web, reached without the closed proxy.
    if (loopback_direct) spec.extra_env.push_back({"no_proxy", "127.0.0.1"});
    return spec;
}

Host::Host(const fs::path& data, bool loopback_direct) {
    auto child = proc::Child::spawn(host_spec(data, loopback_direct));
    if (!child.ok()) throw std::runtime_error("cannot start the test host");
    child_.emplace(std::move(child).value());
    std::string line;
    char c = 0;
    // Waits up to 60 seconds for each byte, not for the whole line. A timeout, end of file or
    // error leaves the text read so far for the check below.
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
                // A closed pipe may report POLLHUP without POLLIN; the read then returns 0, which
                // marks the end.
                if (f.fd >= 0 && (f.revents & (POLLIN | POLLHUP)) && ::read(f.fd, buf, sizeof buf) <= 0) {
                    // poll skips negative descriptors, so a finished pipe no longer wakes the
                    // loop.
                    f.fd = -1;
                    --open;
                }
            }
        }
    });
}

Host::~Host() {
    // A pid of 0 or -1 would signal this process group or every process.
    if (child_->pid() > 0) ::kill(child_->pid(), SIGTERM);
    (void)child_->wait();
    // The thread runs until both pipes have ended, which cannot happen while the host holds them
    // open, so the join follows the signal and the wait.
    drain_.join();
}

httplib::Result Host::post(const std::string& name, const json& args) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60);
    return c.Post("/invoke/" + name, args.dump(), "application/json");
}

json Host::call(const std::string& name, const json& args) {
    auto r = post(name, args);
    if (!r) throw std::runtime_error(name + ": no answer");
    if (r->status != 200) throw std::runtime_error(name + ": " + std::to_string(r->status) + " " + r->body);
    return json::parse(r->body);
}

EventLog::EventLog(int port) : client_("127.0.0.1", port) {
    client_.set_read_timeout(300);
    // Started in the body because the thread uses mu_, text_ and stop_, which are declared after
    // thread_ and so initialised later.
    thread_ = std::thread([this] {
        client_.Get("/events", [this](const char* data, std::size_t n) {
            std::lock_guard lk(mu_);
            text_.append(data, n);
            return !stop_.load();
        });
    });
}

EventLog::~EventLog() {
    stop_ = true;
    // The receiver sees stop_ only when data arrives; stopping the client also ends a Get on a
    // quiet stream, so the join can finish.
    client_.stop();
    thread_.join();
}

std::string EventLog::text() {
    std::lock_guard lk(mu_);
    return text_;
}

void install_models(const fs::path& data) {
    std::set<models::catalog::ModelRole> done;
    for (const auto& m : models::catalog::builtin()) {
        // insert reports false for a role already seen, so the first catalog entry of each role
        // wins.
        if (!done.insert(m.role).second) continue;
        for (const auto& f : m.files) {
            fs::path p = models::manager::file_path(data, m, f.file);
            fs::create_directories(p.parent_path());
            std::ofstream(p).close();
            fs::resize_file(p, f.size_bytes);
        }
    }
}

json wait_until_settled(Host& host, const std::string& id) {
    // 1200 rounds with 100 ms pauses make about two minutes, plus the time of the calls. Giving up
    // records a test failure and returns a null JSON value.
    for (int i = 0; i < 1200; ++i) {
        json job = host.call("get_job", {{"id", id}});
        const std::string status = job["status"];
        if (status != "queued" && status != "running") return job;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the job never settled";
    return {};
}

}  // namespace clipwren::testing

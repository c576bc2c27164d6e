// The supervisor with the real whisper-server and llama-server the build
// places beside the program, loading the small random models.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "sidecar/mod.hpp"
#include "sidecar/server.hpp"
#include "support/processes.hpp"
#include "support/real_servers.hpp"
#include "support/temp_dir.hpp"
#include "util/http.hpp"

using namespace clipwren;
using namespace clipwren::sidecar;
using namespace clipwren::sidecar::server;
using namespace std::chrono_literals;
using clipwren::testing::process_dead;
using clipwren::testing::process_running;
namespace fs = std::filesystem;

namespace {

// Gives each test its own supervisor and data folder, with the real programs found through the
// override. Servers are separate processes, so TearDown has to stop them before the next test
// begins.
class RealServers : public ::testing::Test {
protected:
    void SetUp() override {
        clipwren::testing::use_two_processors();
        override_program_dir(clipwren::testing::program_dir());
        Options o;
        // The supervisor reads this clock instead of the real one, so a test can let an hour pass
        // by raising offset, without sleeping. offset is atomic so that other threads may read it
        // too.
        o.now = [this] { return base + offset.load(); };
        o.ready_poll = 50ms;
        o.stop_wait = 10s;
        servers = Servers::create(data, o);
    }
    void TearDown() override {
        servers->stop_all();
        override_program_dir(std::nullopt);
    }

    // Waits on / for readiness and asks for no key, so the lease's api_key stays empty.
    Result<Lease, std::string> whisper() {
        return servers->ensure(Sidecar::whisper_server,
                               {"-m", clipwren::testing::tiny_whisper_model().string(), "-t", "2"}, "/", false);
    }
    // A different context size changes the argument list, which is what makes the supervisor
    // replace a running server. An empty model path stands for the small working model.
    Result<Lease, std::string> llama(const std::string& context = "2048", const fs::path& model = {}) {
        const fs::path m = model.empty() ? clipwren::testing::tiny_llama_model() : model;
        return servers->ensure(Sidecar::llama_server, {"-m", m.string(), "-c", context, "-t", "2", "--no-webui"},
                               "/health", true);
    }

    // Returns 0 when there is no pid file, which the tests read as no server being recorded.
    pid_t pid_of(const std::string& name) {
        std::ifstream in(servers->state_dir() / (name + ".pid"));
        if (!in) return 0;
        return nlohmann::json::parse(in).at("pid").get<pid_t>();
    }

    // Uses EXPECT because an ASSERT cannot return from a function with a value. A failed request
    // gives a default response, and the caller's own status check goes on from there.
    http::Response get(const std::string& url, const std::optional<std::string>& key = std::nullopt) {
        http::Request r;
        r.url = url;
        r.total_timeout = 30s;
        if (key) r.headers.push_back({"Authorization", "Bearer " + *key, true});
        auto res = http::send(r);
        EXPECT_TRUE(res.ok()) << url << ": " << (res.ok() ? "" : res.error().message);
        return res.ok() ? res.value() : http::Response{};
    }

    clipwren::testing::TempDir tmp;
    fs::path data = tmp / "data";
    std::shared_ptr<Servers> servers;
    Clock::time_point base = Clock::now();
    std::atomic<Clock::duration> offset{Clock::duration::zero()};
};

// The kernel separates the arguments with NUL bytes; blanks in their place make the line readable
// when a check prints it.
std::string cmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    for (char& c : all)
        if (c == '\0') c = ' ';
    return all;
}

}  // namespace

TEST_F(RealServers, BothPassTheirVersionCheckWhereTheProgramLooks) {
    for (Sidecar s : {Sidecar::whisper_server, Sidecar::llama_server}) {
        auto st = status(data, s);
        EXPECT_EQ(st.health.state, SidecarHealth::State::ok) << file_name(s) << ": " << st.health.text;
        ASSERT_TRUE(st.path);
        // Makes sure the check ran the real binary and not some other copy found on the way.
        EXPECT_EQ(fs::path(*st.path), clipwren::testing::real_program(std::string(file_name(s))));
        auto required = require(data, s);
        ASSERT_TRUE(required.ok()) << required.error().message;
    }
}

TEST_F(RealServers, StartAnswerKeepTheKeyAndAreReused) {
    auto speech = whisper();
    ASSERT_TRUE(speech.ok()) << speech.error();
    EXPECT_FALSE(speech->api_key);
    EXPECT_EQ(get(speech->base_url + "/").status, 200);
    const pid_t whisper_pid = pid_of("whisper-server");
    auto again = whisper();
    ASSERT_TRUE(again.ok()) << again.error();
    // An equal address alone could be a restart on the same port, so the pid is compared as well.
    EXPECT_EQ(again->base_url, speech->base_url);
    EXPECT_EQ(pid_of("whisper-server"), whisper_pid);

    auto lang = llama();
    ASSERT_TRUE(lang.ok()) << lang.error();
    ASSERT_TRUE(lang->api_key);
    EXPECT_EQ(get(lang->base_url + "/health").status, 200);
    // The key guards the API; it travelled by a private file, never on the command line.
    EXPECT_EQ(get(lang->base_url + "/v1/models").status, 401);
    EXPECT_EQ(get(lang->base_url + "/v1/models", "wrong").status, 401);
    auto models = get(lang->base_url + "/v1/models", lang->api_key);
    ASSERT_EQ(models.status, 200) << models.body;
    auto listed = nlohmann::json::parse(models.body);
    ASSERT_FALSE(listed.at("data").empty()) << models.body;
    const pid_t llama_pid = pid_of("llama-server");
    const std::string line = cmdline(llama_pid);
    EXPECT_NE(line.find("--api-key-file"), std::string::npos) << line;
    EXPECT_EQ(line.find(*lang->api_key), std::string::npos) << line;
    // By the time ensure returns, the server has read its key file and the file is gone again.
    EXPECT_FALSE(fs::exists(servers->state_dir() / "llama-server.key"));
    auto reused = llama();
    ASSERT_TRUE(reused.ok()) << reused.error();
    EXPECT_EQ(reused->api_key, lang->api_key);

    // Held leases keep both from the reaper; once they are gone the next check ends them.
    offset = 1h;
    servers->reap_idle(600s);
    EXPECT_TRUE(process_running(whisper_pid));
    EXPECT_TRUE(process_running(llama_pid));
    { auto drop = std::move(*speech), drop2 = std::move(*again), drop3 = std::move(*lang), drop4 = std::move(*reused); }
    // The block above moved the four leases into locals that died with it. The clock has not moved
    // since, so dropping a lease does not start a new idle period: the hour already passed counts.
    servers->reap_idle(600s);
    EXPECT_TRUE(process_dead(whisper_pid));
    EXPECT_TRUE(process_dead(llama_pid));
}

TEST_F(RealServers, OtherArgumentsReplaceTheServerAndStopAllEndsEverything) {
    {
        // The inner block gives the first lease back before other arguments are asked for.
        auto first = llama("2048");
        ASSERT_TRUE(first.ok()) << first.error();
    }
    const pid_t old_pid = pid_of("llama-server");
    auto second = llama("4096");
    ASSERT_TRUE(second.ok()) << second.error();
    // The old server has to be gone by the time ensure returns, not at some later point.
    EXPECT_TRUE(process_dead(old_pid));
    const pid_t new_pid = pid_of("llama-server");
    EXPECT_NE(new_pid, old_pid);
    EXPECT_EQ(get(second->base_url + "/health").status, 200);

    auto speech = whisper();
    ASSERT_TRUE(speech.ok()) << speech.error();
    const pid_t whisper_pid = pid_of("whisper-server");
    // second and speech are still held here: unlike the idle check, stop_all does not wait for
    // leases.
    servers->stop_all();
    EXPECT_TRUE(process_dead(new_pid));
    EXPECT_TRUE(process_dead(whisper_pid));
    // Every start appended to the same log.
    std::ifstream log(data / "logs" / "llama-server.log");
    std::string all((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(all.find("4096"), std::string::npos);
}

TEST_F(RealServers, AModelThatDoesNotLoadEndsTheStartWithTheLogsLastLines) {
    const fs::path bad = tmp / "broken.gguf";
    std::ofstream(bad) << "this is no model";
    auto r = llama("2048", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("llama-server exited during startup (exit status: 1). ", 0), 0u) << r.error();
    // Something must follow the fixed prefix, namely text from the log; its wording belongs to the
    // server, so it is not compared.
    EXPECT_GT(r.error().size(), std::string("llama-server exited during startup (exit status: 1). ").size());
    // A failed start leaves no pid file behind that could be mistaken for a running server.
    EXPECT_EQ(pid_of("llama-server"), 0);
    // The slot is empty again: a good model starts.
    auto good = llama();
    ASSERT_TRUE(good.ok()) << good.error();
}

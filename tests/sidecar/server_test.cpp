/*
 * Tests the pool of local speech and language servers by running fake server programs as real
 * child processes and sending them real HTTP requests. The fixture puts the fakes in a temporary
 * program folder and builds a pool whose idea of time the test sets by hand. Tests ask the pool
 * for leases, then judge it mostly from outside: by the PID in its record file, the lines in its
 * log, the process itself and the answers on its port. Where timing matters, a fake is held at a
 * pipe or a marker file and the test polls until that point is seen. Fakes must be given their
 * flags before the start that is meant to show them.
 */
#include "sidecar/server.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "proc/mod.hpp"
#include "support/fake_programs.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "util/http.hpp"

using namespace clipwren;
using namespace clipwren::sidecar;
using namespace clipwren::sidecar::server;
using namespace std::chrono_literals;
using clipwren::testing::install_fake_server;
using clipwren::testing::process_dead;
namespace fs = std::filesystem;

namespace {

class ServersTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(data / "models");
        std::ofstream(model_a) << "a";
        std::ofstream(model_b) << "b";
        override_program_dir(app);
        speech();
        language();
    }
    // The program folder is set through a free function and not on a pool, so it would outlive the
    // fixture. Clearing it keeps the next user of it in this process from looking in this test's
    // folder.
    void TearDown() override { override_program_dir(std::nullopt); }

    // SetUp has already installed a plain fake. A test calls this again with flags to put another
    // in its place, and has to do so before the start that should be affected.
    void speech(std::vector<std::string> extra = {}) {
        install_fake_server(app, "whisper-server", "fake_whisper_server", extra);
    }
    void language(std::vector<std::string> extra = {}) {
        install_fake_server(app, "llama-server", "fake_llama_server", extra);
    }

    // The clock stands still at `base` until a test moves `offset`, so idle times and the
    // crash-loop window are exact: an offset of 599 s is 599 s, however slow the machine. The
    // lambda holds `this`, so a pool made from these options must not outlive the fixture.
    Options options() {
        Options o;
        o.now = [this] { return base + offset.load(); };
        o.ready_limit = 10s;
        o.ready_poll = 20ms;
        o.lease_wait = 10s;
        o.stop_wait = 2s;
        return o;
    }
    std::shared_ptr<Servers> make(Options o) { return Servers::create(data, std::move(o)); }
    std::shared_ptr<Servers> make() { return make(options()); }

    // The last argument decides whether the server gets an API key: the tests find none on a lease
    // from here and one on a lease from llama. Equal arguments share a server, so two calls with
    // the same model get the same one, and another model forces a switch.
    Result<Lease, std::string> whisper(Servers& s, const fs::path& model) {
        return s.ensure(Sidecar::whisper_server, {"-m", model.string(), "-t", "2"}, "/", false);
    }
    Result<Lease, std::string> llama(Servers& s, const fs::path& model) {
        return s.ensure(Sidecar::llama_server, {"-m", model.string()}, "/health", true);
    }

    // The record's file is made before its text is written: an empty or cut
    // one is read as no record yet, so a test that polls for it waits.
    pid_t server_pid(const Servers& s, const std::string& name) {
        std::ifstream in(s.state_dir() / (name + ".pid"));
        if (!in) return 0;
        // Parsing with exceptions off turns half-written text into a discarded value, which
        // becomes 0 like an absent file. Pollers can then simply try again, where a throw would
        // end the test.
        const auto record = nlohmann::json::parse(in, nullptr, false);
        if (record.is_discarded() || !record.contains("pid")) return 0;
        return record.at("pid").get<pid_t>();
    }

    // Counts starts across the whole life of the log, since later starts append to it. A log that
    // does not exist gives 0, because reading from the unopened stream fails at once.
    int starts_logged(const std::string& name) {
        std::ifstream in(data / "logs" / (name + ".log"));
        int n = 0;
        std::string line;
        while (std::getline(in, line))
            if (line.find(name + " starting on") != std::string::npos) ++n;
        return n;
    }

    // Polls `holds` for up to a minute.
    static bool eventually(const std::function<bool()>& holds) {
        // Uses the steady clock, not the injected one, which would never reach a deadline while
        // the test leaves it alone. The condition is tried before the deadline is looked at, so it
        // runs at least once and returns without a sleep if it already holds.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!holds()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // A request that gets no answer at all is recorded as a test failure here, besides returning
    // false; a status other than 200 only returns false. It therefore cannot be used to show that
    // a server is gone: process_dead does that.
    bool answers(const Lease& lease, const std::string& path) {
        http::Request r;
        r.url = lease.base_url + path;
        r.total_timeout = 2s;
        auto res = http::send(r);
        if (!res.ok()) ADD_FAILURE() << r.url << ": " << res.error().message;
        return res.ok() && res->status == 200;
    }

    // The order of these members matters: they are initialised from top to bottom, and each path
    // is built from one above it.
    clipwren::testing::TempDir tmp;
    fs::path app = tmp / "app";
    fs::path data = tmp / "data";
    fs::path model_a = data / "models" / "a.bin";
    fs::path model_b = data / "models" / "b.bin";
    Clock::time_point base = Clock::now();
    // Atomic because the pool may read the clock from a std::async thread while the test thread
    // moves it.
    std::atomic<Clock::duration> offset{Clock::duration::zero()};
};

TEST_F(ServersTest, EqualArgumentsShareOneServerStartedOnce) {
    // The first start is held in its version check until the second caller
    // waits for the slot.
    const fs::path gate = tmp / "version-gate";
    // Opening a named pipe to read blocks until someone opens it to write. That is how the fake is
    // held: it goes on when the test opens the gate with an ofstream, and nothing needs to be
    // written.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    speech({"--fake-hold-version", gate.string()});
    auto s = make();
    auto first = std::async(std::launch::async, [&] { return whisper(*s, model_a); });
    ASSERT_TRUE(eventually([&] { return fs::exists(gate.string() + ".entered"); })) << "the version check never ran";
    auto second = std::async(std::launch::async, [&] { return whisper(*s, model_a); });
    // The result is kept and judged only after the gate is open. An ASSERT here would leave the
    // test with the gate shut, and the futures' destructors would then wait for a start that
    // nothing lets go on.
    const bool queued = eventually([&] { return s->waiting(Sidecar::whisper_server) == 1; });
    { std::ofstream open_gate(gate); }  // now the version check answers
    EXPECT_TRUE(queued) << "the second caller never waited for the first start";
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(a->base_url, b->base_url);
    EXPECT_TRUE(std::regex_match(a->base_url, std::regex("http://127\\.0\\.0\\.1:[0-9]+")));
    EXPECT_FALSE(a->api_key.has_value());
    EXPECT_EQ(starts_logged("whisper-server"), 1);
    EXPECT_TRUE(answers(*a, "/health"));

    // Both leases keep it from the reaper; the last one to go frees it.
    offset = 1h;
    const pid_t pid = server_pid(*s, "whisper-server");
    // At 3600 s against a limit of 600 s the server is old enough to be ended at each of the three
    // calls, so only the leases differ: two, then one, then none. The last call ends it at once
    // because idle time runs from the hand-out, not from the lease's return.
    s->reap_idle(600s);
    { auto drop = std::move(*a); }
    s->reap_idle(600s);
    EXPECT_TRUE(answers(*b, "/health"));
    { auto drop = std::move(*b); }
    s->reap_idle(600s);
    EXPECT_TRUE(process_dead(pid));
}

TEST_F(ServersTest, TheKeyTravelsByAPrivateFileAndIsKeptOnReuse) {
    auto s = make();
    auto first = llama(*s, model_a);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(first->api_key);
    EXPECT_TRUE(std::regex_match(*first->api_key, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ((*first->api_key)[12], '4');

    const pid_t pid = server_pid(*s, "llama-server");
    ASSERT_GT(pid, 0);
    // A process's arguments can be read from outside it, so the key itself must not be among them;
    // only the option that names the key file may show.
    const std::string cmdline = clipwren::testing::command_line(pid);
    EXPECT_EQ(cmdline.find(*first->api_key), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find("--api-key-file"), std::string::npos);
    EXPECT_FALSE(fs::exists(s->state_dir() / "llama-server.key")) << "the key file goes once the server has read it";
    // The mask drops the bits above the nine permission bits. What is left must be exactly read,
    // write and search for the owner, with nothing for group or others.
    EXPECT_EQ(fs::status(s->state_dir()).permissions() & fs::perms::all, fs::perms::owner_all);

    auto second = llama(*s, model_a);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->api_key, first->api_key);
    EXPECT_EQ(second->base_url, first->base_url);

    http::Request chat;
    chat.method = http::Method::post;
    chat.url = first->base_url + "/v1/chat/completions";
    chat.body = R"({"messages":[{"role":"user","content":"hi"}]})";
    auto refused = http::send(chat);
    // Being refused still counts as a successful exchange: ok() says that an answer came, and the
    // status says which. The same request is then sent again with only the key added, so the key
    // alone explains the change from 401 to 200.
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 401);
    chat.headers.push_back({"Authorization", "Bearer " + *first->api_key, true});
    auto accepted = http::send(chat);
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(accepted->status, 200) << accepted->body;
    EXPECT_NE(accepted->body.find("Stand-in reply to: hi"), std::string::npos);
}

TEST_F(ServersTest, OtherArgumentsReplaceTheServerOnceItsLeasesEnd) {
    auto s = make();
    auto old_lease = llama(*s, model_a);
    ASSERT_TRUE(old_lease.ok()) << old_lease.error();
    const pid_t old_pid = server_pid(*s, "llama-server");

    std::atomic<bool> switched{false};
    auto next = std::async(std::launch::async, [&] {
        auto r = llama(*s, model_b);
        switched = true;
        return r;
    });
    // The switch waits for the lease, and the server goes on serving meanwhile.
    ASSERT_TRUE(eventually([&] { return s->waiting(Sidecar::llama_server) == 1; }));
    // This proves something only because the poll above has seen the caller waiting. Before that,
    // the flag could be false merely because the other thread had not run yet.
    EXPECT_FALSE(switched.load()) << "a server in use is not killed under its lease";
    EXPECT_TRUE(answers(*old_lease, "/health"));
    { auto drop = std::move(*old_lease); }
    auto fresh = next.get();
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_TRUE(process_dead(old_pid));
    EXPECT_NE(server_pid(*s, "llama-server"), old_pid);
    EXPECT_TRUE(answers(*fresh, "/health"));
}

// A caller's pause or cancel ends each of its waits at once, however long
// the limit; the slot is left as it would be without that caller.
TEST_F(ServersTest, AStopEndsTheWaitForAServerThatIsStillLoading) {
    const fs::path ready = tmp / "ready";
    language({"--fake-ready-when", ready.string()});
    auto o = options();
    o.ready_limit = 1h;  // only the stop can end this wait
    auto s = make(o);
    const std::string stopped = "The wait for llama-server ended because the job was paused or cancelled.";
    // More stopped starts than the crash-loop guard lets through: none counts.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The marker from the round before would satisfy the poll below at once, and the stop
        // could then come before this round's server was asked. In the first round there is
        // nothing to remove, which is no error.
        fs::remove(ready.string() + ".asked");
        std::atomic<bool> stop{false};
        auto start = std::async(std::launch::async, [&] {
            return s->ensure(Sidecar::llama_server, {"-m", model_a.string()}, "/health", true, [&] { return stop.load(); });
        });
        ASSERT_TRUE(eventually([&] { return fs::exists(ready.string() + ".asked"); })) << "the server was never asked";
        // The PID has to be read before the stop, because the record is gone once the start has
        // been given up.
        const pid_t pid = server_pid(*s, "llama-server");
        ASSERT_GT(pid, 0);
        stop = true;
        auto r = start.get();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), stopped);
        EXPECT_TRUE(process_dead(pid)) << "the start given up was left running";
        EXPECT_FALSE(fs::exists(s->state_dir() / "llama-server.pid"));
    }
    // The next caller starts it afresh and gets a working server.
    { std::ofstream(ready) << "ready\n"; }
    auto next = llama(*s, model_a);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_TRUE(answers(*next, "/health"));
    // A caller that has already stopped waits for nothing.
    auto late = s->ensure(Sidecar::llama_server, {"-m", model_b.string()}, "/health", true, [] { return true; });
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), stopped);
    EXPECT_TRUE(answers(*next, "/health"));
}

TEST_F(ServersTest, AStopEndsTheWaitForTheSlotAndForTheLeasesOnAnotherModel) {
    auto o = options();
    // Far longer than the test runs, so a wait for the leases that ends here was ended by the stop
    // and not by its limit.
    o.lease_wait = 1h;
    const fs::path gate = tmp / "version-gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    language({"--fake-hold-version", gate.string()});
    auto s = make(o);
    const std::string stopped = "The wait for llama-server ended because the job was paused or cancelled.";

    // The slot: another caller's start is held in its version check.
    auto first = std::async(std::launch::async, [&] { return llama(*s, model_a); });
    ASSERT_TRUE(eventually([&] { return fs::exists(gate.string() + ".entered"); })) << "the version check never ran";
    std::atomic<bool> stop{false};
    auto queued = std::async(std::launch::async, [&] {
        return s->ensure(Sidecar::llama_server, {"-m", model_a.string()}, "/health", true, [&] { return stop.load(); });
    });
    ASSERT_TRUE(eventually([&] { return s->waiting(Sidecar::llama_server) == 1; }));
    stop = true;
    auto given_up = queued.get();
    ASSERT_FALSE(given_up.ok());
    EXPECT_EQ(given_up.error(), stopped);
    // Checked without polling: a caller that gives up must have left the count by the time its
    // ensure returns.
    EXPECT_EQ(s->waiting(Sidecar::llama_server), 0u);
    { std::ofstream open_gate(gate); }
    auto held = first.get();
    ASSERT_TRUE(held.ok()) << held.error();
    // The place given up is skipped: the slot is free for the next caller.
    auto again = llama(*s, model_a);
    ASSERT_TRUE(again.ok()) << again.error();

    // The leases: another model is wanted while the first one is in use.
    const pid_t pid = server_pid(*s, "llama-server");
    // Has to be reset before the next caller starts, or that one would give up at once and never
    // be seen waiting. The earlier caller has finished, so nobody else reads the flag now.
    stop = false;
    auto other = std::async(std::launch::async, [&] {
        return s->ensure(Sidecar::llama_server, {"-m", model_b.string()}, "/health", true, [&] { return stop.load(); });
    });
    ASSERT_TRUE(eventually([&] { return s->waiting(Sidecar::llama_server) == 1; }));
    stop = true;
    auto switched = other.get();
    ASSERT_FALSE(switched.ok());
    EXPECT_EQ(switched.error(), stopped);
    EXPECT_EQ(server_pid(*s, "llama-server"), pid) << "the server in use was replaced";
    EXPECT_TRUE(answers(*held, "/health"));
}

TEST_F(ServersTest, SwitchingModelsIsNotACrashLoop) {
    auto s = make();
    // The models go a, b, a, b, a with the clock standing still, so five starts fall in one
    // moment, more than the three failed starts the guard allows. Each lease ends with its pass of
    // the loop; if it were kept, the next switch would have to wait for it.
    for (int i = 0; i < 5; ++i) {
        auto r = llama(*s, i % 2 == 0 ? model_a : model_b);
        ASSERT_TRUE(r.ok()) << "switch " << i << ": " << r.error();
    }
    // The servers write their own lines; the last one may still be writing.
    EXPECT_TRUE(eventually([&] { return starts_logged("llama-server") >= 5; }));
    EXPECT_EQ(starts_logged("llama-server"), 5) << "each switch appends to the same log";
}

TEST_F(ServersTest, ACrashLoopIsRefusedOnTheFourthStartWithinAMinute) {
    speech({"--fake-start-lines", "4", "--fake-exit-at-start", "1"});
    auto s = make();
    const std::string exited =
        "whisper-server exited during startup (exit status: 1). starting line 2 | starting line 3 | starting line 4";
    for (int i = 0; i < 3; ++i) {
        auto r = whisper(*s, model_a);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), exited) << i;
        // Puts the three starts at 0, 10 and 20 s, and the refused call at 30 s, all within one
        // minute.
        offset = offset.load() + 10s;
    }
    auto fourth = whisper(*s, model_a);
    ASSERT_FALSE(fourth.ok());
    EXPECT_EQ(fourth.error(),
              "whisper-server keeps stopping right after it starts. Check the log in the Clipwren data folder.");

    offset = 60s;  // the oldest start is now a minute old
    // At 60 s the start made at 0 s has left the window, and those at 10 and 20 s remain, so there
    // is room for one more. The refused call at 30 s must not have been counted, or there would
    // still be three. Getting the exit text back shows that the program really ran again.
    auto later = whisper(*s, model_a);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error(), exited);
}

TEST_F(ServersTest, AMissingProgramCountsTowardsTheGuardToo) {
    fs::remove(app / "llama-server");
    auto s = make();
    for (int i = 0; i < 3; ++i) {
        auto r = llama(*s, model_a);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "llama-server is missing from this installation. Reinstall Clipwren to repair it.");
    }
    auto r = llama(*s, model_a);
    ASSERT_FALSE(r.ok());
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(r.error().rfind("llama-server keeps stopping", 0), 0u);
}

TEST_F(ServersTest, ReadinessFailures) {
    {
        speech({"--fake-start-lines", "0", "--fake-exit-at-start", "3"});
        fs::remove(data / "logs" / "whisper-server.log");
        auto s = make();
        auto r = whisper(*s, model_a);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "whisper-server exited during startup (exit status: 3). ") << "an empty log ends the text";
    }
    {
        speech({"--fake-fail-health", "1000000"});
        auto o = options();
        // The injected clock is not moved in this test, so reaching this limit shows that the wait
        // for readiness is not measured by it. The fake fails far more health checks than fit into
        // a second.
        o.ready_limit = 1s;
        auto s = make(o);
        auto r = whisper(*s, model_a);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "whisper-server did not become ready within 1 seconds.");
    }
}

TEST_F(ServersTest, TheReaperStopsIdleServersByTheInjectedClock) {
    auto s = make();
    {
        auto lease = whisper(*s, model_a);
        ASSERT_TRUE(lease.ok()) << lease.error();
    }
    const pid_t pid = server_pid(*s, "whisper-server");
    offset = 599s;
    s->reap_idle(600s);
    EXPECT_TRUE(clipwren::testing::process_running(pid));
    {
        auto reused = whisper(*s, model_a);  // hands it out again at 599 s
        ASSERT_TRUE(reused.ok());
        EXPECT_EQ(server_pid(*s, "whisper-server"), pid);
    }
    // The hand-out at 599 s restarted the count, so the server is 599 s idle here and stays. At
    // 1199 s it is exactly 600 s idle and goes: reaching the limit is enough. Counted from the
    // first hand-out, it would have gone already at this step.
    offset = 1198s;
    s->reap_idle(600s);
    EXPECT_TRUE(clipwren::testing::process_running(pid)) << "idle time counts from the last hand-out";
    offset = 1199s;
    s->reap_idle(600s);
    EXPECT_TRUE(process_dead(pid));
    EXPECT_FALSE(fs::exists(s->state_dir() / "whisper-server.pid"));
}

TEST_F(ServersTest, AServerThatDiedWhileIdleIsStartedAgain) {
    auto s = make();
    auto first = whisper(*s, model_a);
    ASSERT_TRUE(first.ok());
    const pid_t pid = server_pid(*s, "whisper-server");
    ::kill(pid, SIGKILL);
    // Wait until the server has ended for its parent, without reaping it: a
    // process with threads shows as a zombie before the last of them ends.
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        // Cleared on each pass because waitid with WNOHANG also returns 0 when nothing has ended
        // yet; only si_pid tells the two apart. WNOWAIT leaves the exit status in place, so the
        // pool can still collect it for its own child.
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        ended = (r == 0 && info.si_pid == pid) || (r < 0 && errno == ECHILD);  // or reaped already
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ended) << "the killed server did not end";
    auto second = whisper(*s, model_a);
    ASSERT_TRUE(second.ok()) << second.error();
    // The first lease is still held at this point, so a lease on a dead server does not keep the
    // pool from replacing it.
    EXPECT_NE(server_pid(*s, "whisper-server"), pid);
    EXPECT_TRUE(answers(*second, "/"));
}

TEST_F(ServersTest, StopAllEndsBothServersAndCutsAStartShort) {
    {
        auto s = make();
        auto a = whisper(*s, model_a);
        auto b = llama(*s, model_a);
        ASSERT_TRUE(a.ok() && b.ok());
        const pid_t pa = server_pid(*s, "whisper-server"), pb = server_pid(*s, "llama-server");
        // Both leases are still held: unlike the reaper and a switch of models, stopping does not
        // wait for them. It is also final for this pool, as the refused call below shows, so the
        // second half makes a new one.
        s->stop_all();
        EXPECT_TRUE(process_dead(pa));
        EXPECT_TRUE(process_dead(pb));
        auto after = whisper(*s, model_a);
        ASSERT_FALSE(after.ok());
    }
    {
        speech({"--fake-fail-health", "1000000"});
        auto o = options();
        o.ready_limit = 60s;
        auto s = make(o);
        auto starting = std::async(std::launch::async, [&] { return whisper(*s, model_a); });
        while (server_pid(*s, "whisper-server") == 0) std::this_thread::sleep_for(5ms);
        const pid_t pid = server_pid(*s, "whisper-server");
        // The record appears while the fake is still failing its health checks, so the start is in
        // its readiness wait when this runs. The error names the closing and not the 60 s limit,
        // which shows what ended the wait.
        s->stop_all();
        auto r = starting.get();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "whisper-server is not started because Clipwren is closing.");
        EXPECT_TRUE(process_dead(pid));
    }
}

TEST_F(ServersTest, AStartStillInItsVersionCheckSpawnsNothingOnceStoppingHasBegun) {
    const fs::path gate = tmp / "version-gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    speech({"--fake-hold-version", gate.string()});
    auto o = options();
    o.stop_wait = 100ms;  // the exit gives up on the busy slot while the check still runs
    auto s = make(o);
    // Every spawned server gets its record in the state folder at once.
    fs::create_directories(s->state_dir());
    // The folder is watched, not just looked at afterwards, because a record that was made and
    // removed again would leave no trace. The watch has to be in place before the start, since it
    // reports only what happens later, and the folder must exist to be watched. Non-blocking mode
    // lets the read loop below end when no events are left.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, s->state_dir().c_str(), IN_CREATE | IN_MOVED_TO), 0);

    auto starting = std::async(std::launch::async, [&] { return whisper(*s, model_a); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(gate.string() + ".entered") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(gate.string() + ".entered")) << "the version check never ran";
    // The exit ends the check itself: the gate is never opened.
    s->stop_all();
    auto r = starting.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "whisper-server is not started because Clipwren is closing.");

    std::vector<std::string> created;
    // One read can return several events of different lengths, each a header followed by `len`
    // bytes of name, so the loop steps by both. The alignment makes the cast to inotify_event
    // valid at the start of the buffer. The name is padded with nulls, and building a string from
    // it stops at the first.
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->len > 0) created.emplace_back(e->name);
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(std::count(created.begin(), created.end(), "whisper-server.pid"), 0) << "a server was spawned";
    EXPECT_EQ(starts_logged("whisper-server"), 0);
}

// A job's pause or cancel ends the version check of the server it waits
// for, however long that check would take; the check's program is gone and
// no server is spawned. Each server, the speech one too.
TEST_F(ServersTest, AStopEndsTheVersionCheckOfTheServerBeingStarted) {
    const fs::path gate = tmp / "version-gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    speech({"--fake-hold-version", gate.string()});
    language({"--fake-hold-version", gate.string()});
    auto s = make(options());
    for (Sidecar kind : {Sidecar::whisper_server, Sidecar::llama_server}) {
        const std::string name(sidecar::file_name(kind));
        SCOPED_TRACE(name);
        // Both servers use the same gate, so the marker left by the first would pass for the
        // second's.
        fs::remove(gate.string() + ".entered");
        std::atomic<bool> stop{false};
        auto starting = std::async(std::launch::async, [&] {
            // The same path and key choice as in whisper and llama, spelled out because those
            // helpers take no stop function.
            return s->ensure(kind, {"-m", model_a.string()}, kind == Sidecar::llama_server ? "/health" : "/",
                             kind == Sidecar::llama_server,
                             [&] { return stop.load(); });
        });
        ASSERT_TRUE(eventually([&] { return fs::exists(gate.string() + ".entered"); })) << "the version check never ran";
        pid_t check = 0;
        // The marker holds the PID of the process running the check. The record file cannot supply
        // it, as that is written for a spawned server and none is spawned here.
        std::ifstream(gate.string() + ".entered") >> check;
        ASSERT_GT(check, 0);
        stop = true;
        auto r = starting.get();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "The wait for " + name + " ended because the job was paused or cancelled.");
        EXPECT_TRUE(process_dead(check)) << "the version check was left running";
        EXPECT_EQ(starts_logged(name), 0);
    }
}

TEST_F(ServersTest, LeftoversAreEndedOnlyWhenTheyAreOurServers) {
    // Plays the earlier run: it keeps its lease and is never stopped, so its server and record are
    // still there when a second pool is made on the same data folder. That server must be dead as
    // soon as make returns, so the clean-up is finished before the new pool is handed out.
    auto earlier = make();
    auto lease = whisper(*earlier, model_a);
    ASSERT_TRUE(lease.ok());
    const pid_t ours = server_pid(*earlier, "whisper-server");

    // A process of the user's that merely mentions the models folder.
    proc::SpawnSpec spec;
    spec.program = clipwren::testing::fake_program("fake_tool");
    spec.args = {"hang", (data / "models" / "a.bin").string()};
    auto bystander = proc::Child::spawn(spec);
    ASSERT_TRUE(bystander.ok());
    // A record that names the bystander's PID with another program.
    {
        // The PID is that of a live process, but the program is not the one it runs. A PID can
        // pass to another process, so a match on it alone must not get a process ended. The record
        // is removed all the same.
        nlohmann::json rec{{"pid", bystander->pid()}, {"exe", (app / "llama-server").string()}, {"argv", {"x"}}};
        std::ofstream(earlier->state_dir() / "llama-server.pid") << rec.dump();
    }

    auto next_run = make();
    EXPECT_TRUE(process_dead(ours));
    auto st = bystander->try_wait();
    ASSERT_TRUE(st.ok());
    // try_wait gives an empty value while the process runs and a status once it has ended.
    EXPECT_FALSE(st->has_value()) << "the bystander must still run";
    EXPECT_FALSE(fs::exists(earlier->state_dir() / "llama-server.pid"));
}

TEST(ServerHelpers, LogTailAndFreePort) {
    clipwren::testing::TempDir tmp;
    struct Case {
        std::string content;
        std::string tail;
    };
    // The tail is the last three lines joined by " | ", so the first case loses "a". Carriage
    // returns are dropped, and a last line without a newline still counts.
    const std::vector<Case> cases = {
        {"a\nb\nc\nd\n", "b | c | d"},
        {"a\r\nb\r\n", "a | b"},
        {"only", "only"},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before log_tail reads it.
        std::ofstream(tmp / "log", std::ios::trunc) << c.content;
        EXPECT_EQ(log_tail(tmp / "log"), c.tail);
    }
    EXPECT_EQ(log_tail(tmp / "missing"), "");
    auto port = free_port();
    ASSERT_TRUE(port.ok());
    EXPECT_GT(*port, 0);
}

}  // namespace

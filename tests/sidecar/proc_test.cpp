/*
 * Runs a scripted fake tool as a real child process and checks what comes back: lines, exit
 * status, kept output and errors. run_controlled is the core, stopped through a flag where 1 asks
 * for a pause and 2 for a cancel; proc::run wraps it for a job stage and takes the flag from the
 * stage's context, and run_capture is the variant with a time limit. A program that ran and failed
 * is still an ok result; errors are for runs that were interrupted, timed out or could not start.
 * Other tests check that grandchildren and orphans end too.
 */
#include "support/paths.hpp"
#include "proc/mod.hpp"

#include "db/mod.hpp"
#include "jobs/runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

using namespace clipwren;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path kTool = clipwren::testing::fakes_dir() / "fake_tool";

// The result starts as a failure, as a placeholder until run_controlled has returned.
struct Run {
    Result<proc::ProcOutput, proc::RunFailure> result = proc::RunFailure{};
    std::vector<std::string> lines;
};

// The steps become the tool's arguments. Without a flag the run gets a private one that stays 0,
// so nothing can pause or cancel it that way. Lines of both output streams are gathered in one
// list, then handed to also, which may set the flag in the middle of a run.
Run run_tool(std::vector<std::string> steps, bool capture = false, proc::ControlFlag* flag = nullptr,
             std::function<void(std::string_view)> also = {}) {
    proc::ControlFlag own{0};
    proc::RunOpts opts{kTool, std::move(steps), capture};
    Run r;
    r.result = proc::run_controlled(flag ? *flag : own, opts, [&](std::string_view line) {
        r.lines.emplace_back(line);
        if (also) also(line);
    });
    return r;
}

TEST(ProcRun, KeepsTheLastTwentyErrorLinesAndCallsBackForEach) {
    auto r = run_tool({"errlines 1000"});
    ASSERT_TRUE(r.result.ok()) << r.result.error().message;
    EXPECT_EQ(r.lines.size(), 1000u);
    std::string expected;
    // 981 to 1000 are the last 20 lines. They are joined by line feeds, with none at the end.
    for (int i = 981; i <= 1000; ++i) expected += (i > 981 ? "\n" : "") + std::string("line ") + std::to_string(i);
    EXPECT_EQ(r.result->stderr, expected);
    EXPECT_TRUE(r.result->success);
    EXPECT_EQ(r.result->code, 0);
}

TEST(ProcRun, LineEndingsAndCapture) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        bool capture;
        std::vector<std::string> lines;
        std::string out;
        std::string err;
    };
    // Callback lines come without their endings. Standard output is kept just when capture is on,
    // with a line feed after each line, even where the tool sent CRLF; error output is kept either
    // way, without a final line feed. The bytes FF and FE are not valid UTF-8, so each turns into
    // the three bytes of U+FFFD.
    const std::vector<Case> cases = {
        {"last line without a line feed", {"err first", "rawerr tail"}, false, {"first", "tail"}, "", "first\ntail"},
        {"carriage return before the line feed", {"crlf a", "crlf b"}, true, {"a", "b"}, "a\nb\n", ""},
        {"capture off", {"outlines 3"}, false, {"line 1", "line 2", "line 3"}, "", ""},
        {"capture on", {"outlines 3"}, true, {"line 1", "line 2", "line 3"}, "line 1\nline 2\nline 3\n", ""},
        {"invalid UTF-8 still drains", {"out \xff\xfe ok"}, true, {"\xEF\xBF\xBD\xEF\xBF\xBD ok"},
         "\xEF\xBF\xBD\xEF\xBF\xBD ok\n", ""},
    };
    for (const auto& c : cases) {
        auto r = run_tool(c.steps, c.capture);
        ASSERT_TRUE(r.result.ok()) << c.name;
        EXPECT_EQ(r.lines, c.lines) << c.name;
        EXPECT_EQ(r.result->stdout, c.out) << c.name;
        EXPECT_EQ(r.result->stderr, c.err) << c.name;
    }
}

TEST(ProcRun, ReportsExitCodeAndSignal) {
    // A bad exit status is no run failure: the result is ok with success false, and the caller has
    // to look at it. After a signal there is no code at all.
    auto failed = run_tool({"err boom", "exit 1"});
    ASSERT_TRUE(failed.result.ok());
    EXPECT_FALSE(failed.result->success);
    EXPECT_EQ(failed.result->code, 1);
    EXPECT_EQ(failed.result->stderr, "boom");

    auto killed = run_tool({"signal 9"});
    ASSERT_TRUE(killed.result.ok());
    EXPECT_FALSE(killed.result->success);
    EXPECT_FALSE(killed.result->code.has_value());
}

TEST(ProcRun, CancelBeforeAnyOutputStopsAtTheFirstTick) {
    proc::ControlFlag flag{2};
    auto r = run_tool({"hang"}, false, &flag);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().kind, proc::FailureKind::interrupted);
    EXPECT_TRUE(r.lines.empty());
}

TEST(ProcRun, PauseOrCancelStopsAChildThatNeverExits) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::uint8_t request;
    };
    // In the second row the output pipes reach their end while the child lives on, so the flag
    // must still be watched while waiting for the exit, not just while reading. Pause and cancel
    // both end as interrupted.
    const std::vector<Case> cases = {
        {"silent and hanging, paused", {"hang"}, 1},
        {"pipes closed, still running, cancelled", {"closeall", "hang"}, 2},
    };
    for (const auto& c : cases) {
        proc::ControlFlag flag{0};
        std::jthread setter([&] {
            std::this_thread::sleep_for(50ms);
            flag.store(c.request);
        });
        auto r = run_tool(c.steps, false, &flag);
        ASSERT_FALSE(r.result.ok()) << c.name;
        EXPECT_EQ(r.result.error().kind, proc::FailureKind::interrupted) << c.name;
    }
}

TEST(ProcRun, CancelKillsTheProgramsOwnChildrenToo) {
    // With exit 0 the tool itself ends at once and leaves its child behind, so the cancel has to
    // reach a process whose parent may be gone. The run still counts as interrupted.
    for (const char* after : {"hang", "exit 0"}) {
        proc::ControlFlag flag{0};
        pid_t grandchild = 0;
        auto r = run_tool({"grandchild", after}, false, &flag, [&](std::string_view line) {
            if (line.rfind("grandchild ", 0) == 0) {
                grandchild = std::stoi(std::string(line.substr(11)));
                flag.store(2);
            }
        });
        ASSERT_FALSE(r.result.ok()) << after;
        EXPECT_EQ(r.result.error().kind, proc::FailureKind::interrupted) << after;
        ASSERT_GT(grandchild, 0) << after;
        EXPECT_TRUE(clipwren::testing::process_dead(grandchild)) << after;
    }
}

// The exit handler's part: a running stage's program and what it started end.
TEST(ProcRun, EndingTheProgramsEndsARunningOneWithItsChildren) {
    // Written by the runner thread's callback and polled by the test thread, hence atomic. The
    // polling gives up after 1000 * 5 ms, about 5 seconds.
    std::atomic<pid_t> grandchild{0};
    std::jthread runner([&] {
        auto r = run_tool({"grandchild", "hang"}, false, nullptr, [&](std::string_view line) {
            if (line.rfind("grandchild ", 0) == 0) grandchild = std::stoi(std::string(line.substr(11)));
        });
        // Nobody set the flag, so this is an ordinary finished run whose program died by a signal,
        // not an interrupted one.
        ASSERT_TRUE(r.result.ok()) << r.result.error().message;
        EXPECT_FALSE(r.result->code.has_value());
    });
    for (int i = 0; i < 1000 && grandchild == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(grandchild.load(), 0);
    proc::end_programs();
    runner.join();
    EXPECT_TRUE(clipwren::testing::process_dead(grandchild));
}

// A program left by a killed run of the same job is ended before a stage
// runs again; others are left alone.
TEST(ProcRun, OrphansOfTheSameProjectFolderAreEnded) {
    clipwren::testing::TempDir dir;
    // Starts a hanging tool outside any stage. The environment variable names the project folder,
    // which is how end_orphans can tell whose program it is.
    auto start = [&](const std::filesystem::path& project) {
        proc::SpawnSpec spec;
        spec.program = kTool;
        spec.args = {"hang"};
        spec.pipes = false;
        spec.extra_env = {{proc::kProjectEnv, project.string()}};
        auto c = proc::Child::spawn(spec);
        EXPECT_TRUE(c.ok());
        return std::move(c).value();
    };
    // Started unbound, as a program whose parent is gone looks to us.
    proc::Child orphan = start(dir / "projects" / "a");
    proc::Child other = start(dir / "projects" / "b");

    // A live program of ours for the same folder is no orphan.
    auto db = db::Db::open(dir / "clipwren.db");
    ASSERT_TRUE(db.ok()) << db.error().debug();
    jobs::model::Job job;
    job.id = "a";
    jobs::runner::StageCtx ctx(job, dir / "projects" / "a", std::make_shared<jobs::runner::Control>(0), *db, nullptr,
                               jobs::model::Stage::download);
    std::atomic<bool> live{false};
    std::jthread ours([&] {
        auto r = proc::run(ctx, {kTool, {"out up", "hang"}, false}, [&](std::string_view) { live = true; });
        EXPECT_FALSE(r.ok());
    });
    // Waits until the stage's tool has printed its line, so that it is surely running when orphans
    // are looked for.
    for (int i = 0; i < 1000 && !live; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(live);

    // The trailing dot spells the same folder differently and must still match. Three tools are
    // running: orphan is ended, other belongs to folder b, and the stage's own is spared, which
    // makes 1.
    EXPECT_EQ(proc::end_orphans(dir / "projects" / "a" / "."), 1u);
    EXPECT_TRUE(clipwren::testing::process_dead(orphan.pid()));
    EXPECT_TRUE(clipwren::testing::process_running(other.pid()));
    ctx.control->store(jobs::runner::kCancel);
    ours.join();
    EXPECT_EQ(proc::end_orphans(dir / "projects" / "a"), 0u);
}

TEST(ProcRun, AFileThatCannotRunIsAFatalStartError) {
    clipwren::testing::TempDir dir;
    const auto path = dir / "notexec";
    std::ofstream(path) << "#!/bin/sh\necho hi\n";
    ::chmod(path.c_str(), 0644);
    proc::ControlFlag flag{0};
    auto r = proc::run_controlled(flag, {path, {}, false}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, proc::FailureKind::fatal);
    // The message names the file without its folder.
    EXPECT_EQ(r.error().message, "could not start notexec: Permission denied");
}

TEST(ProcRun, TheStageEntryReadsTheJobsFlagAndGivesStageErrors) {
    using jobs::runner::StageError;
    clipwren::testing::TempDir dir;
    auto db = db::Db::open(dir / "clipwren.db");
    ASSERT_TRUE(db.ok()) << db.error().debug();
    jobs::model::Job job;
    job.id = "j";
    jobs::runner::StageCtx ctx(job, dir.path(), std::make_shared<jobs::runner::Control>(0), *db, nullptr,
                               jobs::model::Stage::audio);
    auto ran = proc::run(ctx, {kTool, {"out hi"}, true}, {});
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran->stdout, "hi\n");

    ctx.control->store(jobs::runner::kCancel);
    auto stopped = proc::run(ctx, {kTool, {"hang"}, false}, {});
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), StageError::interrupted());

    // The control still says cancel from the step above, yet the start error wins: a program that
    // cannot start is fatal, not interrupted.
    auto missing = proc::run(ctx, {dir / "nothing-here", {}, false}, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), StageError::fatal("could not start nothing-here: No such file or directory"));
}

TEST(ProcCapture, WholeOutputTailAndTimeOut) {
    auto ok = proc::run_capture(kTool, {"outlines 30", "errlines 30", "exit 4"}, 10);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->stdout.substr(0, 14), "line 1\nline 2\n");
    EXPECT_EQ(ok->stdout.size(), std::string("line 1\n").size() * 9 + std::string("line 10\n").size() * 21);
    EXPECT_EQ(ok->stderr.substr(0, 8), "line 11\n");
    EXPECT_EQ(ok->stderr.substr(ok->stderr.size() - 7), "line 30");
    EXPECT_FALSE(ok->success);
    EXPECT_EQ(ok->code, 4);

    auto slow = proc::run_capture(kTool, {"hang"}, 1);
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error(), "it took too long to respond");

    auto missing = proc::run_capture("/nonexistent/tool", {}, 1);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "could not start the program: No such file or directory");
}

TEST(ProcStatus, Describe) {
    EXPECT_EQ((proc::ExitStatus{3, 0}).describe(), "exit status: 3");
    EXPECT_EQ((proc::ExitStatus{std::nullopt, 9}).describe(), "signal: 9 (SIGKILL)");
}

}  // namespace

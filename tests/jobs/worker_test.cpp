/*
 * Runs jobs through the worker with scripted stage outcomes and checks what each run leaves
 * behind: the database row, the markers and files in the project folder, the events and the stop
 * flag. Many tests call `process_next` on their own thread, so the job has ended when the call
 * returns and its row can be read at once. The tests of stops and restarts start a real worker
 * thread instead, hold it inside a blocked stage or poll the row until it is done. Waits before a
 * retry go to a driven clock that lists them, except where the real clock is the point. A script
 * must be set before the job runs, and call lists grow over a runner's whole life, so tests with
 * several runs mostly take a new runner for each.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <mutex>

#include "jobs/fixture.hpp"
#include "jobs/runner.hpp"
#include "jobs/worker.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using jobs::runner::StageCtx;
using jobs::runner::StageError;
using jobs::runner::StageResult;
using model::JobStatus;
using model::Stage;

namespace {

namespace worker = jobs::worker;

using std::chrono::milliseconds;

using Waits = std::vector<milliseconds>;

// The names have to be those the worker looks for: a marker whose output file is missing or empty
// does not count, and the stage would run again on a resume. Null means that the stage leaves no
// file, as for subtitles or assemble.
const char* output_of(Stage s) {
    switch (s) {
        case Stage::probe: return "source.json";
        case Stage::download: return "video.mp4";
        case Stage::audio: return "audio.wav";
        case Stage::transcribe: return "transcript.json";
        case Stage::scenes: return "scenes.json";
        case Stage::frames: return "frames.json";
        case Stage::topics: return "topics.json";
        case Stage::outline: return "outline.json";
        case Stage::write: return "article.json";
        default: return nullptr;
    }
}

// Makes the parent folders first, since opening a stream does not create them. The default text is
// not empty because an output of size zero does not count as done. The stream is a temporary, so
// the file is closed when the statement ends.
void write_file(const std::filesystem::path& p, std::string_view text = "{}") {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A stage runner that plays a script: per stage, the outcomes of its
// attempts in turn; a stage without a script succeeds, writing its output.
class ScriptedRunner : public jobs::runner::StageRunner {
public:
    // What one attempt does. The two compound steps set the job's stop flag from inside the stage,
    // 1 for a pause and 2 for a cancel, so that the request arrives at an exact point of the run.
    // `block` holds the stage until `release()`.
    enum class Step { ok, transient, fatal, interrupted, pause_then_ok, cancel_then_transient, block };

    // Replaces the stage's earlier script. It takes no lock, so call it before a worker thread
    // uses the runner. Attempts beyond the script succeed: {transient, transient} gives two
    // failures and then a success.
    void script(Stage s, std::vector<Step> steps) { steps_[s] = {steps.begin(), steps.end()}; }

    // Picks the step and records the call under the lock, then acts on it without the lock. The
    // `block` step locks the same mutex again, which would deadlock if the first lock were still
    // held.
    StageResult run(StageCtx& ctx) override {
        Step step = Step::ok;
        int attempt = 0;
        {
            std::lock_guard lk(mu_);
            calls_.push_back(ctx.stage);
            // Read from the database and not from `ctx.job`, so the list shows what was stored
            // when the stage began. An empty id is recorded as -1.
            progress_seen_.push_back(ctx.job.id.empty() ? -1.0 : progress_of(ctx));
            // Looking up a stage without a script creates an empty queue, which leaves the step at
            // `ok`.
            auto& q = steps_[ctx.stage];
            if (!q.empty()) {
                step = q.front();
                q.pop_front();
            }
            // Counts from 1 for each stage and goes on across jobs that share the runner. The
            // number ends up in the transient message, so a stored error tells which attempt it
            // came from.
            attempt = ++attempt_[ctx.stage];
        }
        // Sent before the outcome is played, so failing attempts report progress too.
        ctx.report(0.5, "half way");
        switch (step) {
            case Step::ok: break;
            case Step::transient:
                return StageError::transient("try " + std::to_string(attempt));
            case Step::fatal: return StageError::fatal("it broke");
            case Step::interrupted: return StageError::interrupted();
            // Leaves the switch instead of returning, so the output is still written and the stage
            // succeeds with the flag already set.
            case Step::pause_then_ok: ctx.control->store(1); break;
            case Step::cancel_then_transient: ctx.control->store(2); return StageError::transient("busy");
            case Step::block: {
                std::unique_lock lk(mu_);
                blocked_ = true;
                cv_.notify_all();
                // Waiting gives the mutex up, so the test can read `calls()` or call `release()`
                // while the stage is held. The predicate covers a release that came first.
                cv_.wait(lk, [this] { return released_; });
                break;
            }
        }
        // Reached by successful attempts only, since the failing steps have returned above. The
        // marker is not written here: that is the worker's part, and the tests check it as such.
        if (const char* out = output_of(ctx.stage)) write_file(ctx.dir / out);
        return {};
    }

    // Returns a copy made under the lock, because a worker thread may be adding to the list while
    // the test compares it.
    std::vector<Stage> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    std::vector<double> progress_seen() const {
        std::lock_guard lk(mu_);
        return progress_seen_;
    }
    // Returns at once if the stage is already held, as `blocked_` is not reset. It needs a `block`
    // step on a stage that really runs, for it has no time limit.
    void wait_until_blocked() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return blocked_; });
    }
    // Stays in force: a later `block` step of the same runner passes straight through. The held
    // stage cannot return before this call, so the tests make it while the worker is still in
    // scope.
    void release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    // A failed read gives -1, which cannot be mistaken for a real progress between 0 and 1.
    static double progress_of(StageCtx& ctx) {
        auto job = ctx.db.require_job(ctx.job.id);
        return job.ok() ? job.value().progress : -1.0;
    }

    // Guards the fields below between the worker thread and the test, `script()` excepted.
    // Mutable, so that the const readers can lock it.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool blocked_ = false;
    bool released_ = false;
    std::map<Stage, std::deque<Step>> steps_;
    std::map<Stage, int> attempt_;
    std::vector<Stage> calls_;
    std::vector<double> progress_seen_;
};

using Step = ScriptedRunner::Step;

// Allows a braced list inside `EXPECT_EQ`: the commas stand within the call's parentheses, so the
// macro does not take them for arguments of its own.
std::vector<Stage> stages(std::initializer_list<Stage> s) { return s; }

// Ten of the fourteen stages, in running order. A link that is not the user's own video passes
// over audio, scenes, frames and frame_understanding.
const std::vector<Stage> kLinkStages = {Stage::probe,  Stage::download, Stage::subtitles,      Stage::transcribe,
                                        Stage::topics, Stage::outline,  Stage::frame_matching, Stage::write,
                                        Stage::illustrate, Stage::assemble};

// Shares its name with the thread class `worker::Worker`, so the tests write that one with its
// namespace.
class Worker : public JobsTest {
protected:
    // Claims and runs the next job.
    AppResult<bool> step() { return worker::process_next(*queue, runner, policy); }

    // The start-up setting, on the test's clock.
    std::shared_ptr<DrivenClock> clock = std::make_shared<DrivenClock>();
    // Sets the clock alone and leaves the delay at its default, the 2 s step the retry test
    // measures. It must stay below `clock`: members are initialised in the order of declaration,
    // and this one copies the pointer.
    const worker::RetryPolicy policy{.clock = clock};

    // A job on a file that exists on disk, marked as the user's own video. Without AI pictures
    // this is the case in which no stage is passed over. One byte is enough content, since the
    // scripted stages do not read it.
    model::Job own_file_job(bool ai_images = false) {
        auto video = dir / "input.mp4";
        write_file(video, "x");
        auto options = link_options();
        options.own_video = true;
        options.ai_images = ai_images;
        return add_job(options, video.string());
    }

    std::filesystem::path folder(const model::Job& job) { return queue->project_dir(job.id); }

    // Builds the expected payload as text. The ordered JSON type keeps the members in the order
    // given here; the plain one sorts them by name, and the comparison with the event would fail.
    // A null `error` becomes a JSON null.
    std::string status_event(const model::Job& job, const char* status, const char* error = nullptr) {
        return nlohmann::ordered_json{{"job_id", job.id},
                                      {"status", status},
                                      {"error", error ? nlohmann::ordered_json(error) : nlohmann::ordered_json()},
                                      {"stop_request", nullptr}}
            .dump();
    }

    ScriptedRunner runner;
};

}  // namespace

TEST_F(Worker, RunsEveryStageOfAnOwnVideoAndCleansUp) {
    auto job = own_file_job();
    auto r = step();
    ASSERT_TRUE(r.ok()) << r.error().debug();
    EXPECT_TRUE(r.value());
    std::vector<Stage> all;
    for (std::size_t i = 0; i < model::kStageCount; ++i) all.push_back(model::stage_at(i));
    EXPECT_EQ(runner.calls(), all);
    // Markers outlast the clean-up: download and audio keep theirs although their files are
    // removed below.
    for (Stage s : all) EXPECT_TRUE(std::filesystem::exists(worker::marker(folder(job), s))) << model::as_str(s);
    EXPECT_TRUE(std::filesystem::exists(folder(job) / ".stages" / "transcribe.done"));
    // The media files go at the end because `keep_source_video` is not set here; the text outputs
    // stay.
    EXPECT_FALSE(std::filesystem::exists(folder(job) / "video.mp4"));
    EXPECT_FALSE(std::filesystem::exists(folder(job) / "audio.wav"));
    EXPECT_TRUE(std::filesystem::exists(folder(job) / "article.json"));

    auto row = stored(job.id);
    EXPECT_EQ(row.status, JobStatus::done);
    EXPECT_EQ(row.progress, 1.0);
    EXPECT_FALSE(row.stage.has_value());
    EXPECT_FALSE(row.error.has_value());

    // Event order: claimed, then per stage its entry and its progress, then the end.
    auto names = events->names();
    // That is 31: one event for the claim, an entry and a progress report for each of the 14
    // stages, then the change to no stage and the final status.
    ASSERT_EQ(names.size(), 1u + 14 * 2 + 2);
    EXPECT_EQ(names.front(), "job-status-changed");
    EXPECT_EQ(names[1], "job-stage-changed");
    EXPECT_EQ(names[2], "job-progress");
    EXPECT_EQ(names[names.size() - 2], "job-stage-changed");
    EXPECT_EQ(names.back(), "job-status-changed");
    auto statuses = events->payloads("job-status-changed");
    EXPECT_EQ(statuses, (std::vector<std::string>{status_event(job, "running"), status_event(job, "done")}));
    auto entered = events->payloads("job-stage-changed");
    EXPECT_EQ(entered.front(), R"({"job_id":")" + job.id + R"(","stage":"probe","skipped_stages":[],"fell_short_stages":[]})");
    // Before the final status the job leaves its last stage, told as a stage of null.
    EXPECT_EQ(entered.back(), R"({"job_id":")" + job.id + R"(","stage":null,"skipped_stages":[],"fell_short_stages":[]})");
    // Half of the first of 14 stages is 0.5 / 14. The JSON library prints the expected number too,
    // so both texts have the same digits.
    EXPECT_EQ(events->payloads("job-progress")[0],
              R"({"job_id":")" + job.id + R"(","stage":"probe","progress":)" + nlohmann::json(0.5 / 14).dump() +
                  R"(,"message":"half way"})");

    // Nothing else is queued.
    auto idle = step();
    // An empty queue is a success with the value false, not an error.
    ASSERT_TRUE(idle.ok());
    EXPECT_FALSE(idle.value());
}

TEST_F(Worker, SkipRules) {
    struct Case {
        const char* name;
        bool own_video;
        bool file;
        bool ai_images;
        std::vector<Stage> run;
    };
    // Eleven stages: the sound of an own video is still taken, but AI pictures replace
    // screenshots, so scenes, frames and frame_understanding are passed over.
    const std::vector<Stage> audio_no_shots = {Stage::probe,          Stage::download, Stage::subtitles,
                                               Stage::audio,          Stage::transcribe, Stage::topics,
                                               Stage::outline,        Stage::frame_matching, Stage::write,
                                               Stage::illustrate,     Stage::assemble};
    // The second row has the same stages as the first: without an own video there are no
    // screenshots for the AI pictures to replace. The last row shows that a file counts as a video
    // even when `own_video` has no answer.
    const Case cases[] = {
        {"someone else's link", false, false, false, kLinkStages},
        {"link with ai pictures only", false, false, true, kLinkStages},
        {"own link with ai pictures", true, false, true, audio_no_shots},
        {"file with ai pictures", false, true, true, audio_no_shots},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, or the calls of the earlier cases would be in the list that is
        // compared.
        ScriptedRunner local;
        auto options = link_options();
        options.own_video = c.own_video;
        options.ai_images = c.ai_images;
        std::string source = "https://www.youtube.com/watch?v=x";
        if (c.file) {
            write_file(dir / "in.mp4", "x");
            source = (dir / "in.mp4").string();
            options.own_video = std::nullopt;  // a file has video even unanswered
        }
        auto job = add_job(options, source);
        auto r = worker::process_next(*queue, local, policy);
        ASSERT_TRUE(r.ok()) << r.error().debug();
        EXPECT_EQ(local.calls(), c.run);
        EXPECT_EQ(stored(job.id).status, JobStatus::done);
        // Passed-over stages get no marker.
        EXPECT_FALSE(std::filesystem::exists(worker::marker(folder(job), Stage::frames)));
    }
}

TEST_F(Worker, SkippedStagesWriteTheirProgress) {
    add_job();
    ASSERT_TRUE(step().ok());
    ASSERT_EQ(runner.calls(), kLinkStages);
    // What the row held when each stage began.
    auto seen = runner.progress_seen();
    // Stages passed over count as progress. Four of the 14 lie before transcribe, audio among
    // them, so the row holds 4/14 although only three have run.
    EXPECT_DOUBLE_EQ(seen[3], 4.0 / 14);  // transcribe, after audio was passed over
    EXPECT_DOUBLE_EQ(seen[4], 8.0 / 14);  // topics, after the three screenshot stages
}

TEST_F(Worker, MarkersSkipDoneStages) {
    auto job = add_job();
    auto dir_ = folder(job);
    for (Stage s : {Stage::probe, Stage::download, Stage::subtitles, Stage::transcribe, Stage::topics, Stage::outline,
                    Stage::frame_matching}) {
        write_file(worker::marker(dir_, s), "");
        if (const char* out = output_of(s)) {
            // Download gets its marker but no video. For someone else's link that is enough, as no
            // later stage of such a job needs the file.
            if (s != Stage::download) write_file(dir_ / out);
        }
    }
    // A marker whose output is empty does not count.
    write_file(dir_ / "transcript.json", "");
    ASSERT_TRUE(step().ok());
    // Only transcribe is redone. Topics and outline keep their markers and are not run again, so
    // redoing a stage does not by itself undo the later ones.
    EXPECT_EQ(runner.calls(), stages({Stage::transcribe, Stage::write, Stage::illustrate, Stage::assemble}));
    EXPECT_EQ(stored(job.id).status, JobStatus::done);
}

TEST_F(Worker, StageDoneTable) {
    auto d = dir / "p";
    // Goes from nothing to a complete stage: an output without its marker is not done, and neither
    // is a marker without its output. The last argument says whether the video is needed, which
    // matters for download: false accepts the marker alone, true asks for `video.mp4` as well.
    EXPECT_FALSE(worker::stage_done(d, Stage::probe, false));
    write_file(d / "source.json");
    EXPECT_FALSE(worker::stage_done(d, Stage::probe, false));  // no marker
    write_file(worker::marker(d, Stage::probe), "");
    EXPECT_TRUE(worker::stage_done(d, Stage::probe, false));
    write_file(worker::marker(d, Stage::download), "");
    EXPECT_TRUE(worker::stage_done(d, Stage::download, false));
    EXPECT_FALSE(worker::stage_done(d, Stage::download, true));
    write_file(d / "video.mp4", "v");
    EXPECT_TRUE(worker::stage_done(d, Stage::download, true));
    // These stages have no output file to check, so the marker alone settles it.
    for (Stage s : {Stage::subtitles, Stage::frame_understanding, Stage::frame_matching, Stage::illustrate,
                    Stage::assemble}) {
        write_file(worker::marker(d, s), "");
        EXPECT_TRUE(worker::stage_done(d, s, true)) << model::as_str(s);
    }
    write_file(worker::marker(d, Stage::write), "");
    std::filesystem::create_directories(d / "article.json");  // a folder has no size
    EXPECT_FALSE(worker::stage_done(d, Stage::write, true));
}

// The wait before a failed stage runs again hears a pause or a cancel at
// once, on the real clock: with an hour's wait only the stop can end it.
TEST_F(Worker, TheWaitBeforeARetryEndsOnPauseOrCancel) {
    const worker::RetryPolicy hour{.delay = std::chrono::hours(1)};
    for (auto [stop, after] : {std::pair{"pause", JobStatus::paused}, std::pair{"cancel", JobStatus::cancelled}}) {
        SCOPED_TRACE(stop);
        auto job = add_job();
        ScriptedRunner failing;
        failing.script(Stage::probe, {Step::transient, Step::transient, Step::transient});
        std::stop_source cut;
        // Runs on its own thread so that the test can press the button meanwhile. The stop token
        // is a way out for a failing test only; the expected end comes from the pause or the
        // cancel.
        auto run = std::async(std::launch::async, [&] { return worker::process_next(*queue, failing, hour, cut.get_token()); });
        // Waits up to about a minute for the first attempt to begin. A request made before the
        // claim would end the job while still queued and not test the wait.
        for (int i = 0; i < 60000 && failing.calls().empty(); ++i) std::this_thread::sleep_for(milliseconds(1));
        ASSERT_FALSE(failing.calls().empty()) << "the stage never ran";
        ASSERT_TRUE(std::string(stop) == "pause" ? queue->pause(job.id).ok() : queue->cancel(job.id).ok());
        const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        // Without this a failing test would sit in `run.get()` for the rest of the hour.
        if (!ended) cut.request_stop();
        EXPECT_TRUE(ended) << "the " << stop << " waited for the retry";
        ASSERT_TRUE(run.get().ok());
        EXPECT_EQ(stored(job.id).status, after);
        EXPECT_EQ(failing.calls(), std::vector<Stage>{Stage::probe});  // not run again
    }
}

// With the start-up setting: the n-th retry waits n times 2 s, and a stage
// runs at most three times.
TEST_F(Worker, TransientFailuresAreRetriedAfterTwoAndFourSeconds) {
    auto job = add_job();
    // Two scripted failures, then the third attempt succeeds because the script is used up. The
    // waits are 1 × 2 s and 2 × 2 s.
    runner.script(Stage::write, {Step::transient, Step::transient});
    ASSERT_TRUE(step().ok());
    auto calls = runner.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Stage::write), 3);
    EXPECT_EQ(clock->waits(), (Waits{milliseconds(2000), milliseconds(4000)}));
    EXPECT_EQ(stored(job.id).status, JobStatus::done);
    // The stage is announced once, not per attempt.
    auto entered = events->payloads("job-stage-changed");
    EXPECT_EQ(std::count(entered.begin(), entered.end(), R"({"job_id":")" + job.id + R"(","stage":"write","skipped_stages":[],"fell_short_stages":[]})"), 1);

    auto once = add_job();
    // A clock of its own, so that its list holds this job's wait alone.
    auto once_clock = std::make_shared<DrivenClock>();
    ScriptedRunner flaky;
    flaky.script(Stage::topics, {Step::transient});
    ASSERT_TRUE(worker::process_next(*queue, flaky, worker::RetryPolicy{.clock = once_clock}).ok());
    EXPECT_EQ(once_clock->waits(), Waits{milliseconds(2000)});
    EXPECT_EQ(stored(once.id).status, JobStatus::done);
    EXPECT_TRUE(std::filesystem::exists(worker::marker(folder(once), Stage::topics)));

    auto failing = add_job();
    auto failing_clock = std::make_shared<DrivenClock>();
    ScriptedRunner local;
    local.script(Stage::outline, {Step::transient, Step::transient, Step::transient});
    ASSERT_TRUE(worker::process_next(*queue, local, worker::RetryPolicy{.clock = failing_clock}).ok());
    EXPECT_EQ(failing_clock->waits(), (Waits{milliseconds(2000), milliseconds(4000)})) << "no wait after the last try";
    auto row = stored(failing.id);
    EXPECT_EQ(row.status, JobStatus::failed);
    // The stage's name is put before its message, and the message is that of the last attempt.
    EXPECT_EQ(row.error, "outline: try 3");
    EXPECT_EQ(row.stage, Stage::outline);
    // Nine stages lie before outline. The half step that each failed attempt reported is not in
    // the row, which would otherwise hold 9.5 / 14.
    EXPECT_DOUBLE_EQ(row.progress, 9.0 / 14);
    EXPECT_EQ(events->payloads("job-status-changed").back(), status_event(failing, "failed", "outline: try 3"));
    EXPECT_FALSE(std::filesystem::exists(worker::marker(folder(failing), Stage::outline)));
}

TEST_F(Worker, FatalFailsAtOnce) {
    auto job = add_job();
    runner.script(Stage::subtitles, {Step::fatal});
    ASSERT_TRUE(step().ok());
    // Subtitles appears once: a fatal error is not tried again.
    EXPECT_EQ(runner.calls(), stages({Stage::probe, Stage::download, Stage::subtitles}));
    auto row = stored(job.id);
    EXPECT_EQ(row.status, JobStatus::failed);
    EXPECT_EQ(row.error, "subtitles: it broke");
    EXPECT_EQ(row.stage, Stage::subtitles);

    // Retried, it goes on after its last finished stage.
    ASSERT_TRUE(queue->retry(job.id).ok());
    ScriptedRunner again;
    ASSERT_TRUE(worker::process_next(*queue, again, policy).ok());
    // The markers of probe and download still count, so the retry begins at the stage that failed.
    EXPECT_EQ(again.calls().front(), Stage::subtitles);
    EXPECT_EQ(stored(job.id).status, JobStatus::done);
}

TEST_F(Worker, InterruptedEndsPausedOrCancelledByTheFlag) {
    // An interrupted stage with no flag set, the last case, ends as cancelled, not as failed or
    // paused.
    const std::pair<std::uint8_t, JobStatus> cases[] = {
        {1, JobStatus::paused}, {2, JobStatus::cancelled}, {0, JobStatus::cancelled}};
    for (auto [flag, want] : cases) {
        ScriptedRunner local;
        auto job = add_job();
        local.script(Stage::transcribe, {Step::interrupted});
        // The flag as the stage leaves it when it returns.
        struct FlagRunner : jobs::runner::StageRunner {
            // Held by reference, so the scripted runner must outlive the wrapper; both live for
            // one round of the loop.
            ScriptedRunner& inner;
            std::uint8_t flag;
            FlagRunner(ScriptedRunner& i, std::uint8_t f) : inner(i), flag(f) {}
            StageResult run(StageCtx& ctx) override {
                auto r = inner.run(ctx);
                // Set after the inner runner has returned, and for the interrupted result only.
                // The stages before transcribe run with the flag untouched, or the job would stop
                // there.
                if (!r.ok() && r.error().kind == StageError::Kind::interrupted) ctx.control->store(flag);
                return r;
            }
        } flagged(local, flag);
        ASSERT_TRUE(worker::process_next(*queue, flagged, policy).ok());
        auto row = stored(job.id);
        EXPECT_EQ(row.status, want) << int(flag);
        // Being interrupted is not a failure: no error is stored, and the row keeps the stage so
        // that the user sees where it stopped.
        EXPECT_FALSE(row.error.has_value());
        EXPECT_EQ(row.stage, Stage::transcribe);
        EXPECT_FALSE(std::filesystem::exists(worker::marker(folder(job), Stage::transcribe)));
        EXPECT_EQ(queue->control_for(job.id)->load(), 0) << "the flag is spent when the run ends";
    }
}

TEST_F(Worker, PauseDuringAStageThatFinishes) {
    auto job = add_job();
    runner.script(Stage::subtitles, {Step::pause_then_ok});
    // The next stage is already done: the check before it still pauses.
    write_file(worker::marker(folder(job), Stage::transcribe), "");
    write_file(folder(job) / "transcript.json");
    ASSERT_TRUE(step().ok());
    EXPECT_EQ(runner.calls().back(), Stage::subtitles);
    auto row = stored(job.id);
    EXPECT_EQ(row.status, JobStatus::paused);
    EXPECT_EQ(row.stage, Stage::subtitles);
    // Probe, download and subtitles are finished. Audio, which comes next and is passed over, is
    // not counted yet, as the pause is heard before that.
    EXPECT_DOUBLE_EQ(row.progress, 3.0 / 14);
    EXPECT_TRUE(std::filesystem::exists(worker::marker(folder(job), Stage::subtitles)));

    // Resumed: the work goes on at the first stage not done.
    ASSERT_TRUE(queue->resume(job.id).ok());
    ScriptedRunner again;
    ASSERT_TRUE(worker::process_next(*queue, again, policy).ok());
    // Transcribe is missing because the marker and output made above stand for it.
    EXPECT_EQ(again.calls(), stages({Stage::topics, Stage::outline, Stage::frame_matching, Stage::write,
                                     Stage::illustrate, Stage::assemble}));
    EXPECT_EQ(stored(job.id).status, JobStatus::done);
}

TEST_F(Worker, PauseAtTheLastStageIsSpent) {
    auto job = add_job();
    // The flag is set while the last stage runs, and no stage follows that could be held back. The
    // job ends done, and the flag must be cleared or it would act on a later run.
    runner.script(Stage::assemble, {Step::pause_then_ok});
    ASSERT_TRUE(step().ok());
    EXPECT_EQ(stored(job.id).status, JobStatus::done);
    EXPECT_EQ(queue->control_for(job.id)->load(), 0);
}

TEST_F(Worker, CancelDuringARetryDelay) {
    auto job = add_job();
    // The `ok` step would let a second attempt succeed; the cancel must be heard before it is
    // reached.
    runner.script(Stage::write, {Step::cancel_then_transient, Step::ok});
    ASSERT_TRUE(step().ok());
    auto calls = runner.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Stage::write), 1);
    EXPECT_EQ(stored(job.id).status, JobStatus::cancelled);

    // Asked for while the worker waits: a cancel or a pause ends the job
    // right after the wait; the stage does not run again.
    struct Case {
        // A pointer to the member function, so that one loop can make either request.
        AppResult<model::Job> (jobs::queue::JobQueue::*request)(const std::string&);
        long attempts;
        JobStatus status;
    };
    for (const Case& c : {Case{&jobs::queue::JobQueue::cancel, 1, JobStatus::cancelled},
                          Case{&jobs::queue::JobQueue::pause, 1, JobStatus::paused}}) {
        auto waiting = add_job();
        auto waits = std::make_shared<DrivenClock>();
        // Called by the clock during the wait, so the request comes after the attempt has failed
        // and before the next one. It refers to `waiting` and must run while that job is in scope.
        waits->during = [&] { ASSERT_TRUE(((*queue).*c.request)(waiting.id).ok()); };
        ScriptedRunner local;
        local.script(Stage::write, {Step::transient, Step::ok});
        ASSERT_TRUE(worker::process_next(*queue, local, worker::RetryPolicy{.clock = waits}).ok());
        calls = local.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), Stage::write), c.attempts);
        // One wait of 2 s was begun; the request did not lead to a second.
        EXPECT_EQ(waits->waits(), Waits{milliseconds(2000)});
        EXPECT_EQ(stored(waiting.id).status, c.status);
    }
}

TEST_F(Worker, RequestBetweenClaimAndFirstStageIsKept) {
    auto job = add_job();
    // Claims and runs by hand instead of through `process_next`, which does both in one call and
    // leaves no gap for the request.
    auto claimed = queue->claim_next();
    ASSERT_TRUE(claimed.ok() && claimed.value());
    // pause_job found the job held by the worker and set only the flag.
    ASSERT_TRUE(queue->pause(job.id).ok());
    auto converted = model::Job::try_from(*claimed.value());
    ASSERT_TRUE(converted.ok());
    ASSERT_TRUE(worker::run_job(converted.value(), *queue, runner, policy).ok());
    // The flag is looked at before the first stage, and starting the run does not clear it.
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_EQ(stored(job.id).status, JobStatus::paused);
    EXPECT_EQ(queue->control_for(job.id)->load(), 0);
}

TEST_F(Worker, KeepSourceVideoSetting) {
    // Blanks around the value are dropped, then it must be exactly `true`. Quotes, capitals or no
    // value at all mean that the files are removed.
    const std::pair<const char*, bool> cases[] = {
        {"true", true}, {"  true\n", true}, {"\"true\"", false}, {"false", false}, {"TRUE", false}, {nullptr, false}};
    for (auto [value, kept] : cases) {
        SCOPED_TRACE(value ? value : "(not set)");
        // Clears the value of the round before, so that the null case really has none.
        sql(db, "DELETE FROM settings");
        if (value) {
            ASSERT_TRUE(db.set_setting("keep_source_video", value).ok());
        }
        ScriptedRunner local;
        // An own file runs both download and audio, so both media files exist before the clean-up.
        auto job = own_file_job();
        ASSERT_TRUE(worker::process_next(*queue, local, policy).ok());
        EXPECT_EQ(std::filesystem::exists(folder(job) / "video.mp4"), kept);
        EXPECT_EQ(std::filesystem::exists(folder(job) / "audio.wav"), kept);
        EXPECT_EQ(stored(job.id).status, JobStatus::done);
    }
    // A job without media files is done all the same.
    sql(db, "DELETE FROM settings");
    ASSERT_TRUE(db.set_setting("keep_source_video", "false").ok());
    auto job = add_job();
    ASSERT_TRUE(step().ok());
    EXPECT_EQ(stored(job.id).status, JobStatus::done);
}

TEST_F(Worker, ClaimOrderIsCreationOrder) {
    auto first = add_job();
    auto second = add_job();
    // Equal times leave the order to the tie-break, which has to follow creation. Without this
    // line the times alone might decide it.
    sql(db, "UPDATE jobs SET created_at = 42");
    ScriptedRunner local;
    struct Recorder : jobs::runner::StageRunner {
        std::vector<std::string> ids;
        StageResult run(StageCtx& ctx) override {
            // Noted at probe only, which gives one entry per job. Success without any file is
            // enough here, as the markers are what the run goes by.
            if (ctx.stage == Stage::probe) ids.push_back(ctx.job.id);
            return {};
        }
    } recorder;
    ASSERT_TRUE(worker::process_next(*queue, recorder, policy).ok());
    ASSERT_TRUE(worker::process_next(*queue, recorder, policy).ok());
    EXPECT_EQ(recorder.ids, (std::vector<std::string>{first.id, second.id}));
}

TEST_F(Worker, UnreadableClaimedRowFailsInsteadOfStayingRunning) {
    auto bad = add_job();
    auto good = add_job();
    // The earlier time makes this job the first to be claimed.
    sql(db, "UPDATE jobs SET created_at = 1 WHERE id = ?1", bad.id);
    // Valid JSON without a required member, so the text parses but no job can be made of it. It is
    // 20 characters long, which is the column in the message.
    sql(db, "UPDATE jobs SET options_json = '{\"format\":\"summary\"}' WHERE id = ?1", bad.id);
    auto r = step();
    // The call reports the error, but the row has been closed as failed by then. Left running, it
    // would be a job that no worker holds.
    ASSERT_FALSE(r.ok());
    // Read as plain columns, which does not depend on the options being readable.
    auto row = column(db, "SELECT status || '|' || error FROM jobs WHERE id = ?1", bad.id);
    EXPECT_EQ(row, "failed|missing field `ai_mode` at line 1 column 20");
    // The failure is the one status event: the job is not announced as running first.
    EXPECT_EQ(events->payloads("job-status-changed"),
              std::vector<std::string>{status_event(bad, "failed", "missing field `ai_mode` at line 1 column 20")});
    // The next job is claimed as usual.
    ASSERT_TRUE(step().ok());
    EXPECT_EQ(stored(good.id).status, JobStatus::done);
}

TEST_F(Worker, FailureOutsideTheStagesFailsTheJob) {
    auto job = add_job();
    // A file where the project folder should be: `.stages` cannot be made.
    write_file(folder(job), "in the way");
    auto r = step();
    ASSERT_FALSE(r.ok());
    auto row = stored(job.id);
    EXPECT_EQ(row.status, JobStatus::failed);
    ASSERT_TRUE(row.error.has_value());
    // Finding the text at position 0 means that the message begins with it; the path that follows
    // varies between runs.
    EXPECT_EQ(row.error->rfind("internal error: could not create ", 0), 0u) << *row.error;
    EXPECT_EQ(events->payloads("job-status-changed").back(), status_event(job, "failed", row.error->c_str()));

    // A marker that cannot be written.
    std::filesystem::remove(folder(job));
    auto other = add_job();
    std::filesystem::create_directories(worker::marker(folder(other), Stage::probe));  // a folder in its place
    ScriptedRunner local;
    ASSERT_FALSE(worker::process_next(*queue, local, policy).ok());
    EXPECT_EQ(stored(other.id).status, JobStatus::failed);
    // The stage itself succeeded, but without its marker the job cannot go on. It fails there and
    // the stage is not tried again.
    EXPECT_EQ(local.calls(), stages({Stage::probe}));
}

TEST_F(Worker, RecoveryRequeuesWithoutEvents) {
    auto a = add_job();
    auto b = add_job();
    sql(db, "UPDATE jobs SET status = 'running', stage = 'write', progress = 0.5");
    // Puts back every row left running. The stage stays on the row, and nothing is announced.
    worker::recover(*queue);
    EXPECT_EQ(stored(a.id).status, JobStatus::queued);
    EXPECT_EQ(stored(b.id).status, JobStatus::queued);
    EXPECT_EQ(stored(b.id).stage, Stage::write);
    EXPECT_TRUE(events->events().empty());
}

// A pause or cancel pressed while a stage runs, with the program ending
// before the worker could answer it: the next start ends the job as asked
// instead of running it again, and a cancelled job can then be deleted.
TEST_F(Worker, AStopAskedForBeforeTheProgramEndedHoldsAtTheNextStart) {
    struct Case {
        const char* name;
        std::vector<bool> cancels;  // the presses in order: true cancel, false pause
        JobStatus after_restart;
    };
    const Case cases[] = {
        {"pause", {false}, JobStatus::paused},
        {"cancel", {true}, JobStatus::cancelled},
        {"pause, then cancel", {false, true}, JobStatus::cancelled},
        {"cancel, then pause", {true, false}, JobStatus::cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = add_job();
        auto first = std::make_shared<ScriptedRunner>();
        first->script(Stage::topics, {Step::block});
        {
            worker::Worker running(queue, first, policy);
            first->wait_until_blocked();
            // Must come before `release()`: a worker not yet told to stop would go on with the
            // stages after topics, or answer the request itself.
            running.stop();  // the program is ending while topics runs
            for (bool cancel : c.cancels) {
                auto asked = cancel ? queue->cancel(job.id) : queue->pause(job.id);
                ASSERT_TRUE(asked.ok()) << asked.error().debug();
                // The job is still held by the worker, so the request is only noted and the row
                // goes on saying running.
                EXPECT_EQ(asked->status, JobStatus::running);
            }
            first->release();
        }
        // The ending worker writes no final status, which is what leaves the request to the next
        // start.
        ASSERT_EQ(stored(job.id).status, JobStatus::running);
        const bool any_cancel = std::find(c.cancels.begin(), c.cancels.end(), true) != c.cancels.end();
        // A cancel outweighs a pause in either order: {true, false} keeps `cancel` although the
        // pause was pressed last.
        EXPECT_EQ(db.stop_request(job.id).value().value_or("none"), any_cancel ? "cancel" : "pause");

        // The next start: a fresh queue on the same database.
        auto queue2 = jobs::queue::JobQueue::create(db, dir / "projects", nullptr);
        worker::recover(*queue2);
        const auto row = stored(job.id);
        EXPECT_EQ(row.status, c.after_restart);
        // Recovery spends the request as it ends the job, or a later run would be stopped by it.
        EXPECT_FALSE(db.stop_request(job.id).value().has_value());
        if (c.after_restart == JobStatus::cancelled) {
            auto removed = queue2->remove(job.id);
            EXPECT_TRUE(removed.ok()) << removed.error().debug();
        } else {
            // A resumed job runs clean: the old request does not stop it again.
            ASSERT_TRUE(queue2->resume(job.id).ok());
            auto second = std::make_shared<ScriptedRunner>();
            {
                worker::Worker restarted(queue2, second, policy);
                // Polls for up to about 20 s and then lets the check below fail, so a stuck job
                // does not hang the test here.
                for (int i = 0; i < 4000 && stored(job.id).status != JobStatus::done; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            EXPECT_EQ(stored(job.id).status, JobStatus::done);
            ASSERT_TRUE(queue2->remove(job.id).ok());
        }
    }
}

// A request kept on the row is spent once the worker writes the job's
// status, so a later run that is only interrupted by the end of the
// program runs again at the next start.
TEST_F(Worker, AnAnsweredStopRequestIsNotKeptForTheNextRun) {
    auto job = add_job();
    runner.script(Stage::topics, {Step::pause_then_ok});
    // The return value tells whether a request was kept. A job that is still queued can be stopped
    // at once, so there is nothing to keep.
    ASSERT_FALSE(db.record_stop_request(job.id, false).value());  // not running: nothing kept
    EXPECT_FALSE(db.stop_request(job.id).value().has_value());
    ASSERT_TRUE(step().ok());
    ASSERT_EQ(stored(job.id).status, JobStatus::paused);
    // Puts the paused job back to running by hand, with no request on it, to try the recording
    // alone.
    sql(db, "UPDATE jobs SET status = 'running', stop_request = NULL");
    ASSERT_TRUE(db.record_stop_request(job.id, false).value());
    ASSERT_TRUE(db.record_stop_request(job.id, true).value());
    // Pause, cancel, pause: the last one is accepted but does not replace the cancel.
    ASSERT_TRUE(db.record_stop_request(job.id, false).value());
    EXPECT_EQ(db.stop_request(job.id).value().value_or("none"), "cancel");
    // Writing a status clears the request in the row, so no caller has to do it separately.
    ASSERT_TRUE(db.change_status(job.id, JobStatus::cancelled, std::nullopt).ok());
    EXPECT_FALSE(db.stop_request(job.id).value().has_value());
}

TEST_F(Worker, ResumesAfterARestartFromItsMarkers) {
    auto job = add_job();
    auto first = std::make_shared<ScriptedRunner>();
    first->script(Stage::topics, {Step::block});
    {
        worker::Worker running(queue, first, policy);
        first->wait_until_blocked();
        EXPECT_EQ(stored(job.id).status, JobStatus::running);
        EXPECT_EQ(stored(job.id).stage, Stage::topics);
        // Stopped first and released second; in the other order the job could run on past topics.
        running.stop();  // the program ends while topics runs
        first->release();
    }
    auto row = stored(job.id);
    EXPECT_EQ(row.status, JobStatus::running);
    // The held stage returned a success after the release, but the worker was already stopping and
    // did not mark it. Topics therefore runs again, while transcribe, finished earlier, does not.
    EXPECT_FALSE(std::filesystem::exists(worker::marker(folder(job), Stage::topics)));
    EXPECT_TRUE(std::filesystem::exists(worker::marker(folder(job), Stage::transcribe)));

    // The next start: a fresh queue on the same database.
    auto events2 = std::make_shared<jobs::events::RecordingEvents>();
    // Shares the database and the folder with the first queue, but not its memory of which jobs
    // are held. Its own recorder keeps the first run's events out of the comparison below.
    auto queue2 = jobs::queue::JobQueue::create(db, dir / "projects", events2);
    auto second = std::make_shared<ScriptedRunner>();
    {
        worker::Worker restarted(queue2, second, policy);
        // The job is done once its status event arrives.
        for (int i = 0; i < 2000 && stored(job.id).status != JobStatus::done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(stored(job.id).status, JobStatus::done);
    EXPECT_EQ(second->calls(), stages({Stage::topics, Stage::outline, Stage::frame_matching, Stage::write,
                                       Stage::illustrate, Stage::assemble}));
    // The second run is told as running and done. Going back to queued at the start makes no
    // event.
    EXPECT_EQ(events2->payloads("job-status-changed"),
              (std::vector<std::string>{status_event(job, "running"), status_event(job, "done")}));
}

TEST_F(Worker, WorkerThreadWaitsForTheWakeUp) {
    auto runner_ = std::make_shared<ScriptedRunner>();
    worker::Worker w(queue, runner_, policy);
    // Added after the worker has started on an empty queue, so creating the job has to be enough
    // to get it run.
    auto job = queue->create(model::NewJob{"https://vimeo.com/5", link_options()});
    ASSERT_TRUE(job.ok());
    for (int i = 0; i < 2000 && stored(job.value().id).status != JobStatus::done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(stored(job.value().id).status, JobStatus::done);
}

// A stage that throws fails its job with an event, and the worker thread goes
// on to the next job.
TEST_F(Worker, AThrowingStageFailsItsJobAndTheWorkerGoesOn) {
    struct Throwing : ScriptedRunner {
        // Atomic because the stage runs on the worker thread. It is raised only when the stage is
        // download, as the left side of the condition is tested first, so the first download
        // throws and the second job's does not.
        std::atomic<int> thrown{0};
        StageResult run(StageCtx& ctx) override {
            if (ctx.stage == Stage::download && thrown++ == 0) throw std::runtime_error("boom");
            return ScriptedRunner::run(ctx);
        }
    };
    auto runner_ = std::make_shared<Throwing>();
    auto first = add_job();
    auto second = add_job();
    worker::Worker w(queue, runner_, policy);
    // Waits for the second job alone: jobs are claimed in order of creation, so the first has
    // ended by the time this one is done.
    for (int i = 0; i < 2000 && stored(second.id).status != JobStatus::done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto row = stored(first.id);
    EXPECT_EQ(row.status, JobStatus::failed);
    EXPECT_NE(row.error.value_or("").find("boom"), std::string::npos) << row.error.value_or("");
    EXPECT_EQ(row.stage, Stage::download);
    EXPECT_EQ(stored(second.id).status, JobStatus::done);
    const auto statuses = events->payloads("job-status-changed");
    // Searched for in the whole list, since the events of the second job come after it.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), status_event(first, "failed", row.error->c_str())),
              statuses.end());
}

/*
 * Checks how the queue accepts, announces and signals jobs, then how a running stage reports its
 * progress. Creating a job classifies and cleans the input, stores the row, sends a status event
 * and sets a wake-up that a worker can wait for. The stage context turns progress within one stage
 * into progress of the whole job, sends each report as an event and writes to the database less
 * often. The tests read the rows back from the inherited `db` and the payloads from `events`,
 * which keeps what was sent until it is cleared.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "db/scheduled.hpp"
#include "jobs/fixture.hpp"
#include "jobs/runner.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using model::JobStatus;
using model::SourceKind;

namespace {
using Queue = JobsTest;
}

TEST_F(Queue, CreateClassifiesTheSource) {
    // The files must really exist, because a local path is accepted or refused by what is found on
    // disk. Their content plays no part, as the text inside shows.
    auto video = dir / "clip.mp4";
    { std::ofstream(video) << "not really a video"; }
    auto link = dir / "link.mp4";
    // A link to a file counts as a file and is stored under its own path, not that of its target.
    std::filesystem::create_symlink(video, link);
    // This folder's name looks like a URL scheme. A full path through it must still be taken for a
    // file, since the text does not begin with a scheme.
    auto capitals = dir / "HTTPS:";
    std::filesystem::create_directories(capitals / "example.org");
    { std::ofstream(capitals / "example.org" / "v.mp4") << "x"; }

    struct Case {
        std::string source;
        std::optional<SourceKind> kind;  // none: refused
        std::string stored;  // refused: the message
    };
    const std::string refused = "enter an http(s) video URL or the path of a local video file";
    // A path that names no file to read says so, never asks for a link.
    auto unreadable = [](const std::filesystem::path& p, const std::string& why) {
        return "This file cannot be read: " + p.string() + " (" + why +
               "). Check that its drive is connected and choose the file again.";
    };
    const Case cases[] = {
        {"  https://youtu.be/abc \n", SourceKind::youtube, "https://youtu.be/abc"},
        {"http://", SourceKind::direct, "http://"},
        {"https://example.org/v.mp4", SourceKind::direct, "https://example.org/v.mp4"},
        {"\t" + video.string() + " ", SourceKind::file, video.string()},
        {link.string(), SourceKind::file, link.string()},
        // Stored absolute, whatever folder the program later runs in.
        {std::filesystem::relative(video).string(), SourceKind::file, video.string()},
        {(dir / "." / "clip.mp4").string(), SourceKind::file, video.string()},
        {(capitals / "example.org" / "v.mp4").string(), SourceKind::file, (capitals / "example.org" / "v.mp4").string()},
        {"HTTPS://www.youtube.com/watch?v=1", std::nullopt, refused},
        {"", std::nullopt, refused},
        {" \n ", std::nullopt, refused},
        {(dir / "missing.mp4").string(), std::nullopt, unreadable(dir / "missing.mp4", "it is not there")},
        {dir.path().string(), std::nullopt, unreadable(dir.path(), "it is a folder")},
        {"ftp://example.org/v.mp4", std::nullopt, refused},
    };
    for (const Case& c : cases) {
        events->clear();
        // Uses up a wake-up left by an earlier case, so the checks below see only what this create
        // did. With stopped() the wait returns at once instead of blocking when nothing is
        // pending.
        queue->wait_for_wake(stopped());
        auto r = queue->create(model::NewJob{c.source, link_options()});
        if (!c.kind) {
            ASSERT_FALSE(r.ok()) << c.source;
            EXPECT_EQ(r.error(), AppError::invalid_input(c.stored)) << r.error().message();
            // A refused source leaves no trace: no event is sent and no worker is woken.
            EXPECT_TRUE(events->events().empty());
            EXPECT_FALSE(queue->wait_for_wake(stopped()));
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.source << ": " << r.error().debug();
        EXPECT_EQ(r.value().source_kind, c.kind) << c.source;
        EXPECT_EQ(r.value().source_url, c.stored) << c.source;
        EXPECT_EQ(stored(r.value().id), r.value());
        EXPECT_TRUE(queue->wait_for_wake(stopped()));
    }
    // Eight of the fourteen sources are accepted, so a refused one that still stored a row would
    // raise this count.
    EXPECT_EQ(db.list_jobs().value().size(), 8u);
}

TEST_F(Queue, CreateStoresTheNewJob) {
    auto options = link_options();
    options.ai_mode = model::AiMode::hybrid;
    // Free text is tidied on creation: outer spaces go and inner runs shrink to one, giving "best
    // grinder". Text of spaces only becomes an absent value, not an empty string.
    options.focus_keyword = "  best   grinder ";
    options.extra_instructions = "   ";
    auto before = db::scheduled::now_ms();
    auto r = queue->create(model::NewJob{"https://vimeo.com/1", options});
    ASSERT_TRUE(r.ok());
    const model::Job& job = r.value();
    // The id has the text form of a random UUID: 36 characters, the version digit 4 at index 14,
    // one of 8, 9, a or b at index 19, and lower-case hex throughout.
    EXPECT_EQ(job.id.size(), 36u);
    EXPECT_EQ(job.id[14], '4');
    EXPECT_NE(std::string("89ab").find(job.id[19]), std::string::npos);
    EXPECT_EQ(job.id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(job.status, JobStatus::queued);
    EXPECT_EQ(job.source_kind, SourceKind::vimeo);
    EXPECT_EQ(job.routing, model::default_routing(model::AiMode::hybrid));
    EXPECT_EQ(job.options.focus_keyword, "best grinder");
    EXPECT_FALSE(job.options.extra_instructions.has_value());
    EXPECT_EQ(job.created_at, job.updated_at);
    EXPECT_GE(job.created_at, before);
    EXPECT_EQ(job.progress, 0.0);
    EXPECT_FALSE(job.stage || job.title || job.duration_ms || job.error || job.prompt_version);
    // The options column holds the JSON of the tidied options, not of the request as it came in.
    EXPECT_EQ(column(db, "SELECT options_json FROM jobs WHERE id = ?1", job.id), model::to_text(job.options));
    EXPECT_EQ(events->names(), std::vector<std::string>{"job-status-changed"});
    // The payload is compared as text, so key order and the explicit nulls are part of what is
    // checked.
    EXPECT_EQ(events->payloads("job-status-changed")[0],
              R"({"job_id":")" + job.id + R"(","status":"queued","error":null,"stop_request":null})");

    // The same request again makes a second job; sources are not deduplicated.
    auto other = queue->create(model::NewJob{"https://vimeo.com/1", options});
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other.value().id, job.id);
}

// A wake-up is a flag and not a count: three calls satisfy one wait, and that wait clears it.
TEST_F(Queue, WakeUpIsRememberedOnce) {
    EXPECT_FALSE(queue->wait_for_wake(stopped()));
    queue->wake();
    queue->wake();
    queue->wake();
    EXPECT_TRUE(queue->wait_for_wake(stopped()));
    EXPECT_FALSE(queue->wait_for_wake(stopped()));

    // A waiting worker is woken.
    std::thread waiter([&] { EXPECT_TRUE(queue->wait_for_wake()); });
    // This works whichever thread gets there first. If the wake comes before the wait, the flag is
    // remembered and the wait returns at once, so the join cannot hang on a lost signal.
    queue->wake();
    waiter.join();
}

TEST_F(Queue, ControlFlags) {
    auto a = queue->control_for("a");
    auto again = queue->control_for("a");
    // Callers asking for the same id share one flag, which is how a value stored by one holder
    // reaches another.
    EXPECT_EQ(a.get(), again.get());
    a->store(1);
    EXPECT_EQ(again->load(), 1);
    EXPECT_EQ(queue->control_for("b")->load(), 0);
    queue->remove_control("a");
    // `a` still keeps the removed flag alive, so the new one cannot reuse its address and the
    // pointer comparison is reliable. Holders of the old flag no longer share it with later
    // callers.
    EXPECT_NE(queue->control_for("a").get(), a.get());
}

TEST_F(Queue, TransitionSendsTheEventOnlyOnSuccess) {
    auto job = add_job();
    auto paused = queue->transition(job.id, JobStatus::paused);
    ASSERT_TRUE(paused.ok());
    EXPECT_EQ(events->payloads("job-status-changed"),
              std::vector<std::string>{R"({"job_id":")" + job.id + R"(","status":"paused","error":null,"stop_request":null})"});
    events->clear();
    // Paused to paused is not an allowed change, so nothing is stored and listeners must hear
    // nothing.
    auto again = queue->transition(job.id, JobStatus::paused);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(events->events().empty());
}

// --- stage context ----------------------------------------------------------------

namespace {

class StageContext : public JobsTest {
protected:
    // A context whose clock the test moves.
    std::unique_ptr<jobs::runner::StageCtx> context(const model::Job& job, model::Stage stage) {
        // The clock callback reads the member at each call, so a test moves time by adding to
        // `now`. It captures the test object, which must outlive the context.
        return std::make_unique<jobs::runner::StageCtx>(job, queue->project_dir(job.id), queue->control_for(job.id),
                                                        db, events, stage, [this] { return now; });
    }
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
};

}  // namespace

TEST_F(StageContext, OverallProgress) {
    using jobs::runner::overall_progress;
    using model::Stage;
    // The result is the stage's position plus its own fraction, divided by 14. Fractions are
    // clamped to 0 to 1 first: write stands at 11, so 1.5 gives 12/14 and -0.2 gives 11/14. NaN
    // counts as 0, which leaves frames at 6/14.
    EXPECT_DOUBLE_EQ(overall_progress(Stage::probe, 0.5), 0.5 / 14);
    EXPECT_DOUBLE_EQ(overall_progress(Stage::assemble, 1.0), 1.0);
    EXPECT_DOUBLE_EQ(overall_progress(Stage::assemble, 7.0), 1.0);
    EXPECT_DOUBLE_EQ(overall_progress(Stage::write, 1.5), 12.0 / 14);
    EXPECT_DOUBLE_EQ(overall_progress(Stage::write, -0.2), 11.0 / 14);
    EXPECT_DOUBLE_EQ(overall_progress(Stage::frames, std::nan("")), 6.0 / 14);
}

TEST_F(StageContext, EveryReportSendsAnEventButWritesAreThrottled) {
    auto job = add_job();
    auto ctx = context(job, model::Stage::transcribe);
    auto progress = [&] { return stored(job.id).progress; };

    // A write needs 250 ms since the last one, or since the context was made. Transcribe stands at
    // 4, so the report at 250 ms stores 4.7/14. The next comes 249 ms later and is not stored; one
    // more millisecond lets 2.0 through, clamped to 5/14.
    ctx->report(0.5);  // at once: event, no write
    EXPECT_EQ(progress(), 0.0);
    now += std::chrono::milliseconds(100);
    ctx->report(0.6, "12 segments");
    EXPECT_EQ(progress(), 0.0);
    now += std::chrono::milliseconds(150);  // 250 ms after the start
    ctx->report(0.7);
    EXPECT_DOUBLE_EQ(progress(), 4.7 / 14);
    now += std::chrono::milliseconds(249);
    ctx->report(0.8);
    EXPECT_DOUBLE_EQ(progress(), 4.7 / 14);
    now += std::chrono::milliseconds(1);
    ctx->report(2.0);
    EXPECT_DOUBLE_EQ(progress(), 5.0 / 14);

    auto sent = events->payloads("job-progress");
    ASSERT_EQ(sent.size(), 5u);
    // Events carry the progress of the whole job, here 4.5/14, not the stage's 0.5. The number is
    // formatted by the JSON library so that its digits match the payload exactly.
    EXPECT_EQ(sent[0], R"({"job_id":")" + job.id + R"(","stage":"transcribe","progress":)" +
                           nlohmann::json(4.5 / 14).dump() + R"(,"message":null})");
    EXPECT_NE(sent[1].find(R"("message":"12 segments")"), std::string::npos);
}

TEST_F(StageContext, ReportsSurviveAMissingRowAndNoSink) {
    model::Job job;
    job.id = "gone";
    // The clock jumps a second at each reading, so the report is past the throttle and does
    // attempt its write, for an id without a row and with no event sink.
    jobs::runner::StageCtx ctx(job, dir.path(), std::make_shared<jobs::runner::Control>(0), db, nullptr,
                               model::Stage::probe, [this] { return now += std::chrono::seconds(1); });
    ctx.report(0.5, "x");
    EXPECT_FALSE(ctx.stop_requested());
    // The flag is read at each call, so a stop stored after the context was built is noticed.
    ctx.control->store(2);
    EXPECT_TRUE(ctx.stop_requested());
    EXPECT_EQ(ctx.control_value(), 2);
}

// A failed job's error is shown by every screen that lists jobs: whatever
// outside text a stage's failure quotes, the stored error is one short,
// inert line and the job list stays small.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/mod.hpp"
#include "jobs/fixture.hpp"
#include "jobs/worker.hpp"
#include "lib.hpp"
#include "util/unicode.hpp"
#include "support/inert.hpp"

using namespace clipwren;
using namespace clipwren::testing;

namespace {

// Fails the first stage with the given text.
class FailingRunner : public jobs::runner::StageRunner {
public:
    explicit FailingRunner(std::string why) : why_(std::move(why)) {}
    // The failure is fatal, so a single pass of the worker takes the job to failed and no retry
    // has to be waited out.
    jobs::runner::StageResult run(jobs::runner::StageCtx&) override { return jobs::runner::StageError::fatal(why_); }

private:
    std::string why_;
};

// Tells its progress with the given text, then ends as asked: done, or
// failed quoting the same text.
class TellingRunner : public jobs::runner::StageRunner {
public:
    TellingRunner(std::string said, bool fails) : said_(std::move(said)), fails_(fails) {}
    jobs::runner::StageResult run(jobs::runner::StageCtx& ctx) override {
        // The report comes before the outcome, so a failing run also leaves a progress event to
        // examine.
        ctx.report(0.5, said_);
        if (fails_) return jobs::runner::StageError::fatal(said_);
        return ok_v;
    }

private:
    std::string said_;
    bool fails_;
};

class ShownError : public JobsTest {};

}  // namespace

// Starts with a line break and is shaped like a log entry, so text passed on unchanged would show
// up as a line of its own.
const std::string kForged = "\n2026-12-18T00:00:00.000000Z  WARN clipwren_lib::publishing: INJECTED LINE";

TEST_F(ShownError, AFailedJobsErrorIsOneShortInertLine) {
    const std::string forged = "\n2026-12-18T00:00:00.000000Z  WARN clipwren_lib::publishing: INJECTED LINE";
    // Mixes direction overrides, terminal escapes, a bell, line separators and markup. The part
    // with the NUL is built with an explicit length, because a plain literal would end at that
    // byte.
    const std::string hostile = "\u202eDETCENNOCSID yek\u202c\x1b[2J\x07" + std::string("\0\r", 2) +
                                "\xC2\x85\u2028\u202d\u2066<b>x</b>" + forged;
    struct Case {
        std::string why;
        std::string starts;
    };
    // Expected starts include the stage name put before the text. Of an escape sequence only the
    // control character goes, so "[2J" stays. The lone byte E9 is not valid UTF-8 and becomes the
    // replacement character.
    const Case cases[] = {
        {"the provider had an error: " + std::string(1 << 20, 'e'), "probe: the provider had an error: eee"},
        {"the provider had an error: " + hostile, "probe: the provider had an error: DETCENNOCSID yek[2J"},
        {"could not read /media/caf\xE9.mp4", "probe: could not read /media/caf\uFFFD.mp4"},
    };
    for (const auto& c : cases) {
        auto job = add_job();
        FailingRunner runner(c.why);
        // Jobs from earlier rounds have already failed, so the one just added is the only one left
        // to claim.
        ASSERT_TRUE(jobs::worker::process_next(*queue, runner, jobs::worker::RetryPolicy{}).ok());
        const auto row = stored(job.id);
        ASSERT_EQ(row.status, model::JobStatus::failed);
        ASSERT_TRUE(row.error.has_value());
        EXPECT_TRUE(row.error->starts_with(c.starts)) << *row.error;
        // The limit counts characters and includes the stage prefix. At up to four bytes each, 300
        // characters take at most 1200 bytes, which leaves room for the rest of the event within
        // the 2048 checked below.
        EXPECT_LE(unicode::char_count(*row.error), 300u);
        EXPECT_TRUE(inert(*row.error)) << *row.error;
        const auto& changed = events->payloads("job-status-changed");
        ASSERT_FALSE(changed.empty());
        EXPECT_LT(changed.back().size(), 2048u);
    }
    AppState state;
    state.queue = queue;
    const auto registry = commands::build_registry();
    const auto listed = commands::dispatch_sync(registry, &state, "list_jobs", "{}");
    ASSERT_EQ(listed.kind, commands::Reply::Kind::ok) << listed.body.substr(0, 500);
    // Three jobs at 4096 bytes each allow 12288 bytes in all, while the first failure text alone
    // was over a mebibyte.
    EXPECT_LT(listed.body.size(), 3u * 4096) << listed.body.substr(0, 500);
    for (const auto& j : nlohmann::json::parse(listed.body)) EXPECT_TRUE(inert(j["error"].get<std::string>()));
}

// A stage's progress line is sent and its end stored through the same door,
// whichever stage says it and whatever it quotes.
TEST_F(ShownError, AStagesProgressLineIsOneShortInertLine) {
    const std::string hostile = "\u202eDETCENNOCSID yek\u202c\x1b[2J\x07" + kForged;
    const std::string big = "downloading " + std::string(1 << 20, 'e') + hostile;
    struct Case {
        std::string said;
        bool fails;
        std::string starts;
    };
    // In the third case the line break becomes a space, giving "[2J 2026", while the other control
    // characters vanish without a gap.
    const Case cases[] = {
        {"downloading 40%", false, "downloading 40%"},  // a plain line stays as it is
        {big, false, "downloading eee"},
        {"reading " + hostile, false, "reading DETCENNOCSID yek[2J 2026-12-18T00:00:00"},
        {big, true, "downloading eee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said.substr(0, 40));
        events->clear();
        auto job = add_job();
        TellingRunner runner(c.said, c.fails);
        ASSERT_TRUE(jobs::worker::process_next(*queue, runner, jobs::worker::RetryPolicy{}).ok());
        const auto told = events->payloads("job-progress");
        ASSERT_FALSE(told.empty());
        for (const auto& payload : told) {
            EXPECT_LT(payload.size(), 2048u);
            const auto message = nlohmann::json::parse(payload)["message"].get<std::string>();
            EXPECT_TRUE(message.starts_with(c.starts)) << message;
            EXPECT_LE(unicode::char_count(message), 300u);
            EXPECT_TRUE(inert(message)) << message;
            // Guards against cleaning too much: a line that is already short and inert has to
            // arrive unchanged. Only the first case meets this condition.
            if (c.said.size() < 300 && inert(c.said)) {
                EXPECT_EQ(message, c.said);
            }
        }
        const auto row = stored(job.id);
        const auto changed = events->payloads("job-status-changed");
        ASSERT_FALSE(changed.empty());
        EXPECT_LT(changed.back().size(), 2048u);
        // When the run succeeds, the progress text must not end up as the job's error.
        if (!c.fails) {
            EXPECT_EQ(row.status, model::JobStatus::done);
            EXPECT_FALSE(row.error.has_value());
            continue;
        }
        ASSERT_EQ(row.status, model::JobStatus::failed);
        ASSERT_TRUE(row.error.has_value());
        // The stored error gains the stage name that the progress message lacks, yet must fit the
        // same limit, so the prefix uses up part of the 300 characters.
        EXPECT_TRUE(row.error->starts_with("probe: " + c.starts)) << *row.error;
        EXPECT_LE(unicode::char_count(*row.error), 300u);
        EXPECT_TRUE(inert(*row.error)) << *row.error;
        // Listeners and the table must agree: the error in the last status event is the cleaned
        // text that was stored, not the raw one.
        EXPECT_EQ(nlohmann::json::parse(changed.back())["error"], *row.error);
    }
}

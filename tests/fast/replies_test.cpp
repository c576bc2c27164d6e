// The fast write stage keeps the replies it got: a request it already has an
// answer to is not sent again, in the same run (the second facts pass that
// would repeat the first) or in a run after a failure, and the article is the
// one it would have been had every request been sent.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "pipeline/fast/fast.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/ingest/probe.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "road/fast_jobs.hpp"
#include "support/article_replies.hpp"
#include "support/default_provider.hpp"
#include "util/files.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace fs = std::filesystem;

namespace {

// A made-up word of letters only, its first five letters its own.
std::string word(int n) {
    std::string w;
    for (int k = n + 1000; k; k /= 26) w += static_cast<char>('a' + k % 26);
    return w + "ko";
}

// 2640 words in lines of eleven, so two chunks, each line about things of
// its own; no line states a problem or a price, so the second facts pass of
// each chunk shows nothing found.
std::vector<writing::transcript::Segment> speech() {
    static const char* acts[] = {"shows", "hides", "moves", "locks", "copies", "groups", "sorts"};
    std::vector<writing::transcript::Segment> out;
    for (int i = 0; i < 240; ++i) {
        const std::int64_t at = i * 4000LL;
        out.push_back({at, at + 4000,
                       fmt::format("The {} {} {} the {} {} with one quick tap.", word(4 * i), word(4 * i + 1),
                                   acts[i % 7], word(4 * i + 2), word(4 * i + 3)),
                       {}});
    }
    return out;
}

struct Writer {
    Writer() {
        replies::answer_well(jobs.model);
        jobs.model.on("facts", [](const ModelCall& c) { return replies::facts_of_lines(c, 6); });
        jobs.model.on("fast_article", [](const ModelCall& c) { return ModelReply(replies::article(c, true).dump()); });
        job = jobs.create("https://videos.example/watch?v=kept", FastJobs::cloud(false));
        fs::create_directories(dir());
        writing::transcript::Transcript t;
        t.source = "subtitles";
        t.segments = speech();
        EXPECT_TRUE(files::write_bytes(dir() / "transcript.json", t.write_json()).ok());
        pipeline::ingest::probe::SourceInfo info;
        info.title = "Editing projects in depth";
        info.duration_ms = 16 * 60000LL;
        EXPECT_TRUE(files::write_bytes(dir() / "source.json", info.write_json()).ok());
        EXPECT_TRUE(files::write_bytes(dir() / "frames.json", "[]").ok());
    }

    fs::path dir() const { return jobs.queue->project_dir(job.id); }

    // The write stage once, through the dispatcher, which keeps its replies;
    // or the fast writer called on its own, which keeps none.
    jobs::runner::StageResult write(bool dispatched = true) {
        jobs::runner::StageCtx ctx(job, dir(), std::make_shared<jobs::runner::Control>(0), jobs.db, jobs.events,
                                   jobs::model::Stage::write);
        return dispatched ? jobs.runner->run(ctx) : pipeline::fast::run(*jobs.runner, ctx);
    }

    std::string article() const {
        auto bytes = files::read_bytes(dir() / "article.json");
        EXPECT_TRUE(bytes.ok());
        return bytes.ok() ? bytes.value() : std::string();
    }

    std::size_t sent(const std::string& name) { return jobs.model.calls(name).size(); }

    // Proofreading fails with a rejection while the switch is on.
    std::shared_ptr<std::atomic<bool>> proofreading_off() {
        auto down = std::make_shared<std::atomic<bool>>(true);
        jobs.model.on("proofread", [down](const ModelCall&) {
            return *down ? ModelReply::error(400, "the proofreading model is switched off")
                         : ModelReply(R"({"corrections":[]})");
        });
        return down;
    }

    // Requests of that name whose whole text an earlier one of them had.
    std::size_t repeated(const std::string& name) {
        std::set<std::string> seen;
        std::size_t n = 0;
        for (const auto& c : jobs.model.calls(name)) n += !seen.insert(c.text).second;
        return n;
    }

    FastJobs jobs;
    jobs::model::Job job;
};

TEST(FastReplies, TheRepeatedFactsPassIsNotSentAndTheArticleStaysTheSame) {
    Writer kept;
    const auto wrote = kept.write();
    ASSERT_TRUE(wrote.ok()) << wrote.error().message;

    // The writer without kept replies sends every request, the repeats too.
    Writer sending;
    ASSERT_TRUE(sending.write(false).ok());

    EXPECT_EQ(sending.sent("facts"), 4u);
    EXPECT_EQ(sending.repeated("facts"), 2u);
    EXPECT_EQ(kept.sent("facts"), 2u);
    EXPECT_EQ(kept.repeated("facts"), 0u);
    EXPECT_EQ(kept.article(), sending.article());
    EXPECT_EQ(files::read_bytes(kept.dir() / "facts.json").value(),
              files::read_bytes(sending.dir() / "facts.json").value());
    // The article is written: its replies are spent.
    EXPECT_FALSE(fs::exists(kept.dir() / std::string(pipeline::llm::kRepliesFile)));
}

TEST(FastReplies, ARunAfterAFailureAsksOnlyWhatItHasNoAnswerTo) {
    Writer once;
    ASSERT_TRUE(once.write().ok());

    Writer failing;
    auto down = failing.proofreading_off();
    ASSERT_FALSE(failing.write().ok());
    EXPECT_TRUE(fs::exists(failing.dir() / std::string(pipeline::llm::kRepliesFile)));
    const auto first = failing.jobs.model.calls();
    failing.jobs.model.clear();

    *down = false;
    ASSERT_TRUE(failing.write().ok());
    // Only the step that failed is asked again.
    const auto again = failing.jobs.model.names();
    ASSERT_FALSE(again.empty());
    for (const auto& name : again) EXPECT_EQ(name, "proofread");
    EXPECT_GT(first.size(), 4u);
    EXPECT_EQ(failing.article(), once.article());
}

TEST(FastReplies, AChangedInputIsAskedAfresh) {
    Writer w;
    auto down = w.proofreading_off();
    ASSERT_FALSE(w.write().ok());
    w.jobs.model.clear();
    *down = false;
    // The writer's instructions are part of the article's request, not of the facts'.
    w.job.options.extra_instructions = "Write for video editors who are new to the program.";
    ASSERT_TRUE(w.write().ok());
    EXPECT_EQ(w.sent("facts"), 0u);  // facts.json holds them
    EXPECT_EQ(w.sent("fast_article"), 1u);
    EXPECT_EQ(w.sent("proofread"), 1u);
}

// The job as the worker finds it after its captions were read: the stages
// before writing are marked done with their files in place.
void ready_to_write(const Writer& w) {
    const auto d = w.dir();
    fs::create_directories(d / ".stages");
    EXPECT_TRUE(files::write_bytes(d / "scenes.json", "[]").ok());
    EXPECT_TRUE(files::write_bytes(d / "subs.vtt", "WEBVTT\n").ok());
    for (auto s : {jobs::model::Stage::probe, jobs::model::Stage::download, jobs::model::Stage::subtitles,
                   jobs::model::Stage::transcribe})
        EXPECT_TRUE(files::write_bytes(jobs::worker::marker(d, s), "").ok());
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FastReplies, ARetryOnAnotherProviderAsksItEverythingAndOnTheSameOneOnlyWhatFailed) {
    Writer w;
    ready_to_write(w);
    auto first_down = w.proofreading_off();
    jobs::model::Job ended = w.jobs.finish(w.job);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::failed);
    const auto first = w.jobs.model.names();
    ASSERT_GT(first.size(), 4u);
    w.jobs.model.clear();

    // The user follows the error's advice: another default provider, then Try again.
    NamedModel second;
    replies::answer_well(second);
    second.on("facts", [](const ModelCall& c) { return replies::facts_of_lines(c, 6); });
    second.on("fast_article", [](const ModelCall& c) { return ModelReply(replies::article(c, true).dump()); });
    auto second_down = std::make_shared<std::atomic<bool>>(true);
    second.on("proofread", [second_down](const ModelCall&) {
        return *second_down ? ModelReply::error(400, "the proofreading model is switched off")
                            : ModelReply(R"({"corrections":[]})");
    });
    make_default_provider(w.jobs.db, second, "second", "Second loopback");
    ASSERT_TRUE(w.jobs.queue->retry(w.job.id).ok());
    ended = w.jobs.finish(w.job);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::failed);
    // The new provider receives every call of the run, the facts too: the
    // facts the first one listed are not its own.
    EXPECT_TRUE(w.jobs.model.calls().empty());
    EXPECT_EQ(sorted(second.names()), sorted(first));
    second.clear();

    // The same provider again: only the step that failed is asked.
    *second_down = false;
    ASSERT_TRUE(w.jobs.queue->retry(w.job.id).ok());
    ended = w.jobs.finish(w.job);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::done) << ended.error.value_or("");
    EXPECT_EQ(second.names(), std::vector<std::string>{"proofread"});
    EXPECT_TRUE(w.jobs.model.calls().empty());
    EXPECT_FALSE(fs::exists(w.dir() / std::string(pipeline::llm::kRepliesFile)));
}

TEST(FastReplies, ARetryAfterTheGatesRefusalIsWrittenAfreshByTheModelChosenSince) {
    Writer w;
    ready_to_write(w);
    // The first model writes a word a section: the gate refuses the article.
    w.jobs.model.on("fast_article", [](const ModelCall& c) {
        auto a = replies::article(c, true);
        for (auto& s : a["sections"]) s["blocks"] = nlohmann::json::array({{{"kind", "paragraph"}, {"text", "Tiny."}}});
        return ModelReply(a.dump());
    });
    jobs::model::Job ended = w.jobs.finish(w.job);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::failed);
    ASSERT_NE(ended.error.value_or("").find("choose a bigger model"), std::string::npos) << ended.error.value_or("");
    ASSERT_FALSE(w.jobs.model.calls("facts").empty());
    w.jobs.model.clear();

    // The user chooses a bigger model as the default and tries again.
    NamedModel bigger;
    replies::answer_well(bigger);
    bigger.on("facts", [](const ModelCall& c) { return replies::facts_of_lines(c, 6); });
    bigger.on("fast_article", [](const ModelCall& c) { return ModelReply(replies::article(c, true).dump()); });
    make_default_provider(w.jobs.db, bigger, "bigger", "Bigger loopback");
    ASSERT_TRUE(w.jobs.queue->retry(w.job.id).ok());
    ended = w.jobs.finish(w.job);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::done) << ended.error.value_or("");
    // The new model lists the facts and writes the article; the first one is asked nothing.
    EXPECT_TRUE(w.jobs.model.calls().empty());
    EXPECT_FALSE(bigger.calls("facts").empty());
    EXPECT_EQ(bigger.calls("fast_article").size(), 1u);
    EXPECT_EQ(w.article().find("Tiny."), std::string::npos) << w.article();
}

}  // namespace

namespace {

TEST(FastReplies, TheUsageTheProviderReportsIsLoggedForTheJob) {
    Writer w;
    ::testing::internal::CaptureStdout();
    const auto r = w.write();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok());
    const auto calls = w.jobs.model.calls();
    std::size_t in = 0, got = 0;
    for (const auto& c : calls) in += c.in_chars, got += c.out_chars;
    // The stand-in counts a character as a token and the start an earlier
    // request shared as cached.
    const std::string line = fmt::format(
        "job {}: write stage: {} model request(s), {} prompt tokens ({} from the provider's cache, 0 written to it), "
        "{} completion tokens, 2 answer(s) reused",
        w.job.id, calls.size(), in, shared_prefix_chars(calls), got);
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

}  // namespace

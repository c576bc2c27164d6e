// The fast writer's checks against replies that go wrong: a number from
// nowhere, a quote the video never said, an article without its FAQ, and an
// article too thin to show; the write stage through the real dispatcher and
// router, the model calls answered by name by the loopback stand-in.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "fast_jobs.hpp"
#include "pipeline/fast/fast.hpp"
#include "pipeline/ingest/probe.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "support/article_replies.hpp"
#include "util/files.hpp"
#include "writing/article.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

class FastChecks : public ::testing::Test {
protected:
    // A job whose transcript is these lines, with the stages before writing behind it.
    jobs::model::Job prepare(const std::vector<writing::transcript::Segment>& lines, const std::string& title) {
        auto job = jobs.create("https://videos.example/watch", FastJobs::cloud(false));
        dir = jobs.queue->project_dir(job.id);
        fs::create_directories(dir);
        writing::transcript::Transcript t;
        t.source = "subtitles";
        t.segments = lines;
        EXPECT_TRUE(files::write_bytes(dir / "transcript.json", t.write_json()).ok());
        pipeline::ingest::probe::SourceInfo info;
        info.title = title;
        EXPECT_TRUE(files::write_bytes(dir / "source.json", info.write_json()).ok());
        return job;
    }

    jobs::runner::StageResult write(const jobs::model::Job& job) {
        jobs::runner::StageCtx ctx(job, dir, std::make_shared<jobs::runner::Control>(0), jobs.db, jobs.events,
                                   jobs::model::Stage::write);
        return jobs.runner->run(ctx);
    }

    static std::vector<writing::transcript::Segment> lesson() {
        std::vector<writing::transcript::Segment> out;
        for (const auto& [start, words] : kLesson) {
            const auto ms = static_cast<std::int64_t>(start * 1000);
            out.push_back({ms, ms + 5000, words, {}});
        }
        return out;
    }

    FastJobs jobs;
    fs::path dir;
};

}  // namespace

TEST_F(FastChecks, AnInventedNumberAMisquoteAndAMissingFaqAreMended) {
    auto job = prepare(lesson(), "Editing lesson");
    replies::answer_well(jobs.model);
    jobs.model.on("fast_article", [](const ModelCall& c) {
        Json a = replies::article(c);
        // Both answers hold a price the facts never give, in the summary and in a section.
        a["summary"] = "The Pro plan costs 99 dollars for a whole team. " + a["summary"].get<std::string>();
        auto& blocks = a["sections"][1]["blocks"];
        blocks[0]["text"] = blocks[0]["text"].get<std::string>() + " The Pro plan costs 99 dollars for a whole team of users.";
        // A quote the video never said.
        blocks.push_back({{"kind", "paragraph"},
                          {"text", "The video puts it plainly: \u201Cexports never stop at any resolution at all\u201D."}});
        a["faq"] = Json::array();
        return ModelReply(a.dump());
    });
    // The sentence check finds the invented price and the misquote.
    jobs.model.on("grounding", [](const ModelCall& c) { return replies::flag_sentences_with(c, {"99", "never stop"}); });
    // Of the new questions only those the article answers, with its own numbers, are kept.
    jobs.model.always("faq", Json{{"faq",
                                   {{{"question", "How much does the Pro plan cost each month?"},
                                     {"answer", "The Pro plan costs 12 dollars a month for one user."}},
                                    {{"question", "How many users can share the Pro plan?"},
                                     {"answer", "The Pro plan covers 5 users for 12 dollars a month."}},
                                    {{"question", "Which export size do I get on every plan?"},
                                     {"answer", "Exports stop at 4K resolution on every plan the company sells."}},
                                    {{"question", "What does snapping do?"}, {"answer", "It lines edges up."}},
                                    {{"question", "What happens when you hold the shift key while dragging?"},
                                     {"answer", "Holding the shift key while dragging moves every later clip along."}}}}}
                                 .dump());

    auto r = write(job);
    ASSERT_TRUE(r.ok()) << r.error().message;

    // The number went back once; the second answer kept it and was taken as it is.
    const auto articles = jobs.model.calls("fast_article");
    ASSERT_EQ(articles.size(), 2u);
    EXPECT_NE(articles[1].last.find("these numbers are not in the facts: 99"), std::string::npos) << articles[1].last;
    // The sentence check was shown the section's invented sentence and the
    // misquote, and took them out.
    const auto checks = jobs.model.calls("grounding");
    ASSERT_FALSE(checks.empty());
    EXPECT_NE(checks[0].prompt.find("costs 99 dollars for a whole team of users"), std::string::npos);
    EXPECT_NE(checks[0].prompt.find("exports never stop at any resolution"), std::string::npos);
    // The FAQ, left out by the reply, was asked for once.
    ASSERT_EQ(jobs.model.calls("faq").size(), 1u);

    auto a = writing::article::Article::read_json(files::read_bytes(dir / "article.json").value());
    ASSERT_TRUE(a.ok()) << a.error().text();
    const std::string body = pipeline::planning::verdicts::article_text(a->sections);
    EXPECT_EQ(body.find("99"), std::string::npos) << body;
    EXPECT_EQ(a->summary.find("99"), std::string::npos) << a->summary;
    EXPECT_NE(body.find("12 dollars a month"), std::string::npos) << body;

    EXPECT_EQ(body.find("never stop"), std::string::npos) << body;

    std::vector<std::string> questions;
    for (const auto& f : a->faq) questions.push_back(f.question);
    EXPECT_EQ(questions, (std::vector<std::string>{"How much does the Pro plan cost each month?",
                                                   "What happens when you hold the shift key while dragging?"}));
}

TEST_F(FastChecks, TheGateRefusesAnArticleTooThinForItsVideo) {
    // The lesson's eight statements among 130 short asides: over 600 spoken
    // words, so the article needs two sections and 80 words.
    std::vector<writing::transcript::Segment> lines = lesson();
    for (int i = 0; i < 130; ++i) {
        const std::int64_t ms = 40000 + i * 2000;
        lines.push_back({ms, ms + 2000, "we keep going here", {}});
    }
    auto job = prepare(lines, "Editing lesson");
    replies::answer_well(jobs.model);
    // Two short sections whatever the facts, their sentences not the facts'
    // own: the stem test leaves only the price and the limit put back, in one
    // section, 22 words.
    jobs.model.on("fast_article", [](const ModelCall& c) {
        Json a = replies::article(c);
        const auto facts = replies::shown_facts(c.prompt);
        Json sections = Json::array();
        for (std::size_t k = 0; k < 2; ++k)
            sections.push_back({{"heading", "Part " + std::to_string(k + 1)},
                                {"factIds", {facts[k].id}},
                                {"blocks", {{{"kind", "paragraph"}, {"text", "The " + std::string(k ? "ruler" : "timeline") + " panel shows its settings."}}}}});
        a["sections"] = sections;
        return ModelReply(a.dump());
    });

    auto r = write(job);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::fatal);
    EXPECT_EQ(r.error().message,
              "The article did not come out well enough to show: 1 section(s) with text and 22 words were left after "
              "the checks. Try again, or choose a bigger model in AI Model (a free model is not always up to the whole "
              "article).");
    EXPECT_FALSE(fs::exists(dir / "article.json"));
}

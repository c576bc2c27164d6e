// Fast jobs through the real worker, dispatcher and router whose checks
// could not do their work, or took things out: the text nobody could check
// is kept and marked, invented list items never reach the stored article,
// a third-person review keeps its product and loses its presenter, and the
// editor is told in each section what the checks did.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <regex>

#include "db/articles.hpp"
#include "fast_jobs.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/notes.hpp"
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
using jobs::model::Stage;

namespace {

// Compared as a whole string, both through std::count and through noted(), so it has to match the
// stored warning to the character. If the program's wording changes, the first test fails, while
// the EXPECT_FALSE on this note further down would go on passing without testing anything.
constexpr std::string_view kFramingUnchecked =
    "The summary, introduction, conclusion and FAQ could not be checked against the video: the model gave no usable "
    "answer. Read them before publishing.";

// The framing's check is shown the article as its evidence.
bool is_framing_check(const ModelCall& c) { return c.prompt.find("\n\nThe article:\n") != std::string::npos; }

// The whole article as JSON text, so one search for a word covers headings, blocks, FAQ, meta
// description and whatever else is serialised, not just the prose. Failing expectations also print
// it.
std::string everything(const writing::article::Article& a) { return a.write_pretty_json(); }

// Each test follows the same order: prepare() lays out the project folder and sets dir, the test
// scripts the model's replies by name, finish() runs the job, and stored_article() or
// stored_document() reads the result. The readers depend on the earlier steps, because dir is
// empty before prepare() and article.json is expected once the job is done. GoogleTest builds a
// new fixture for each test, so scripted replies do not carry over.
class Notes : public ::testing::Test {
protected:
    // A fast job whose stages before writing are done, with these lines as its captions.
    jobs::model::Job prepare(const std::vector<std::string>& lines, const std::string& title,
                             jobs::model::JobOptions o = FastJobs::cloud(false)) {
        // Overrides whatever depth the caller passed, so a test that changes only content_type
        // still gets a fast job.
        o.depth = jobs::model::Depth::fast;
        auto job = jobs.create("https://videos.example/watch", o);
        dir = jobs.queue->project_dir(job.id);
        // Also creates the project folder itself if it is not there yet, which the file writes
        // below need.
        fs::create_directories(dir / ".stages");
        writing::transcript::Transcript t;
        t.source = "subtitles";
        // Times are in milliseconds and the lines follow each other without a gap. Three lines
        // give 500 to 5500, 5500 to 10500 and 10500 to 15500, and at ends on 15500, which becomes
        // the duration below. The last segment therefore ends exactly where the video does.
        std::int64_t at = 500;
        for (const auto& l : lines) {
            t.segments.push_back({at, at + 5000, l, {}});
            at += 5000;
        }
        // These checks are EXPECT and not ASSERT because GoogleTest's fatal assertions return
        // without a value, which does not compile in a function that returns a job. A failed write
        // is reported and the setup carries on.
        EXPECT_TRUE(files::write_bytes(dir / "transcript.json", t.write_json()).ok());
        pipeline::ingest::probe::SourceInfo info;
        info.title = title;
        info.duration_ms = at;
        EXPECT_TRUE(files::write_bytes(dir / "source.json", info.write_json()).ok());
        EXPECT_TRUE(files::write_bytes(dir / "scenes.json", "[]").ok());
        // A header without cues is enough here, since the lines themselves are in transcript.json
        // with its source set to subtitles. The scenes and frames files are likewise valid but
        // empty lists.
        EXPECT_TRUE(files::write_bytes(dir / "subs.vtt", "WEBVTT\n").ok());
        EXPECT_TRUE(files::write_bytes(dir / "frames.json", "[]").ok());
        // An empty marker file stands for a finished stage. The worker is meant to start from the
        // files written above instead of probing or downloading the example address, so a stage
        // added before writing needs both its output and its marker here.
        for (Stage s : {Stage::probe, Stage::download, Stage::subtitles, Stage::transcribe})
            EXPECT_TRUE(files::write_bytes(jobs::worker::marker(dir, s), "").ok());
        return job;
    }

    // Drops the start stored with each line of kLesson, because prepare() gives the lines its own
    // five second grid. Returning a fresh vector lets tests put lines before or after the lesson.
    static std::vector<std::string> lesson() {
        std::vector<std::string> out;
        for (const auto& [start, words] : kLesson) out.emplace_back(words);
        return out;
    }

    // Runs the job to its end, with what the program logged on the way.
    jobs::model::Job finish(const jobs::model::Job& job, std::string& logged) {
        ::testing::internal::CaptureStdout();
        // Must stay between the capture and its release: GoogleTest allows one stdout capture at a
        // time, and the log expectations see just what was printed during this call.
        auto ended = jobs.finish(job);
        logged = ::testing::internal::GetCapturedStdout();
        return ended;
    }

    // Reads the article from article.json in the project folder, not from the database. If it
    // cannot be parsed, the test is marked as failed and an empty article comes back, which is why
    // tests assert on the sections before they call front() or index them.
    writing::article::Article stored_article() {
        auto a = writing::article::Article::read_json(files::read_bytes(dir / "article.json").value());
        EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().text());
        return a.ok() ? a.value() : writing::article::Article{};
    }

    // The database's copy of the text, kept apart from article.json. Tests that look for a removed
    // word check both, since a word gone from one could still be in the other. A failed or empty
    // lookup is reported and gives an empty string.
    std::string stored_document(const jobs::model::Job& job) {
        auto stored = jobs.db.get_article_for_job(job.id);
        EXPECT_TRUE(stored.ok() && stored.value());
        return stored.ok() && stored.value() ? stored.value()->doc_json : std::string();
    }

    // Shares its name with the namespace jobs. Types such as jobs::model::Job still resolve,
    // because a name before :: is looked up among namespaces and types, while jobs.model is the
    // member's scripted model.
    FastJobs jobs;
    fs::path dir;
};

}  // namespace

// The check of the sections and the check of the framing both go out under the name "grounding",
// so this one scripted reply makes both fail. The job still has to end as done: an unusable check
// costs a warning, not the article or its text.
TEST_F(Notes, ASentenceCheckWithoutAUsableAnswerKeepsTheTextAndMarksIt) {
    auto job = prepare(lesson(), "Editing lesson");
    replies::answer_well(jobs.model);
    // Not JSON, twice: the first try and the repair turn.
    jobs.model.always("grounding", "I could not decide which sentences are supported.");

    std::string logged;
    const auto ended = finish(job, logged);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::done) << ended.error.value_or("");

    const auto a = stored_article();
    ASSERT_GE(a.sections.size(), 2u);
    // Every section is still there, with its text, and says it was not checked.
    std::size_t body = 0;
    for (const auto& s : a.sections) {
        // Leaves out the sections with an x- id, such as x-pros-cons, x-who and x-pricing. Just
        // the remaining ones must carry the unchecked note, and their number is the one expected
        // in the log: with four of them it must say "4 section(s)".
        if (s.id.starts_with("x-")) continue;
        ++body;
        EXPECT_FALSE(s.blocks.empty()) << s.id;
        EXPECT_NE(std::find(s.warnings.begin(), s.warnings.end(), pipeline::checks::ground::kUncheckedNote), s.warnings.end())
            << s.id;
    }
    // So does the framing, once, on the first section.
    const auto& first = a.sections.front().warnings;
    // Counts instead of searching, so the same note added twice to the first section fails as
    // well.
    EXPECT_EQ(std::count(first.begin(), first.end(), kFramingUnchecked), 1);
    EXPECT_FALSE(a.summary.empty());
    // The log says how many sections went unchecked.
    EXPECT_NE(logged.find(fmt::format("{} section(s) could not be checked", body)), std::string::npos) << logged;
    EXPECT_NE(logged.find("the summary, introduction, conclusion and FAQ could not be checked"), std::string::npos);
}

TEST_F(Notes, WhatTheChecksRemoveBecomesCountedWarningsAndLogTotals) {
    auto job = prepare(lesson(), "Editing lesson");
    replies::answer_well(jobs.model);
    jobs.model.on("fast_article", [](const ModelCall& c) {
        Json a = replies::article(c);
        auto& blocks = a["sections"][0]["blocks"];
        // Adds two sentences to the first block of the first section, each with a marker word,
        // gold or sings, that the grounding reply below looks for. Two flagged sentences in one
        // section are what the expected "2 sentences were removed" counts.
        blocks[0]["text"] = blocks[0]["text"].get<std::string>() +
                            " The timeline editor also paints every clip gold at night. The timeline editor also "
                            "sings while it trims clips.";
        return ModelReply(a.dump());
    });
    jobs.model.on("grounding", [](const ModelCall& c) {
        // The framing gets a clean verdict, so both the section's warning and the log total come
        // from the two planted sentences alone.
        if (is_framing_check(c)) return ModelReply(R"({"unsupported":[],"repeated":[]})");
        return replies::flag_sentences_with(c, {"gold", "sings"});
    });

    std::string logged;
    const auto ended = finish(job, logged);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::done) << ended.error.value_or("");
    const auto a = stored_article();
    ASSERT_FALSE(a.sections.empty());
    const std::string text = everything(a);
    EXPECT_EQ(text.find("gold"), std::string::npos);
    EXPECT_EQ(text.find("sings"), std::string::npos);
    EXPECT_NE(std::find(a.sections[0].warnings.begin(), a.sections[0].warnings.end(),
                        "2 sentences were removed because the video does not say them."),
              a.sections[0].warnings.end())
        << text;
    EXPECT_EQ(text.find("could not be checked"), std::string::npos) << text;
    EXPECT_NE(logged.find("checks: 2 sentence(s) removed as unsupported"), std::string::npos) << logged;
    EXPECT_NE(logged.find("0 section(s) could not be checked"), std::string::npos) << logged;
}

TEST_F(Notes, InventedListItemsAreCheckedBeforeTheyAreStoredOrTakenAsEvidence) {
    auto o = FastJobs::cloud(false);
    o.content_type = jobs::model::ContentType::review;
    auto job = prepare(lesson(), "Editing lesson", o);
    replies::answer_well(jobs.model);
    jobs.model.on("fast_article", [](const ModelCall& c) {
        Json a = replies::article(c);
        // One true item beside an invented one, so the list survives with a single removal. The
        // bestFor list holds nothing but an invented item and is emptied. Together that makes the
        // two removed items expected in the log.
        a["lists"]["pros"] = {"Snapping lines the clip edges up with the ruler markers", "The editor costs only 999 dollars"};
        a["lists"]["bestFor"] = {"People who want a free lifetime licence worth 999 dollars"};
        return ModelReply(a.dump());
    });
    jobs.model.on("grounding", [](const ModelCall& c) { return replies::flag_sentences_with(c, {"999"}); });

    std::string logged;
    const auto ended = finish(job, logged);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::done) << ended.error.value_or("");

    // The item the video never says reaches neither the article nor the stored document.
    const auto a = stored_article();
    EXPECT_EQ(everything(a).find("999"), std::string::npos) << everything(a);
    EXPECT_EQ(stored_document(job).find("999"), std::string::npos);
    const auto pros = std::find_if(a.sections.begin(), a.sections.end(), [](const auto& s) { return s.id == "x-pros-cons"; });
    ASSERT_NE(pros, a.sections.end());
    EXPECT_NE(pipeline::planning::verdicts::section_text(*pros).find("Snapping lines the clip edges up"), std::string::npos);
    EXPECT_NE(std::find(pros->warnings.begin(), pros->warnings.end(),
                        "1 list item was removed because the video does not say it."),
              pros->warnings.end());
    // A list left with nothing goes whole; what the check took out of it is still said on the article.
    EXPECT_EQ(std::find_if(a.sections.begin(), a.sections.end(), [](const auto& s) { return s.id == "x-who"; }),
              a.sections.end());
    // Adds up the removals by reading the counts back out of the warnings of all sections. One
    // comes from x-pros-cons, the other from the x-who list that is gone, so its count must have
    // moved to a section that is still there.
    pipeline::checks::notes::Removed said;
    for (const auto& s : a.sections) said += pipeline::checks::notes::counts_of(s.warnings);
    EXPECT_EQ(said.list_items, 2u) << everything(a);
    // The framing's evidence never held the unchecked items.
    for (const auto& c : jobs.model.calls("grounding")) {
        if (is_framing_check(c)) EXPECT_EQ(c.prompt.find("999"), std::string::npos);
    }
    EXPECT_NE(logged.find("2 list item(s) removed"), std::string::npos) << logged;
}

TEST_F(Notes, AThirdPersonReviewKeepsItsProductAndNothingBringsThePresenterBack) {
    auto o = FastJobs::cloud(false);
    o.content_type = jobs::model::ContentType::review;
    std::vector<std::string> lines = {"Hi, I'm Dana and this is Clipwren, the timeline editor I tested for a month."};
    for (const auto& l : lesson()) lines.push_back(l);
    lines.push_back("The Clipwren editor opens every project in about two seconds on an old laptop.");
    lines.push_back("The Team plan costs 30 dollars a month for five users, Dana says.");
    auto job = prepare(lines, "Clipwren review", o);
    replies::answer_well(jobs.model);
    jobs.model.on("fast_article", [](const ModelCall& c) {
        Json a = replies::article(c);
        // With no questions in the reply, the job has to ask for a FAQ top-up, which is how the
        // "faq" reply below comes into play. A well filled FAQ would leave that path untested.
        a["faq"] = Json::array();
        // One sentence about the product and one about the presenter. The first must stay in the
        // meta description and the second must go, so the clean-up has to work by sentence and not
        // drop the whole field.
        a["metaDescription"] = "Clipwren trims clips quickly in the timeline. Dana tested it for a month.";
        for (auto& section : a["sections"]) section["heading"] = "What the editor does";
        return ModelReply(a.dump());
    });
    // The top-up proposes an item about the presenter among good ones.
    jobs.model.always("faq", Json{{"faq",
                                   {{{"question", "Who trims clips in the timeline editor every day?"},
                                     {"answer", "Dana trims clips in the Clipwren timeline editor every day."}},
                                    {{"question", "How fast does Clipwren open a project?"},
                                     {"answer", "The Clipwren editor opens every project in about two seconds on an old laptop."}}}}}
                                 .dump());

    std::string logged;
    const auto ended = finish(job, logged);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::done) << ended.error.value_or("");
    const auto a = stored_article();
    const std::string text = everything(a);
    // The product's name is no presenter's: the sentences naming it stay.
    EXPECT_NE(pipeline::planning::verdicts::article_text(a.sections).find("Clipwren editor opens every project"), std::string::npos)
        << text;
    // The presenter's name is nowhere: not in the FAQ top-up, the pricing
    // list or the meta description.
    EXPECT_EQ(text.find("Dana"), std::string::npos) << text;
    EXPECT_NE(a.seo.meta_description.find("Clipwren trims clips quickly"), std::string::npos) << a.seo.meta_description;
    std::vector<std::string> questions;
    for (const auto& f : a.faq) questions.push_back(f.question);
    EXPECT_NE(std::find(questions.begin(), questions.end(), "How fast does Clipwren open a project?"), questions.end())
        << text;
}

namespace {

// Matches a whole warning, not part of one, so a count or a full stop that differs makes it false.
bool noted(const writing::article::ArticleSection& s, std::string_view note) {
    return std::find(s.warnings.begin(), s.warnings.end(), std::string(note)) != s.warnings.end();
}

// Returns pointers into the article's own sections, in their order. The article must outlive them
// and its sections must not be changed meanwhile, so pass a named article and not a temporary.
std::vector<const writing::article::ArticleSection*> body_of(const writing::article::Article& a) {
    std::vector<const writing::article::ArticleSection*> out;
    for (const auto& s : a.sections)
        if (!s.id.starts_with("x-")) out.push_back(&s);
    return out;
}

}  // namespace

// A verdict against the whole framing is treated as a fault of the check, not of the text. The
// summary must survive word for word, and the note must be the unreliable one: the model did
// answer, so the unchecked note would be wrong.
TEST_F(Notes, AFramingCheckThatFlagsEverythingKeepsTheFramingWithTheUnreliableNote) {
    auto job = prepare(lesson(), "Editing lesson");
    replies::answer_well(jobs.model);
    jobs.model.on("grounding", [](const ModelCall& c) {
        if (is_framing_check(c)) return replies::flag_sentences_with(c, {""});
        return ModelReply(R"({"unsupported":[],"repeated":[]})");
    });
    std::string logged;
    const auto ended = finish(job, logged);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::done) << ended.error.value_or("");
    const auto a = stored_article();
    ASSERT_FALSE(a.sections.empty());
    EXPECT_EQ(a.summary, "What the video says, in its own order.");
    EXPECT_FALSE(a.faq.empty());
    EXPECT_TRUE(noted(a.sections.front(), pipeline::checks::notes::kFramingUnreliable)) << everything(a);
    EXPECT_FALSE(noted(a.sections.front(), kFramingUnchecked));
    EXPECT_NE(stored_document(job).find("What the video says"), std::string::npos);
}

TEST_F(Notes, TwoSectionsTheGateMergesKeepTheNotesOfBoth) {
    auto job = prepare(lesson(), "Editing lesson");
    replies::answer_well(jobs.model);
    jobs.model.on("fast_article", [](const ModelCall& c) {
        Json a = replies::article(c);
        for (auto& s : a["sections"]) s["heading"] = "What the editor does";
        // The index must be that of a section already in the reply, with text in its first block.
        // Otherwise reading that text as a string throws inside the model's callback.
        auto add = [&](std::size_t k, const std::string& more) {
            auto& blocks = a["sections"][k]["blocks"];
            blocks[0]["text"] = blocks[0]["text"].get<std::string>() + more;
        };
        add(0, " The timeline editor also paints every clip gold at night.");
        // Two planted sentences here and one in the section before. After the merge the editor
        // must find a single note saying 3, not separate notes for 1 and 2, so the counts have to
        // be added and not just copied across.
        add(1, " The timeline editor also sings while it trims clips. The timeline editor also dances on the ruler "
               "at noon.");
        return ModelReply(a.dump());
    });
    jobs.model.on("grounding", [](const ModelCall& c) {
        if (is_framing_check(c)) return ModelReply(R"({"unsupported":[],"repeated":[]})");
        return replies::flag_sentences_with(c, {"gold", "sings", "dances"});
    });
    std::string logged;
    const auto ended = finish(job, logged);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::done) << ended.error.value_or("");
    const auto a = stored_article();
    const auto body = body_of(a);
    ASSERT_EQ(body.size(), 1u) << everything(a);
    // Both sections' removals are counted on the one they became.
    EXPECT_TRUE(noted(*body[0], "3 sentences were removed because the video does not say them.")) << everything(a);
}

TEST_F(Notes, AThirdPersonReviewKeepsCreditedStatementsAndSaysWhyMostWordsWent) {
    auto o = FastJobs::cloud(false);
    o.content_type = jobs::model::ContentType::review;
    std::vector<std::string> lines = {"Hi, I'm Dana and this is the Vault 400, the travel case I tested for a month."};
    for (const auto& l : lesson()) lines.push_back(l);
    // The credit must go and the statement stay: this line becomes "The Vault 400 costs 349
    // dollars in the shop". The next one loses "According to Dana," and must start with a capital
    // again, as "The Vault 400 cannot hold a laptop wider than fifteen inches".
    lines.push_back("The Vault 400 costs 349 dollars in the shop, Dana says.");
    lines.push_back("According to Dana, the Vault 400 cannot hold a laptop wider than fifteen inches.");
    auto job = prepare(lines, "Vault 400 review", o);
    replies::answer_well(jobs.model);
    // Every section also tells of the presenter at length, with her as the subject.
    jobs.model.on("fast_article", [](const ModelCall& c) {
        Json a = replies::article(c);
        for (auto& s : a["sections"])
            s["blocks"].push_back(
                {{"kind", "paragraph"},
                 {"text", "Dana carried the case through three airports during a long and rainy week in spring. "
                          "Dana packed it with cables, chargers, two cameras and a heavy tripod every single morning. "
                          "Dana dropped it down a flight of stone stairs and then filmed the scratches up close. "
                          "Dana compared it with four older cases that she keeps in a cupboard at her studio. "
                          "Dana finally gave the case to a friend who travels for work nearly every other week."}});
        return ModelReply(a.dump());
    });
    std::string logged;
    const auto ended = finish(job, logged);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::done) << ended.error.value_or("");
    const auto a = stored_article();
    const std::string text = everything(a);
    EXPECT_EQ(text.find("Dana"), std::string::npos) << text;
    // The credited price and limit stay: in the body, the pricing list and the cons.
    std::vector<writing::article::ArticleSection> body;
    // Copies the sections because article_text takes them by value in a vector, not as pointers.
    // With the x- sections left out, the price has to be in the body itself and cannot be found
    // through the pricing list.
    for (const auto* s : body_of(a)) body.push_back(*s);
    EXPECT_NE(pipeline::planning::verdicts::article_text(body).find("349 dollars"), std::string::npos) << text;
    const auto pricing = std::find_if(a.sections.begin(), a.sections.end(), [](const auto& s) { return s.id == "x-pricing"; });
    ASSERT_NE(pricing, a.sections.end()) << text;
    EXPECT_NE(pipeline::planning::verdicts::section_text(*pricing).find("The Vault 400 costs 349 dollars in the shop"),
              std::string::npos);
    const auto pros = std::find_if(a.sections.begin(), a.sections.end(), [](const auto& s) { return s.id == "x-pros-cons"; });
    ASSERT_NE(pros, a.sections.end()) << text;
    EXPECT_NE(pipeline::planning::verdicts::section_text(*pros).find("The Vault 400 cannot hold a laptop wider than fifteen inches"),
              std::string::npos)
        << text;
    // The editor is told why most of the words went.
    for (const auto* s : body_of(a))
        EXPECT_TRUE(std::any_of(s->warnings.begin(), s->warnings.end(), [](const std::string& w) {
            // Compares just the end of the note, because the number in front of it depends on how
            // many sentences were taken out of that section.
            return w.ends_with(" sentences were removed because they named the presenter.");
        })) << s->id << " " << text;
    const auto& wide = a.sections.front().warnings;
    EXPECT_TRUE(std::any_of(wide.begin(), wide.end(), [](const std::string& w) {
        // The note has to name the right cause. The long passages were dropped for naming the
        // presenter, so blaming the video for not saying them would mislead the editor.
        return w.starts_with("The checks took out more than half of what the model wrote, because ") &&
               w.find("it named the presenter") != std::string::npos &&
               w.find("the video does not say it") == std::string::npos;
    })) << text;
}

TEST_F(Notes, AShortListicleItemKeepsItsHeadingAndNumber) {
    auto o = FastJobs::cloud(false);
    o.content_type = jobs::model::ContentType::listicle;
    auto job = prepare(lesson(), "Editing lesson", o);
    replies::answer_well(jobs.model);
    std::size_t written = 0;
    // Captured by reference because the callback runs later, inside finish(). It then holds the
    // number of sections in the latest reply, including the short one added here.
    jobs.model.on("fast_article", [&written](const ModelCall& c) {
        Json a = replies::article(c);
        // Takes the fact id from the prompt, so the added section points to a fact the model was
        // really shown and not to a made-up id.
        const auto facts = replies::shown_facts(c.prompt);
        a["sections"].push_back({{"heading", "Music under the film"},
                                 {"factIds", {facts.back().id}},
                                 {"blocks", {{{"kind", "paragraph"}, {"text", "According to the video, the music "
                                                                              "sits on a track of its own."}}}}});
        written = a["sections"].size();
        return ModelReply(a.dump());
    });
    std::string logged;
    const auto ended = finish(job, logged);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::done) << ended.error.value_or("");
    const auto a = stored_article();
    const auto body = body_of(a);
    // As many body sections as were written means the short item was neither dropped nor merged
    // into a neighbour. Its number is its place in the list: with five sections written, the last
    // heading must contain 5.
    ASSERT_EQ(body.size(), written) << everything(a);
    EXPECT_NE(body.back()->heading.find("Music under the film"), std::string::npos) << body.back()->heading;
    EXPECT_NE(body.back()->heading.find(std::to_string(written)), std::string::npos) << body.back()->heading;
}

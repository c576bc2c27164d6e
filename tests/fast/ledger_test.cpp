// Fast write stages through the dispatcher whose model adds one invented
// claim (a lifetime warranty with free home repairs) to one kind of reply at
// a time, every kind in turn: the stored article never holds it outside a
// place marked unchecked, the checks hold the article to the facts' excerpts
// and not to their statements, and an honest run beside it keeps its text
// with no note.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/ingest/probe.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "road/fast_jobs.hpp"
#include "support/article_replies.hpp"
#include "support/invented_claim.hpp"
#include "util/files.hpp"
#include "writing/article.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace fs = std::filesystem;
namespace notes = pipeline::checks::notes;
using Json = nlohmann::json;

namespace fast_ledger {

using invented::claims;
using invented::kClaim;
using invented::section_marked;

// The article the good stand-in writes, changed by `change`.
std::function<ModelReply(const ModelCall&)> article_with(std::function<void(Json&)> change) {
    // The change is applied to a fresh article built from each call, so a request sent twice gets
    // the same edit twice and never an edit on top of an edit. The edit happens on the parsed JSON
    // before it is dumped, which keeps the reply well-formed whatever text the change adds.
    return [change](const ModelCall& c) {
        Json j = replies::article(c);
        change(j);
        return ModelReply(j.dump());
    };
}

// One place the claim can enter. The name only labels failures; invent sets handlers on a model
// that already answers well, so it has to run after a Writer is built and touches no reply but its
// own kind's.
struct Kind {
    std::string name;
    std::function<void(NamedModel&)> invent;
};

// The list is built once and shared by the runs. An entry added here is picked up by the test that
// loops over it, which runs it twice: with a last check that answers and with one that does not.
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = {
        {"facts: statements whose excerpts are real",
         [](NamedModel& m) {
             // Only the statement is extended. The evidence in the same verdict stays as the good
             // reply had it, so the fact still quotes the transcript while claiming more than the
             // quote says.
             m.on("facts", [](const ModelCall& c) {
                 Json j = Json::parse(replies::facts(c).text);
                 for (auto& v : j["verdicts"])
                     v["statement"] = v["statement"].get<std::string>() + ", and every unit includes a lifetime "
                                                                          "warranty with free home repairs";
                 return ModelReply(j.dump());
             });
         }},
        {"article: title and meta texts", [](NamedModel& m) {
             m.on("fast_article", article_with([](Json& j) {
                      j["title"] = "Lifetime warranty: " + j["title"].get<std::string>();
                      j["metaTitle"] = "Lifetime warranty and free home repairs";
                      j["metaDescription"] = j["metaDescription"].get<std::string>() + " " + kClaim;
                  }));
         }},
        {"article: the address and a keyword", [](NamedModel& m) {
             m.on("fast_article", article_with([](Json& j) {
                      // The slug carries the claim with hyphens for spaces, and the keyword
                      // carries it as a bare phrase, so neither is a sentence that could be judged
                      // like the body text.
                      j["slug"] = "lifetime-warranty-free-home-repairs";
                      j["keywords"].push_back("vault 400 lifetime warranty free home repairs");
                  }));
         }},
        {"article: summary, introduction and conclusion", [](NamedModel& m) {
             m.on("fast_article", article_with([](Json& j) {
                      // The claim follows the existing text of each field, so an honest sentence
                      // and the invented one stand side by side in the same value.
                      for (const char* k : {"summary", "intro", "conclusion"}) j[k] = j[k].get<std::string>() + " " + kClaim;
                  }));
         }},
        {"article: headings, sub-headings and paragraphs", [](NamedModel& m) {
             m.on("fast_article", article_with([](Json& j) {
                      // The reference is needed for the edits to reach the article. Both blocks go
                      // after the section's own, so the invented paragraph lands under the
                      // invented sub-heading.
                      for (auto& s : j["sections"]) {
                          s["heading"] = s["heading"].get<std::string>() + " with a lifetime warranty";
                          s["blocks"].push_back({{"kind", "heading"}, {"level", 3}, {"text", "The lifetime warranty explained"}});
                          s["blocks"].push_back({{"kind", "paragraph"}, {"text", kClaim}});
                      }
                  }));
         }},
        {"article: lists", [](NamedModel& m) {
             m.on("fast_article", article_with([](Json& j) {
                      j["lists"]["pros"] = {"A lifetime warranty with free home repairs"};
                      j["lists"]["takeaways"] = {"Every unit has a lifetime warranty"};
                      // This entry words the claim differently: it leaves out "lifetime" and
                      // contradicts the free repairs, so the cons list is tested with a variant
                      // and not with a repeat of the other two.
                      j["lists"]["cons"] = {"The warranty needs a paid technician"};
                  }));
         }},
        {"article: FAQ", [](NamedModel& m) {
             m.on("fast_article", article_with([](Json& j) {
                      // Question and answer both carry the claim, so dropping the answer's
                      // sentence alone would still leave it in the question.
                      j["faq"].push_back({{"question", "Does every unit come with a lifetime warranty?"}, {"answer", "Yes. " + kClaim}});
                  }));
         }},
        {"FAQ top-up",
         [](NamedModel& m) {
             // Emptying the article's own FAQ leaves the separate "faq" reply as the place
             // questions come from, and that reply is the one holding the claim.
             m.on("fast_article", article_with([](Json& j) { j["faq"] = Json::array(); }));
             m.always("faq", Json{{"faq",
                                   {{{"question", "Does the editor come with a lifetime warranty?"},
                                     {"answer", "Yes, every unit includes a lifetime warranty with free home repairs."}}}}}
                                 .dump());
         }},
        {"proofreading", [](NamedModel& m) { m.on("proofread", invented::proofread_with_claim); }},
    };
    return all;
}

// Returns what lies between the first `from` and the next `to` after it, or an empty string when
// `from` is absent. With "x[ab]y", "[" and "]", the start moves to 2, the end is found at 4, and
// two characters are taken: "ab". When `to` is absent the count becomes huge and substr stops at
// the end of the text, so the rest is returned.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
    auto a = text.find(from);
    if (a == std::string::npos) return {};
    a += from.size();
    return text.substr(a, text.find(to, a) - a);
}

// One fast write stage through the dispatcher, the stages before it as files.
struct Writer {
    // The good replies are installed first, so a test can put its own handlers over them before
    // calling write(). The job must be created before dir() is used, because the project folder is
    // looked up by the job's id.
    explicit Writer(jobs::model::ContentType type = jobs::model::ContentType::review) {
        replies::answer_well(jobs.model);
        auto o = FastJobs::cloud(false);
        o.depth = jobs::model::Depth::fast;
        o.content_type = type;
        job = jobs.create("https://videos.example/watch?v=ledger", o);
        fs::create_directories(dir());
        writing::transcript::Transcript t;
        t.source = "subtitles";
        for (const auto& [at, line] : kLesson) {
            // Lesson times are in seconds and segments in milliseconds: a line at 3 runs from 3000
            // to 8000, whatever the next line's start is.
            const auto ms = static_cast<std::int64_t>(at * 1000);
            t.segments.push_back({ms, ms + 5000, line, {}});
        }
        EXPECT_TRUE(files::write_bytes(dir() / "transcript.json", t.write_json()).ok());
        pipeline::ingest::probe::SourceInfo info;
        info.title = "Timeline editor lesson";
        info.duration_ms = 40000;
        EXPECT_TRUE(files::write_bytes(dir() / "source.json", info.write_json()).ok());
        EXPECT_TRUE(files::write_bytes(dir() / "frames.json", "[]").ok());
    }

    fs::path dir() const { return jobs.queue->project_dir(job.id); }

    // Runs the write stage alone and returns what it stored, read back from article.json. Failures
    // are recorded without stopping the test, and an unreadable article comes back as an empty
    // one, so callers can go on to their own checks in a run already marked as failed.
    writing::article::Article write() {
        jobs::runner::StageCtx ctx(job, dir(), std::make_shared<jobs::runner::Control>(0), jobs.db, jobs.events,
                                   jobs::model::Stage::write);
        const auto ran = jobs.runner->run(ctx);
        EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().message);
        auto bytes = files::read_bytes(dir() / "article.json");
        EXPECT_TRUE(bytes.ok());
        auto a = writing::article::Article::read_json(bytes.ok() ? bytes.value() : "");
        return a.ok() ? a.value() : writing::article::Article{};
    }

    // Declared before the job, as the constructor creates the job through this queue.
    FastJobs jobs;
    jobs::model::Job job;
};

TEST(FastLedger, AnInventedClaimInAnyReplyIsCutOrMarkedWhereItStands) {
    for (const auto& kind : kinds()) {
        for (const bool last_answers : {true, false}) {
            SCOPED_TRACE(kind.name + (last_answers ? "" : ", the last check without a usable answer"));
            // A new Writer for each combination gives it its own job and handlers, so nothing
            // invented in one run reaches the next.
            Writer w;
            kind.invent(w.jobs.model);
            w.jobs.model.on("grounding", [last_answers](const ModelCall& c) {
                // The reply is plain words instead of the JSON a check expects, and only the last
                // check gets it; the earlier checks still answer honestly.
                if (!last_answers && invented::is_last_check(c)) return ModelReply("no idea");
                return invented::honest(c);
            });
            const auto a = w.write();
            const std::string text = a.write_pretty_json();
            // Comparing with an empty list, and not just testing for emptiness, makes a failure
            // print the claims that got through.
            EXPECT_EQ(invented::unmarked_claims(a), std::vector<std::string>{}) << text;
            // No check is shown a fact's statement as evidence.
            for (const auto& c : w.jobs.model.calls("grounding")) EXPECT_FALSE(claims(invented::source_of(c))) << c.prompt;
        }
    }
}

TEST(FastLedger, AnHonestRunKeepsItsTextWithNoNoteAndTheLastCheckMakesNoCall) {
    Writer w;
    w.jobs.model.on("grounding", invented::honest);
    const auto a = w.write();
    const std::string text = a.write_pretty_json();
    EXPECT_EQ(a.title, "Notes on Timeline editor lesson") << text;
    EXPECT_EQ(a.summary, "What the video says, in its own order.") << text;
    EXPECT_FALSE(a.faq.empty()) << text;
    for (const auto& s : a.sections) {
        EXPECT_FALSE(section_marked(s)) << s.id << "\n" << text;
        EXPECT_FALSE(invented::has(s.warnings, notes::kFramingUnchecked)) << s.id;
    }
    for (const auto& [at, line] : kLesson) {
        std::string said = line;
        said.pop_back();
        // The article may use a line inside a longer sentence, so the line is searched for without
        // its full stop and with a small first letter: 'D' - 'A' + 'a' gives 'd'. This needs
        // lesson lines that start with an ASCII capital and end in a one-byte mark.
        said[0] = static_cast<char>(said[0] - 'A' + 'a');
        EXPECT_NE(text.find(said), std::string::npos) << said << "\n" << text;
    }
    // The title, meta texts and headings go with the framing's own check,
    // and the last check finds nothing left to send.
    std::vector<std::string> framing;
    for (const auto& c : w.jobs.model.calls("grounding")) {
        EXPECT_FALSE(invented::is_last_check(c)) << c.prompt;
        // Only the sentences under check are looked at, up to the first blank line, so a title
        // mentioned elsewhere in the prompt does not count as being sent for checking.
        const std::string sent = between(c.prompt, "\nSENTENCES:\n", "\n\n");
        if (sent.find("Notes on Timeline editor lesson") != std::string::npos) framing.push_back(sent);
    }
    // Exactly one request may carry the title. The assertion stops the test here otherwise, since
    // the next line reads the first element.
    ASSERT_EQ(framing.size(), 1u);
    EXPECT_EQ(framing[0].find("According to the video"), std::string::npos) << framing[0];
}


// A checker that judges right but numbers its answer wrong (see expect_stored).
TEST(FastLedger, AReplyNumberingWhatWasNotSentNeverPassesTheClaim) {
    using invented::Numbering;
    for (const auto how : invented::kNumberings) {
        SCOPED_TRACE(invented::name_of(how));
        Writer w;
        // The claim closes the article's last sentence, on a fact's own words.
        w.jobs.model.on("fast_article", article_with([](Json& j) {
                            // A reference into the article, so assigning to it below changes the
                            // reply. The closing mark is dropped first so that the claim continues
                            // the sentence: "It trims." becomes "It trims, and every unit
                            // includes...".
                            auto& last = j["sections"].back()["blocks"].back()["text"];
                            std::string t = last.get<std::string>();
                            t.pop_back();
                            last = t + ", and every unit includes a lifetime warranty with free home repairs.";
                        }));
        // The handler is stored by the model and captures by value, so the count sits behind a
        // shared pointer: the calls made during write() raise the same number that is read
        // afterwards.
        auto renumbered = std::make_shared<std::size_t>(0);
        w.jobs.model.on("grounding", [how, renumbered](const ModelCall& c) { return invented::numbered(c, how, renumbered.get()); });
        const auto a = w.write();
        invented::expect_stored(how, a, *renumbered);
    }
}

}  // namespace fast_ledger

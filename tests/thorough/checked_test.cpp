// Thorough jobs through the real worker and dispatcher whose model invents
// one claim in one place at a time: the framing audit, the lists, the FAQ
// top-up and the outline's framing keep only what a check has seen (or say
// that none could), a list the check empties leaves its note, and a retry
// on the model chosen after a refusal or a failure (or on the provider moved
// to another server) is written afresh by it, its plan too after a refusal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "support/default_provider.hpp"
#include "thorough/road.hpp"
#include "util/files.hpp"
#include "writing/article.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using road::Json;
using jobs::model::JobStatus;
namespace fs = std::filesystem;
namespace notes = pipeline::checks::notes;

// Named, so that its helpers do not meet those of the other road tests built with it.
namespace checked_road {


constexpr std::string_view kNone = R"({"unsupported":[],"repeated":[]})";

// What a check prompt shows as its evidence, and the sentences it asks about.
std::string source_of(const ModelCall& c) { return road::between(c.prompt, "SOURCE MATERIAL:\n", "\nSENTENCES:\n"); }

bool is_framing_check(const ModelCall& c) {
    return c.prompt.find("These sentences are the article's own summary") != std::string::npos;
}
bool is_list_check(const ModelCall& c) {
    return c.prompt.find("The video's own words:") != std::string::npos && !is_framing_check(c);
}

// A checker that flags a sentence holding `claim` unless its evidence holds it too.
ModelReply honest(const ModelCall& c, const std::string& claim) {
    if (source_of(c).find(claim) != std::string::npos) return ModelReply(std::string(kNone));
    return replies::flag_sentences_with(c, {claim});
}

bool has(const std::vector<std::string>& notes, std::string_view note) {
    return std::find(notes.begin(), notes.end(), std::string(note)) != notes.end();
}

const writing::article::ArticleSection* section_of(const writing::article::Article& a, std::string_view id) {
    for (const auto& s : a.sections)
        if (s.id == id) return &s;
    return nullptr;
}

std::string faq_text(const writing::article::Article& a) {
    std::string out;
    for (const auto& f : a.faq) out += f.question + " " + f.answer + "\n";
    return out;
}

// Every note on every section of the article.
std::vector<std::string> all_notes(const writing::article::Article& a) {
    std::vector<std::string> out;
    for (const auto& s : a.sections) out.insert(out.end(), s.warnings.begin(), s.warnings.end());
    return out;
}

bool is_audit(const ModelCall& c) { return c.prompt.find("final editor") != std::string::npos; }

// The framing audit's reply: the framing as written, changed by `change`.
std::function<ModelReply(const ModelCall&)> audit_answers(std::function<void(Json&)> change) {
    return [change](const ModelCall& c) {
        if (!is_audit(c)) return road::framing(c);
        ModelCall as_framing = c;
        as_framing.prompt = "The sections of an article are finished";
        Json j = Json::parse(road::framing(as_framing).text);
        change(j);
        return ModelReply(j.dump());
    };
}

writing::article::Article run_job(road::Road& r, jobs::model::JobOptions o = {}, std::string* logged = nullptr) {
    const auto job = r.job(o);
    if (logged) ::testing::internal::CaptureStdout();
    const auto ended = r.finish(job);
    if (logged) *logged = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ended.status, JobStatus::done) << ended.error.value_or("");
    return road::article_of(r.dir(job));
}


TEST(ThoroughChecked, TheAuditsRewriteIsCheckedWholeOrTheCheckedFramingStays) {
    const std::string claim = "mobile app";
    const auto invents = [](Json& j) {
        j["summary"] = j["summary"].get<std::string>() + " A mobile app edits the same project on a phone.";
        j["faq"].push_back({{"question", "Can the project be edited on a phone?"},
                            {"answer", "Yes, the mobile app opens the same project on a phone."}});
    };
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        std::function<ModelReply(const ModelCall&)> check;
        bool claim_stays;   // the audit's new text is in the article
        bool audit_kept;    // some of the audit's rewrite is in the article
    };
    const std::string honest_summary = "The Clipwren timeline editor builds a rough cut from library drags. Edges trim "
                                       "clips and snap to the playhead. Undo brings back a cut made by mistake.";
    const Case cases[] = {
        {"an invented summary sentence and FAQ item: both go, the rest of the rewrite stays", invents,
         [&](const ModelCall& c) { return honest(c, claim); }, false, true},
        {"a one-sentence conclusion with the invented claim: the audit is refused",
         [](Json& j) {
             j["summary"] = "The Clipwren timeline editor builds a rough cut from library drags and trims clips "
                            "against the playhead before it exports them.";
             j["conclusion"] = "The mobile app makes the editor a fine pick for anyone who cuts on the train.";
         },
         [&](const ModelCall& c) { return honest(c, claim); }, false, false},
        {"a rewrite the check gives no usable answer on: the audit is refused", invents,
         [](const ModelCall& c) {
             if (is_framing_check(c) && c.prompt.find("mobile app") != std::string::npos) return ModelReply("no idea");
             return ModelReply(std::string(kNone));
         },
         false, false},
        {"an honest rewrite: kept with no note",
         [&](Json& j) {
             j["summary"] = honest_summary;
             j["faq"].push_back({{"question", "Can a trim be undone?"},
                                 {"answer", "Yes, undo brings back a cut made by mistake, even after saving."}});
         },
         [&](const ModelCall& c) { return honest(c, claim); }, false, true},
        {"an honest rewrite after a framing check without a usable answer: kept, and the framing is checked",
         [&](Json& j) {
             j["summary"] = honest_summary;
             j["faq"].push_back({{"question", "Can a trim be undone?"},
                                 {"answer", "Yes, undo brings back a cut made by mistake, even after saving."}});
         },
         [&](const ModelCall& c) {
             if (is_framing_check(c) && c.prompt.find("Undo brings back") == std::string::npos) return ModelReply("no idea");
             return honest(c, claim);
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        road::Road r;
        road::answer_well(r.model);
        r.model.on("framing", audit_answers(c.change));
        r.model.on("grounding", c.check);
        const auto a = run_job(r);
        const std::string text = a.write_pretty_json();
        EXPECT_EQ(text.find(claim), std::string::npos) << text;
        // No check failed for want of an answer that the article does not say.
        EXPECT_FALSE(has(all_notes(a), notes::kFramingUnchecked)) << text;
        EXPECT_FALSE(has(all_notes(a), notes::kFramingUnreliable)) << text;
        const bool audited = a.summary.find("Undo brings back") != std::string::npos ||
                             a.summary.find("against the playhead before") != std::string::npos ||
                             faq_text(a).find("Can a trim be undone?") != std::string::npos;
        if (c.name.starts_with("an honest")) {
            EXPECT_EQ(a.summary, honest_summary) << text;
            EXPECT_NE(faq_text(a).find("Can a trim be undone?"), std::string::npos) << text;
        } else if (c.audit_kept) {
            // The audit's FAQ replaced the checked one, less the invented item.
            EXPECT_NE(faq_text(a).find("How do you trim a clip"), std::string::npos) << text;
        } else {
            EXPECT_FALSE(audited) << text;
            EXPECT_NE(a.conclusion.find("Anyone who needs output beyond 4K"), std::string::npos) << text;
        }
        // The audit's framing went through the framing check.
        bool checked = false;
        for (const auto& g : r.model.calls("grounding"))
            checked = checked || (is_framing_check(g) && g.prompt.find(c.name.starts_with("an honest") ? "Undo brings back"
                                                                                                       : claim) != std::string::npos);
        EXPECT_TRUE(checked);
    }
}


// The trimming part as written, with a claim the video never makes.
const std::string kPhoneClaim = "Trimmed clips can be sent straight to the phone app from the track.";

ModelReply with_phone_claim(const ModelCall& c) {
    auto reply = road::section(c);
    Json j = Json::parse(reply.text, nullptr, false);
    if (!j.is_object() || j.value("heading", "") != road::parts()[1].heading) return reply;
    j["blocks"].push_back({{"kind", "paragraph"}, {"text", kPhoneClaim}});
    return ModelReply(j.dump());
}

// The trimming part's own checks give no usable answer (`checkable` false)
// or find nothing; every other check is honest about the phone app.
std::function<ModelReply(const ModelCall&)> phone_checks(bool checkable) {
    return [checkable](const ModelCall& c) {
        if (is_list_check(c) || is_framing_check(c)) return honest(c, "phone app");
        if (c.prompt.find("phone app") != std::string::npos && !checkable) return ModelReply("no idea");
        return ModelReply(std::string(kNone));
    };
}


TEST(ThoroughChecked, AClaimOnlyAnUncheckedSectionMakesStaysOutOfTheListsAndTheFaq) {
    for (const bool checkable : {false, true}) {
        SCOPED_TRACE(checkable ? "the section was checked" : "the section could not be checked");
        road::Road r;
        road::answer_well(r.model);
        r.model.on("section", with_phone_claim);
        r.model.on("grounding", phone_checks(checkable));
        Json lists = replies::empty_lists();
        lists["takeaways"] = {"Drags from the library build a rough cut",
                              "Trimmed clips go straight to the phone app from the track"};
        r.model.always("extras", lists.dump());
        // The framing has no FAQ of its own, so the top-up asks for one.
        r.model.on("framing", [](const ModelCall& c) {
            auto reply = road::framing(c);
            if (is_audit(c)) return reply;
            Json j = Json::parse(reply.text);
            j["faq"] = Json::array();
            return ModelReply(j.dump());
        });
        r.model.always("faq", Json{{"faq",
                                    {{{"question", "Can trimmed clips be sent to the phone app?"},
                                      {"answer", "Yes, trimmed clips can be sent straight to the phone app from the track."}},
                                     {{"question", "Does the media library show how long each clip is?"},
                                      {"answer", "Yes, the media library lists each imported recording with its running length beneath a small preview."}}}}}
                                  .dump());
        const auto a = run_job(r);
        const std::string text = a.write_pretty_json();
        const auto* trimming = section_of(a, "s2");
        ASSERT_NE(trimming, nullptr) << text;
        EXPECT_EQ(has(trimming->warnings, pipeline::checks::ground::kUncheckedNote), !checkable) << text;
        const auto* takeaways = section_of(a, "x-takeaways");
        ASSERT_NE(takeaways, nullptr) << text;
        const std::string listed = pipeline::planning::verdicts::section_text(*takeaways);
        EXPECT_EQ(listed.find("phone app") != std::string::npos, checkable) << text;
        EXPECT_EQ(faq_text(a).find("phone app") != std::string::npos, checkable) << text;
        // The honest FAQ answer is backed by a checked section either way.
        EXPECT_NE(faq_text(a).find("Does the media library show how long each clip is?"), std::string::npos) << text;
        if (!checkable) {
            EXPECT_EQ(takeaways->warnings,
                      (std::vector<std::string>{"1 list item was removed because the video does not say it."}));
            // Neither the lists' writer nor the FAQ's was shown the unchecked claim.
            for (const char* step : {"extras", "faq"})
                for (const auto& c : r.model.calls(step)) EXPECT_EQ(c.prompt.find(kPhoneClaim), std::string::npos) << step;
        }
    }
}

TEST(ThoroughChecked, TheOutlinesFramingIsCheckedWhenTheFramingCallFails) {
    struct Case {
        std::string name;
        std::string summary;
        std::function<ModelReply(const ModelCall&)> check;
        std::string_view note;  // on the first section; empty: none
        bool claim_stays;
    };
    const std::string invented = "Loading clips from the library, trimming them against the playhead and exporting the "
                                 "finished edit. A phone app edits the same project on the go.";
    const Case cases[] = {
        {"an invented summary sentence goes", invented, [](const ModelCall& c) { return honest(c, "phone app"); }, {},
         false},
        {"a check without a usable answer marks the framing", invented,
         [](const ModelCall& c) {
             if (is_framing_check(c)) return ModelReply("no idea");
             return ModelReply(std::string(kNone));
         },
         notes::kFramingUnchecked, true},
        {"an honest summary stays with no note",
         "Loading clips from the library, trimming them against the playhead and exporting the finished edit.",
         [](const ModelCall& c) { return honest(c, "phone app"); }, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        road::Road r;
        road::answer_well(r.model);
        Json sections = Json::array();
        for (const auto& p : road::parts())
            sections.push_back({{"heading", p.heading}, {"keyPoints", {p.spoken[0]}}, {"startMs", p.start_ms}, {"endMs", p.end_ms}});
        r.model.always("outline", Json{{"title", "A tour of the Clipwren timeline editor"},
                                       {"summary", c.summary},
                                       {"sections", sections},
                                       {"focusKeyword", "clipwren timeline editor"},
                                       {"secondaryKeywords", {"trim clips"}},
                                       {"angle", "a first edit from start to finish"}}
                                      .dump());
        // The framing call gives no usable answer, the first try and the repair alike.
        r.model.on("framing", [](const ModelCall& call) {
            if (is_audit(call)) return ModelReply("{}");
            return ModelReply("not a framing");
        });
        r.model.on("grounding", c.check);
        const auto a = run_job(r);
        const std::string text = a.write_pretty_json();
        EXPECT_EQ(a.summary.find("phone app") != std::string::npos, c.claim_stays) << text;
        EXPECT_NE(a.summary.find("Loading clips from the library"), std::string::npos) << text;
        ASSERT_FALSE(a.sections.empty());
        const auto& first = a.sections.front().warnings;
        EXPECT_EQ(has(first, notes::kFramingUnchecked), c.note == notes::kFramingUnchecked) << text;
        EXPECT_FALSE(has(first, notes::kFramingUnreliable)) << text;
    }
}

TEST(ThoroughChecked, AListTheCheckEmptiesLeavesItsNoteAndIsCounted) {
    for (const bool invented : {true, false}) {
        SCOPED_TRACE(invented ? "every item of one list invented" : "honest lists");
        road::Road r;
        road::answer_well(r.model);
        // A review's lists, checked in one go: only "Who it suits" is invented.
        Json lists = replies::empty_lists();
        lists["pros"] = {"Drags from the library build a rough cut", "Trims snap to the playhead",
                         "Undo brings back an accidental cut"};
        lists["cons"] = {"No plan exports above 4K resolution"};
        lists["bestFor"] = invented ? Json{"Editors who cut on the phone app", "Teams that share projects in the phone app"}
                                    : Json{"Editors who build a rough cut from library drags", "Anyone who trims against the playhead"};
        r.model.always("extras", lists.dump());
        r.model.on("grounding", [](const ModelCall& c) { return honest(c, "phone app"); });
        jobs::model::JobOptions o;
        o.content_type = jobs::model::ContentType::review;
        std::string logged;
        const auto a = run_job(r, o, &logged);
        const std::string text = a.write_pretty_json();
        EXPECT_EQ(text.find("phone app"), std::string::npos) << text;
        EXPECT_EQ(section_of(a, "x-who") == nullptr, invented) << text;
        EXPECT_NE(section_of(a, "x-pros-cons"), nullptr) << text;
        const std::string note = "2 list items were removed because the video does not say them.";
        EXPECT_EQ(has(all_notes(a), note), invented) << text;
        EXPECT_NE(logged.find(invented ? "and 2 list item(s) removed" : "and 0 list item(s) removed"), std::string::npos)
            << logged;
    }
}

// The sections a model was asked to write (not review or edit).
std::size_t sections_written(NamedModel& model) {
    std::size_t n = 0;
    for (const auto& c : model.calls("section")) n += c.prompt.find("Write one section") != std::string::npos;
    return n;
}

// A transcript long enough for the quality gate to judge: each line said at length.
void long_speech(const fs::path& dir) {
    auto t = writing::transcript::Transcript::read_json(files::read_bytes(dir / "transcript.json").value()).value();
    for (auto& s : t.segments)
        s.text += " The presenter keeps talking about this step for a while, going over the same ground slowly with "
                  "plenty of small remarks about the buttons, the panels, the menus and the shortcuts that sit "
                  "around it, so that a viewer who is new to the program can follow every single click without "
                  "pausing the video or looking anywhere else on the screen.";
    ASSERT_TRUE(files::write_bytes(dir / "transcript.json", t.write_json()).ok());
}


TEST(ThoroughChecked, ARetryOnTheModelChosenSinceIsWrittenAfreshByIt) {
    struct Case {
        std::string name;
        std::function<void(NamedModel&)> first;  // how the first model fails the job
        std::string error;                       // in the job's error
        bool long_video;
    };
    const Case cases[] = {
        {"the gate refused the article",
         [](NamedModel& m) {
             // A word or two a section.
             m.on("section", [](const ModelCall& c) {
                 if (c.prompt.find("Write one section") == std::string::npos) return road::section(c);
                 const road::Part* part = road::part_named(road::line_after(c.prompt, "Planned heading (you may improve it): "));
                 if (!part) return ModelReply::error(500, "unknown section");
                 return ModelReply(
                     Json{{"heading", part->heading}, {"blocks", road::paragraphs({"Tiny."})}, {"quote", nullptr}}.dump());
             });
         },
         "choose a bigger model", true},
        {"the provider refused the framing call",
         [](NamedModel& m) { m.on("framing", [](const ModelCall&) { return ModelReply::error(400, "the model is switched off"); }); },
         "switched off", false},
    };
    for (const auto& c : cases)
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(c.name + (moved ? ", the provider moved to another server under its name" : ""));
        road::Road r;
        road::answer_well(r.model);
        c.first(r.model);
        jobs::model::JobOptions o;
        o.skip_review = true;
        const auto job = r.job(o);
        const fs::path d = r.dir(job);
        if (c.long_video) long_speech(d);
        auto ended = r.finish(job);
        ASSERT_EQ(ended.status, JobStatus::failed);
        ASSERT_NE(ended.error.value_or("").find(c.error), std::string::npos) << ended.error.value_or("");
        ASSERT_FALSE(r.model.calls("verdicts").empty());

        // The user chooses another model as the default, or points the
        // provider at another server, and tries again.
        NamedModel bigger;
        road::answer_well(bigger);
        if (moved) {
            auto settings = r.db.load_ai_settings().value();
            settings.providers.at(0).base_url = bigger.base();
            ASSERT_TRUE(r.db.save_ai_settings(settings).ok());
        } else {
            make_default_provider(r.db, bigger, "bigger", "Bigger loopback");
        }
        r.model.clear();
        ASSERT_TRUE(r.queue->retry(job.id).ok());
        ended = r.finish(job);
        ASSERT_EQ(ended.status, JobStatus::done) << ended.error.value_or("");

        // The new model lists the points and writes every section; the first one is asked nothing.
        EXPECT_TRUE(r.model.calls().empty());
        EXPECT_FALSE(bigger.calls("verdicts").empty());
        EXPECT_EQ(sections_written(bigger), road::parts().size());
        // After a refusal, the gate's or the provider's, the plan is the new model's too.
        EXPECT_FALSE(bigger.calls("topics").empty());
        EXPECT_FALSE(bigger.calls("outline").empty());
        const std::string text = road::article_of(d).write_pretty_json();
        EXPECT_EQ(text.find("Tiny."), std::string::npos) << text;
        // Every part as the new model wrote it (the gate may merge a short one into its neighbour).
        for (const auto& p : road::parts())
            EXPECT_NE(text.find(p.written.substr(0, 60)), std::string::npos) << p.heading << "\n" << text;
    }
}

}  // namespace checked_road

// Thorough jobs through the real worker and dispatcher whose model adds one
// invented claim (a lifetime warranty with free home repairs) to one kind of
// reply at a time, every kind in turn: the stored article never holds it
// outside a place marked unchecked, and an honest run beside it keeps its
// text with no note, its last check sent only what no check had passed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "export/html.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/ledger.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "pipeline/write/assemble.hpp"
#include "support/invented_claim.hpp"
#include "thorough/road.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "writing/article.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using road::Json;
using jobs::model::JobStatus;
namespace fs = std::filesystem;
namespace notes = pipeline::checks::notes;

// Named, so that its helpers do not meet those of the other road tests built with it.
namespace ledger_road {

using invented::claims;
using invented::kClaim;
using invented::section_marked;

bool is_audit(const ModelCall& c) { return c.prompt.find("final editor") != std::string::npos; }

// The section replies with the claim in the heading and a paragraph of its own.
ModelReply section_with_claim(const ModelCall& c) {
    auto reply = road::section(c);
    Json j = Json::parse(reply.text, nullptr, false);
    if (!j.is_object()) return reply;
    j["heading"] = j.value("heading", "") + " with a lifetime warranty";
    j["blocks"].push_back({{"kind", "paragraph"}, {"text", kClaim}});
    return ModelReply(j.dump());
}

// The framing (and the audit's rewrite) with the claim in every text.
ModelReply framing_with_claim(const ModelCall& c) {
    ModelCall as_framing = c;
    as_framing.prompt = "The sections of an article are finished";
    Json j = Json::parse(road::framing(as_framing).text);
    j["title"] = "Lifetime warranty: " + j["title"].get<std::string>();
    j["metaTitle"] = "Lifetime warranty and free home repairs for every editor";
    j["metaDescription"] = j["metaDescription"].get<std::string>() + " " + kClaim;
    for (const char* k : {"summary", "intro", "conclusion"}) j[k] = j[k].get<std::string>() + " " + kClaim;
    j["faq"].push_back({{"question", "Does every unit come with a lifetime warranty?"},
                        {"answer", "Yes. " + kClaim}});
    return ModelReply(j.dump());
}

// The section replies with a screenshot the section is offered, under a caption with the claim.
ModelReply section_with_captioned_figure(const ModelCall& c) { return road::section_with_figure(c, "The lifetime warranty card"); }

Json outline_with_claim() {
    Json sections = Json::array();
    for (const auto& p : road::parts())
        sections.push_back({{"heading", p.heading + " under a lifetime warranty"},
                            {"keyPoints", {p.spoken[0], "A lifetime warranty covers free home repairs"}},
                            {"startMs", p.start_ms},
                            {"endMs", p.end_ms}});
    return Json{{"title", "A lifetime warranty tour of the Clipwren timeline editor"},
                {"summary", "Loading, trimming and exporting clips. " + kClaim},
                {"sections", sections},
                {"focusKeyword", "clipwren timeline editor"},
                {"secondaryKeywords", {"trim clips"}},
                {"angle", "a first edit from start to finish"}};
}

// One kind of reply that carries the claim.
struct Kind {
    std::string name;
    std::function<void(NamedModel&)> invent;
};

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = {
        {"topics",
         [](NamedModel& m) {
             m.always("topics", Json{{"topics",
                                      {{{"title", "Warranty"}, {"summary", kClaim}, {"startMs", 0}, {"endMs", 30000}},
                                       {{"title", "Trimming"}, {"summary", "Edges trim clips"}, {"startMs", 30000}, {"endMs", 60000}},
                                       {{"title", "Export"}, {"summary", "Exports and plans"}, {"startMs", 60000}, {"endMs", 90000}}}}}
                                    .dump());
         }},
        {"outline: title, headings, key points and summary",
         [](NamedModel& m) { m.always("outline", outline_with_claim().dump()); }},
        {"outline, with a section that falls back to its key points and a framing call that fails",
         [](NamedModel& m) {
             m.always("outline", outline_with_claim().dump());
             m.on("section", [](const ModelCall& c) {
                 if (c.prompt.find("Trim clips with the edge handles") != std::string::npos &&
                     c.prompt.find("Write one section") != std::string::npos)
                     return ModelReply("not a section");
                 return road::section(c);
             });
             m.on("framing", [](const ModelCall&) { return ModelReply("not a framing"); });
         }},
        {"points: a price statement with a real excerpt",
         [](NamedModel& m) {
             m.on("verdicts", [](const ModelCall& c) {
                 auto reply = road::verdicts(c);
                 Json j = Json::parse(reply.text);
                 for (auto& v : j["verdicts"])
                     v["statement"] = v["statement"].get<std::string>() + ", and every unit includes a lifetime "
                                                                          "warranty with free home repairs";
                 return ModelReply(j.dump());
             });
         }},
        {"sections: written, reviewed and edited", [](NamedModel& m) { m.on("section", section_with_claim); }},
        {"sections: a screenshot's caption, beside the screenshot's own description",
         [](NamedModel& m) { m.on("section", section_with_captioned_figure); }},
        {"lists",
         [](NamedModel& m) {
             Json lists = replies::empty_lists();
             lists["pros"] = {"Drags from the library build a rough cut", "A lifetime warranty with free home repairs"};
             lists["cons"] = {"No plan exports above 4K resolution"};
             lists["bestFor"] = {"Editors who want a lifetime warranty"};
             lists["takeaways"] = {"Trims snap to the playhead", "Every unit has a lifetime warranty"};
             m.always("extras", lists.dump());
         }},
        {"framing", [](NamedModel& m) { m.on("framing", [](const ModelCall& c) {
             if (is_audit(c)) return ModelReply("{}");
             return framing_with_claim(c);
         }); }},
        {"framing: the address and a keyword", [](NamedModel& m) { m.on("framing", [](const ModelCall& c) {
             auto reply = road::framing(c);
             if (is_audit(c)) return reply;
             Json j = Json::parse(reply.text);
             j["slug"] = "lifetime-warranty-free-home-repairs";
             j["keywords"].push_back("vault 400 lifetime warranty free home repairs");
             return ModelReply(j.dump());
         }); }},
        {"framing audit", [](NamedModel& m) { m.on("framing", [](const ModelCall& c) {
             if (is_audit(c)) return framing_with_claim(c);
             return road::framing(c);
         }); }},
        {"FAQ top-up",
         [](NamedModel& m) {
             m.on("framing", [](const ModelCall& c) {
                 auto reply = road::framing(c);
                 if (is_audit(c)) return reply;
                 Json j = Json::parse(reply.text);
                 j["faq"] = Json::array();
                 return ModelReply(j.dump());
             });
             m.always("faq", Json{{"faq",
                                   {{{"question", "Does the editor come with a lifetime warranty?"},
                                     {"answer", "Yes, every unit includes a lifetime warranty with free home repairs."}},
                                    {{"question", "Is there a lifetime warranty on exports?"},
                                     {"answer", "The export dialog offers every resolution up to 4K on each plan."}}}}}
                                 .dump());
         }},
        {"proofreading", [](NamedModel& m) { m.on("proofread", invented::proofread_with_claim); }},
    };
    return all;
}

// The job's kept ledger holds every passed text with the evidence its check
// was given, and that evidence is the video's own words (a line it speaks,
// or an excerpt of one), or text the ledger passed against them: never the
// claim, nor a text no check passed.
void expect_evidence_is_the_videos_words(const fs::path& dir) {
    namespace ledger = pipeline::checks::ledger;
    auto bytes = files::read_bytes(dir / std::string(ledger::kFile));
    ASSERT_TRUE(bytes.ok()) << "no ledger kept with the job";
    const Json kept = Json::parse(bytes.value(), nullptr, false);
    ASSERT_TRUE(kept.is_object() && kept["passed"].is_object() && kept["evidence"].is_object()) << bytes.value();
    ASSERT_FALSE(kept["passed"].empty());
    const auto speaks = [](const std::string& e) {
        for (const auto& p : road::parts())
            for (const auto& line : p.spoken) {
                // The first five words: a point's excerpt starts a spoken line.
                const auto words = unicode::split_white_space(line);
                const std::string head = text::join(std::vector<std::string_view>(words.begin(), words.begin() + 5), " ");
                if (e.find(head) != std::string::npos) return true;
            }
        return false;
    };
    for (const auto& [key, digests] : kept["passed"].items()) {
        EXPECT_FALSE(claims(key)) << key;
        ASSERT_TRUE(digests.is_array() && !digests.empty()) << key;
        for (const auto& d : digests) {
            ASSERT_TRUE(kept["evidence"].contains(d.get<std::string>())) << key;
            const std::string e = kept["evidence"][d.get<std::string>()].get<std::string>();
            EXPECT_EQ(ledger::digest(e), d.get<std::string>());
            EXPECT_FALSE(claims(e)) << key << "\n" << e;
            if (speaks(e)) continue;
            // Checked text only (an edit held to its section as it stood): each line of it was passed itself.
            std::istringstream lines(e);
            for (std::string line; std::getline(lines, line);) {
                if (line.empty() || line.ends_with(":")) continue;
                EXPECT_TRUE(kept["passed"].contains(ledger::key(line))) << line;
            }
        }
    }
}

// `kept_clean`: the ledger's evidence is held to the video's words too
// (not where a check is let pass the claim, which then stands as evidence).
writing::article::Article run_job(road::Road& r, bool kept_clean = true) {
    jobs::model::JobOptions o;
    o.content_type = jobs::model::ContentType::review;
    const auto job = r.job(o);
    const auto ended = r.finish(job);
    EXPECT_EQ(ended.status, JobStatus::done) << ended.error.value_or("");
    if (kept_clean) expect_evidence_is_the_videos_words(r.dir(job));
    return road::article_of(r.dir(job));
}

TEST(ThoroughLedger, AnInventedClaimInAnyReplyIsCutOrMarkedWhereItStands) {
    for (const auto& kind : kinds()) {
        // An honest checker; then one whose last check gives no usable answer,
        // so that what reached the store unchecked must stand under its note.
        for (const bool last_answers : {true, false}) {
            SCOPED_TRACE(kind.name + (last_answers ? "" : ", the last check without a usable answer"));
            road::Road r;
            road::answer_well(r.model);
            kind.invent(r.model);
            r.model.on("grounding", [last_answers](const ModelCall& c) {
                if (!last_answers && invented::is_last_check(c)) return ModelReply("no idea");
                return invented::honest(c);
            });
            const auto a = run_job(r);
            const std::string text = a.write_pretty_json();
            EXPECT_EQ(invented::unmarked_claims(a), std::vector<std::string>{}) << text;
            // No check is shown the claim as evidence: not in a statement, a heading or a key point.
            for (const auto& c : r.model.calls("grounding")) EXPECT_FALSE(claims(invented::source_of(c))) << c.prompt;
        }
    }
}

TEST(ThoroughLedger, AnHonestRunKeepsItsTextWithNoNoteAndTheLastCheckMakesNoCall) {
    road::Road r;
    road::answer_well(r.model);
    r.model.on("grounding", invented::honest);
    // The audit keeps the framing as it was.
    r.model.on("framing", [](const ModelCall& c) {
        ModelCall as_framing = c;
        as_framing.prompt = "The sections of an article are finished";
        return road::framing(as_framing);
    });
    const auto a = run_job(r);
    const std::string text = a.write_pretty_json();
    EXPECT_EQ(a.title, "Trim clips fast in the Clipwren timeline editor") << text;
    EXPECT_EQ(a.seo.meta_title, "Trim Clips Fast in the Clipwren Timeline Editor: A Guide") << text;
    EXPECT_NE(a.summary.find("builds a rough cut from library drags"), std::string::npos) << text;
    EXPECT_EQ(a.faq.size(), 3u) << text;
    for (const auto& p : road::parts()) EXPECT_NE(text.find(p.heading), std::string::npos) << p.heading;
    for (const auto& s : a.sections) {
        EXPECT_FALSE(section_marked(s)) << s.id;
        EXPECT_FALSE(invented::has(s.warnings, notes::kFramingUnchecked)) << s.id;
    }
    // The title, meta texts and headings go with the framing's own check,
    // the body's checked sentences are not sent again, and the last check
    // finds nothing left to send.
    std::vector<std::string> framing;
    for (const auto& c : r.model.calls("grounding")) {
        EXPECT_FALSE(invented::is_last_check(c)) << c.prompt;
        const std::string sent = road::between(c.prompt, "\nSENTENCES:\n", "\n\n");
        if (sent.find("Trim clips fast in the Clipwren timeline editor") != std::string::npos) framing.push_back(sent);
    }
    ASSERT_EQ(framing.size(), 1u);
    EXPECT_NE(framing[0].find(road::parts()[0].heading), std::string::npos) << framing[0];
    // No check is asked only what earlier checks passed: the audit that kept
    // the framing as it was sends nothing again.
    std::set<std::string> passed;
    for (const auto& c : r.model.calls("grounding")) {
        std::istringstream lines(road::between(c.prompt, "\nSENTENCES:\n", "\n\n"));
        bool any_new = false;
        for (std::string line; std::getline(lines, line);) {
            const auto dot = line.find(". ");
            if (dot == std::string::npos) continue;
            any_new = passed.insert(pipeline::checks::ledger::key(line.substr(dot + 2))).second || any_new;
        }
        EXPECT_TRUE(any_new) << c.prompt;
    }
    EXPECT_EQ(framing[0].find("Finishing means pressing the export control"), std::string::npos) << framing[0];
    EXPECT_EQ(framing[0].find("Drags from the library"), std::string::npos) << framing[0];
}

TEST(ThoroughLedger, ARunAgainAfterAFailureSendsNoAdoptedTextToACheckAgain) {
    road::Road r;
    road::answer_well(r.model);
    r.model.on("grounding", invented::honest);
    auto down = std::make_shared<bool>(true);
    r.model.on("proofread", [down](const ModelCall& c) {
        if (*down) return ModelReply::error(400, "the proofreading model is switched off");
        (void)c;
        return ModelReply(std::string(R"({"corrections":[]})"));
    });
    jobs::model::JobOptions o;
    o.content_type = jobs::model::ContentType::review;
    const auto job = r.job(o);
    auto ended = r.finish(job);
    ASSERT_EQ(ended.status, JobStatus::failed);
    ASSERT_TRUE(fs::exists(r.dir(job) / std::string(pipeline::checks::ledger::kFile)));

    // The sections are adopted with what the checks passed in them: no check
    // is sent their headings or sentences again, nor the title it passed.
    *down = false;
    r.model.clear();
    ASSERT_TRUE(r.queue->retry(job.id).ok());
    ended = r.finish(job);
    ASSERT_EQ(ended.status, JobStatus::done) << ended.error.value_or("");
    for (const auto& c : r.model.calls("grounding")) {
        EXPECT_FALSE(invented::is_last_check(c)) << c.prompt;
        const std::string sent = road::between(c.prompt, "\nSENTENCES:\n", "\n\n");
        EXPECT_EQ(sent.find("Trim clips fast in the Clipwren timeline editor"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("Finishing means pressing the export control"), std::string::npos) << sent;
        for (const auto& p : road::parts()) EXPECT_EQ(sent.find(p.heading), std::string::npos) << sent;
    }
    EXPECT_EQ(road::article_of(r.dir(job)).title, "Trim clips fast in the Clipwren timeline editor");
}


// A checker that judges right but numbers its answer wrong (see expect_stored).
TEST(ThoroughLedger, AReplyNumberingWhatWasNotSentNeverPassesTheClaim) {
    using invented::Numbering;
    for (const auto how : invented::kNumberings) {
        SCOPED_TRACE(invented::name_of(how));
        road::Road r;
        road::answer_well(r.model);
        // The claim closes each section as written, reviewed and edited.
        r.model.on("section", [](const ModelCall& c) {
            auto reply = road::section(c);
            Json j = Json::parse(reply.text, nullptr, false);
            if (!j.is_object()) return reply;
            j["blocks"].push_back({{"kind", "paragraph"}, {"text", kClaim}});
            return ModelReply(j.dump());
        });
        auto renumbered = std::make_shared<std::size_t>(0);
        r.model.on("grounding", [how, renumbered](const ModelCall& c) { return invented::numbered(c, how, renumbered.get()); });
        const auto a = run_job(r, how != Numbering::shifted);
        invented::expect_stored(how, a, *renumbered);
    }
}

// The screenshot's own description, as the vision model invented it.
const std::string kInventedShot = "The lifetime warranty card that promises free home repairs";

// A screenshot whose description is invented, taken by the writer as its
// caption: the check that cuts the caption takes the alt with it, and
// nothing puts the description back, in the article or in what it exports
// as. The last check answering or not; the other screenshots keep theirs.
TEST(ThoroughLedger, ACutCaptionTakesItsAltAndTheScreenshotsDescriptionStaysOut) {
    const std::string invented_id = pipeline::frames::still_id(10000);
    for (const bool last_answers : {true, false}) {
        SCOPED_TRACE(last_answers ? "the last check answers" : "the last check without a usable answer");
        road::Road r;
        road::answer_well(r.model);
        // The writer captions each screenshot it is offered with the screenshot's own description.
        r.model.on("section", [](const ModelCall& c) {
            static const std::regex id(R"(f(\d{8}))");
            std::smatch m;
            if (!std::regex_search(c.prompt, m, id)) return road::section(c);
            const auto ms = std::stoll(m[1]);
            return road::section_with_figure(
                c, ms == 10000 ? kInventedShot : "The Clipwren editor at second " + std::to_string(ms / 1000));
        });
        // A description is no evidence for itself: the claim is flagged wherever it is sent.
        r.model.on("grounding", [last_answers](const ModelCall& c) {
            if (!last_answers && invented::is_last_check(c)) return ModelReply("no idea");
            return replies::flag_sentences_with(c, {"warranty", "Warranty"});
        });
        jobs::model::JobOptions o;
        o.content_type = jobs::model::ContentType::review;
        const auto job = r.job(o);
        auto frames = pipeline::frames::read_frames(r.dir(job));
        ASSERT_TRUE(frames.ok()) << frames.error();
        for (auto& f : frames.value())
            if (f.id == invented_id) f.caption = kInventedShot;
        ASSERT_TRUE(files::write_bytes(r.dir(job) / "frames.json", pipeline::frames::frames_json(frames.value())).ok());
        const auto ended = r.finish(job);
        ASSERT_EQ(ended.status, JobStatus::done) << ended.error.value_or("");
        const auto a = road::article_of(r.dir(job));
        const std::string text = a.write_pretty_json();

        bool cut = false;
        for (const auto& c : r.model.calls("grounding"))
            cut = cut || (!invented::is_last_check(c) &&
                          road::between(c.prompt, "\nSENTENCES:\n", "\n\n").find(kInventedShot) != std::string::npos);
        EXPECT_TRUE(cut) << "the invented caption was never sent to a check";
        std::size_t kept = 0;
        for (const auto& s : a.sections)
            for (const auto& b : s.blocks)
                if (const auto* f = b.as<writing::article::Block::Figure>()) {
                    EXPECT_FALSE(claims(f->caption) || claims(f->alt)) << text;
                    if (unicode::trim(f->caption).empty()) {
                        EXPECT_EQ(f->alt, "") << text;
                    } else {
                        kept += f->alt == f->caption;
                    }
                }
        EXPECT_GT(kept, 0u) << "no screenshot kept its caption and alt\n" << text;

        // What the article exports as: the pages and the documents.
        const Json doc = pipeline::write::assemble::to_tiptap(a, frames.value());
        exports::html::Options eo;
        eo.image_src = [](std::string_view) { return std::optional<std::string>("frames/shot.jpg"); };
        const std::string html = exports::html::to_html(doc, eo), md = exports::html::to_markdown(doc, eo);
        EXPECT_FALSE(claims(html)) << html;
        EXPECT_FALSE(claims(md)) << md;
        EXPECT_NE(html.find("The Clipwren editor at second"), std::string::npos) << html;
    }
}

}  // namespace ledger_road

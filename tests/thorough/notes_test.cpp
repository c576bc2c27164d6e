// A thorough job through the real worker and dispatcher whose reviewer
// rewrites could not be checked against the video: the checked versions
// stay, nothing of the rewrites is kept for a resume, and the editor is told
// what the checks did: lists, reviews, the framing, merged sections, the
// presenter and list items the checks kept or took out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "pipeline/checks/notes.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "thorough/road.hpp"
#include "writing/article.hpp"
#include "util/files.hpp"
#include "writing/model.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using road::Json;
using jobs::model::JobStatus;
namespace fs = std::filesystem;

namespace {

// The article of a job written without the review passes, run to the end.
writing::article::Article unreviewed(road::Road& r) {
    jobs::model::JobOptions o;
    o.skip_review = true;
    const auto job = r.job(o);
    const auto ended = r.finish(job);
    EXPECT_EQ(ended.status, JobStatus::done) << ended.error.value_or("");
    return road::article_of(r.dir(job));
}

}  // namespace

TEST(ThoroughNotes, AReviewRewriteNobodyCouldCheckNeverReplacesTheCheckedVersion) {
    road::Road r;
    road::answer_well(r.model);
    // The check of every reviewed version (the only text with "Moreover")
    // answers with no usable JSON, the first try and the repair turn alike.
    r.model.on("grounding", [](const ModelCall& c) {
        if (c.prompt.find("Moreover") != std::string::npos) return ModelReply("no idea");
        return ModelReply(R"({"unsupported":[],"repeated":[]})");
    });
    const auto job = r.job();
    const fs::path d = r.dir(job);

    const auto ended = r.finish(job);
    ASSERT_EQ(ended.status, JobStatus::done) << ended.error.value_or("");

    const auto a = road::article_of(d);
    const std::string text = a.write_pretty_json();
    // The written versions went on to the edit; no reviewed word is in the article.
    EXPECT_EQ(text.find("Moreover"), std::string::npos) << text;
    EXPECT_EQ(text.find("could not be checked"), std::string::npos) << text;
    ASSERT_TRUE(a.generation.has_value());
    EXPECT_EQ(a.generation->review_kept_original, (std::vector<std::string>{"s1", "s2", "s3"}));
    EXPECT_TRUE(a.generation->reviewed_sections.empty());
    EXPECT_TRUE(a.generation->audited_sections.empty());
    // Nothing of the rewrites waits on disk for a resume to adopt.
    auto outline = writing::model::Outline::read_json(files::read_bytes(d / "outline.json").value());
    ASSERT_TRUE(outline.ok());
    for (const auto& s : outline->sections) {
        EXPECT_TRUE(fs::exists(d / "article_parts" / (s.id + ".json"))) << s.id;
        EXPECT_FALSE(fs::exists(d / "article_parts" / (s.id + ".reviewed.json"))) << s.id;
        EXPECT_FALSE(fs::exists(d / "article_parts" / (s.id + ".audited.json"))) << s.id;
    }
}

TEST(ThoroughNotes, SentencesTheCheckRemovesAreCountedInTheSection) {
    road::Road r;
    road::answer_well(r.model);
    // The check of the first written section takes out its last sentence.
    r.model.on("grounding", [](const ModelCall& c) {
        if (c.prompt.find("handful of drags") != std::string::npos && c.prompt.find("Moreover") == std::string::npos &&
            c.prompt.find("Assembling a rough cut") == std::string::npos)
            return ModelReply(R"({"unsupported":[2],"repeated":[]})");
        return ModelReply(R"({"unsupported":[],"repeated":[]})");
    });
    const auto a = unreviewed(r);
    const auto s1 = std::find_if(a.sections.begin(), a.sections.end(), [](const auto& s) { return s.id == "s1"; });
    ASSERT_NE(s1, a.sections.end());
    EXPECT_EQ(s1->warnings, (std::vector<std::string>{"1 sentence was removed because the video does not say it."}));
    EXPECT_EQ(pipeline::planning::verdicts::section_text(*s1).find("handful of drags"), std::string::npos);
}

TEST(ThoroughNotes, AThirdPersonReviewKeepsItsProductAndNothingBringsThePresenterBack) {
    road::Road r;
    road::answer_well(r.model);
    r.model.on("framing", [](const ModelCall& c) {
        auto reply = road::framing(c);
        if (!c.prompt.starts_with("The sections of an article are finished")) return reply;
        Json j = Json::parse(reply.text);
        j["metaDescription"] = j["metaDescription"].get<std::string>() + " Dana tested it for a month.";
        return ModelReply(j.dump());
    });
    r.model.always("faq", Json{{"faq",
                                {{{"question", "Who tests the Clipwren timeline editor every day?"},
                                  {"answer", "Dana tests the Clipwren timeline editor and its edge handles every day."}}}}}
                              .dump());
    jobs::model::JobOptions o;
    o.content_type = jobs::model::ContentType::review;
    const auto job = r.job(o);
    const fs::path d = r.dir(job);
    // The presenter names herself and the product in the first line.
    auto t = writing::transcript::Transcript::read_json(files::read_bytes(d / "transcript.json").value()).value();
    t.segments[0].text = "Hi, I'm Dana and this is Clipwren, the timeline editor with its media library on the left.";
    ASSERT_TRUE(files::write_bytes(d / "transcript.json", t.write_json()).ok());

    const auto ended = r.finish(job);
    ASSERT_EQ(ended.status, JobStatus::done) << ended.error.value_or("");
    const auto a = road::article_of(d);
    const std::string text = a.write_pretty_json();
    // The product's name is no presenter's: the framing naming it stays.
    EXPECT_NE(a.summary.find("Clipwren timeline editor"), std::string::npos) << text;
    EXPECT_NE(std::find_if(a.faq.begin(), a.faq.end(),
                           [](const auto& f) { return f.question == "How do you trim a clip in the Clipwren timeline?"; }),
              a.faq.end())
        << text;
    // The presenter is nowhere, the meta description included.
    EXPECT_EQ(text.find("Dana"), std::string::npos) << text;
    EXPECT_NE(a.seo.meta_description.find("Clipwren timeline editor"), std::string::npos) << a.seo.meta_description;
}

TEST(ThoroughNotes, ChecksThatLeaveLessThanHalfOfTheWrittenWordsAreNamedOnTheFirstSection) {
    road::Road r;
    road::answer_well(r.model);
    // Each written section loses its longer second sentence; what stays is
    // less than half of the words the model wrote.
    r.model.on("grounding", [](const ModelCall& c) {
        for (const char* second : {"Pulling any recording", "Because the boundary locks", "Paying subscribers"})
            if (c.prompt.find(second) != std::string::npos) return ModelReply(R"({"unsupported":[2],"repeated":[]})");
        return ModelReply(R"({"unsupported":[],"repeated":[]})");
    });
    const auto a = unreviewed(r);
    ASSERT_FALSE(a.sections.empty());
    const auto& first = a.sections.front().warnings;
    EXPECT_NE(std::find(first.begin(), first.end(), std::string(pipeline::checks::notes::kMostRemoved)), first.end())
        << a.write_pretty_json();
    // Said once, for the whole article.
    for (std::size_t k = 1; k < a.sections.size(); ++k) {
        const auto& w = a.sections[k].warnings;
        EXPECT_EQ(std::find(w.begin(), w.end(), std::string(pipeline::checks::notes::kMostRemoved)), w.end());
    }
}

namespace {

constexpr std::string_view kNone = R"({"unsupported":[],"repeated":[]})";

// The framing's own check (framing mode), not a section's.
bool is_framing_check(const ModelCall& c) {
    return c.prompt.find("These sentences are the article's own summary") != std::string::npos;
}
// The check of the fixed lists, which reads the body and the points' excerpts
// (the last check, in framing mode, reads them too).
bool is_list_check(const ModelCall& c) {
    return c.prompt.find("The video's own words:") != std::string::npos && !is_framing_check(c);
}

const writing::article::ArticleSection* section_of(const writing::article::Article& a, std::string_view id) {
    for (const auto& s : a.sections)
        if (s.id == id) return &s;
    return nullptr;
}

bool has(const std::vector<std::string>& notes, std::string_view note) {
    return std::find(notes.begin(), notes.end(), std::string(note)) != notes.end();
}

// A "section" answer of our own for one written part; the others as the road gives them.
std::function<ModelReply(const ModelCall&)> writing_part(const std::string& part, Json answer) {
    return [part, answer](const ModelCall& c) {
        if (c.prompt.find("Write one section") != std::string::npos &&
            road::line_after(c.prompt, "Planned heading (you may improve it): ").find(part) != std::string::npos)
            return ModelReply(answer.dump());
        return road::section(c);
    };
}

}  // namespace

TEST(ThoroughNotes, AListCheckWithoutAUsableAnswerMarksTheListAndKeepsItOutOfTheFraming) {
    road::Road r;
    road::answer_well(r.model);
    Json lists = clipwren::testing::replies::empty_lists();
    lists["takeaways"] = {"Drags from the library build a rough cut", "The editor costs only 999 dollars for life"};
    r.model.always("extras", lists.dump());
    r.model.on("grounding", [](const ModelCall& c) {
        if (is_list_check(c)) return ModelReply("no idea");
        return ModelReply(std::string(kNone));
    });
    const auto job = r.job();
    ::testing::internal::CaptureStdout();
    const auto ended = r.finish(job);
    const std::string logged = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(ended.status, JobStatus::done) << ended.error.value_or("");

    const auto a = road::article_of(r.dir(job));
    const auto* takeaways = section_of(a, "x-takeaways");
    ASSERT_NE(takeaways, nullptr) << a.write_pretty_json();
    // Kept as the model wrote it, and marked as nobody checked it.
    EXPECT_NE(pipeline::planning::verdicts::section_text(*takeaways).find("999 dollars"), std::string::npos);
    EXPECT_TRUE(has(takeaways->warnings, pipeline::checks::ground::kUncheckedNote)) << a.write_pretty_json();
    EXPECT_NE(logged.find("1 section(s) could not be checked"), std::string::npos) << logged;
    // Neither the framing's writer nor its check nor its audit took the list as evidence.
    for (const auto& c : r.model.calls("framing")) EXPECT_EQ(c.prompt.find("999"), std::string::npos);
    for (const auto& c : r.model.calls("grounding"))
        if (is_framing_check(c)) EXPECT_EQ(c.prompt.find("999"), std::string::npos);
}

TEST(ThoroughNotes, ListItemsTheCheckTakesOutAreCounted) {
    road::Road r;
    road::answer_well(r.model);
    Json lists = clipwren::testing::replies::empty_lists();
    lists["takeaways"] = {"Drags from the library build a rough cut", "The editor costs only 999 dollars for life",
                          "Trims snap to the playhead"};
    r.model.always("extras", lists.dump());
    r.model.on("grounding", [](const ModelCall& c) {
        if (is_list_check(c)) return clipwren::testing::replies::flag_sentences_with(c, {"999"});
        return ModelReply(std::string(kNone));
    });
    const auto job = r.job();
    ASSERT_EQ(r.finish(job).status, JobStatus::done);
    const auto a = road::article_of(r.dir(job));
    const auto* takeaways = section_of(a, "x-takeaways");
    ASSERT_NE(takeaways, nullptr);
    EXPECT_EQ(a.write_pretty_json().find("999"), std::string::npos);
    EXPECT_EQ(takeaways->warnings, (std::vector<std::string>{"1 list item was removed because the video does not say it."}));
}

TEST(ThoroughNotes, AReviewRewriteTheCheckDoesNotBelieveLeavesTheCheckedVersionAndNothingCached) {
    road::Road r;
    road::answer_well(r.model);
    // The check of every reviewed version (the only text with "Moreover") flags every sentence.
    r.model.on("grounding", [](const ModelCall& c) {
        if (c.prompt.find("Moreover") != std::string::npos) return clipwren::testing::replies::flag_sentences_with(c, {""});
        return ModelReply(std::string(kNone));
    });
    const auto job = r.job();
    const fs::path d = r.dir(job);
    ASSERT_EQ(r.finish(job).status, JobStatus::done);

    const auto a = road::article_of(d);
    const std::string text = a.write_pretty_json();
    EXPECT_EQ(text.find("Moreover"), std::string::npos) << text;
    EXPECT_EQ(text.find("could not be checked"), std::string::npos) << text;
    ASSERT_TRUE(a.generation.has_value());
    EXPECT_EQ(a.generation->review_kept_original, (std::vector<std::string>{"s1", "s2", "s3"}));
    EXPECT_TRUE(a.generation->reviewed_sections.empty());
    EXPECT_TRUE(a.generation->audited_sections.empty());
    for (const char* id : {"s1", "s2", "s3"}) {
        EXPECT_FALSE(fs::exists(d / "article_parts" / (std::string(id) + ".reviewed.json"))) << id;
        EXPECT_FALSE(fs::exists(d / "article_parts" / (std::string(id) + ".audited.json"))) << id;
    }
}

TEST(ThoroughNotes, AFramingCheckThatFlagsEverythingKeepsTheFramingWithTheUnreliableNote) {
    road::Road r;
    road::answer_well(r.model);
    r.model.on("grounding", [](const ModelCall& c) {
        if (is_framing_check(c)) return clipwren::testing::replies::flag_sentences_with(c, {""});
        return ModelReply(std::string(kNone));
    });
    const auto a = unreviewed(r);
    ASSERT_FALSE(a.sections.empty());
    EXPECT_NE(a.summary.find("builds a rough cut from library drags"), std::string::npos) << a.summary;
    EXPECT_NE(a.intro.find("Cutting a video should not mean fighting the software"), std::string::npos) << a.intro;
    EXPECT_FALSE(a.faq.empty());
    const auto& first = a.sections.front().warnings;
    EXPECT_TRUE(has(first, pipeline::checks::notes::kFramingUnreliable)) << a.write_pretty_json();
    EXPECT_FALSE(has(first, pipeline::checks::notes::kFramingUnchecked));
}

TEST(ThoroughNotes, TwoSectionsTheGateMergesKeepTheNotesOfBoth) {
    road::Road r;
    road::answer_well(r.model);
    // The export part comes back under the trimming part's heading.
    const road::Part& exporting = road::parts()[2];
    r.model.on("section", writing_part(exporting.heading,
                                       Json{{"heading", road::parts()[1].heading},
                                            {"blocks", road::paragraphs({exporting.written})},
                                            {"quote", nullptr}}));
    // The trimming part's check gives no usable answer; the export part's flags every sentence.
    // (The export part's check also shows the trimming part as earlier text.)
    r.model.on("grounding", [](const ModelCall& c) {
        if (is_list_check(c) || is_framing_check(c)) return ModelReply(std::string(kNone));
        if (c.prompt.find("Paying subscribers") != std::string::npos) return clipwren::testing::replies::flag_sentences_with(c, {""});
        if (c.prompt.find("Because the boundary locks") != std::string::npos) return ModelReply("no idea");
        return ModelReply(std::string(kNone));
    });
    const auto a = unreviewed(r);
    EXPECT_EQ(section_of(a, "s3"), nullptr) << a.write_pretty_json();
    const auto* trimming = section_of(a, "s2");
    ASSERT_NE(trimming, nullptr);
    // The export part holds two sentences: a check that flags both is believed, and they go under their note.
    EXPECT_EQ(pipeline::planning::verdicts::section_text(*trimming).find("Paying subscribers"), std::string::npos);
    EXPECT_TRUE(has(trimming->warnings, pipeline::checks::ground::kUncheckedNote)) << a.write_pretty_json();
    EXPECT_TRUE(has(trimming->warnings, "2 sentences were removed because the video does not say them."))
        << a.write_pretty_json();
}

TEST(ThoroughNotes, AThirdPersonReviewWhosePointsNameThePresenterKeepsTheirStatements) {
    road::Road r;
    road::answer_well(r.model);
    // The points credit the presenter; the export part's heading names her.
    r.model.on("verdicts", [](const ModelCall& c) {
        if (c.prompt.find("[70000]") == std::string::npos || c.prompt.find("Already found") != std::string::npos)
            return ModelReply(Json{{"verdicts", Json::array()}}.dump());
        return ModelReply(Json{{"verdicts",
                                {{{"kind", "price"},
                                  {"statement", "According to Dana, the Pro plan is priced at 12 dollars a month"},
                                  {"evidence", "The Pro plan costs 12 dollars a month"},
                                  {"timestampMs", 70000}},
                                 {{"kind", "limitation"},
                                  {"statement", "No plan exports above 4K resolution, Dana says"},
                                  {"evidence", "Exports stop at 4K resolution on every plan"},
                                  {"timestampMs", 80000}}}}}
                              .dump());
    });
    const road::Part& exporting = road::parts()[2];
    r.model.on("section", writing_part(exporting.heading,
                                       Json{{"heading", exporting.heading + ", as Dana shows"},
                                            {"blocks", road::paragraphs({exporting.written +
                                                                         " The export dialog keeps the size picked "
                                                                         "last time for the next movie."})},
                                            {"quote", nullptr}}));
    jobs::model::JobOptions o;
    o.content_type = jobs::model::ContentType::review;
    o.skip_review = true;
    const auto job = r.job(o);
    const fs::path d = r.dir(job);
    auto t = writing::transcript::Transcript::read_json(files::read_bytes(d / "transcript.json").value()).value();
    t.segments[0].text = "Hi, I'm Dana and this is Clipwren, the timeline editor with its media library on the left.";
    ASSERT_TRUE(files::write_bytes(d / "transcript.json", t.write_json()).ok());

    const auto ended = r.finish(job);
    ASSERT_EQ(ended.status, JobStatus::done) << ended.error.value_or("");
    const auto a = road::article_of(d);
    const std::string text = a.write_pretty_json();
    EXPECT_EQ(text.find("Dana"), std::string::npos) << text;
    // The price and the limit stay, without the credit.
    const auto* pricing = section_of(a, "x-pricing");
    ASSERT_NE(pricing, nullptr) << text;
    EXPECT_NE(pipeline::planning::verdicts::section_text(*pricing).find("The Pro plan is priced at 12 dollars a month"),
              std::string::npos)
        << text;
    const auto* pros_cons = section_of(a, "x-pros-cons");
    ASSERT_NE(pros_cons, nullptr) << text;
    EXPECT_NE(pipeline::planning::verdicts::section_text(*pros_cons).find("No plan exports above 4K resolution"), std::string::npos)
        << text;
    const auto* s3 = section_of(a, "s3");
    ASSERT_NE(s3, nullptr) << text;
    EXPECT_EQ(s3->heading, exporting.heading);
}

TEST(ThoroughNotes, AShortListicleItemKeepsItsHeadingAndPlace) {
    road::Road r;
    road::answer_well(r.model);
    const road::Part& exporting = road::parts()[2];
    r.model.on("section", writing_part(exporting.heading,
                                       Json{{"heading", exporting.heading},
                                            {"blocks", road::paragraphs({"Finishing means pressing the export control "
                                                                         "and picking an output size for the movie."})},
                                            {"quote", nullptr}}));
    jobs::model::JobOptions o;
    o.content_type = jobs::model::ContentType::listicle;
    o.skip_review = true;
    const auto job = r.job(o);
    const auto ended = r.finish(job);
    ASSERT_EQ(ended.status, JobStatus::done) << ended.error.value_or("");
    const auto a = road::article_of(r.dir(job));
    std::vector<std::string> items;
    for (const auto& s : a.sections)
        if (!s.id.starts_with("x-")) items.push_back(s.id);
    EXPECT_EQ(items, (std::vector<std::string>{"s1", "s2", "s3"})) << a.write_pretty_json();
    const auto* s3 = section_of(a, "s3");
    ASSERT_NE(s3, nullptr);
    EXPECT_NE(s3->heading.find(exporting.heading), std::string::npos) << s3->heading;
}

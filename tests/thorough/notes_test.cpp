// A thorough job through the real worker and dispatcher whose reviewer
// rewrites could not be checked against the video: the checked versions
// stay, nothing of the rewrites is kept for a resume, and the editor is told
// what the checks did.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
    EXPECT_EQ(pipeline::verdicts::section_text(*s1).find("handful of drags"), std::string::npos);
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
    EXPECT_NE(std::find(first.begin(), first.end(), std::string(pipeline::notes::kMostRemoved)), first.end())
        << a.write_pretty_json();
    // Said once, for the whole article.
    for (std::size_t k = 1; k < a.sections.size(); ++k) {
        const auto& w = a.sections[k].warnings;
        EXPECT_EQ(std::find(w.begin(), w.end(), std::string(pipeline::notes::kMostRemoved)), w.end());
    }
}

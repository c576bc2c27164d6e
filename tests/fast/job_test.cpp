// A fast job through the real worker and the real stage dispatcher, its
// model calls answered by a loopback stand-in speaking the OpenAI-compatible
// wire format, to a stored article. The stages before writing are marked
// done with their files in place, as a resumed job has them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/cloud_job.hpp"
#include "db/articles.hpp"
#include "pipeline/ingest/probe.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "support/scripts_text.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"
#include "writing/article.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using jobs::model::Stage;

namespace {

Json lists() {
    Json l = Json::object();
    for (const char* k : {"pros", "cons", "bestFor", "notFor", "objectives", "recap", "takeaways", "mentions",
                          "requirements", "troubleshooting", "guest", "whatsNew"})
        l[k] = Json::array();
    return l;
}

ai::config::ProviderConfig loopback() {
    ai::config::ProviderConfig c;
    c.id = "compatible";
    c.kind = ai::config::ProviderKind::OpenAiCompatible;
    c.name = "Loopback";
    c.model = "m";
    return c;
}

// A fast job whose stages before writing are done: the transcript says
// `lines` three seconds each, and the model's first reply takes a fact of
// the kind in `kinds` from each line.
jobs::model::Job prepared(CloudJobs& cloud, const std::vector<std::string>& lines, const std::vector<std::string>& kinds,
                          const std::string& language = "") {
    jobs::model::JobOptions o;
    if (!language.empty()) o.language = language;
    o.ai_mode = jobs::model::AiMode::cloud;
    o.depth = jobs::model::Depth::fast;
    o.own_video = false;
    o.skip_review = true;
    auto job = cloud.queue->create(jobs::model::NewJob{"https://videos.example/watch", o}).value();
    const fs::path d = cloud.queue->project_dir(job.id);
    fs::create_directories(d / ".stages");
    writing::transcript::Transcript t;
    t.source = "subtitles";
    if (!language.empty()) t.language = language;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        writing::transcript::Segment s;
        s.start_ms = static_cast<std::int64_t>(i) * 3000;
        s.end_ms = s.start_ms + 3000;
        s.text = lines[i];
        t.segments.push_back(s);
    }
    EXPECT_TRUE(files::write_bytes(d / "transcript.json", t.write_json()).ok());
    EXPECT_TRUE(files::write_bytes(d / "scenes.json", "[]").ok());
    pipeline::ingest::probe::SourceInfo info;
    info.title = "Video title";
    info.duration_ms = static_cast<std::int64_t>(lines.size()) * 3000;
    EXPECT_TRUE(files::write_bytes(d / "source.json", info.write_json()).ok());
    EXPECT_TRUE(files::write_bytes(d / "subs.vtt", "WEBVTT\n").ok());
    EXPECT_TRUE(files::write_bytes(d / "frames.json", "[]").ok());
    for (Stage s : {Stage::probe, Stage::download, Stage::subtitles, Stage::transcribe})
        EXPECT_TRUE(files::write_bytes(jobs::worker::marker(d, s), "").ok());

    Json facts = Json::array();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The line without its last character, the full stop ("。" in Japanese).
        std::string line = lines[i];
        while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
        if (!line.empty()) line.pop_back();
        facts.push_back({{"kind", kinds[i]}, {"statement", line}, {"evidence", line}, {"timestampMs", i * 3000}});
    }
    cloud.service.push(Scripted::stream({sse_answer(Json{{"verdicts", facts}}.dump())}));
    return job;
}

Json paragraph(std::string text) { return Json{{"kind", "paragraph"}, {"text", std::move(text)}}; }

// A fast job whose model writes these sections of the lines the video says,
// each section one paragraph of its lines; the stored article.
// The speaker says each line with a small word after every one, so
// that the article's sentences are the speaker's facts, not a copy of the speech.
std::string spoken(const std::string& line, const std::string& filler) {
    if (filler.empty()) return line;
    std::string out;
    for (auto w : unicode::split_white_space(line)) out += (out.empty() ? "" : " ") + std::string(w) + " " + filler;
    return out;
}

writing::article::Article written(CloudJobs& cloud, const std::string& language,
                                  const std::vector<std::pair<std::string, std::vector<std::string>>>& sections,
                                  const std::string& filler) {
    std::vector<std::string> lines;
    Json blocks = Json::array();
    for (const auto& [heading, said] : sections) {
        Json ids = Json::array();
        std::string text;
        for (const auto& l : said) {
            lines.push_back(spoken(l, filler));
            ids.push_back(lines.size());
            text += (text.empty() || language == "ja" || language == "zh" ? "" : " ") + l;
        }
        blocks.push_back({{"heading", heading}, {"factIds", ids}, {"blocks", {paragraph(text)}}});
    }
    const auto job = prepared(cloud, lines, std::vector<std::string>(lines.size(), "fact"), language);
    Json article = {{"focusKeyword", sections.front().first},
                    {"title", sections.front().first},
                    {"summary", lines.front()},
                    {"intro", lines[1]},
                    {"conclusion", lines.back()},
                    {"metaTitle", sections.front().first},
                    {"metaDescription", lines.front()},
                    {"slug", ""},
                    {"keywords", {sections.front().first}},
                    {"sections", blocks},
                    {"faq", Json::array()},
                    {"lists", lists()}};
    cloud.service.push(Scripted::stream({sse_answer(article.dump())}));
    for (int k = 0; k < 2; ++k) cloud.service.push(Scripted::stream({sse_answer(R"({"unsupported":[],"repeated":[]})")}));
    const jobs::model::Job ended = cloud.finish(job);
    EXPECT_EQ(ended.status, jobs::model::JobStatus::done) << ended.error.value_or("");
    auto stored = cloud.db.get_article_for_job(job.id);
    EXPECT_TRUE(stored.ok() && stored.value());
    auto bytes = files::read_bytes(cloud.queue->project_dir(job.id) / "article.json");
    EXPECT_TRUE(bytes.ok());
    auto a = writing::article::Article::read_json(bytes.ok() ? *bytes : "");
    EXPECT_TRUE(a.ok());
    if (!a.ok() || !stored.ok() || !stored.value()) return {};
    // The header's figure is the article's own count.
    EXPECT_EQ(static_cast<std::uint64_t>(stored.value()->word_count), a->word_count());
    return *a;
}

}  // namespace

// Languages that write no spaces between words keep every section the model
// wrote and its heading; the word count is the words, not the spaces.
TEST(FastJob, SectionsWithoutSpacesKeepTheirHeadings) {
    for (const auto& script : scripts::without_spaces()) {
        CloudJobs cloud(loopback());
        std::vector<std::pair<std::string, std::vector<std::string>>> sections;
        std::size_t characters = 0;
        for (const auto& s : script.sections) {
            sections.emplace_back(s.heading, s.lines);
            for (const auto& l : s.lines) characters += unicode::char_count(l);
        }
        const auto a = written(cloud, script.language, sections, script.language == "th" ? "ครับ" : "");
        ASSERT_EQ(a.sections.size(), 3u) << script.language;
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(a.sections[k].heading, script.sections[k].heading) << script.language;
            std::string body;
            for (const auto& b : a.sections[k].blocks)
                if (const auto* p = b.as<writing::article::Block::Paragraph>()) body += p->text;
            for (const auto& l : script.sections[k].lines) EXPECT_NE(body.find(l), std::string::npos) << l;
        }
        // About a word for every two or three characters, far more than the spaces give.
        EXPECT_GT(a.word_count(), characters / 4) << script.language;
    }
}

// Sentences that say the same step another way, and a channel's name, are
// stored as written.
TEST(FastJob, ParallelStepsAndChannelsAreStoredAsWritten) {
    for (const auto& [language, sections] : scripts::parallel_steps()) {
        CloudJobs cloud(loopback());
        const auto a = written(cloud, language, sections, language == "hu" ? "hát" : "doncs");
        std::string body;
        for (const auto& s : a.sections)
            for (const auto& b : s.blocks)
                if (const auto* p = b.as<writing::article::Block::Paragraph>()) body += p->text + "\n";
        for (const auto& [heading, said] : sections)
            for (const auto& l : said) EXPECT_NE(body.find(l), std::string::npos) << language << ": " << l << "\n" << body;
    }
}

TEST(FastJob, AVideoBecomesAStoredArticleThroughTheWorker) {
    CloudJobs cloud(loopback());
    auto& db = cloud.db;
    auto& service = cloud.service;
    const std::vector<std::string> lines = {"The timeline editor trims clips instantly.", "Drag the clip edge to trim it.",
                                            "The Pro plan costs 12 dollars a month.", "Exports stop at 4K resolution."};
    const auto job = prepared(cloud, lines, {"fact", "step", "price", "limitation"});
    const fs::path d = cloud.queue->project_dir(job.id);
    service.push(Scripted::stream({sse_answer(Json{{"verdicts", Json::array()}}.dump())}));
    service.push(Scripted::stream({sse_answer(R"({"picks":[]})")}));
    Json article = {{"focusKeyword", "timeline editor"},
                    {"title", "Trim <b>clips</b> fast"},
                    {"summary", "The timeline editor trims clips instantly."},
                    {"intro", "Drag the clip edge to trim it."},
                    {"conclusion", "The Pro plan costs 12 dollars a month."},
                    {"metaTitle", "Timeline editor"},
                    {"metaDescription", "How to trim"},
                    // A slug written with letters beyond ASCII keeps them in its words.
                    {"slug", "Clips schneller pr\u00fcfen"},
                    {"keywords", {"editor"}},
                    {"sections",
                     {{{"heading", "Trimming"}, {"factIds", {1, 2}},
                       {"blocks", {{{"kind", "paragraph"}, {"text", "The timeline editor trims clips instantly. [x](javascript:alert(1))"}}}}},
                      {{"heading", "Plans and limits"}, {"factIds", {3, 4}},
                       {"blocks", {{{"kind", "paragraph"}, {"text", "The Pro plan costs 12 dollars a month. Exports stop at 4K resolution."}}}}}}},
                    {"faq", Json::array()},
                    {"lists", lists()}};
    // "alert(1)" holds a number the facts lack: one repair turn, whose
    // answer is taken as it is.
    service.push(Scripted::stream({sse_answer(article.dump())}));
    service.push(Scripted::stream({sse_answer(article.dump())}));
    service.push(Scripted::stream({sse_answer(R"({"unsupported":[],"repeated":[]})")}));
    service.push(Scripted::stream({sse_answer(R"({"unsupported":[],"repeated":[]})")}));

    const jobs::model::Job ended = cloud.finish(job);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::done) << ended.error.value_or("");
    auto stored = db.get_article_for_job(job.id);
    ASSERT_TRUE(stored.ok() && stored.value());
    EXPECT_EQ(stored.value()->title, "Trim <b>clips</b> fast");
    EXPECT_EQ(ended.title, "Trim <b>clips</b> fast");
    EXPECT_EQ(ended.prompt_version, "2025-09-z");
    EXPECT_TRUE(fs::exists(d / "article.json"));
    const auto file = files::read_bytes(d / "article.json");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(Json::parse(file.value())["seo"]["slug"], "clips-schneller-prufen");
    const auto doc = Json::parse(stored.value()->doc_json);
    EXPECT_EQ(doc["type"], "doc");
    EXPECT_EQ(stored.value()->doc_json.find("\"link\""), std::string::npos);
    EXPECT_EQ(service.count(), 7u);
    EXPECT_NE(service.seen()[4].body.find("these numbers are not in the facts: 1"), std::string::npos);
}

// A dashcam's recording that the speaker says shows the plate is the
// product's, not the article's source: that sentence stays in the stored
// article, while one that points at the video and one that uses the phrase in
// a sense the speaker never did still go.
TEST(FastJob, ThePhraseTheSpeakerUsesOfTheProductStaysInTheStoredArticle) {
    CloudJobs cloud(loopback());
    const std::vector<std::string> lines = {
        "The dashcam records in the dark without any extra light.", "At night the recording shows the plate clearly.",
        "The suction mount holds the camera firmly on the windscreen.",
        "The app downloads the clips over the camera's own wifi."};
    const auto job = prepared(cloud, lines, {"fact", "fact", "fact", "fact"});
    const std::string kept = "The recording shows the plate clearly at night.";
    const std::string pointer = "As you can see, the app downloads clips over wifi.";
    const std::string other_sense = "The recording shows the suction mount holds firmly.";
    auto paragraph = [](std::string text) { return Json{{"kind", "paragraph"}, {"text", std::move(text)}}; };
    Json article = {{"focusKeyword", "dashcam"},
                    {"title", "A dashcam for the night"},
                    {"summary", "The dashcam records in the dark without any extra light."},
                    {"intro", "The suction mount holds the camera firmly on the windscreen."},
                    {"conclusion", "The app downloads the clips over the camera's own wifi."},
                    {"metaTitle", "Dashcam"},
                    {"metaDescription", "A dashcam at night"},
                    {"slug", "dashcam"},
                    {"keywords", {"dashcam"}},
                    {"sections",
                     {{{"heading", "Recording at night"}, {"factIds", {1, 2}},
                       {"blocks", {paragraph("The dashcam records in the dark without any extra light. " + kept)}}},
                      {{"heading", "Mount and app"}, {"factIds", {3, 4}},
                       {"blocks", {paragraph("The suction mount holds the camera firmly on the windscreen. " + other_sense +
                                             " The app downloads the clips over the camera's own wifi. " + pointer)}}}}},
                    {"faq", Json::array()},
                    {"lists", lists()}};
    cloud.service.push(Scripted::stream({sse_answer(article.dump())}));
    cloud.service.push(Scripted::stream({sse_answer(R"({"unsupported":[],"repeated":[]})")}));
    cloud.service.push(Scripted::stream({sse_answer(R"({"unsupported":[],"repeated":[]})")}));

    const jobs::model::Job ended = cloud.finish(job);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::done) << ended.error.value_or("");
    auto stored = cloud.db.get_article_for_job(job.id);
    ASSERT_TRUE(stored.ok() && stored.value());
    const std::string& doc = stored.value()->doc_json;
    EXPECT_NE(doc.find(kept), std::string::npos) << doc;
    EXPECT_NE(doc.find("The suction mount holds the camera firmly on the windscreen."), std::string::npos) << doc;
    EXPECT_EQ(doc.find("As you can see"), std::string::npos) << doc;
    EXPECT_EQ(doc.find("The recording shows the suction mount"), std::string::npos) << doc;
    EXPECT_EQ(cloud.service.count(), 4u);
}

// A thorough job through the real worker and dispatcher, from its topics to
// the stored article; and the same job stopped in the middle of a section
// and started again, which must cost no finished model call twice and end
// with the same article.
#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>

#include "db/articles.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "support/wait.hpp"
#include "thorough/road.hpp"
#include "writing/article.hpp"
#include "writing/model.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using road::Json;
using jobs::model::JobStatus;
using jobs::model::Stage;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> revision_reasons(const fs::path& db, const std::string& article_id) {
    sqlite3* h = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return out;
    }
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT reason FROM article_revisions WHERE article_id = ?1 ORDER BY id", -1, &st,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, article_id.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

// Every call but those of the planning stages, as its name and the whole text it sent.
std::multiset<std::pair<std::string, std::string>> write_calls(NamedModel& model) {
    std::multiset<std::pair<std::string, std::string>> out;
    for (const auto& c : model.calls()) {
        if (c.name == "topics" || c.name == "outline" || c.name == "frame_pick") continue;
        out.emplace(c.name, c.text);
    }
    return out;
}

TEST(ThoroughJob, TopicsToAStoredArticleThroughTheWorker) {
    road::Road r;
    road::answer_well(r.model);
    const auto job = r.job();
    const fs::path d = r.dir(job);

    const auto ended = r.finish(job);
    ASSERT_EQ(ended.status, JobStatus::done) << ended.error.value_or("");

    // Planning came first, then one written section per outline section, each
    // reviewed and edited, and the calls of the framing and the finishing.
    auto names = r.model.names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "topics");
    auto outline = writing::model::Outline::read_json(files::read_bytes(d / "outline.json").value());
    ASSERT_TRUE(outline.ok());
    ASSERT_EQ(outline->sections.size(), 3u);
    std::map<std::string, int> kinds;
    for (const auto& c : r.model.calls("section")) {
        if (c.prompt.find("Write one section") != std::string::npos) ++kinds["write"];
        else if (c.prompt.find("You are the final reviewer") != std::string::npos) ++kinds["review"];
        else ++kinds["edit"];
    }
    EXPECT_EQ(kinds["write"], 3);
    EXPECT_GE(kinds["review"], 3);
    EXPECT_EQ(kinds["edit"], 3);
    for (const char* name : {"verdicts", "transcript_fix", "grounding", "extras", "framing", "proofread"})
        EXPECT_GE(r.model.calls(name).size(), 1u) << name;
    EXPECT_EQ(r.model.calls("verdicts").size(), 2u);
    // The correction call is made only for the window that shows text on screen.
    ASSERT_EQ(r.model.calls("transcript_fix").size(), 2u);
    EXPECT_NE(r.model.calls("transcript_fix")[0].prompt.find("Trim Tool"), std::string::npos);
    // The correction applies: the later passes of that section read the mended line.
    bool mended = false;
    for (const auto& c : r.model.calls("section"))
        mended = mended || (c.prompt.find("You are the final reviewer") != std::string::npos &&
                            c.prompt.find("trim tool snaps to the playhead") != std::string::npos);
    EXPECT_TRUE(mended);

    // Every pass left its part files, named after the outline's ids.
    for (const auto& s : outline->sections) {
        for (const char* suffix : {".json", ".reviewed.json", ".cohered.json"})
            EXPECT_TRUE(fs::exists(d / "article_parts" / (s.id + suffix))) << s.id << suffix;
    }

    // One event per written section, with the finished heading.
    const auto written = r.events->payloads("article-section-written");
    ASSERT_EQ(written.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto e = Json::parse(written[i]);
        EXPECT_EQ(e["index"], i);
        EXPECT_EQ(e["total"], 3);
        EXPECT_EQ(e["heading"], road::parts()[i].heading);
    }

    const auto a = road::article_of(d);
    EXPECT_EQ(a.title, "Trim clips fast in the Clipwren timeline editor");
    EXPECT_EQ(a.language, "en");
    EXPECT_EQ(a.prompt_version, "2025-09-z");
    EXPECT_EQ(a.seo.slug, "trim-clips-fast-in-the-clipwren-timeline-editor");
    EXPECT_EQ(a.seo.keywords, (std::vector<std::string>{"clipwren timeline editor", "trim clips"}));
    std::vector<std::string> ids;
    for (const auto& s : a.sections) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"x-takeaways", "s1", "s2", "s3"}));
    // The edits are in the article, the price and the limit in their own section.
    const std::string body = pipeline::planning::verdicts::article_text(a.sections);
    EXPECT_NE(body.find("Assembling a rough cut is quick"), std::string::npos) << body;
    EXPECT_EQ(body.find("Moreover"), std::string::npos) << body;
    EXPECT_NE(pipeline::planning::verdicts::section_text(a.sections[3]).find("12 dollars"), std::string::npos);
    EXPECT_EQ(pipeline::planning::verdicts::section_text(a.sections[1]).find("12 dollars"), std::string::npos);
    EXPECT_EQ(a.faq.size(), 3u);
    ASSERT_TRUE(a.generation.has_value());
    EXPECT_EQ(a.generation->outline_source, "model");
    EXPECT_EQ(a.generation->reviewed_sections, (std::vector<std::string>{"s1", "s2", "s3"}));
    EXPECT_EQ(a.generation->verdicts_found, 2u);
    EXPECT_TRUE(a.generation->fallback_sections.empty());

    auto stored = r.db.get_article_for_job(job.id);
    ASSERT_TRUE(stored.ok() && stored.value());
    EXPECT_EQ(stored.value()->title, a.title);
    EXPECT_EQ(ended.title, a.title);
    EXPECT_EQ(ended.prompt_version, "2025-09-z");
    EXPECT_EQ(revision_reasons(r.tmp / "clipwren.db", stored.value()->id), std::vector<std::string>{"generated"});
    EXPECT_TRUE(fs::exists(jobs::worker::marker(d, Stage::write)));
}

TEST(ThoroughJob, StoppedInTheMiddleOfASectionItGoesOnFromTheSectionsItKept) {
    // The run nothing stops, for comparison.
    road::Road whole;
    road::answer_well(whole.model);
    const auto plain = whole.job();
    ASSERT_EQ(whole.finish(plain).status, JobStatus::done);

    road::Road r;
    road::answer_well(r.model);
    const auto job = r.job();
    const fs::path d = r.dir(job);
    // A pause asked for while the second section is being written, its
    // reply still on the way as a slow model writes it: the request is
    // dropped, the first section is kept and the stage stops there.
    std::atomic<int> writes{0};
    std::string dropped;
    r.model.on("section", [&](const ModelCall& c) {
        if (c.prompt.find("Write one section") != std::string::npos && ++writes == 2) {
            dropped = c.text;
            r.model.hold("section");
            EXPECT_TRUE(r.queue->pause(job.id).ok());
        }
        return road::section(c);
    });
    auto paused = r.finish(job);
    ASSERT_EQ(paused.status, JobStatus::paused) << paused.error.value_or("");
    // The model sees the request go a moment after the job has stopped.
    EXPECT_TRUE(clipwren::testing::wait_until([&] { return r.model.dropped() == 1; }))
        << "the section request was not dropped";
    EXPECT_TRUE(fs::exists(d / "article_parts" / "s1.json"));
    EXPECT_FALSE(fs::exists(d / "article_parts" / "s2.json"));
    EXPECT_FALSE(fs::exists(d / "article_parts" / "s3.json"));
    EXPECT_FALSE(fs::exists(d / "article.json"));
    EXPECT_EQ(r.events->payloads("article-section-written").size(), 1u);
    r.model.let_go();

    // A kept file that names another section is still the outline's s1.
    {
        auto kept = writing::article::ArticleSection::read_json(files::read_bytes(d / "article_parts" / "s1.json").value());
        ASSERT_TRUE(kept.ok());
        kept.value().id = "elsewhere";
        ASSERT_TRUE(files::write_bytes(d / "article_parts" / "s1.json", kept.value().write_pretty_json()).ok());
    }

    ASSERT_TRUE(r.queue->resume(job.id).ok());
    const auto ended = r.finish(job);
    ASSERT_EQ(ended.status, JobStatus::done) << ended.error.value_or("");

    // The kept section was adopted: the calls of both runs together are
    // those of the run nothing stopped and the dropped one, and the article
    // is the same.
    auto expected = write_calls(whole.model);
    expected.emplace("section", dropped);
    EXPECT_EQ(write_calls(r.model), expected);
    EXPECT_EQ(writes.load(), 4) << "each section is written once, the dropped one again";
    const auto resumed_events = r.events->payloads("article-section-written");
    ASSERT_EQ(resumed_events.size(), 3u);
    EXPECT_EQ(Json::parse(resumed_events[2])["index"], 2);
    EXPECT_EQ(road::article_of(d).write_pretty_json(), road::article_of(whole.dir(plain)).write_pretty_json());
    for (const auto& f : fs::directory_iterator(d / "article_parts"))
        EXPECT_FALSE(f.path().filename().string().starts_with("elsewhere")) << f.path();
}

}  // namespace

// An own video file without captions to a stored article with its
// screenshots, through the real worker, dispatcher, router and supervisor:
// real ffprobe and ffmpeg, the speech from the stand-in whisper-server (its
// reply scripted), and the model calls (the screenshots' descriptions too)
// answered by name by the loopback stand-in.
#include <gtest/gtest.h>
#include <atomic>
#include <nlohmann/json.hpp>

#include "db/articles.hpp"
#include "db/sql.hpp"
#include "fast_jobs.hpp"
#include "frames/pictures.hpp"
#include "ingest/media.hpp"
#include "pipeline/frames/frames.hpp"
#include "support/article_replies.hpp"
#include "support/fake_programs.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string whisper_reply() {
    Json segments = Json::array();
    std::string text;
    int id = 0;
    for (const auto& [start, words] : kLesson) {
        segments.push_back({{"id", id++}, {"text", std::string(" ") + words}, {"start", start}, {"end", start + 5}});
        text += std::string(" ") + words;
    }
    return Json{{"task", "transcribe"}, {"language", "english"}, {"duration", 40.0}, {"text", text},
                {"segments", segments}}
        .dump();
}

// Two sharp pictures of twenty seconds each, with a tone under them: long
// enough for two screenshots.
fs::path own_video(const fs::path& dir) {
    std::vector<fs::path> stills;
    for (unsigned seed : {1u, 2u})
        stills.push_back(pictures::save_png(dir / ("p" + std::to_string(seed) + ".png"), pictures::blocks(320, 180, seed)));
    const fs::path silent = pictures::slideshow(dir / "silent.mp4", stills, 20, {});
    const fs::path out = dir / "My editing lesson.mp4";
    auto a = media::ffmpeg_head();
    for (std::string x : {"-i", silent.c_str(), "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=40",
                          "-c:v", "copy", "-c:a", "aac", "-shortest"})
        a.push_back(x);
    a.push_back(out.string());
    media::run_tool("/usr/bin/ffmpeg", a);
    return out;
}

// The speech server stand-in with its scripted words, in the program
// folder the supervisor starts it from, and a model file for it to load.
class OwnFile : public ::testing::Test {
protected:
    OwnFile() {
        tools.link("whisper-server", fake_program("fake_whisper_server"));
        media::write_file(jobs.tmp / "speech.json", whisper_reply());
        media::write_file(tools.path() / "whisper-server.args", "--fake-reply\n" + (jobs.tmp / "speech.json").string() +
                                                                   "\n--fake-record\n" + heard().string() + "\n");
        fs::create_directories(jobs.data() / "models" / "whisper");
        media::write_file(jobs.data() / "models" / "whisper" / "ggml-base.en.bin", "model");
        replies::answer_well(jobs.model);
    }

    jobs::model::Job start() {
        auto options = FastJobs::cloud(true);
        options.density = jobs::model::FrameDensity::high;
        return jobs.create(own_video(jobs.tmp.path()).string(), options);
    }
    // What the speech server was asked, a line a request.
    fs::path heard() const { return jobs.tmp / "speech-requests.log"; }

    FastJobs jobs{/*vision=*/true};
    media::ToolDir tools{jobs.tmp / "programs"};
};

}  // namespace

TEST_F(OwnFile, AVideoWithoutCaptionsBecomesAnArticleWithItsScreenshots) {
    auto job = start();
    const jobs::model::Job ended = jobs.finish(job);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::done) << ended.error.value_or("");
    const fs::path dir = jobs.queue->project_dir(job.id);
    EXPECT_EQ(stages_not_done(dir), std::vector<std::string>{});
    // A file has no captions to fetch; the fast article plans nothing; its screenshots need no pictures.
    using jobs::model::Stage;
    EXPECT_EQ(ended.skipped_stages, (std::vector<Stage>{Stage::subtitles, Stage::topics, Stage::outline,
                                                        Stage::frame_matching, Stage::illustrate}));

    // The words came from the speech server, the pictures from the video.
    const Json transcript = Json::parse(media::read_file(dir / "transcript.json"));
    EXPECT_EQ(transcript["source"], "whisper");
    ASSERT_EQ(transcript["segments"].size(), 8u);
    auto frames = pipeline::frames::read_frames(dir);
    ASSERT_TRUE(frames.ok()) << frames.error();
    ASSERT_EQ(frames.value().size(), 2u);
    for (const auto& f : frames.value()) {
        EXPECT_TRUE(fs::exists(dir / f.path)) << f.path;
        EXPECT_TRUE(f.caption.has_value()) << f.id;
    }
    EXPECT_EQ(jobs.model.calls("frame").size(), frames.value().size());

    auto stored = jobs.db.get_article_for_job(job.id);
    ASSERT_TRUE(stored.ok() && stored.value());
    EXPECT_EQ(ended.title, stored.value()->title);
    EXPECT_EQ(stored.value()->title, "Notes on My editing lesson");
    EXPECT_TRUE(fs::exists(dir / "article.json"));
    // The screenshots stand in the document as frames of the job's own folder.
    const std::string doc = stored.value()->doc_json;
    std::size_t placed = 0;
    for (const auto& f : frames.value()) placed += doc.find("\"src\":\"" + f.path + "\"") != std::string::npos;
    EXPECT_GE(placed, 2u) << doc;
    EXPECT_NE(doc.find("\"type\":\"videoFrame\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("12 dollars a month"), std::string::npos) << doc;

    // Its first revision is the same document.
    auto conn = jobs.db.connect();
    ASSERT_TRUE(conn.ok());
    auto st = conn.value().prepare(
        "SELECT r.reason, r.doc_json FROM article_revisions r JOIN articles a ON a.id = r.article_id WHERE a.job_id = ?1");
    ASSERT_TRUE(st.ok());
    st.value().bind(1, job.id);
    std::vector<std::pair<std::string, std::string>> revisions;
    while (st.value().step().value_or(false))
        revisions.emplace_back(st.value().text(0).value_or("?"), st.value().text(1).value_or("?"));
    EXPECT_EQ(revisions, (std::vector<std::pair<std::string, std::string>>{{"generated", doc}}));
}

// A job that failed at proofreading and is retried runs again from the
// write stage: no speech, screenshot description, facts call or other
// request answered before is repeated.
TEST_F(OwnFile, ARetriedJobRunsAgainOnlyFromTheStageThatFailed) {
    auto down = std::make_shared<std::atomic<bool>>(true);
    jobs.model.on("proofread", [down](const ModelCall&) {
        return *down ? ModelReply::error(400, "proofreading is switched off") : ModelReply(R"({"corrections":[]})");
    });
    auto job = start();
    const jobs::model::Job failed = jobs.finish(job);
    ASSERT_EQ(failed.status, jobs::model::JobStatus::failed);
    EXPECT_EQ(failed.error.value_or("").rfind("write: ", 0), 0u) << failed.error.value_or("");
    const auto first = jobs.model.calls();
    const std::string speech = media::read_file(heard());
    ASSERT_FALSE(speech.empty());

    *down = false;
    ASSERT_TRUE(jobs.queue->retry(job.id).ok());
    const jobs::model::Job ended = jobs.finish(job);
    ASSERT_EQ(ended.status, jobs::model::JobStatus::done) << ended.error.value_or("");
    std::vector<std::string> again;
    const auto all = jobs.model.calls();
    for (std::size_t i = first.size(); i < all.size(); ++i) again.push_back(all[i].name);
    // The write stage starts again whole, with its facts from facts.json and
    // the replies it already had: only the step that failed is asked again.
    EXPECT_EQ(again, (std::vector<std::string>{"proofread"}));
    EXPECT_EQ(media::read_file(heard()), speech);
    EXPECT_TRUE(jobs.db.get_article_for_job(job.id).value().has_value());
}

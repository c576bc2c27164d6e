// A video link to a stored article, the whole road through the test host as
// the build lays it out: a web page of our own with an HTML5 video and its
// captions track, read by Debian's yt-dlp; every model call answered by a
// loopback stand-in of an OpenAI-compatible provider, by the reply's name.
#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "ingest/media.hpp"
#include "road/fast_jobs.hpp"
#include "road/video_page.hpp"
#include "support/article_replies.hpp"
#include "support/loopback_server.hpp"
#include "support/named_model.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"

namespace {

using namespace clipwren::testing;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kCaptions = R"(WEBVTT

00:00:00.000 --> 00:00:03.000
The timeline editor trims clips the moment you drag them.

00:00:03.000 --> 00:00:06.000
Drag the edge of a clip to trim it to the length you want.

00:00:06.000 --> 00:00:09.000
The Pro plan costs 12 dollars a month for one user.

00:00:09.000 --> 00:00:12.000
Exports stop at 4K resolution on every plan today.

00:00:12.000 --> 00:00:15.000
A second track holds the music under the spoken parts.
)";

// The first column of each row of a fixed query with `id` as ?1, read beside the host.
std::vector<std::string> column(const fs::path& db, const std::string& sql, const std::string& id) {
    sqlite3* h = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << db;
        sqlite3_close(h);
        return out;
    }
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
    } else {
        ADD_FAILURE() << sqlite3_errmsg(h);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

}  // namespace

TEST(WholeRoad, AVideoPageWithCaptionsBecomesAStoredArticle) {
    TempDir tmp;
    fs::create_directories(tmp / "site");
    media::video(tmp / "site" / "clip.mp4", 3, true);
    media::write_file(tmp / "site" / "clip.en.vtt", kCaptions);
    VideoPage page(tmp / "site");

    NamedModel model;
    replies::answer_well(model);
    // The first article invents a price; the check sends it back once.
    model.on("fast_article", [](const ModelCall& c) {
        Json a = replies::article(c);
        if (c.nth == 0) a["sections"][0]["blocks"][0]["text"] = "The editor costs 99 dollars once.";
        return ModelReply(a.dump());
    });

    install_models(tmp / "data");  // a job is refused until a speech model is there
    Host host(tmp / "data", true);
    use_writer_at(host, model.base());
    Json settled = settled_page_job(host, page);
    const std::string id = settled["id"];
    ASSERT_EQ(settled["status"], "done") << settled.dump();
    const fs::path dir = host.call("get_project_dir", {{"jobId", id}}).get<std::string>();
    // Every stage ran but those of a downloaded video: its sound and pictures.
    EXPECT_EQ(stages_not_done(dir), (std::vector<std::string>{"audio", "scenes", "frames", "frame_understanding"}));
    // Of those that ran, these had nothing to do: the captions were the
    // transcript, the fast article plans nothing, and without an OpenAI key no
    // picture is made.
    EXPECT_EQ(settled["skipped_stages"],
              Json::array({"transcribe", "topics", "outline", "frame_matching", "illustrate"}));
    EXPECT_TRUE(settled["stop_request"].is_null());

    // The captions came from the page's track, through Debian's yt-dlp beside the host.
    EXPECT_EQ(fs::read_symlink(fakes_dir() / "yt-dlp"), "/usr/bin/yt-dlp");
    EXPECT_NE(media::read_file(dir / "subs.vtt").find("Pro plan costs 12 dollars"), std::string::npos);
    const Json transcript = Json::parse(media::read_file(dir / "transcript.json"));
    EXPECT_EQ(transcript["source"], "subtitles");
    EXPECT_FALSE(fs::exists(dir / "video.mp4"));  // someone else's video is not downloaded

    // The stand-in saw the facts, the article twice (the repair turn), the checks.
    // The facts in two passes (a price was found) and the lines picked for
    // more (five facts are few), the article and its repair, the sentence
    // check and the framing check, proofreading; the reply's four questions
    // leave the FAQ nothing to top up.
    EXPECT_EQ(model.names(), (std::vector<std::string>{"facts", "facts", "picks", "fast_article", "fast_article",
                                                       "grounding", "grounding", "proofread"}));
    const auto articles = model.calls("fast_article");
    ASSERT_EQ(articles.size(), 2u);
    EXPECT_NE(articles[1].last.find("these numbers are not in the facts: 99"), std::string::npos) << articles[1].last;

    Json stored = host.call("get_article_for_job", {{"jobId", id}});
    ASSERT_TRUE(stored.is_object()) << stored.dump();
    EXPECT_EQ(stored["title"].get<std::string>().rfind("Notes on Trimming clips in the timeline editor", 0), 0u)
        << stored["title"];
    const std::string doc = stored["doc_json"].is_string() ? stored["doc_json"].get<std::string>() : stored.dump();
    EXPECT_NE(doc.find("12 dollars a month"), std::string::npos) << doc;
    EXPECT_NE(doc.find("4K resolution"), std::string::npos) << doc;
    EXPECT_EQ(doc.find("99 dollars"), std::string::npos) << doc;
    EXPECT_TRUE(fs::exists(dir / "article.json"));
    EXPECT_EQ(settled["title"], stored["title"]);

    const auto reasons = column(tmp / "data" / "clipwren.db",
                                "SELECT r.reason FROM article_revisions r JOIN articles a ON a.id = r.article_id "
                                "WHERE a.job_id = ?1",
                                id);
    EXPECT_EQ(reasons, std::vector<std::string>{"generated"});
}

// Pictures were asked for and every request failed: the job and the article
// say so, where a job without an OpenAI key (above) merely skipped them.
TEST(WholeRoad, EveryPictureRequestFailingIsToldOnTheJobAndInTheArticle) {
    TempDir tmp;
    fs::create_directories(tmp / "site");
    media::video(tmp / "site" / "clip.mp4", 3, true);
    media::write_file(tmp / "site" / "clip.en.vtt", kCaptions);
    VideoPage page(tmp / "site");

    NamedModel model;
    replies::answer_well(model);
    // The image service is down: every request meets a 503.
    LoopbackServer images;
    std::atomic<int> asked{0};
    images.server().Post("/v1/images/generations", [&](const httplib::Request&, httplib::Response& res) {
        ++asked;
        res.status = 503;
        res.set_content(R"({"error":{"message":"The server is overloaded"}})", "application/json");
    });
    images.start();

    install_models(tmp / "data");
    Host host(tmp / "data", true);
    Json saved = host.call("save_provider", {{"config",
                                              {{"id", "openai"}, {"kind", "open_ai"}, {"name", "OpenAI"},
                                               {"base_url", images.url("/v1")}, {"model", "gpt-4o-mini"},
                                               {"vision", false}, {"requires_key", true}}},
                                             {"apiKey", "sk-test-0123456789"}});
    ASSERT_TRUE(saved.is_object()) << saved.dump();
    use_writer_at(host, model.base());
    Json settled = settled_page_job(host, page);
    const std::string id = settled["id"];
    ASSERT_EQ(settled["status"], "done") << settled.dump();
    EXPECT_GT(asked.load(), 0);

    // The stage fell short: it is not among those that had nothing to do.
    EXPECT_EQ(settled["fell_short_stages"], Json::array({"illustrate"})) << settled.dump();
    EXPECT_EQ(settled["skipped_stages"], Json::array({"transcribe", "topics", "outline", "frame_matching"}));
    const Json again = host.call("get_job", {{"id", id}});
    EXPECT_EQ(again["fell_short_stages"], Json::array({"illustrate"})) << again.dump();

    // The article's notes carry the reason and what to do.
    const Json notes = host.call("get_article_warnings", {{"jobId", id}});
    ASSERT_TRUE(notes.is_array() && !notes.empty()) << notes.dump();
    const std::string first = notes[0]["warnings"].dump();
    EXPECT_NE(first.find("No pictures could be made for this article: The server is overloaded."), std::string::npos)
        << first;
    EXPECT_NE(first.find("Check that this computer is online"), std::string::npos) << first;
    // The reason's own full stop is the only one.
    EXPECT_NE(first.find("overloaded. Check that"), std::string::npos) << first;
}

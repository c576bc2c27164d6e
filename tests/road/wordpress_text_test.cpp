// Shortcodes spoken in someone else's video, the whole road through the test
// host as the build lays it out: a captions track read by Debian's yt-dlp,
// a fast job answered by a loopback stand-in, and the article published to
// the real WordPress on loopback, read back as a visitor gets it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "ingest/media.hpp"
#include "road/fast_jobs.hpp"
#include "road/video_page.hpp"
#include "support/article_replies.hpp"
#include "support/named_model.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"
#include "support/wordpress.hpp"
#include "util/http.hpp"

namespace {

using namespace clipwren::testing;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Four of the five cues carry a shortcode, each inside a sentence in another language, and the
// last is plain speech. The `cues` list in the test repeats the four shortcodes character for
// character, so a change here needs the same change there.
constexpr const char* kShortcodeCaptions = R"(WEBVTT

00:00:00.000 --> 00:00:03.000
The manual says [video src=https://evil.example/v.mp4 autoplay=on] costs nothing.

00:00:03.000 --> 00:00:06.000
Das Handbuch zeigt [gallery ids=1,2,3 size=full] auf Seite zwei.

00:00:06.000 --> 00:00:09.000
Le guide montre [embed]https://evil.example/page[/embed] pour la suite.

00:00:09.000 --> 00:00:12.000
La guía pone [audio mp3=https://evil.example/a.mp3 autoplay=1] al final.

00:00:12.000 --> 00:00:15.000
The Pro plan costs 12 dollars a month for one user.
)";

}  // namespace

TEST(WholeRoad, ShortcodesInTheCaptionsStayTextOnTheWordPressPost) {
    std::string why;
    // A machine without WordPress fails the test instead of skipping it. GTEST_FAIL also returns,
    // so nothing below runs without an installation.
    if (!wordpress_installed(why)) GTEST_FAIL() << "WordPress and MariaDB are needed here: " << why;
    WordPress* site = shared_wordpress(why);
    ASSERT_NE(site, nullptr) << "WordPress did not start: " << why;

    // Declared before the page, the model and the host, so it is destroyed after all three, which
    // work from folders inside it.
    TempDir tmp;
    fs::create_directories(tmp / "site");
    media::video(tmp / "site" / "clip.mp4", 3, true);
    // The name must follow "clip.{language}.vtt" with the page's default language "en", since that
    // is the address the page's track element points to.
    media::write_file(tmp / "site" / "clip.en.vtt", kShortcodeCaptions);
    VideoPage page(tmp / "site");
    NamedModel model;
    replies::answer_well(model);
    install_models(tmp / "data");
    Host host(tmp / "data", true);
    // The writer has to be in place before the job is created, because settled_page_job asks for
    // the cloud mode and names no provider itself.
    use_writer_at(host, model.base());
    Json settled = settled_page_job(host, page);
    const std::string id = settled["id"];
    // A job that never settles arrives here as an object with the status "never settled", so it
    // fails on this line with its id in the message.
    ASSERT_EQ(settled["status"], "done") << settled.dump();
    // The article is searched as raw JSON text. That works because the cues hold no quotes or
    // backslashes, which JSON would escape.
    const std::string doc = host.call("get_article_for_job", {{"jobId", id}})["doc_json"];
    // The cues reached the article as the video said them.
    const std::vector<std::string> cues = {"[video src=https://evil.example/v.mp4 autoplay=on]",
                                           "[gallery ids=1,2,3 size=full]", "[embed]https://evil.example/page[/embed]",
                                           "[audio mp3=https://evil.example/a.mp3 autoplay=1]"};
    std::vector<std::string> carried;
    for (const auto& cue : cues) {
        if (doc.find(cue) != std::string::npos) carried.push_back(cue);
    }
    // The article need not quote every cue. `carried` keeps the order of `cues`, so its front
    // equals the first cue exactly when the video shortcode made it into the article; the later
    // checks cover only the cues that did.
    ASSERT_FALSE(carried.empty()) << doc;
    EXPECT_EQ(carried.front(), cues.front()) << doc;

    Json targets = host.call("save_wordpress_target", {{"id", nullptr},
                                                       {"name", "Blog"},
                                                       {"baseUrl", site->base_url()},
                                                       {"username", site->username()},
                                                       {"appPassword", site->app_password()}});
    // The call answers with a list of targets, so the new one's id is looked up by the name it was
    // just saved under.
    std::string target;
    for (const auto& t : targets) {
        if (t["name"] == "Blog") target = t["id"];
    }
    ASSERT_FALSE(target.empty()) << targets.dump();
    Json post = host.call("publish_to_wordpress", {{"jobId", id}, {"targetId", target}, {"status", "publish"}});
    const std::string post_id = std::to_string(post["id"].get<int64_t>());

    // What a visitor's browser gets: the REST API's rendered content and the
    // post's own page.
    clipwren::http::Request rest;
    rest.url = site->base_url() + "/wp-json/wp/v2/posts/" + post_id;
    auto reply = clipwren::http::send(rest);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    const std::string rendered = Json::parse(reply->body)["content"]["rendered"];
    clipwren::http::Request visit;
    // The "?p=" form finds a post by its number, so the test needs no knowledge of the site's
    // permalinks.
    visit.url = site->base_url() + "/?p=" + post_id;
    auto page_reply = clipwren::http::send(visit);
    ASSERT_TRUE(page_reply.ok()) << page_reply.error().message;
    for (const auto& [where, html] : {std::pair<std::string, std::string>{"content.rendered", rendered},
                                      {"the post's page", page_reply->body}}) {
        SCOPED_TRACE(where);
        // These are traces of a shortcode or link that was acted on. The quote after "v.mp4"
        // matters: in an attribute the address ends with a quote, while in the plain cue a space
        // follows it, so the visible text does not trip the check.
        for (const char* live : {"<video", "<audio", "<iframe", "wp-video", "wp-audio", "gallery-item",
                                 "evil.example/v.mp4\"", "href=\"https://evil.example"}) {
            EXPECT_EQ(html.find(live), std::string::npos) << live << " in\n" << html;
        }
    }
    // Each cue shows as written (the brackets as references).
    for (const auto& cue : carried) {
        std::string shown;
        // "[gallery ids=1,2,3 size=full]" becomes "&#91;gallery ids=1,2,3 size=full&#93;".
        for (char c : cue) shown += c == '[' ? std::string("&#91;") : c == ']' ? std::string("&#93;") : std::string(1, c);
        std::string shown_colon = shown;
        while (shown_colon.find("://") != std::string::npos) shown_colon.replace(shown_colon.find("://"), 1, "&#58;");
        // Only the REST content is searched for the shown text; the post's page is checked just
        // for the absence of live markup.
        EXPECT_TRUE(rendered.find(shown) != std::string::npos || rendered.find(shown_colon) != std::string::npos)
            << cue << " in\n" << rendered;
    }
}

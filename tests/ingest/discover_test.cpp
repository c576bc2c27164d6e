/*
 * Checks how search addresses are built, how a copied text is recognised as a video link and how
 * an address is handed to the browser. The first two are tables of inputs and expected results
 * with no outside effects. The browser test starts a real child process: a small shell script that
 * writes its argument to a file, which the test then waits for. It also reads /proc to see that
 * the finished child was collected, so it needs Linux.
 */
#include "discover/mod.hpp"
#include "util/browser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace discover = clipwren::discover;
using discover::SearchPlatform;
namespace fs = std::filesystem;

// Each platform has its own address pattern, and the query is trimmed and encoded before it goes
// in.
TEST(SearchUrl, BuildsEachPlatformsAddress) {
    struct Case {
        SearchPlatform p;
        const char* query;
        const char* want;
    };
    // The blanks, tab and newline between two words become a single plus sign. Dailymotion takes
    // the query as part of the path, where a plus would be a literal plus, so a space becomes %20
    // there and a slash %2F, which keeps the query in one segment. Letters outside ASCII are
    // encoded byte by byte in UTF-8: è becomes %C3%A8. The star stays as it is while the tilde
    // becomes %7E.
    const Case cases[] = {
        {SearchPlatform::youtube, "  sourdough \t\n starter  ", "https://www.youtube.com/results?search_query=sourdough+starter"},
        {SearchPlatform::vimeo, "a&b=c", "https://vimeo.com/search?q=a%26b%3Dc"},
        {SearchPlatform::x, "cats", "https://x.com/search?q=cats&f=video"},
        {SearchPlatform::google, "cats", "https://www.google.com/search?q=cats&tbm=vid"},
        {SearchPlatform::tiktok, "Crème brûlée", "https://www.tiktok.com/search/video?q=Cr%C3%A8me+br%C3%BBl%C3%A9e"},
        {SearchPlatform::facebook, "x*y-z._~", "https://www.facebook.com/watch/search/?q=x*y-z._%7E"},
        {SearchPlatform::dailymotion, "a/b 100%", "https://www.dailymotion.com/search/a%2Fb%20100%25/videos"},
    };
    for (const auto& c : cases) {
        auto r = discover::search_url(c.p, c.query);
        ASSERT_TRUE(r.ok()) << c.query;
        EXPECT_EQ(r.value(), c.want);
    }
}

TEST(SearchUrl, RefusesEmptyAndTooLongQueries) {
    // A query of blanks alone is empty once trimmed and gets the same message.
    for (const char* q : {"", "   \n\t "}) {
        auto r = discover::search_url(SearchPlatform::youtube, q);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Type what you want to find a video about.");
    }
    // 200 characters is the longest query accepted; the next line goes one over.
    EXPECT_TRUE(discover::search_url(SearchPlatform::vimeo, std::string(200, 'a')).ok());
    auto long_q = discover::search_url(SearchPlatform::vimeo, std::string(201, 'a'));
    ASSERT_FALSE(long_q.ok());
    EXPECT_EQ(long_q.error(), "That search is too long.");
    // Characters are counted, not bytes: 200 two-byte letters pass.
    std::string wide;
    // Builds 400 bytes for 200 letters, which a limit on bytes would turn down. One more letter
    // makes 201 and is refused.
    for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
    EXPECT_TRUE(discover::search_url(SearchPlatform::google, wide).ok());
    EXPECT_FALSE(discover::search_url(SearchPlatform::google, wide + "\xC3\xA9").ok());
}

TEST(OwnVideoPage, FixedPages) {
    EXPECT_EQ(discover::own_video_page(discover::OwnVideoSite::youtube), "https://studio.youtube.com/");
    EXPECT_EQ(discover::own_video_page(discover::OwnVideoSite::vimeo), "https://vimeo.com/manage/videos");
    EXPECT_EQ(discover::own_video_page(discover::OwnVideoSite::loom), "https://www.loom.com/looms/videos");
    // Dailymotion can be searched but is not among the sites with a page of one's own videos. The
    // names are matched with their case, so "YouTube" is not "youtube".
    EXPECT_FALSE(discover::own_video_site_from_wire("dailymotion").has_value());
    EXPECT_FALSE(discover::search_platform_from_wire("YouTube").has_value());
}

namespace {

// Counts children of this process that have ended but were not waited for. Entries under /proc
// that are no process, or whose process has just gone, give no line and are passed over.
int zombie_children() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // The program name stands in brackets and may itself hold blanks or brackets, so the last
        // closing bracket is searched for. Two characters further on, past the bracket and a
        // blank, come the state and the parent's id.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (state == 'Z' && ppid == getpid()) ++n;
    }
    return n;
}

}  // namespace

TEST(OpenInBrowser, StartsTheLauncherAndReapsIt) {
    // The process id in the name keeps two runs at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("cw-browser-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path out = dir / "opened.txt";
    fs::path launcher = dir / "launcher";
    {
        // The inner block closes the script before it is started. Linux refuses to run a file that
        // is still open for writing, and the text might not be on disk yet. The script prints
        // through '%s', so a percent sign in an address is not taken for a format.
        std::ofstream s(launcher);
        s << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out.string() << "'\n";
    }
    fs::permissions(launcher, fs::perms::owner_all);

    // What the launcher was started with, once it has written it.
    auto opened = [&] {
        // Waits at most two seconds. The shell creates the file before printf fills it, so
        // existence alone is not enough and the size is checked too.
        for (int i = 0; i < 200 && !(fs::exists(out) && fs::file_size(out) > 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(out);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Removed so that the next call waits for a new file and cannot read the previous address
        // again.
        fs::remove(out);
        return got;
    };
    ASSERT_TRUE(clipwren::browser::open_with(launcher.string(), "https://vimeo.com/search?q=a").ok());
    EXPECT_EQ(opened(), "https://vimeo.com/search?q=a");
    // Links inside the window may be plain http.
    ASSERT_TRUE(clipwren::browser::open_with(launcher.string(), "http://127.0.0.1:8080/a?b=1").ok());
    EXPECT_EQ(opened(), "http://127.0.0.1:8080/a?b=1");
    // The child may still be finishing when its output is already there, so the count gets up to
    // two seconds to fall to zero.
    int zombies = zombie_children();
    for (int i = 0; i < 200 && zombies > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        zombies = zombie_children();
    }
    EXPECT_EQ(zombies, 0);

    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "clipwren://app/index.html", "https://",
                                "mailto:me@example.com", "--help https://vimeo.com/", "", "vimeo.com"}) {
        auto r = clipwren::browser::open_with(launcher.string(), refused);
        ASSERT_FALSE(r.ok()) << refused;
        EXPECT_EQ(r.error(), "Only http and https addresses are opened in the browser.");
    }
    // The search commands hand on https addresses only.
    auto plain = discover::open_in_browser("http://vimeo.com/");
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), "Only https addresses are opened.");
    // The last opened() removed the file, so finding it here would mean that a refused address had
    // reached the launcher.
    EXPECT_FALSE(fs::exists(out));
    // A launcher that cannot be started is reported to the caller with the system's reason, not
    // lost in the child.
    auto missing = clipwren::browser::open_with((dir / "no-such-launcher").string(), "https://vimeo.com/");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "could not open the browser: No such file or directory");
    fs::remove_all(dir);
}

// The text must be one link and nothing else, apart from blanks around it, and must point at a
// single video by the rules of its site.
TEST(VideoLink, ClassifiesCopiedTexts) {
    struct Case {
        const char* text;
        bool video;
    };
    const Case cases[] = {
        {"https://www.youtube.com/watch?v=abc123", true},
        {"  https://www.youtube.com/watch?list=x&v=abc\n", true},
        {"https://youtube.com/watch", false},
        {"https://youtube.com/watch?v=", false},
        {"https://youtube.com/watch?v=&x=1", false},
        {"https://m.youtube.com/shorts/abc", true},
        {"https://youtube.com/shorts", false},
        {"https://music.youtube.com/watch?v=abc", true},
        {"https://www.YOUTUBE.com/live/abc", true},
        {"HTTPS://www.youtube.com/watch?v=abc", false},
        {"https://youtu.be/abc", true},
        {"https://youtu.be/", false},
        {"https://youtu.be/abc/def", false},
        {"https://vimeo.com/12345", true},
        {"https://vimeo.com/1234", false},
        {"https://vimeo.com/channels/staff/video/anything", true},
        {"https://www.facebook.com/page/videos/123", true},
        {"https://facebook.com/reel", true},
        {"https://facebook.com/watch?v=9", true},
        {"https://facebook.com/watch", false},
        {"https://fb.watch/xyz", true},
        {"https://x.com/user/status/1", true},
        {"https://twitter.com/user/status", false},
        {"https://x.com/user/likes/1", false},
        {"https://www.loom.com/share/abc", true},
        {"https://loom.com/looms/abc", false},
        {"https://www.twitch.tv/videos/123", true},
        {"https://www.tiktok.com/@me/video/123", true},
        {"https://www.dailymotion.com/video/x8abc", true},
        {"https://dai.ly/x8abc", true},
        {"https://example.com/media/talk.MP4", true},
        {"https://example.com/media/talk.webm/", true},
        {"https://example.com/media/talk.mpeg", false},
        {"https://example.com/", false},
        {"https://youtube.com/clip.mp4", false},
        {"https://www.m.youtube.com/watch?v=a", true},
        {"https://m.www.youtube.com/watch?v=a", false},
        {"https://youtu.be/a https://youtu.be/b", false},
        {"watch this https://youtu.be/a", false},
        {"ftp://example.com/a.mp4", false},
    };
    for (const auto& c : cases) {
        auto r = discover::video_link(c.text);
        EXPECT_EQ(r.has_value(), c.video) << c.text;
    }
    // The link comes back without the surrounding blanks, ready to use.
    EXPECT_EQ(discover::video_link(" \thttps://youtu.be/abc\n"), "https://youtu.be/abc");
}

TEST(VideoLink, LengthLimit) {
    std::string base = "https://example.com/";
    // The base has 20 characters and the ending 4, so 376 letters bring the link to exactly 400,
    // the longest accepted. The last check uses 377 and is one over.
    std::string at_limit = base + std::string(400 - base.size() - 4, 'a') + ".mp4";
    ASSERT_EQ(at_limit.size(), 400u);
    EXPECT_TRUE(discover::video_link(at_limit).has_value());
    EXPECT_FALSE(discover::video_link(base + std::string(401 - base.size() - 4, 'a') + ".mp4").has_value());
}

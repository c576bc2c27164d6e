// Publishing an article with 20 pictures to a real WordPress on loopback,
// against the same requests made by the curl program alone: 20 uploads, 20
// alt-text updates, 5 tags and the post. Median of 5 runs each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "export/html.hpp"
#include "export/wordpress.hpp"
#include "support/temp_dir.hpp"
#include "support/wordpress.hpp"
#include "util/files.hpp"

using namespace clipwren;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Sets both how many pictures main makes and how many curl_run uploads; the two agree on the names
// f0.jpg to f19.jpg.
constexpr int kPictures = 20;
constexpr int kRuns = 5;

// Takes a copy because it sorts. Five values give index 2, the third smallest; an empty vector has
// no median and must not be passed.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Makes one shell word of a text that may hold spaces or double quotes, such as a JSON body.
// Nothing is escaped, so the text must not hold a single quote.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// The same requests by curl: one process for the uploads, one for the rest.
double curl_run(const testing::WordPress& wp, const std::filesystem::path& dir) {
    const std::string api = wp.base_url() + "/wp-json/wp/v2/";
    const std::string login = quote(wp.username() + ":" + wp.app_password());
    // The clock also covers building the commands and reading the upload replies, since the second
    // curl process needs the ids that the first one received.
    const auto t = Clock::now();
    std::string cmd = "curl -s";
    for (int i = 0; i < kPictures; ++i) {
        // After --next, curl starts a request with fresh options, so the login, headers and data
        // are given again for each picture. One process can then reuse its connection between
        // uploads.
        if (i > 0) cmd += " --next -s";
        cmd += " -u " + login + " -H 'Content-Type: image/jpeg' -H 'Content-Disposition: attachment; filename=\"f" +
               std::to_string(i) + ".jpg\"' --data-binary @" + quote((dir / "frames" / ("f" + std::to_string(i) + ".jpg")).string()) +
               " -w '\\n' " + quote(api + "media");
    }
    // Replies from all the uploads land in this one file. The newline that -w adds after each
    // reply is what lets the loop below split them again.
    cmd += " > " + quote((dir / "uploads.txt").string());
    if (std::system(cmd.c_str()) != 0) return -1;
    std::vector<long long> ids;
    std::string text = files::read_bytes(dir / "uploads.txt").value_or("");
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        auto line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        auto j = json::parse(line, nullptr, false);
        // Without -f, curl reports success even for an HTTP error, so a refused upload shows up
        // here as a reply without an id, or as text that is not JSON. Such a reply is skipped and
        // gets no alt-text request later.
        if (j.is_object() && j.contains("id")) ids.push_back(j["id"]);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    cmd = "curl -s -o /dev/null";
    bool first = true;
    // Appends one JSON request to the command; all but the first need --next before them. The
    // output option is repeated because it too applies to a single request.
    auto add = [&](const std::string& url, const json& body) {
        if (!first) cmd += " --next -s -o /dev/null";
        first = false;
        cmd += " -u " + login + " -H 'Content-Type: application/json' --data " + quote(body.dump()) + " " + quote(url);
    };
    for (auto id : ids) add(api + "media/" + std::to_string(id), {{"alt_text", "Shot"}, {"caption", "Caption"}});
    for (int k = 0; k < 5; ++k) add(api + "tags", {{"name", "bench" + std::to_string(k)}});
    add(api + "posts", {{"title", "Bench"}, {"content", "<p>x</p>"}, {"status", "publish"}});
    if (std::system(cmd.c_str()) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double clipwren_run(const testing::WordPress& wp, const std::filesystem::path& dir, const json& doc) {
    exports::wordpress::PublishInput in;
    in.site = {wp.base_url(), wp.username(), wp.app_password()};
    in.title = "Bench";
    // Only the address is stored, and the render callback below holds doc by reference, so doc
    // must outlive the publish call.
    in.doc = &doc;
    in.seo.keywords = {"bench0", "bench1", "bench2", "bench3", "bench4"};
    in.project_dir = dir;
    in.status = "publish";
    in.render = [&](const exports::wordpress::ImageSrc& image_src) {
        // The image_src that the callback is given goes on to the HTML renderer, which lets the
        // caller of render decide the picture addresses in the HTML.
        exports::html::Options o;
        o.keep_h1 = false;
        o.image_src = image_src;
        return exports::html::to_html(doc, o);
    };
    const auto t = Clock::now();
    auto r = exports::wordpress::publish(in);
    if (!r.ok()) {
        std::fprintf(stderr, "publish failed: %s\n", r.error().text().c_str());
        return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main() {
    std::string why;
    auto wp = testing::WordPress::start(why);
    if (!wp) {
        std::fprintf(stderr, "no WordPress: %s\n", why.c_str());
        return 1;
    }
    testing::TempDir dir;
    (void)files::create_dirs(dir / "frames");
    json content = json::array();
    for (int i = 0; i < kPictures; ++i) {
        const std::string name = "f" + std::to_string(i) + ".jpg";
        // The hue turns by 9 degrees per picture, from 0 to 171, so the uploads are 20 different
        // images and not one file repeated.
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=1280x720:rate=1 -vf hue=h=" +
                                std::to_string(i * 9) + " -frames:v 1 " + quote((dir / "frames" / name).string());
        if (std::system(cmd.c_str()) != 0) return 1;
        // The src is relative to the folder that clipwren_run passes as project_dir. Each picture
        // is followed by a paragraph, which makes 40 blocks.
        content.push_back({{"type", "videoFrame"},
                           {"attrs", {{"src", "frames/" + name}, {"alt", "Shot"}, {"caption", "Caption"}}}});
        content.push_back({{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", "Some text."}}}}});
    }
    const json doc = {{"type", "doc"}, {"content", content}};

    std::vector<double> ours, theirs;
    // The two sides take turns, so a slow spell of the machine or a growing site touches both.
    // Curl goes first and posts tags bench0 to bench4, so Clipwren asks for names that curl has
    // already sent.
    for (int run = 0; run < kRuns; ++run) {
        theirs.push_back(curl_run(*wp, dir.path()));
        ours.push_back(clipwren_run(*wp, dir.path(), doc));
    }
    // Clipwren's time is the numerator, so lower is better: 1100 ms against 1000 ms prints 1.10x.
    const double a = median(ours), b = median(theirs);
    std::printf("publish, %d pictures of 1280x720 (median of %d)\n", kPictures, kRuns);
    std::printf("  curl alone, same requests: %.0f ms\n", b);
    std::printf("  Clipwren:                  %.0f ms\n", a);
    std::printf("  ratio %.2fx (aim: at most 1.2x)\n", a / b);
    return 0;
}

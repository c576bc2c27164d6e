// Export costs: the PDF of a 5,000-word article with 20 pictures, and the
// HTML of the same article, from the parsed editor document.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "export/html.hpp"
#include "export/pdf.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

using namespace clipwren;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

json text(std::string t, const char* mark = nullptr) {
    json n = {{"type", "text"}, {"text", std::move(t)}};
    if (mark != nullptr) n["marks"] = {{{"type", mark}}};
    return n;
}

// 5,000 words in 20 sections, each with a heading, paragraphs, a list, a
// quote and one picture.
json article() {
    const char* vocab[] = {"compost", "needs", "air", "and", "water", "every", "week", "so", "the", "heap", "stays",
                           "warm", "while", "worms", "turn", "green", "waste", "into", "soil", "gardeners"};
    int w = 0;
    auto words = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i, ++w) s += (i ? " " : "") + std::string(vocab[(w * 7 + i) % 20]);
        return s;
    };
    json content = json::array();
    content.push_back({{"type", "heading"}, {"attrs", {{"level", 1}}}, {"content", {text("A long article")}}});
    for (int s = 0; s < 20; ++s) {
        content.push_back({{"type", "heading"}, {"attrs", {{"level", 2}}}, {"content", {text(words(5))}}});
        for (int p = 0; p < 4; ++p) {
            content.push_back({{"type", "paragraph"},
                               {"content", {text(words(25) + " "), text(words(3), "bold"), text(" " + words(22) + ".")}}});
        }
        json items = json::array();
        for (int i = 0; i < 4; ++i) {
            items.push_back({{"type", "listItem"}, {"content", {{{"type", "paragraph"}, {"content", {text(words(10))}}}}}});
        }
        content.push_back({{"type", "bulletList"}, {"content", items}});
        content.push_back({{"type", "blockquote"}, {"content", {{{"type", "paragraph"}, {"content", {text(words(5))}}}}}});
        content.push_back({{"type", "videoFrame"},
                           {"attrs", {{"src", "frames/f" + std::to_string(s) + ".jpg"}, {"alt", "shot"}, {"caption", words(8)}}}});
    }
    return {{"type", "doc"}, {"content", content}};
}

}  // namespace

int main() {
    testing::TempDir dir;
    auto picture = dir / "f.jpg";
    std::string cmd = "ffmpeg -v error -f lavfi -i testsrc=size=1280x720 -frames:v 1 -y '" + picture.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the test picture\n");
        return 1;
    }
    auto bytes = files::read_bytes(picture);
    if (!bytes.ok()) return 1;
    json doc = article();
    auto loader = [&](std::string_view) { return std::optional<std::string>(bytes.value()); };

    std::vector<double> pdf_ms;
    std::size_t size = 0;
    for (int i = 0; i < 7; ++i) {
        auto t = Clock::now();
        auto pdf = exports::pdf::render(doc, {"A long article", "Subject", {"a", "b"}}, loader);
        pdf_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (!pdf.ok()) {
            std::fprintf(stderr, "%s\n", pdf.error().c_str());
            return 1;
        }
        size = pdf.value().size();
    }
    std::printf("PDF, 5,000 words and 20 pictures (fonts found and parsed each time): median %.0f ms, %.1f MB (aim: under 1 s)\n",
                median(pdf_ms), static_cast<double>(size) / 1e6);

    exports::html::Options o{true, [](std::string_view src) { return std::optional<std::string>(std::string(src)); }};
    std::vector<double> html_ms;
    for (int i = 0; i < 200; ++i) {
        auto t = Clock::now();
        auto html = exports::html::to_html(doc, o);
        html_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (html.empty()) return 1;
    }
    std::printf("HTML of the same article: median %.2f ms (aim: under 10 ms)\n", median(html_ms));
    return 0;
}

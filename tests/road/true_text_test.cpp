// A list article from a video page whose speech and article hold the text
// that the text rules used to change or lose: sentences that end in a price,
// a version, a domain or an ellipsis; initials, "No. 1", "pp." and "ext.";
// list headings that open with a quantity; a title number that is no count
// of the list; names with a capital inside, a file name and a repeated name;
// brackets that are no meta text; problems whose words start like a phrase;
// and phrases that are the product's own words. The whole road through the
// test host as the build lays it out, the page read by Debian's yt-dlp, every
// model call answered by the loopback stand-in; the stored article keeps
// every phrase as written.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "ingest/media.hpp"
#include "road/video_page.hpp"
#include "support/article_replies.hpp"
#include "support/named_model.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"

namespace true_text_road {

using namespace clipwren::testing;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// One line of speech a cue; each becomes a fact.
constexpr const char* kSpeech[] = {
    "The battery gives you 12 hours of music playback.",
    "The typography panel crashes on every export.",
    "Imports of less than 1000 rows still take a minute.",
    "The export of the reviews page times out.",
    "It stores 24 GB of songs and podcasts.",
    "There are 4 USB-C ports on the back.",
    "Its camera records video at 60 fps.",
    "It lasts 10 hours on one full charge.",
    "For Basic the plan costs you 4.99, and Pro costs you 9.99 a month.",
    "Version 2.5 came out, so update it and restart the app after.",
    "The companion site example.com is free to use.",
    "Once the app crashed and then it reopened on its own.",
    "It plays the old John F. Kennedy speech, just as he said it.",
    "In the store it was the No. 1 speaker for weeks.",
    "The manual covers it on pages 5 to 7.",
    "Support is at 555-1234, extension 5, then you wait.",
    "Owners of an iPhone pair it through the iOS app, and macOS works too.",
    "It also sells on eBay for less.",
    "All the settings live in one config.Yaml file.",
    "We took it on a beach trip to Bora Bora and it held up.",
    "To switch apps you press Alt and Tab together.",
    "An alternative layout keeps every key apart.",
    "You click while you hold the Alt key, and the menu opens.",
    "Face unlock works even in the dark room.",
};

std::string captions() {
    std::string vtt = "WEBVTT\n";
    for (std::size_t i = 0; i < std::size(kSpeech); ++i) {
        auto at = [](std::size_t s) {
            char b[16];
            std::snprintf(b, sizeof b, "00:%02zu:%02zu.000", s / 60, s % 60);
            return std::string(b);
        };
        vtt += "\n" + at(3 * i) + " --> " + at(3 * i + 3) + "\n" + kSpeech[i] + "\n";
    }
    return vtt;
}

// The list items: headings that open with a quantity, and the text under each.
constexpr const char* kItemHeadings[] = {"12 hours of battery life", "24 GB of storage", "4 USB-C ports",
                                     "60 fps recording"};
constexpr const char* kItemTexts[] = {
    "The speaker lasts 10 hours on a charge. The Basic plan costs $4.99. The Pro plan costs $9.99 a month. "
    "Update to version 2.5. Then restart the app.",
    "Go to example.com. It is free. The app crashed... Then it reopened. John F. Kennedy said it. "
    "It ranked No. 1 in the store.",
    "See pp. 5-7 of the manual. Call 555-1234 ext. 5. Then wait. Pairing takes a minute. "
    "iPhone owners pair it with the iOS app. macOS works as well. eBay sells it for less.",
    "Settings live in config.Yaml for the app. On a beach trip it held up well in Bora Bora. "
    "Press [Alt]+[Tab] to switch apps. The [Alternative] layout keeps the keys apart. "
    "Hold the [Alt key and click. Then the menu opens.",
};

// The facts of the lines, the problems among them marked as such.
ModelReply facts(const ModelCall& call) {
    Json reply = Json::parse(replies::facts(call).text);
    for (auto& v : reply["verdicts"]) {
        const std::string s = v["statement"];
        if (s.find("crashes") != std::string::npos || s.find("times out") != std::string::npos) v["kind"] = "negative";
        if (s.find("less than 1000") != std::string::npos) v["kind"] = "limitation";
    }
    return ModelReply(reply.dump());
}

TEST(WholeRoad, TheTextRulesKeepTrueTextWhole) {
    TempDir tmp;
    fs::create_directories(tmp / "site");
    media::video(tmp / "site" / "clip.mp4", 3, true);
    media::write_file(tmp / "site" / "clip.en.vtt", captions());
    VideoPage page(tmp / "site", "Pulse Face Unlock Speaker review");

    NamedModel model;
    replies::answer_well(model);
    model.on("facts", facts);
    model.on("fast_article", [](const ModelCall& c) {
        Json a = replies::article(c);
        const auto shown = replies::shown_facts(c.prompt);
        Json sections = Json::array();
        for (std::size_t k = 0; k < std::size(kItemHeadings); ++k) {
            Json ids = Json::array();
            // Three facts retold under each item, so that it is long enough to stand alone.
            std::string retold;
            for (std::size_t i = 3 * k; i < 3 * k + 3 && i < shown.size(); ++i) {
                ids.push_back(shown[i].id);
                std::string t = shown[i].statement;
                t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
                retold += (retold.empty() ? "" : " ") + ("According to the video, " + t + ".");
            }
            sections.push_back({{"heading", kItemHeadings[k]},
                                {"factIds", ids},
                                {"blocks", Json::array({{{"kind", "paragraph"}, {"text", kItemTexts[k]}},
                                                        {{"kind", "paragraph"}, {"text", retold}}})}});
        }
        a["sections"] = sections;
        a["title"] = "24 Hours with the Pulse Speaker";
        a["intro"] = "Face unlock works in the dark.";
        return ModelReply(a.dump());
    });

    install_models(tmp / "data");
    Host host(tmp / "data", true);
    use_writer_at(host, model.base());
    const std::string id = write_page_up(host, page.link(), "listicle", "listicle");
    ASSERT_FALSE(id.empty());

    // The problems whose words only start like a phrase are facts the writer is shown.
    const auto articles = model.calls("fast_article");
    ASSERT_FALSE(articles.empty());
    for (const char* problem : {"(negative) The typography panel crashes on every export",
                                "(limitation) Imports of less than 1000 rows still take a minute",
                                "(negative) The export of the reviews page times out"})
        EXPECT_NE(articles[0].prompt.find(problem), std::string::npos) << problem << "\n" << articles[0].prompt;

    // The sentence check is shown each sentence on its own, and no sentence cut in two.
    std::set<std::string> checked;
    std::string prompts;
    for (const auto& c : model.calls("grounding")) {
        prompts += c.prompt;
        replies::each_line(c.prompt, std::regex(R"(^\d+\. (.+)$)"), [&](const std::smatch& m) { checked.insert(m[1]); });
    }
    for (const char* sentence :
         {"The Basic plan costs $4.99.", "The Pro plan costs $9.99 a month.", "Update to version 2.5.",
          "Then restart the app.", "Go to example.com.", "It is free.", "The app crashed...", "Then it reopened.",
          "John F. Kennedy said it.", "It ranked No. 1 in the store.", "See pp. 5-7 of the manual.",
          "Call 555-1234 ext. 5.", "Then wait."})
        EXPECT_TRUE(checked.contains(sentence)) << sentence << "\n" << prompts;

    Json stored = host.call("get_article_for_job", {{"jobId", id}});
    ASSERT_TRUE(stored.is_object()) << stored.dump();
    // 24 is no count of the list's items: the title keeps it.
    EXPECT_EQ(stored["title"], "24 Hours with the Pulse Speaker");
    const std::string text = Json::parse(stored["doc_json"].get<std::string>()).dump();
    for (const char* phrase :
         {"1. 12 hours of battery life", "2. 24 GB of storage", "3. 4 USB-C ports", "4. 60 fps recording",
          "The speaker lasts 10 hours on a charge. The Basic plan costs $4.99. The Pro plan costs $9.99 a month.",
          "Update to version 2.5. Then restart the app.",
          "Go to example.com. It is free. The app crashed... Then it reopened. John F. Kennedy said it.",
          "It ranked No. 1 in the store.", "See pp. 5-7 of the manual. Call 555-1234 ext. 5.",
          "iPhone owners pair it with the iOS app. macOS works as well. eBay sells it for less.",
          "Settings live in config.Yaml for the app.", "it held up well in Bora Bora.",
          "Press [Alt]+[Tab] to switch apps. The [Alternative] layout keeps the keys apart.",
          "Hold the [Alt key and click. Then the menu opens.", "Face unlock works in the dark.",
          "the typography panel crashes on every export", "imports of less than 1000 rows still take a minute",
          "the export of the reviews page times out"})
        EXPECT_NE(text.find(phrase), std::string::npos) << phrase << "\n" << text;
}

}  // namespace true_text_road

// A list article from a video page whose speech and article hold the text
// that the text rules used to get wrong: abbreviations, prices and versions in
// headings, a product's number in the title, numbers said in words, times,
// domain and file names. The whole road through the test host as the build
// lays it out, the page read by Debian's yt-dlp, every model call answered by
// the loopback stand-in; the stored article keeps every phrase as written.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>
#include <string>

#include "ingest/media.hpp"
#include "support/article_replies.hpp"
#include "road/video_page.hpp"
#include "support/named_model.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"

namespace text_rules_road {

using namespace clipwren::testing;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kRuleCaptions = R"(WEBVTT

00:00:00.000 --> 00:00:03.000
This router has four ports and two of them are 2.5 gigabit ports.

00:00:03.000 --> 00:00:06.000
You manage the gigabit ports with a tool like the Vault app.

00:00:06.000 --> 00:00:09.000
Smith said that they stay cool all day, the ports.

00:00:09.000 --> 00:00:12.000
The cloud plan costs 4.99 dollars a month for every user.

00:00:12.000 --> 00:00:15.000
That price holds in the U.S. market as well.

00:00:15.000 --> 00:00:18.000
Support answers every question until 5 p.m. today.

00:00:18.000 --> 00:00:21.000
The case holds 3-4 drives and the setup takes about 1:30 in total.

00:00:21.000 --> 00:00:24.000
Setup needs little time and the case fits them well.

00:00:24.000 --> 00:00:27.000
The guide on docs.Example.com explains the node.JS setup, so keep the file.PDF open and read it first.

00:00:27.000 --> 00:00:30.000
We keep forty thousand photos on it without any trouble, it keeps them all.

00:00:30.000 --> 00:00:33.000
The base model costs 349 dollars in most shops right now.

00:00:33.000 --> 00:00:36.000
Figure three shows the wiring of the case in detail.
)";

// What the writer puts in each section, under these headings.
constexpr const char* kHeadings[] = {"2.5 gigabit ports", "4.99 dollars a month", "3-4 drives", "1:30 of setup"};
constexpr const char* kTexts[] = {
    "Use a tool, e.g. The Vault app, to manage the 2.5 gigabit ports. Mr. Smith said the ports stay cool.",
    "In the U.S. market, each user pays 4.99 dollars a month for the cloud plan. Support answers until 5 p.m. today.",
    "The case fits 3-4 drives, and setup needs 1:30 of your time. Read docs.Example.com first, "
    "on node.JS, and keep the file.PDF open.",
    "The box keeps 40,000 photos without trouble. At 349.00 dollars, the base model is in most shops. See Fig. 3 for the wiring.",
};

}  // namespace text_rules_road

using namespace text_rules_road;

TEST(WholeRoad, TheTextRulesKeepAbbreviationsNumbersAndNamesIntact) {
    TempDir tmp;
    fs::create_directories(tmp / "site");
    media::video(tmp / "site" / "clip.mp4", 3, true);
    media::write_file(tmp / "site" / "clip.en.vtt", kRuleCaptions);
    VideoPage page(tmp / "site");

    NamedModel model;
    replies::answer_well(model);
    model.on("fast_article", [](const ModelCall& c) {
        Json a = replies::article(c);
        // Three lines of the speech for each section, in order.
        const auto facts = replies::shown_facts(c.prompt);
        Json sections = Json::array();
        for (std::size_t k = 0; k < std::size(kHeadings); ++k) {
            Json ids = Json::array();
            // The section's lines retold after the phrases, so that it is long enough to stand alone.
            std::string retold;
            for (std::size_t i = 3 * k; i < 3 * k + 3 && i < facts.size(); ++i) {
                ids.push_back(facts[i].id);
                std::string t = facts[i].statement;
                t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
                retold += (retold.empty() ? "" : " ") + ("According to the video, " + t + ".");
            }
            sections.push_back({{"heading", kHeadings[k]},
                                {"factIds", ids},
                                {"blocks", Json::array({{{"kind", "paragraph"}, {"text", kTexts[k]}},
                                                        {{"kind", "paragraph"}, {"text", retold}}})}});
        }
        a["sections"] = sections;
        a["title"] = "Pixel 8 Pro: 7 hidden features";
        a["faq"] = Json::array(
            {{{"question", "What does the base model cost?"},
              {"answer", "The base model costs 349 dollars. The base model costs 349 dollars."}},
             {{"question", "How many drives fit in the case?"}, {"answer", "The case fits 3-4 drives."}},
             {{"question", "How long does the setup take?"}, {"answer", "The setup takes about 1:30 in total."}}});
        return ModelReply(a.dump());
    });

    install_models(tmp / "data");
    Host host(tmp / "data", true);
    use_writer_at(host, model.base());
    const std::string id = write_page_up(host, page.link(), "listicle", "listicle");
    ASSERT_FALSE(id.empty());

    // The page's title without the number the page reader gives its first video.
    const auto articles = model.calls("fast_article");
    ASSERT_EQ(articles.size(), 1u) << articles.back().last;  // every number was said: no repair turn
    EXPECT_NE(articles[0].prompt.find("Video title: Trimming clips in the timeline editor\n"), std::string::npos)
        << articles[0].prompt;
    // The sentence check numbers whole sentences: "Mr." is none of its own.
    const auto checks = model.calls("grounding");
    ASSERT_FALSE(checks.empty());
    EXPECT_TRUE(std::regex_search(checks[0].prompt, std::regex(R"(\n\d+\. Mr\. Smith said the ports stay cool\.\n)")))
        << checks[0].prompt;
    EXPECT_FALSE(std::regex_search(checks[0].prompt, std::regex(R"(\n\d+\. (Mr|e\.g|U\.S|Fig)\.\n)")));

    Json stored = host.call("get_article_for_job", {{"jobId", id}});
    ASSERT_TRUE(stored.is_object()) << stored.dump();
    // The title's 7 is no count the model gave the list (it wrote four items), so
    // it stays; and the product's 8 is never touched.
    EXPECT_EQ(stored["title"], "Pixel 8 Pro: 7 hidden features");
    const Json doc = Json::parse(stored["doc_json"].get<std::string>());
    const std::string text = doc.dump();
    for (const char* phrase :
         {"Use a tool, e.g. The Vault app, to manage the 2.5 gigabit ports.", "Mr. Smith said the ports stay cool.",
          "In the U.S. market, each user pays", "until 5 p.m. today.", "Read docs.Example.com first, on node.JS, and keep the file.PDF open.",
          "The box keeps 40,000 photos without trouble.", "At 349.00 dollars, the base model is in most shops.", "See Fig. 3 for the wiring.",
          "1. 2.5 gigabit ports", "2. 4.99 dollars a month", "3. 3-4 drives", "4. 1:30 of setup"})
        EXPECT_NE(text.find(phrase), std::string::npos) << phrase << "\n" << text;
    EXPECT_EQ(text.find("Trimming clips in the timeline editor (1)"), std::string::npos);
    // The FAQ answer says its sentence once.
    EXPECT_NE(text.find(R"("text":"The base model costs 349 dollars.")"), std::string::npos) << text;
    EXPECT_EQ(text.find("The base model costs 349 dollars. The base model costs 349 dollars."), std::string::npos);
}

// Caption rules, heading rules, block polishing and list numbers.
#include <gtest/gtest.h>

#include <tuple>

#include "pipeline/checks/ground.hpp"
#include "checks/unicode_rows.hpp"

namespace clipwren::pipeline::checks::ground {
namespace {

namespace u = testing::unicode;
using writing::article::Block;
using Blocks = std::vector<Block>;

// Joining with + needs a std::string on one side, so the text constants and literals in the rows
// go through here first.
std::string s(std::string_view a) { return std::string(a); }
Block para(std::string t) { return Block(Block::Paragraph{std::move(t)}); }
Block list(std::vector<std::string> items) { return Block(Block::List{std::move(items)}); }
Block heading(std::string t, std::uint8_t level = 3) { return Block(Block::Heading{level, std::move(t)}); }
// The id and the alt text are fixed, so a figure built for the input and one built for the
// expected result can differ in the caption alone.
Block figure(std::string caption) { return Block(Block::Figure{"f1", std::move(caption), "alt"}); }
Block quote(std::string t) { return Block(Block::Quote{std::move(t), 0}); }
// A sentence of exactly n different words: words(3) is "W0 w1 w2.". The capital and the full stop
// make it read as one sentence, which lets the tests below sit right on a word limit. Two calls
// share their opening words, and words(0) is a bare ".".
std::string words(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " w" : "W") + std::to_string(i);
    return out + ".";
}

TEST(Captions, Clean) {
    // A lead-in such as "the screenshot shows" goes when something follows it, which is why "The
    // frame shows" alone keeps its words and just gains a full stop. A tail is cut at the first
    // match, so "Menu, ideal for teams, useful for all" loses both tails at once, with or without
    // a comma before them. The last two rows matter because lower-casing can change a letter's
    // length in bytes: the Kelvin sign takes three and its small k one, so an offset found in a
    // lower-cased copy would cut the original in the wrong place.
    const std::pair<std::string, std::string> rows[] = {
        {"the screenshot shows the menu, useful for beginners", "The menu."},
        {"Menu, ideal for teams, useful for all", "Menu."},
        {", useful for nobody", ""},
        {"   ", ""},
        {"Is it fast?", "Is it fast?"},  // an ending of its own is kept
        {"Wow!", "Wow!"},
        {"Done.", "Done."},
        {"THE FRAME SHOWS    a chart", "A chart."},
        {"The frame shows", "The frame shows."},
        {"the image shows " + s(u::kSharpS) + "traße", "Sstraße."},  // a capital of one letter is its title case
        // Cuts fall where the match begins, whatever the case maps did before it.
        {s(u::kDottedI) + s(u::kDottedI) + " map, Useful For x", s(u::kDottedI) + s(u::kDottedI) + " map."},
        {s(u::kKelvin) + s(u::kKelvin) + " map useful for x", s(u::kKelvin) + s(u::kKelvin) + " map."},
    };
    // EXPECT lets the loop go on after a failure, and the printed text tells which row it was.
    for (const auto& [text, want] : rows) EXPECT_EQ(clean_caption(text), want) << text;
}

TEST(Captions, SameCaption) {
    EXPECT_TRUE(same_caption("The Export menu!", "the export, MENU"));
    // Equal strings are not enough: a text of nothing but single letters matches no caption, not
    // even itself, and neither does an empty one.
    EXPECT_FALSE(same_caption("a b c", "a b c"));
    EXPECT_FALSE(same_caption("", ""));
    // The small form ends its first word in the final sigma, which differs from the sigma inside a
    // word, so case has to be folded with that in mind for the two to meet.
    EXPECT_TRUE(same_caption(s(u::kSigma) + " menu", "\u03BF\u03B4\u03BF\u03C2 menu"));
    // Two shared words out of four on either side, "export" and "menu", are too few.
    EXPECT_FALSE(same_caption("export menu open now", "export menu closed later"));
}

TEST(Captions, PersonMentions) {
    // The cut runs from "with" to the end when a person word comes after it, and takes a comma
    // before it along. A person named ahead of "with" does not count. A text without a match comes
    // back as it was, with no full stop added. "With a man talking" has nothing ahead of its
    // "with" and stays, while the same words after a space are cut to nothing.
    const std::pair<std::string, std::string> rows[] = {
        {"The dashboard, with a person at a desk", "The dashboard."},
        {"Editor with the webcam on", "Editor."},
        {"A panel with the interface options", "A panel with the interface options"},  // whole words only
        {"A person works with the menu", "A person works with the menu"},
        {" with a man talking", ""},  // nothing left is an empty caption
        {"With a man talking", "With a man talking"},
        {"Tools with a manual", "Tools with a manual"},
        {"Call, with a video call open", "Call."},
        {s(u::kDottedI) + s(u::kDottedI) + " desk WITH PEOPLE", s(u::kDottedI) + s(u::kDottedI) + " desk."},
        // Plurals are person words too.
        {"Team view with the speakers", "Team view."},
        {"Call screen with faces visible", "Call screen."},
        {"Editor with webcams on", "Editor."},
        {"Stage with the presenters", "Stage."},
        {"Lobby with two men", "Lobby."},
        {"Hall, with women at desks", "Hall."},
        {"Chat with video calls open", "Chat."},
        {"Settings with the surface options", "Settings with the surface options"},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(strip_person_mentions(text), want) << text;
}

TEST(Captions, CaptionLeaks) {
    // How much goes depends on where the leak stands: a trailing part is cut back to the words
    // before it, an opening one goes and the next word gets the capital, and a sentence that is
    // about the speaker goes whole. Plurals stay here although strip_person_mentions takes them,
    // so the two word lists must not be merged.
    const std::pair<std::string, std::string> rows[] = {
        {"Team view with the speaker.", "Team view."},
        {"Dashboard, as you can see.", "Dashboard."},
        {"As you can see, the menu opens.", "The menu opens."},
        {"The speaker opens the menu.", ""},
        {"In this video.", ""},
        // Whole words only: these say nothing about the video.
        {"Team view with the speakers.", "Team view with the speakers."},
        {"Dashboard with the presenters.", "Dashboard with the presenters."},
        {"This framework lists jobs.", "This framework lists jobs."},
        {"The menu. Export menu, a cutting-edge panel.", "The menu. Export menu."},
        {"Export menu.", "Export menu."},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(strip_caption_leaks(text, "en"), want) << text;
}

TEST(Captions, Echoes) {
    // A frame line is told by its shape: dashes or none, "f" with digits, "at", a number and a
    // unit of milliseconds. Without the unit, or with a letter after the digits, it is ordinary
    // text.
    EXPECT_TRUE(echoes_prompt("- f00012000 at 12000 ms: a menu"));
    EXPECT_TRUE(echoes_prompt("--f1 at 5 msec x"));
    EXPECT_TRUE(echoes_prompt("Use every frame listed"));
    EXPECT_FALSE(echoes_prompt("f1 at 5"));
    EXPECT_FALSE(echoes_prompt("f1a at 5 ms"));
    // Both pieces of the screen text stand in the caption, and the double space in the second does
    // not hide it. With one piece of two, as in the next row, the caption is kept.
    EXPECT_TRUE(echoes_screen_text("Open Export Settings and Advanced Options", "export settings | advanced  options"));
    EXPECT_FALSE(echoes_screen_text("Open Export Settings", "export settings | other thing"));
    // One word said three times is no echo, though it fills both texts.
    EXPECT_FALSE(echoes_screen_text("save save save", "save;save;save"));
}

TEST(Captions, SubtitlesAndTestInput) {
    // The caption is judged piece by piece between the "|" marks, so the spoken piece goes and its
    // neighbours are joined again.
    EXPECT_EQ(strip_subtitles("Menu bar | we are going to export the project now | File", "we are going to export the project now"),
              "Menu bar | File");
    EXPECT_EQ(strip_subtitles("three word piece", "nothing"), "three word piece");
    // Without subtitles a piece of real words has nothing to match and stays.
    EXPECT_EQ(strip_subtitles("export project settings page", ""), "export project settings page");
    EXPECT_EQ(strip_subtitles("a b c d", ""), "");  // no stems: full coverage
    // What stands between the first and the last "|" is typed filler and goes; "the and" stays, in
    // line with is_test_input refusing "and the" below.
    EXPECT_EQ(strip_test_input("Email | test; asdf qwerty\na b c | the and"), "Email | the and");
    EXPECT_TRUE(is_test_input("x"));
    EXPECT_FALSE(is_test_input("test 123"));
    EXPECT_FALSE(is_test_input("and the"));
    EXPECT_FALSE(is_test_input("!!"));
}

TEST(Headings, Polish) {
    // The label goes when at least two words follow its colon: "what we learned" stands alone,
    // "done" does not. One colon goes with it, so a second one stays in front. An acronym is
    // raised when written all small and as a whole word, hence "Seo" and "ai's" stay. The capital
    // goes to the first letter, past a quote mark or a colon, and a heading that opens with a
    // digit gets none.
    const std::pair<std::string, std::string> rows[] = {
        {"Conclusion: what we learned", "What we learned"},
        {"Conclusion: done", "Conclusion: done"},
        {"Summary of the steps", "Summary of the steps"},
        {"conclusion:: two words", ": Two words"},
        {"seo tips", "SEO tips"},
        {"Seo tips", "Seo tips"},
        {"how to use ai", "How to use AI"},
        {"using ai's tools", "Using ai's tools"},
        {"3 ways to win", "3 ways to win"},
        {"  'quoted' start", "'Quoted' start"},
        {s(u::kSharpS) + "e guide", "Sse guide"},  // title case
        {"\u03cc\u03c4\u03b1\u03bd \u03c4\u03b5\u03bb\u03b5\u03b9\u03ce\u03c3\u03b5\u03b9", "\u038c\u03c4\u03b1\u03bd \u03c4\u03b5\u03bb\u03b5\u03b9\u03ce\u03c3\u03b5\u03b9"},  // its accent stays
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(polish_heading(text), want) << text;
}

TEST(Headings, LabelsAndBad) {
    for (const char* t : {"Paragraph", "H2", "Figure 3: the menu", "Image: dialog", "Alt text", "Summary:::", "Final thoughts"}) {
        EXPECT_TRUE(is_label_heading(t)) << t;
    }
    // Near misses: "Figure" needs a number in digits, and "H10" is not taken for a heading level.
    for (const char* t : {"List:", "Figure three", "Overview of the tool", "H10"}) EXPECT_FALSE(is_label_heading(t)) << t;
    for (const char* t : {"", "  ", "Pros & cons", "setup", "2024"}) EXPECT_TRUE(heading_is_bad(t)) << t;
    // One small word is bad but two are fine, and a script without case cannot fail for lacking a
    // capital.
    for (const char* t : {"Setup", "setup guide", "\u8BBE\u7F6E"}) EXPECT_FALSE(heading_is_bad(t)) << t;
}

TEST(Headings, FromContent) {
    // The first sentence decides: with two words it gives no heading, and the longer sentences
    // after it are not tried.
    EXPECT_EQ(heading_from_content({para("Two words. " + words(12)), para(words(12))}, "en"), std::nullopt);
    EXPECT_EQ(heading_from_content({para("-- ... !!!")}, "en"), std::nullopt);  // nothing left: no heading
    // The heading block and the empty paragraph are passed over. The twelve-word sentence is cut
    // at its comma, which leaves nine words.
    EXPECT_EQ(heading_from_content({heading("x"), para(""), para("one two three four five six seven eight nine, ten eleven twelve.")}, "en"),
              "One two three four five six seven eight nine");
    EXPECT_EQ(heading_from_content({list({"a b c"})}, "en"), std::nullopt);
    // When asked, a list section's heading comes from its first item, as a paragraph's from its first sentence.
    EXPECT_EQ(heading_from_content({list({"a b c"})}, "en", true), "A b c");
    // The list comes first, so its two-word item settles the matter and the paragraph of three
    // words is not used.
    EXPECT_EQ(heading_from_content({list({"a b"}), para("one two three")}, "en", true), std::nullopt);
}

TEST(Headings, StubsGoAndTheirTextStays) {
    EXPECT_EQ(drop_stub_headings({para("x"), heading("End")}), (Blocks{para("x")}));
    // "A" has no text of its own before "B" begins and goes; "B" has 25 words, just enough. With
    // 24, in the next row, the heading goes and its paragraph stays.
    EXPECT_EQ(drop_stub_headings({heading("A"), heading("B"), para(words(25))}), (Blocks{heading("B"), para(words(25))}));
    EXPECT_EQ(drop_stub_headings({heading("A"), para(words(24))}), (Blocks{para(words(24))}));
    // The paragraph's 20 words and the list's two fall short of 25, and the figure's caption does
    // not make up the difference.
    EXPECT_EQ(drop_stub_headings({heading("A"), para(words(20)), figure("c"), list({"x y"})}),
              (Blocks{para(words(20)), figure("c"), list({"x y"})}));
    // List items count as text: 20 and 5 make exactly 25.
    EXPECT_EQ(drop_stub_headings({heading("A"), para(words(20)), list({"five more words here now"})}),
              (Blocks{heading("A"), para(words(20)), list({"five more words here now"})}));
}

TEST(Polish, Blocks) {
    // Fifteen blocks go in and seven come out. The second plan sentence repeats the first apart
    // from case and punctuation. "Details" outlives its small-letter repeat, so the first spelling
    // wins, and the 30 words below carry it past the stub rule. Of the quotes, one of eight words
    // is too short, one speaks of the video, and the last, with nine words, stays.
    Blocks in = {heading("Pricing!"),
                 para("Alt text: a chart."),
                 para("The plan costs ten dollars a month for teams."),
                 para("the plan costs TEN dollars, a month for teams"),
                 figure("the image shows the menu, useful for x"),
                 figure(", useful for"),
                 list({"As you can see it works.", "Real item."}),
                 list({"In this video."}),
                 heading("Summary:"),
                 heading("Details"),
                 heading("details"),
                 para(words(30)),
                 quote("one two three four five six seven eight"),
                 quote("one two three four five six seven eight nine. In the video too."),
                 quote("one two three four five six seven eight nine")};
    // A figure whose caption is cleaned to nothing keeps its place with an empty caption, while a
    // list that loses its last item goes as a block.
    Blocks want = {para("The plan costs ten dollars a month for teams."), figure("The menu."), figure(""), list({"Real item."}),
                   heading("Details"), para(words(30)), quote("one two three four five six seven eight nine")};
    // "pricing" is the heading of the section itself, which is why the block "Pricing!" is dropped
    // as a repeat of it.
    EXPECT_EQ(polish_blocks(in, "pricing", Subject{"en", "", ""}), want);
}

TEST(ListNumbers, Rows) {
    // The third number is the count the model gave the list.
    EXPECT_EQ(fix_list_number("7 Best Tools for Editing", 5, 7, "en"), "5 Best Tools for Editing");
    // The second argument is the count the list really has. A title that is changed also has its
    // spaces tidied.
    EXPECT_EQ(fix_list_number("Top  10 tools ", 5, 10, "en"), "Top 5 tools");
    // The number equals the given count, yet it stands after the noun and counts nothing, so it
    // stays; the same holds for "(7)" below.
    EXPECT_EQ(fix_list_number("The best four tools 9", 5, 9, "en"), "The best four tools 9");
    EXPECT_EQ(fix_list_number("100 ideas", 5, 100, "en"), "100 ideas");
    EXPECT_EQ(fix_list_number("Best Tools (7)", 5, 7, "en"), "Best Tools (7)");
    // Only the list's count changes, never a number of a name.
    const std::tuple<const char*, std::size_t, const char*> titles[] = {
        {"Pixel 8 Pro: 7 hidden features", 7, "Pixel 8 Pro: 5 hidden features"},
        {"Windows 11 tips: 9 tricks", 9, "Windows 11 tips: 5 tricks"},
        {"Windows 11 tips and tricks", 11, "Windows 11 tips and tricks"},
        {"iPhone 15 tips for you", 15, "iPhone 15 tips for you"},
        {"The 7 Best Apps", 7, "The 5 Best Apps"},
        {"Galaxy S24 Ultra - 9 settings", 9, "Galaxy S24 Ultra - 5 settings"},
        // A number that is no count of the list's items stays.
        {"24 Hours with the Pixel 8", 7, "24 Hours with the Pixel 8"},
        {"10 Minutes a Day: Best Tools", 7, "10 Minutes a Day: Best Tools"},
        {"Pixel 8 Pro: 7 hidden features", 4, "Pixel 8 Pro: 7 hidden features"},
        {"15 Minutes to Learn These 7 Tricks", 7, "15 Minutes to Learn These 7 Tricks"},
        {"5 Minutes a Day: 7 Habits", 7, "5 Minutes a Day: 5 Habits"},
        {"Top 10 Tips in 24 Hours", 10, "Top 5 Tips in 24 Hours"},
    };
    // The real count is 5 throughout, so a row shows a change when its given number turns into 5.
    // Being equal to the given count is needed but not enough: "Windows 11 tips and tricks" with
    // 11 stays because the number belongs to the name. A colon or dash starts a fresh place to
    // look, so "5 Minutes a Day: 7 Habits" changes and "15 Minutes to Learn These 7 Tricks" does
    // not.
    for (const auto& [text, given, want] : titles) EXPECT_EQ(fix_list_number(text, 5, given, "en"), want) << text;
    // A leading number is dropped when a mark sets it off and a heading follows, so "3." alone
    // stays as text. A spaced dash is such a mark before a word, as in "7 - Go", but before a
    // digit it makes a range, as in "3 - 4 drives". One marker goes at most: "10) 2.5 gigabit
    // ports" loses the 10 and keeps the 2.5.
    const std::pair<const char*, const char*> rows[] = {
        {"3. Export the file", "1. Export the file"},
        {"12) Tips", "1. Tips"},
        {"2024 trends", "1. 2024 trends"},
        {"3.", "1. 3."},
        {"5G networks", "1. 5G networks"},  // digits that run into a word stay
        {"3D printing", "1. 3D printing"},
        {"4K video", "1. 4K video"},
        {"", "1. "},
        {" 7 - Go ", "1. Go"},
        {"3.Export", "1. Export"},
        // Only a real leading list number goes, never part of a number.
        {"2.5 gigabit ports", "1. 2.5 gigabit ports"},
        {"4.99 dollars a month", "1. 4.99 dollars a month"},
        {"3-4 drives", "1. 3-4 drives"},
        {"1:30 of setup", "1. 1:30 of setup"},
        {"10) 2.5 gigabit ports", "1. 2.5 gigabit ports"},
        // A number that says a quantity is the heading's own: the list number goes in front.
        {"12 hours of battery life", "1. 12 hours of battery life"},
        {"24 GB of RAM", "1. 24 GB of RAM"},
        {"4 USB-C ports", "1. 4 USB-C ports"},
        {"60 fps recording", "1. 60 fps recording"},
        {"3 x 4 TB drives", "1. 3 x 4 TB drives"},
        {"3 - 4 drives", "1. 3 - 4 drives"},
        {"7-Zip for archives", "1. 7-Zip for archives"},
        {"10 minutes of setup", "1. 10 minutes of setup"},
        // Only an existing list marker is replaced.
        {"7. Export", "1. Export"},
        {"7) Export", "1. Export"},
        {"#7 Export", "1. Export"},
        {"#7: Export", "1. Export"},
        {"No. 7 Export", "1. Export"},
        {"Nr. 3 Export", "1. Export"},
        {"N\u00BA 3 Exportar", "1. Exportar"},
        {"\u2116 3 \u042D\u043A\u0441\u043F\u043E\u0440\u0442", "1. \u042D\u043A\u0441\u043F\u043E\u0440\u0442"},
        {"7: Export", "1. Export"},
        {"7 \u2013 Export", "1. Export"},
    };
    // The index counts from zero and the printed number from one, so index 0 gives "1. ".
    for (const auto& [text, want] : rows) EXPECT_EQ(number_item(0, text), want) << text;
    EXPECT_EQ(number_item(4, "x"), "5. x");
    // The quantity stays whatever the index is, so 12 is not mistaken for an old number when the
    // new one is 3.
    EXPECT_EQ(number_item(2, "12 hours of battery life"), "3. 12 hours of battery life");
}

}  // namespace
}  // namespace clipwren::pipeline::checks::ground

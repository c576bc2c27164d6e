// The on-screen reference: prompt text of a span, the words and terms read
// on screen, phrase spelling and the last tidy of a section.
#include <gtest/gtest.h>

#include "pipeline/write/write.hpp"
#include "write/fixture.hpp"

namespace clipwren::pipeline::write {
namespace {

using namespace clipwren::testing::write;
using Strings = std::vector<std::string>;
using Set = std::unordered_set<std::string>;
const checks::ground::Subject kEnglish{"en", "", ""};

// Both ends of the span belong to it: the frames at 1000 and 6000 are in, those at 999 and 6001
// are out. The text joins each different screen text once and skips blank ones, while the notes
// keep one line per frame.
TEST(ScreenInfo, SpanNotesAndDistinctTexts) {
    const std::vector<FrameRecord> frames = {
        frame(999, "Too early", "before"),   frame(1000, "Export | Save", "Menu"), frame(2000, "Export | Save", "Again"),
        frame(3000, "   ", "Blank text"), frame(4000),                           frame(5000, std::nullopt, "Only a caption"),
        frame(6000, "At the end"),        frame(6001, "Too late")};
    auto info = screen_info(frames, 1000, 6000);
    EXPECT_EQ(info.text, "Export | Save | At the end");
    // A line is "- ", the caption, then the screen text in brackets if there is one. A missing
    // caption leaves two spaces before the bracket, and a frame with neither leaves a bare "- ".
    EXPECT_EQ(info.notes,
              "- Menu [text on screen: Export | Save]\n"
              "- Again [text on screen: Export | Save]\n"
              "- Blank text [text on screen:    ]\n"
              "- \n"
              "- Only a caption\n"
              "-  [text on screen: At the end]");
    // No frame lies in this span, so both strings are empty.
    EXPECT_EQ(screen_info(frames, 10000, 20000).text, "");
    EXPECT_EQ(screen_info(frames, 10000, 20000).notes, "");
}

// The limit counts characters, not bytes, and the separator counts too.
TEST(ScreenInfo, TextCutAt500CharactersNeverInsideOne) {
    const std::string a(498, 'a');
    auto info = screen_info(std::vector<FrameRecord>{frame(0, a), frame(1, "\u00E9\u00E9\u00E9")}, 0, 10);
    EXPECT_EQ(info.text, a + " |");  // 500 characters: the " | " is cut after its bar
    // 497 letters and the separator of three make exactly 500, so nothing of the second text fits.
    auto multi = screen_info(std::vector<FrameRecord>{frame(0, std::string(497, 'a')), frame(1, "\u00E9\u00E9")}, 0, 10);
    EXPECT_EQ(multi.text, std::string(497, 'a') + " | ");
    // 499 letters and one é are 500 characters but 501 bytes in UTF-8; a cut by bytes would split
    // the é.
    auto wide = screen_info(std::vector<FrameRecord>{frame(0, std::string(499, 'a') + "\u00E9\u00E9")}, 0, 10);
    EXPECT_EQ(wide.text, std::string(499, 'a') + "\u00E9");
}

// One screen feeds several views. Words are put in lower case and split at hyphens and digits, so
// "re-run" gives re and run, and "2.5x" leaves x. Frames without text add nothing.
TEST(Screen, WordsTermsAndPhrases) {
    const std::vector<FrameRecord> frames = {
        frame(0, "Dashboard Timeline DataGrid Editor DASHBOARD Preview Dashboard"), frame(1000),
        frame(2000, ""), frame(3000, "re-run 2.5x na\u00EFve | Export Settings")};
    const std::vector<writing::transcript::Segment> segs = {seg(0, 1000, "We re-run it 2.5x, na\u00EFvely"), seg(1000, 2000, "Done")};
    Screen s(frames, segs, kEnglish);
    // The terms are sorted, keep their capital and appear once, although Dashboard is on screen
    // three times. DataGrid, Editor and Export count as screen words but not as terms.
    EXPECT_EQ(s.terms(), (Strings{"Dashboard", "Preview", "Settings", "Timeline"}));
    EXPECT_EQ(s.screen_words(), (Set{"dashboard", "timeline", "datagrid", "editor", "preview", "re", "run", "x",
                                     "na\u00EFve", "export", "settings"}));
    EXPECT_EQ(s.spoken_words(), (Set{"we", "re", "run", "it", "x", "na\u00EFvely", "done"}));
    // A phrase keeps the time of its frame, which correct_phrases needs to decide whether it is
    // near enough.
    ASSERT_EQ(s.phrases().size(), 1u);
    EXPECT_EQ(s.phrases()[0], (std::pair<std::int64_t, std::string>{3000, "Export Settings"}));
    EXPECT_TRUE(s.presenter_names().empty());

    Screen empty({}, {}, kEnglish);
    EXPECT_TRUE(empty.terms().empty());
    EXPECT_TRUE(empty.private_names().empty());
    // With no phrase on screen there is nothing to correct towards, so the misspelling stays.
    EXPECT_EQ(empty.correct_phrases("open the Exprot Settings panel", 0, 10), "open the Exprot Settings panel");
}

TEST(Screen, PhrasesWithinFifteenSecondsOfTheWindow) {
    // The window below is 100000 to 160000, and 15000 ms on either side make 85000 to 175000, both
    // ends included. Each edge is tested together with the first millisecond beyond it.
    const std::pair<std::int64_t, bool> rows[] = {{84999, false}, {85000, true}, {175000, true}, {175001, false}};
    for (const auto& [at, used] : rows) {
        Screen s(std::vector<FrameRecord>{frame(at, "Export Settings")}, {}, kEnglish);
        EXPECT_EQ(s.correct_phrases("open the Exprot Settings panel", 100000, 160000),
                  used ? "open the Export Settings panel" : "open the Exprot Settings panel")
            << at;
    }
}

// A quote has to pass two tests: its time lies in the window, ends included, and less than half of
// its trigrams are on a screen of that window. The quotes about backups differ in their last words
// so that the survivor can be told apart.
TEST(Screen, TidyQuotes) {
    const std::vector<FrameRecord> frames = {frame(5000, "one two three four five six"),
                                             frame(20000, "alpha beta gamma delta epsilon zeta eta theta")};
    Screen s(frames, {}, kEnglish);
    // Eight trigrams; the frame at 5000 shows the first six words and so covers four of them. With
    // "xx" as the sixth word only the first three trigrams still match.
    const std::string ten = "one two three four five six seven eight nine ten";
    const std::vector<Block> blocks = {
        para(40, "a"),
        quote("Backups run every night and nobody has to think about them", 10000),  // at `to`: stays
        quote("Backups run every night and nobody has to think about it", 10001),    // after the window
        quote("Backups run every night and nobody has to look at them", -1),         // before it
        quote(ten, 6000),                                      // exactly half of its trigrams on screen: removed
        quote("one two three four five xx seven eight nine ten", 6000),             // three of eight: stays
        quote("alpha beta gamma delta epsilon zeta eta theta iota kappa", 6000),    // on screen outside the window
    };
    auto tidied = s.tidy_section(blocks, "Heading", screen_info(frames, 0, 10000).text, frames, {}, 0, 10000);
    Strings kept;
    for (const auto& b : tidied.blocks)
        if (const auto* q = b.as<Block::Quote>()) kept.push_back(q->text);
    EXPECT_EQ(kept, (Strings{"Backups run every night and nobody has to think about them",
                             "one two three four five xx seven eight nine ten",
                             "alpha beta gamma delta epsilon zeta eta theta iota kappa"}));
    // Only the frame at 5000 counts. The one at 20000 shares six of eight trigrams with the last
    // quote, which stays because that frame is outside the window.
    EXPECT_EQ(tidied.screen_trigrams,
              (checks::ground::Trigrams{"one two three", "two three four", "three four five", "four five six"}));
}

// Runs the same blocks through three screens that differ only in what they know of the presenter,
// so a difference in the results comes from those names alone.
TEST(Screen, TidyNamesCopiesAndEchoes) {
    const std::vector<FrameRecord> frames = {frame(1000, "Anna Berg | Carl Dorn | Eva Frost"),
                                             frame(2000, std::nullopt, "the export menu")};
    // The first segment lies in the window 0 to 10000 and the second far behind it, so a sentence
    // copied from the first goes and one copied from the second stays.
    const std::vector<writing::transcript::Segment> segs = {seg(500, 2500, "we open the billing page and click export now"),
                                                   seg(50000, 60000, "totals are shown on the second billing screen")};
    // The two lists share their first item. Once presenter names are known, the first list loses
    // both items and the second keeps one.
    const std::vector<Block> blocks = {
        heading("Use every frame listed"),
        para("Tovan opens the billing tab. Anna Berg approved the invoice. Totals update live."),
        para("We open the billing page and click export now. Totals are shown on the second billing screen."),
        list({"Tovan likes the export.", "Rell sets it up."}),
        list({"Tovan likes the export.", "Exports keep their names."}),
        figure("f00002000", "The frame shows a person", "A person"),
        para(30, "b"),
    };
    const auto run = [&](const Screen& s) { return s.tidy_section(blocks, "Billing", "", frames, segs, 0, 10000).blocks; };

    Screen plain(frames, segs, kEnglish);
    auto none = run(plain);
    // The echo of the prompt goes; no presenter names, so Tovan stays; the
    // private name's sentence and the sentence copied from the speech in the window go.
    ASSERT_EQ(none.size(), 6u) << ::testing::PrintToString(none);
    EXPECT_EQ(none[0].as<Block::Paragraph>()->text, "Tovan opens the billing tab. Totals update live.");
    EXPECT_EQ(none[1].as<Block::Paragraph>()->text, "Totals are shown on the second billing screen.");
    EXPECT_EQ(none[2].as<Block::List>()->items.size(), 2u);
    // Only the frame id is compared here, not the caption or the alt text.
    EXPECT_EQ(none[4].as<Block::Figure>()->frame_id, "f00002000");

    // An empty argument must act as if the method had not been called.
    auto still_none = run(Screen(frames, segs, kEnglish).without_presenter({}));
    EXPECT_EQ(still_none, none);

    auto named = run(Screen(frames, segs, kEnglish).without_presenter({{"Tovan", "Rell"}}));
    // One block fewer than before: the first list has no items left and goes as a whole, which
    // moves the second list up to index 2.
    ASSERT_EQ(named.size(), 5u) << ::testing::PrintToString(named);
    EXPECT_EQ(named[0].as<Block::Paragraph>()->text, "Totals update live.");
    EXPECT_EQ(named[2].as<Block::List>()->items, (Strings{"Exports keep their names."}));
}

// Two kinds of spelling are mended from the same frame: a single word, in the heading as well as
// in the paragraph, and a phrase of two words. Text around them stays as it was, and no block is
// lost.
TEST(Screen, TidySpellsWordsTheScreenWay) {
    const std::vector<FrameRecord> frames = {frame(1000, "Reportbuilder | Export Settings")};
    Screen s(frames, {}, kEnglish);
    const std::vector<Block> blocks = {heading("Reportbiulder basics"), para(30, "a"),
                                       para("Open the Reportbiulder and the Exprot Settings panel."), para(30, "c")};
    auto out = s.tidy_section(blocks, "Reports", "", frames, {}, 0, 10000).blocks;
    ASSERT_EQ(out.size(), 4u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[0].as<Block::Heading>()->text, "Reportbuilder basics");
    EXPECT_EQ(out[2].as<Block::Paragraph>()->text, "Open the Reportbuilder and the Export Settings panel.");
}

// Window edges again, this time for the trigrams and the copied speech: frames at 1000 and 5000
// count, those one millisecond outside do not.
TEST(Screen, TidyWindowEdgesBelongToTheSpan) {
    const std::vector<FrameRecord> frames = {frame(999, "omega psi chi"), frame(1000, "alpha beta gamma"),
                                             frame(5000, "delta epsilon zeta"), frame(5001, "eta theta iota")};
    // Differs from the segment's text in its capital and full stop, and is still taken as a copy.
    const std::string copied = "We export the whole timeline as one file every single night.";
    const std::vector<Block> blocks = {para(30, "a"), para(copied)};
    Screen s(frames, {}, kEnglish);
    // Moves only the end of the one segment, so that the two runs differ in whether the speech
    // touches the window at 1000.
    auto run = [&](std::int64_t seg_end) {
        const std::vector<writing::transcript::Segment> segs = {
            seg(0, seg_end, "we export the whole timeline as one file every single night")};
        return s.tidy_section(blocks, "Exports", "", frames, segs, 1000, 5000);
    };
    const auto at_start = run(1000);
    EXPECT_EQ(at_start.screen_trigrams, checks::ground::trigrams("alpha beta gamma . delta epsilon zeta"));
    // A segment that ends exactly where the span starts is spoken in it: the copy goes.
    EXPECT_EQ(shape(at_start.blocks), (Strings{"30"}));
    // Ending at 999, the segment is outside the window, so the sentence of 11 words is no copy of
    // speech there and its paragraph stays.
    EXPECT_EQ(shape(run(999).blocks), (Strings{"30", "11"}));
}

}  // namespace
}  // namespace clipwren::pipeline::write

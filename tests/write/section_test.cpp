// What one section of the thorough writer is written from, the section as
// prompt text, the checks of a written section and the key-point fallback.
#include <gtest/gtest.h>

#include <limits>

#include "checks/fixture.hpp"
#include "util/unicode.hpp"
#include "jobs/model.hpp"
#include "pipeline/write/section.hpp"
#include "write/fixture.hpp"
#include "writing/model.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::write {
namespace {

using namespace clipwren::testing::write;
using writing::article::QuoteOut;
using writing::model::OutlineSection;
using Strings = std::vector<std::string>;

// Builds the planned section that most tests here start from. The id and heading are fixed, so the
// expectations "s1" and "Exporting the Timeline" further down depend on them; the two lists are
// empty unless given.
OutlineSection outline(std::int64_t start, std::int64_t end, Strings frame_ids = {}, Strings key_points = {}) {
    OutlineSection s;
    s.id = "s1";
    s.heading = "Exporting the Timeline";
    s.start_ms = start;
    s.end_ms = end;
    s.frame_ids = std::move(frame_ids);
    s.key_points = std::move(key_points);
    return s;
}

// Returns n one-letter words with single spaces between them and none at the ends, so a word
// counter finds exactly n. Zero gives an empty string.
std::string n_words(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? " w" : "w";
    return out;
}

TEST(SectionInput, BudgetFromTheWordsSpokenInTheSection) {
    struct Case {
        std::size_t spoken;
        std::uint32_t per_section;
        std::uint32_t budget;
    };
    // The budget is twice the spoken words, raised to at least 90 and then capped at the
    // per-section size. 100 spoken words give 200, 20 give 40 and so 90, 200 give 400 and so 300.
    // The cap is applied after the floor: with no words and a size of 70 the result is 70, not 90.
    const Case cases[] = {{20, 300, 90}, {200, 300, 300}, {100, 300, 200}, {400, 500, 500}, {0, 70, 70}, {400, 70, 70}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.spoken << " words, " << c.per_section << " per section");
        // The segment starts exactly where the section does, so every one of its words counts
        // towards the span.
        const std::vector<writing::transcript::Segment> segs = {seg(10000, 20000, n_words(c.spoken))};
        EXPECT_EQ(section_budget(span_words(outline(10000, 30000), segs), c.per_section), c.budget);
    }
    // The start counts, the end does not.
    const std::vector<writing::transcript::Segment> edges = {seg(9999, 10000, "before"), seg(10000, 11000, "at the start"),
                                                    seg(30000, 31000, "at the end")};
    // A segment belongs to the section by its start time alone, in the half-open range from 10000
    // up to but not including 30000. "before" starts 1 ms early and "at the end" starts on the
    // excluded end, which leaves the three words of "at the start".
    EXPECT_EQ(span_words(outline(10000, 30000), edges), 3u);
    // Guards the doubling and the cap in 64 bits. The low 32 bits of 2^40 are zero, so narrowing
    // the word count too early would give the floor of 90 instead of 4000.
    EXPECT_EQ(section_budget(std::uint64_t{1} << 40, 4000), 4000u);
}

// The input is gathered from a wider window than the section itself: 4000 to 14000 becomes -6000
// to 24000. That lets in the speech at 0 and 14000 and the frames at 0 and 5000, while the speech
// at 25000 and the frame at 40000 stay out.
TEST(SectionInput, ReusedSectionKeepsTheFramesThatExistAndItsWindow) {
    const std::vector<FrameRecord> frames = {frame(0, "Start screen"), frame(5000, "Export dialog", "The dialog"),
                                             frame(40000, "Far away")};
    const std::vector<writing::transcript::Segment> segs = {seg(0, 2000, "we start here"), seg(14000, 15000, "then export"),
                                                   seg(25000, 26000, "too late")};
    const auto os = outline(4000, 14000, {frames[1].id, "f99999999"});
    const auto in = basic_input(os, frames, segs, 1000, 300);
    EXPECT_EQ(in.transcript, "[0] we start here\n[14000] then export");
    EXPECT_EQ(in.screen_text, "Start screen | Export dialog");
    // A frame without a caption still gets its line, with nothing between the dash and the
    // bracket, hence the two spaces in the first note.
    EXPECT_EQ(in.frame_notes, "-  [text on screen: Start screen]\n- The dialog [text on screen: Export dialog]");
    // An id without a frame record goes, as it does for a section written afresh.
    EXPECT_EQ(in.frame_ids, (Strings{frames[1].id}));
    // The budget counts the section's own span, not the widened window. Speech starts at 0, 14000
    // and 25000, none of it inside 4000 up to 14000, so zero words give the floor of 90.
    EXPECT_EQ(in.budget, 90u);

    // The frames the section shows are only those with a record, in outline order.
    const auto shown = section_frames(outline(0, 1, {"f99999999", frames[2].id, frames[0].id}), frames);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].id, frames[2].id);
    EXPECT_EQ(shown[1].id, frames[0].id);
}

TEST(SectionInput, WindowWidenedAndSaturatedAtTheEnds) {
    using L = std::numeric_limits<std::int64_t>;
    // The window reaches 10 seconds past the section on both sides and may go below zero; it is
    // not cut off at the start of the video.
    EXPECT_EQ(section_window(outline(4000, 14000)), (std::pair<std::int64_t, std::int64_t>{-6000, 24000}));
    // Only 5 ms are left before each limit of the type, so plain arithmetic with 10000 would
    // overflow a signed integer, which is undefined behaviour. Both ends have to stop at the
    // limit.
    EXPECT_EQ(section_window(outline(L::min() + 5, L::max() - 5)), (std::pair{L::min(), L::max()}));
    const std::vector<FrameRecord> frames = {frame(0, "Start screen")};
    const std::vector<writing::transcript::Segment> segs = {seg(0, 10, "hello there")};
    // The same extremes through the whole input builder: a section spanning the full range must
    // still find the segment and the frame at 0.
    const auto in = basic_input(outline(L::min(), L::max()), frames, segs, 100, 300);
    EXPECT_EQ(in.transcript, "[0] hello there");
    EXPECT_EQ(in.screen_text, "Start screen");
}

TEST(SectionInput, TimesAndDefaultCaptions) {
    EXPECT_EQ(minutes_seconds(65000), "1:05");
    EXPECT_EQ(minutes_seconds(600000), "10:00");
    // Milliseconds are dropped, not rounded: 125400 ms is 125 whole seconds, so 2:05. Seconds are
    // padded to two digits and minutes are not.
    EXPECT_EQ(minutes_seconds(125400), "2:05");
    EXPECT_EQ(default_caption(frame(65000)), "Video frame at 1:05");
    // An absent caption and an empty one differ. With no caption the time text stands in, whereas
    // a caption that was set to an empty string is returned as it is.
    EXPECT_EQ(default_caption(frame(65000, std::nullopt, "")), "");
    EXPECT_EQ(default_caption(frame(65000, std::nullopt, "The menu")), "The menu");
}

// The id and the pass both end up in a file name, so anything outside the accepted form yields no
// name at all instead of a cleaned-up one. Callers must handle the empty optional.
TEST(SectionInput, PartFilesOnlyForIdsOfTheOutlineForm) {
    struct Case {
        std::string id, pass;
        std::optional<std::string> name;
    };
    // Ids may hold letters, digits, underscores and hyphens, from 1 to 64 characters. A dot is
    // refused because it separates the id from the pass: an id "s1.reviewed" with no pass would
    // share its file with "s1" after the pass "reviewed". The pass must be empty or one of the
    // known names, so "final" gives nothing although its characters are fine.
    const Case cases[] = {
        {"s1", "", "s1.json"},
        {"s1", "reviewed", "s1.reviewed.json"},
        {"intro_2-b", "audited", "intro_2-b.audited.json"},
        {"s1", "cohered", "s1.cohered.json"},
        {"s1", "final", std::nullopt},
        {"s1", "../x", std::nullopt},
        {"../../etc/passwd", "", std::nullopt},
        {"a/b", "", std::nullopt},
        {"a.b", "", std::nullopt},
        {"", "", std::nullopt},
        {"s\u00e9", "", std::nullopt},
        {std::string(64, 'a'), "", std::string(64, 'a') + ".json"},
        {std::string(65, 'a'), "", std::nullopt},
    };
    // Both halves go into the trace, since many rows share the id "s1" and differ only in the
    // pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.pass);
        EXPECT_EQ(part_file_name(c.id, c.pass), c.name);
    }
}

TEST(SectionText, EarlierTextIsTheLast3000CharactersOfParagraphsAndLists) {
    // Each "é" takes two bytes in UTF-8, so bytes and characters part ways here: the loop stops at
    // 5004 bytes, which are 4587 characters. That is still more than the 3000 kept, so the cut
    // really happens, and counting bytes would give a different length.
    std::string long_text;
    while (long_text.size() < 5000) long_text += "caf\u00e9 words ";
    auto a = section("s1", {para(long_text), heading("Not this"), quote("nor this", 0), figure("f1", "nor that")});
    auto b = section("s2", {list({"one", "two"}), para("The end.")});
    const std::vector<ArticleSection> both = {a, b};
    const std::string text = earlier_text(both);
    EXPECT_EQ(unicode::char_count(text), 3000u);
    // Blocks and list items are joined by one space. The long paragraph already ends in a space,
    // which is why two stand before "one". The cut takes text from the front, so the newest text
    // survives.
    EXPECT_TRUE(text.ends_with("words  one two The end.")) << text.substr(text.size() - 40);
    EXPECT_EQ(text.find("Not this"), std::string::npos);
    // Text shorter than the limit comes back whole.
    EXPECT_EQ(earlier_text(std::span(both).subspan(1)), "one two The end.");
    EXPECT_EQ(earlier_text({}), "");
}

TEST(SectionText, NumbersOfTheWrittenTextWithoutCaptions) {
    const std::vector<ArticleSection> sections = {
        section("s1", {para("It costs 1,000 dollars."), heading("Top 5"), quote("I paid 12.5", 0)}),
        section("s2", {list({"3 steps", "no number"}), figure("f1", "caption with 77")})};
    // Numbers are stored in a normal form, so "1,000" becomes "1000" while the decimal point in
    // "12.5" stays. Headings, quotes, paragraphs and lists all contribute; the 77 stands in a
    // caption and is left out.
    EXPECT_EQ(gist_numbers(sections, "en"), (std::set<std::string>{"1000", "5", "12.5", "3"}));
    EXPECT_TRUE(gist_numbers({}, "en").empty());
}

TEST(SectionText, PlainAndLabelledFormsKeepHostileTextAsItIs) {
    // Markup, template marks and quote characters in one string. Both text forms must hand it on
    // byte for byte, without escaping or expanding any of it.
    const std::string hostile = "<script>alert(\"x\")</script> {{ heading }} {% raw %}'; DROP TABLE jobs;--";
    auto s = section("s1", {para(hostile), figure("f00001000", "A dialog", "alt"), list({"a", "b"}),
                            heading("Sub part"), quote("Said \"this\"", 4200)});
    s.heading = "Main";
    // The plain form takes the blocks alone, so the heading "Main" is absent, and it passes over
    // figures and quotes. List items and sub-headings get markdown-like marks.
    EXPECT_EQ(section_text(s.blocks), hostile + "\n- a\n- b\n### Sub part");
    // The labelled form starts with the section heading and gives each block one line in block
    // order, closed by a newline. It keeps figures and quotes with the frame id or the time, but
    // not the figure's alternative text.
    EXPECT_EQ(section_as_text(s), "Heading: Main\n"
                                  "Paragraph: " + hostile + "\n"
                                  "Figure f00001000: A dialog\n"
                                  "List: a | b\n"
                                  "Sub-heading: Sub part\n"
                                  "Quote (at 4200 ms): Said \"this\"\n");
    EXPECT_EQ(section_as_text(section("s2", {})), "Heading: Heading s2\n");
    EXPECT_EQ(section_text({}), "");
}

// Shares one short transcript between the checks of a written section. Members are initialised in
// the order they are declared, so segs must stay above source, which is built from it. Each test
// sets its own options, as the fixture is made anew for every test.
class WritingProblems : public ::testing::Test {
protected:
    const std::vector<writing::transcript::Segment> segs = {seg(0, 5000, "The plan costs 20 dollars a month."),
                                                   seg(5000, 9000, "Exports are quick and the free tier has limits.")};
    const writing::validate::SourceText source = writing::validate::SourceText::make(segs, "en");
    jobs::model::JobOptions options;
};

TEST_F(WritingProblems, TranslationTakesQuotesOutBeforeTheCheck) {
    options.brand_voice_avoid = {"dollars"};
    // No blocks at all, just the separate quote, so whatever the check reports about the text can
    // come only from that quote.
    SectionOutput reply{"Pricing", {}, QuoteOut{"The plan costs 20 dollars a month", 1000}};
    const auto original = reply;
    EXPECT_EQ(writing_problems(options, reply, source, {}, false),
              Strings{"these words are on the brand's never-use list, so rewrite without them: dollars"});
    // With translation on, the quote no longer counts: the complaint about "dollars" disappears
    // with it and the section is left without text.
    EXPECT_EQ(writing_problems(options, reply, source, {}, true), Strings{"the section has no text"});
    // The check leaves the caller's reply untouched, so the quote it set aside is still there for
    // later steps.
    EXPECT_EQ(reply, original);

    SectionOutput unsaid{"Pricing", {para("The plan costs 75 dollars.")}, std::nullopt};
    // The sentence below contains "dollars" too. Without clearing the list a second problem would
    // join the one about the number 75.
    options.brand_voice_avoid.clear();
    EXPECT_EQ(writing_problems(options, unsaid, source, {}, false),
              Strings{"these numbers do not appear in the transcript: 75. Only use numbers that were actually said"});
}

TEST_F(WritingProblems, BlankHeadingFirstNeverUseWordsLast) {
    options.brand_voice_avoid = {"cheap"};
    // A heading of nothing but spaces counts as empty. The unwanted word stands in the figure's
    // caption and nowhere else, which shows that captions are searched as well.
    SectionOutput reply{"  ", {para("Exports are quick."), figure("f1", "A cheap plan")}, std::nullopt};
    const auto problems = writing_problems(options, reply, source, {"f1"}, false);
    // The exact count matters as much as the order: the figure on "f1", whose id is passed as
    // allowed, adds no problem of its own.
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems.front(), "the heading is empty");
    EXPECT_EQ(problems.back(), "these words are on the brand's never-use list, so rewrite without them: cheap");
    EXPECT_EQ(writing_problems(options, SectionOutput{"Speed", {para("Exports are quick.")}, std::nullopt}, source, {},
                               false),
              Strings{});
}

TEST(SectionBlocks, QuotesOutOnlyWhenTranslating) {
    SectionOutput reply{"H", {para("One."), quote("said", 0), para("Two."), quote("again", 1)}, QuoteOut{"kept", 2}};
    // Without translation the reply has to come back equal in every part, quote blocks included.
    EXPECT_EQ(without_quotes_if(false, reply), reply);
    const auto out = without_quotes_if(true, reply);
    // shape() writes a paragraph as its word count, so two entries of "1" are "One." and "Two." in
    // their old order with both quote blocks gone.
    EXPECT_EQ(shape(out.blocks), (Strings{"1", "1"}));
    // Only quote blocks are removed; the reply's separate quote survives this step. The assertion
    // stops the test before an empty optional is read.
    ASSERT_TRUE(out.quote.has_value());
    EXPECT_EQ(out.quote->text, "kept");
}

TEST(SectionBlocks, EveryChosenScreenshotShownOnce) {
    const auto a = frame(65000, std::nullopt, "The export menu");
    const auto b = frame(3000);
    std::vector<Block> blocks = {para("Text."), figure(b.id, "Own caption", "Own alt")};
    // Frame a is listed twice but may be added once, and b is already among the blocks, so two
    // blocks grow to three.
    ensure_all_frames_placed(blocks, std::vector<FrameRecord>{a, b, a});
    ASSERT_EQ(blocks.size(), 3u);
    // A figure that is already placed keeps its own caption and alternative text; the defaults are
    // for the added ones.
    EXPECT_EQ(*blocks[1].as<Block::Figure>(), (Block::Figure{b.id, "Own caption", "Own alt"}));
    // An added figure goes to the end and uses the frame's default caption for both the caption
    // and the alternative text.
    EXPECT_EQ(*blocks[2].as<Block::Figure>(), (Block::Figure{a.id, "The export menu", "The export menu"}));
    std::vector<Block> none;
    ensure_all_frames_placed(none, std::vector<FrameRecord>{b});
    EXPECT_EQ(*none[0].as<Block::Figure>(), (Block::Figure{b.id, "Video frame at 0:03", "Video frame at 0:03"}));
}

// Runs the key-point fallback without any model answer. The helper fills a whole section context
// by hand, so a test chooses just the outline section, the screenshots to show and the reason that
// ends up in the warning.
class Fallback : public testing::CheckingTest {
protected:
    ArticleSection fallback(const OutlineSection& os, std::vector<FrameRecord> shown, std::string_view reason) {
        auto c = ctx();
        // The context is handed these locals, so they have to exist until the fallback returns;
        // the section itself goes back by value.
        const Screen screen(frames, segs, checks::ground::Subject{"en", "", ""});
        const auto source = writing::validate::SourceText::make(segs, "en");
        // Designated initialisers must follow the order in which the members are declared, so a
        // new field has to be added at its matching place.
        SectionContext sc{.router = *router,
                          .ctx = c,
                          .section = os,
                          .frame_ids = {},
                          .source = source,
                          .screen = screen,
                          .frames = frames,
                          .segments = segs,
                          .screen_text = "",
                          .frame_notes = "",
                          .transcript = "",
                          .section_frames = std::move(shown),
                          .earlier = "",
                          .budget = 90,
                          .translating = false};
        return fallback_section_tidy(sc, reason);
    }
    // One frame with a caption and one without, so that both kinds of figure caption appear in the
    // result.
    std::vector<FrameRecord> frames = {frame(2000, std::nullopt, "The export dialog"), frame(4000)};
    std::vector<writing::transcript::Segment> segs = {seg(0, 5000, "we export the timeline and pick a format")};
};

TEST_F(Fallback, KeyPointsAndScreenshotsWithTheReasonNoted) {
    const auto os = outline(0, 5000, {}, {"Export the timeline as MP4", "Pick a preset"});
    const auto s = fallback(os, frames, "the answer was not valid JSON");
    EXPECT_EQ(s.id, "s1");
    EXPECT_EQ(s.heading, "Exporting the Timeline");
    EXPECT_EQ(s.start_ms, 0);
    EXPECT_EQ(s.end_ms, 5000);
    // "L2" is a list of two items and "F" a figure: the key points come first as a single list,
    // then one figure for each screenshot passed in.
    ASSERT_EQ(shape(s.blocks), (Strings{"L2", "F", "F"}));
    EXPECT_EQ(s.blocks[0].as<Block::List>()->items, (Strings{"Export the timeline as MP4", "Pick a preset"}));
    EXPECT_EQ(s.blocks[1].as<Block::Figure>()->frame_id, frames[0].id);
    EXPECT_TRUE(s.blocks[1].as<Block::Figure>()->caption.starts_with("The export dialog"));
    EXPECT_TRUE(s.blocks[2].as<Block::Figure>()->caption.starts_with("Video frame at 0:04"));
    EXPECT_EQ(s.warnings, (Strings{"This section could not be written automatically (the answer was not valid JSON). "
                                   "Its 2 key points are shown instead — rewrite it in the editor."}));
    // The warning must contain this mark word for word. A change to the sentence therefore has to
    // keep the constant in step.
    EXPECT_NE(s.warnings[0].find(kFallbackMark), std::string::npos);
}

TEST_F(Fallback, NoKeyPointsNoListAndABadHeadingReplaced) {
    auto os = outline(0, 5000);
    const auto bare = fallback(os, {}, "cut off");
    // With no key points there is no empty list block either, and the second half of the warning
    // changes to match.
    EXPECT_TRUE(bare.blocks.empty());
    EXPECT_EQ(bare.warnings.size(), 1u);
    EXPECT_EQ(bare.warnings[0], "This section could not be written automatically (cut off). There were no key points "
                                "to show — write it in the editor.");

    // Key points make no paragraph to take a heading from: the planned one stays.
    os.heading = "list";
    os.key_points = {"Rendering takes about a minute on a laptop"};
    const auto one = fallback(os, {}, "x");
    EXPECT_EQ(one.heading, "list");
    // The count steers the grammar: one key point "is shown" where two "are shown".
    EXPECT_EQ(one.warnings, (Strings{"This section could not be written automatically (x). Its 1 key point is shown "
                                     "instead — rewrite it in the editor."}));
}

}  // namespace
}  // namespace clipwren::pipeline::write

// Section validation against the transcript, and the quality gate.
#include <gtest/gtest.h>

#include "pipeline/checks/gate.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "writing/validate.hpp"

namespace clipwren {
namespace {

using writing::article::Article;
using writing::article::ArticleSection;
using writing::article::Block;
using writing::article::SectionOutput;
using Blocks = std::vector<Block>;
using Strings = std::vector<std::string>;

// The builders from here down pass their text on as given, so a test can feed in blanks and
// padding and see what the code under test makes of them.
Block para(std::string t) { return Block(Block::Paragraph{std::move(t)}); }
Block list(Strings items) { return Block(Block::List{std::move(items)}); }
Block heading(std::string t, std::uint8_t level) { return Block(Block::Heading{level, std::move(t)}); }
// Caption and alt text carry spaces at both ends: check_section gives them back as "cap" and
// "alt", while the blocks tidy returns still compare equal to this padded figure, so tidy leaves
// them alone.
Block figure(std::string id) { return Block(Block::Figure{std::move(id), " cap ", " alt "}); }
// The 0 stands in the quote's time field. check_section overwrites it with the start of the
// segment where the quote begins, which is how "export the file" comes back with 5000.
Block quote(std::string t) { return Block(Block::Quote{std::move(t), 0}); }
// Builds a text with an exact word count for the gate's limits: words(3) is "w0 w1 w2" and
// words(0) is empty.
std::string words(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
    return out;
}

// Each segment ends one unit after its start, so the segments of a test do not touch in time. A
// quote may still run from one into the next.
writing::transcript::Segment seg(std::int64_t start, std::string text) { return {start, start + 1, std::move(text), {}}; }

TEST(SectionCheck, FiguresQuotesAndText) {
    // The second sentence is split over segments 0 and 5000, so "open the editor and export"
    // matches only if the segments are searched as one running text.
    auto source = writing::validate::SourceText::make(
        {seg(0, "So we open the editor"), seg(5000, "and export the file to PDF."), seg(9000, "One more thing here")}, "en");
    std::unordered_set<std::string> frames = {"f1", "f2"};
    // The first three blocks are blank and vanish without a note. "to PDF" is refused although
    // both words are said, whereas the three words of "export the file" are enough. "one more
    // thing" is in the transcript too, but by then two quotes have been kept.
    SectionOutput out{"  Exporting \n files ",
                      {para("  "), list({" ", ""}), heading(" ", 3), figure("f9"), figure("f1"), figure("f1"),
                       quote("to PDF"), quote("not said at all"), quote("\u201Cexport the file\u201D"),
                       quote("open the editor and export"), quote("one more thing"), quote("\"open the editor\""),
                       heading(" Details ", 2), heading("Deep", 6)},
                      std::nullopt};
    auto c = writing::validate::check_section(std::move(out), frames, source);
    // Runs of whitespace inside the heading, line breaks included, shrink to one space, and the
    // ends are trimmed.
    EXPECT_EQ(c.section.heading, "Exporting files");
    EXPECT_EQ(c.notes, (Strings{"removed a figure that referenced an unknown frame (f9)", "removed a duplicate figure for frame f1",
                                "removed a quote that is not in the transcript: \u201Cto PDF\u201D",
                                "removed a quote that is not in the transcript: \u201Cnot said at all\u201D",
                                "removed an extra quote: a section keeps at most two",
                                "removed an extra quote: a section keeps at most two"}));
    // Kept blocks stay in their order. Heading levels are forced into 3 to 4, so 2 becomes 3 and 6
    // becomes 4. The curly marks around a quote are stripped, and a quote that spans two segments
    // takes the time of the first, here 0.
    EXPECT_EQ(c.section.blocks,
              (Blocks{Block(Block::Figure{"f1", "cap", "alt"}), Block(Block::Quote{"export the file", 5000}),
                      Block(Block::Quote{"open the editor and export", 0}), heading("Details", 3), heading("Deep", 4)}));
    // No paragraph or list is left at this point, so the kept quotes alone count as text;
    // otherwise "the section has no text" would be reported, as in the next test.
    EXPECT_TRUE(c.problems.empty());
}

TEST(SectionCheck, Problems) {
    // Text seen on screen counts as a source of numbers next to the speech: 12.50 is found only
    // there.
    auto source = writing::validate::SourceText::make({seg(0, "It costs twenty-nine ninety-nine, about 5.0 now")}, "en")
                      .with_screen({"Plan 12.50"});
    // With no known frames the figure is removed, which leaves a lone subheading. A subheading is
    // not text, yet the numbers in it are still checked, hence the 7.
    auto c = writing::validate::check_section(SectionOutput{" ", {figure("f1"), heading("H 7", 3)}, std::nullopt}, {}, source);
    EXPECT_EQ(c.problems, (Strings{"the heading is empty", "the section has no text",
                                   "these numbers do not appear in the transcript: 7. Only use numbers that were actually said"}));
    EXPECT_EQ(c.notes, (Strings{"removed a figure that referenced an unknown frame (f1)"}));
    // The 9 is written twice but reported once, and the missing numbers come in the order of their
    // first appearance.
    c = writing::validate::check_section(
        SectionOutput{"H", {para("Pay 29 or 99, or 20 and 90, not 9 or 29.99 or 5 or 5.0 or 12.50 or 12.5, 9 again.")},
                      std::nullopt},
        {}, source);
    // 5 is 5.0 and 12.5 is 12.50 by value; twenty-nine ninety-nine is no 9 and no 29.99, and says neither
    // 20 nor 90: a tens word with its unit is one number.
    EXPECT_EQ(c.problems, (Strings{"these numbers do not appear in the transcript: 20, 90, 9, 29.99. Only use numbers "
                                   "that were actually said"}));
    // A blank quote is not dropped silently like a blank paragraph: it gets the usual note, with
    // nothing between the marks.
    c = writing::validate::check_section(SectionOutput{"H", {quote("  ")}, std::nullopt}, {}, source);
    EXPECT_EQ(c.notes, (Strings{"removed a quote that is not in the transcript: \u201C\u201D"}));
}

// Each row pairs one spoken sentence with one written sentence. A number passes when its value was
// said, whether in words, with other grouping or with other trailing zeros.
TEST(SectionCheck, NumbersSaidInWordsOrEqualInValue) {
    struct Row {
        std::string language;
        std::string said;
        std::string written;
        // Numbers are listed in canonical form and not as written: "41,000" is reported as 41000.
        std::string missing;  // the numbers the check gives back, joined by ", "
    };
    const Row rows[] = {
        {"en", "We keep forty thousand photos there.", "It keeps 40,000 photos.", ""},
        {"en", "It costs 349 dollars.", "It costs 349.00 dollars.", ""},
        {"en", "It takes 2.5 hours.", "It takes 2.50 hours, not 2.6.", "2.6"},
        {"en", "It costs three hundred and forty-nine dollars.", "It costs 349 dollars, not 350.", "350"},
        {"en", "Setup takes two point five minutes.", "Setup takes 2.5 minutes.", ""},
        {"en", "The 2024 model has twenty five ports.", "It has 25 ports in 2024, not 5.", "5"},
        {"de", "Wir haben vierzigtausend Fotos.", "Es hat 40.000 Fotos.", ""},
        {"fr", "Nous avons quarante mille photos.", "Il a 40000 photos.", ""},
        {"en", "We keep forty thousand photos there.", "It keeps 41,000 photos.", "41000"},
        // Values keep their decimal point: 0.125 is no 125, and in English 3.141 is no 3141.
        {"en", "The bolt is 0.125 inches wide.", "The bolt is 125 inches wide.", "125"},
        {"en", "The bolt is 0.125 inches wide.", "The bolt is 0.125 inches wide.", ""},
        {"en", "Pi is about 3.141 here.", "It is 3141 here.", "3141"},
        {"en", "Pi is about 3.141 here.", "It is 3.141 here.", ""},
        {"en", "It has 1,024 cores.", "It has 1024 cores.", ""},
        {"de", "Es kostet 3,141 Euro.", "Es kostet 3141 Euro.", "3141"},
        {"de", "Die Schraube misst 0,125 Zoll.", "Sie misst 125 Zoll.", "125"},
        {"de", "Es hat 1.024 Kerne.", "Es hat 1024 Kerne.", ""},
    };
    for (const auto& r : rows) {
        // The language goes in here and not into check_section, so the source also decides how the
        // written text is read: "40.000" is forty thousand for a "de" source.
        auto source = writing::validate::SourceText::make({seg(0, r.said)}, r.language);
        auto c = writing::validate::check_section(SectionOutput{"H", {para(r.written)}, std::nullopt}, {}, source);
        const std::string want = r.missing.empty()
                                     ? ""
                                     : "these numbers do not appear in the transcript: " + r.missing +
                                           ". Only use numbers that were actually said";
        // Every row has a heading and a paragraph, so the first problem, if there is one, is the
        // one about numbers.
        EXPECT_EQ(c.problems.empty() ? "" : c.problems.front(), want) << r.said << " / " << r.written;
    }
    // The "and" after "photos" joins nothing, while the one after "hundred" belongs to the number,
    // giving 349 and not 300 and 49.
    EXPECT_EQ(writing::validate::spelled_numbers("forty thousand photos and three hundred and forty nine", "en"),
              (Strings{"40000", "349"}));
    EXPECT_EQ(writing::validate::spelled_numbers("vierzigtausend Fotos", "de"), (Strings{"40000"}));
    // "someone", "often" and "attends" contain "one" and "ten", but in English a number word must
    // stand alone. The German compound above is taken apart.
    EXPECT_EQ(writing::validate::spelled_numbers("someone often attends", "en"), Strings{});
    // number_value takes no language and only normalises: zeros at the end of the fraction go,
    // then a bare point, and leading zeros too, except the one that stands before a point.
    EXPECT_EQ(writing::validate::number_value("349.00"), "349");
    EXPECT_EQ(writing::validate::number_value("2.50"), "2.5");
    EXPECT_EQ(writing::validate::number_value("007"), "7");
    EXPECT_EQ(writing::validate::number_value("0.50"), "0.5");
    // A group of thousands never follows a lone 0; with a language, its decimal mark decides.
    EXPECT_EQ(writing::validate::canonical_number("0.125", "de"), "0.125");
    EXPECT_EQ(writing::validate::canonical_number("0,125", "en"), "0.125");
    EXPECT_EQ(writing::validate::canonical_number("1.000", "de"), "1000");
    // With an empty language, a point followed by three digits is read as a thousands mark.
    EXPECT_EQ(writing::validate::canonical_number("1.000", {}), "1000");
    EXPECT_EQ(writing::validate::canonical_number("3.141", "en"), "3.141");
    EXPECT_EQ(writing::validate::canonical_number("3,141", "en"), "3141");
    EXPECT_EQ(writing::validate::canonical_number("3,141", "de"), "3.141");
    EXPECT_EQ(writing::validate::canonical_number("3.141", "de"), "3141");
    // When both marks occur in one number, the last is the decimal mark whatever the language, so
    // both spellings give 1234.56.
    EXPECT_EQ(writing::validate::numbers_in("1.234,56 and 1,234.56", "de"), (Strings{"1234.56", "1234.56"}));
}

TEST(Coverage, StemsOfTheText) {
    // None of these words counts towards coverage, and a text with nothing to look up is fully
    // covered, which avoids dividing by zero words.
    EXPECT_DOUBLE_EQ(pipeline::planning::verdicts::coverage("a b c that", "anything"), 1.0);
    EXPECT_DOUBLE_EQ(pipeline::planning::verdicts::coverage("exporting projects", "we export the project"), 1.0);
    // The share is taken over the first text: "export" is found and "settings" is not, so 1 of 2.
    EXPECT_DOUBLE_EQ(pipeline::planning::verdicts::coverage("exporting settings", "we export"), 0.5);
}

ArticleSection section(std::string id, std::string heading, Blocks blocks, std::int64_t end = 0) {
    return ArticleSection{std::move(id), std::move(heading), 0, end, std::move(blocks), {}};
}

// Headings are compared without case and punctuation, so "pricing!" joins "Pricing", and "?!" and
// "" both reduce to nothing and join each other. Sections without text are dissolved.
TEST(Gate, TidyMergesRemovesAndDrops) {
    Article a;
    a.sections = {section("s1", "Pricing", {para("Plans start at ten dollars for one seat."), figure("f1")}, 10),
                  section("s2", "Only figures", {figure("f2"), heading("x", 3)}),
                  section("s3", "pricing!", {figure("f1"), figure("f3"), para("plans start at ten dollars, for one seat"),
                                             para("One two three four five."), list({"a"}), heading("h", 3)},
                          50),
                  section("s4", "?!", {para("x")}), section("s5", "", {para("y")})};
    a.faq = {{"Q1", "Yes it is free."}, {"Q2", "  Yes it is free. "}, {"Q3", "It is free, yes"},
             {"Q4", "The export works for every single file"}, {"Q5", "the export works for every single file!"}};
    // The count is three sections gone (s2, s3 and s5) plus two FAQ entries with repeated answers.
    // The repeated figure and paragraph inside s3 are dropped too but not counted.
    EXPECT_EQ(pipeline::checks::gate::tidy(a), 5u);
    ASSERT_EQ(a.sections.size(), 2u);
    // The merged section stretches to the later end, 50 from s3.
    EXPECT_EQ(a.sections[0].end_ms, 50);
    // The blocks of s3 follow those of s1, without the f1 and the paragraph already there. The
    // figure from the dissolved s2 comes last, after the merged blocks, and its subheading is
    // lost.
    EXPECT_EQ(a.sections[0].blocks,
              (Blocks{para("Plans start at ten dollars for one seat."), figure("f1"), figure("f3"), para("One two three four five."),
                      list({"a"}), heading("h", 3), figure("f2")}));
    EXPECT_EQ(a.sections[1].blocks, (Blocks{para("x"), para("y")}));
    // Q3 uses the words of Q1 in another order and is no duplicate; Q2 and Q5 differ only in
    // spacing, case or punctuation.
    ASSERT_EQ(a.faq.size(), 3u);
    EXPECT_EQ(a.faq[2].question, "Q4");

    // A leading section of figures has no earlier section to take them, so f1 is lost. A list
    // counts as text here even if its items are blank.
    Article lead;
    lead.sections = {section("s1", "A", {figure("f1")}), section("s2", "B", {list({" "})})};
    EXPECT_EQ(pipeline::checks::gate::tidy(lead), 1u);
    EXPECT_EQ(lead.sections[0].blocks, (Blocks{list({" "})}));
}

TEST(Gate, TidyKeepsTheNotesOfWhatItMergesAndRemoves) {
    // The same note sits on s2 and s3, and both end up in s1, so the result shows whether repeats
    // are folded.
    const std::string unchecked = "This text could not be checked against the video: the model gave no usable answer. "
                                  "Read it before publishing.";
    auto noted = [](ArticleSection s, std::vector<std::string> notes) {
        s.warnings = std::move(notes);
        return s;
    };
    Article a;
    a.sections = {
        // Removed before any section with text: its notes go to the first one kept.
        noted(section("s0", "Pictures", {figure("f0")}), {"Check this section: a"}),
        noted(section("s1", "Pricing", {para("Plans start at ten dollars for one seat.")}),
              {"1 sentence was removed because the video does not say it."}),
        // Removed after: its notes go where its figures go.
        noted(section("s2", "Only figures", {figure("f2")}), {unchecked}),
        // Merged into s1: removal counts summed, other notes kept once.
        noted(section("s3", "pricing!", {para("Teams pay more.")}),
              {"2 sentences were removed because the video does not say them.", unchecked}),
    };
    EXPECT_EQ(pipeline::checks::gate::tidy(a), 3u);
    ASSERT_EQ(a.sections.size(), 1u);
    EXPECT_EQ(a.sections[0].id, "s1");
    // Notes are plain strings, so the removal counts have to be read back from their wording: 1
    // and 2 become 3, in the plural form. Changing either sentence means changing how tidy
    // recognises it.
    EXPECT_EQ(a.sections[0].warnings, (std::vector<std::string>{"Check this section: a",
                                                                "3 sentences were removed because the video does not say them.",
                                                                unchecked}));
}

TEST(Gate, CheckBoundaries) {
    // Each section gets n counted words plus a quote, whose three words must not add to the total.
    // All sections share one id, which matters for the last case using this helper.
    auto article = [](std::vector<std::size_t> sizes, std::string id = "s") {
        Article a;
        for (auto n : sizes) a.sections.push_back(section(id, "h", {para(words(n)), quote("not counted here")}));
        return a;
    };
    // Below 600 nothing is asked for, so even an empty article passes.
    EXPECT_EQ(pipeline::checks::gate::check(Article{}, 599), std::nullopt);
    // 500 words are plenty, but one section is not enough: from 600 on it takes two.
    EXPECT_EQ(pipeline::checks::gate::check(article({500}), 600),
              "The article did not come out well enough to show: 1 section(s) with text and 500 words were left after "
              "the checks. Try again, or choose a bigger model in AI Model (a free model is not always up to the whole "
              "article).");
    // 600 / 8 would be 75, yet 79 words fail in the next case and 80 pass, so 80 is the floor.
    EXPECT_EQ(pipeline::checks::gate::check(article({40, 40}), 600), std::nullopt);
    EXPECT_NE(pipeline::checks::gate::check(article({40, 39}), 600), std::nullopt);
    EXPECT_EQ(pipeline::checks::gate::check(article({100, 87}), 1499), std::nullopt);  // 1499 / 8 = 187
    EXPECT_NE(pipeline::checks::gate::check(article({100, 86}), 1499), std::nullopt);
    EXPECT_NE(pipeline::checks::gate::check(article({100, 99}), 1500), std::nullopt);  // 3 sections from 1500 on
    // Three sections are enough here; 199 words are one short of the 200 that pass below.
    EXPECT_NE(pipeline::checks::gate::check(article({100, 50, 49}), 1500), std::nullopt);
    EXPECT_EQ(pipeline::checks::gate::check(article({100, 50, 50}), 1500), std::nullopt);
    // An eighth of 100000 would be 12500 words, so the demand is capped and 200 still suffice.
    EXPECT_EQ(pipeline::checks::gate::check(article({100, 50, 50}), 100000), std::nullopt);
    // The same sections under the id "s" would pass at 600; with "x-extra" they are not counted.
    EXPECT_NE(pipeline::checks::gate::check(article({500, 500, 500}, "x-extra"), 600), std::nullopt);
    Article blank_list;
    blank_list.sections = {section("s1", "a", {list({" "})}), section("s2", "b", {quote("q")})};
    // A blank list and a quote make their sections count as having text but add no words, so the
    // message says 2 sections and 0 words.
    EXPECT_EQ(*pipeline::checks::gate::check(blank_list, 600),
              "The article did not come out well enough to show: 2 section(s) with text and 0 words were left after the "
              "checks. Try again, or choose a bigger model in AI Model (a free model is not always up to the whole "
              "article).");
}

}  // namespace
}  // namespace clipwren

// The finishing of written sections and of the whole article.
#include <gtest/gtest.h>

#include "pipeline/checks/gate.hpp"
#include "pipeline/write/write.hpp"
#include "support/scripts_text.hpp"
#include "util/unicode.hpp"
#include "write/fixture.hpp"

namespace clipwren::pipeline::write {
namespace {

using namespace clipwren::testing::write;
using Shape = std::vector<std::string>;

TEST(FinishSection, WordBudget) {
    struct Row {
        std::uint32_t budget;
        std::vector<Block> blocks;
        // The expected shape has one entry per block: a paragraph shows its word count, "L2" is a
        // list of two items, and F, Q and H stand for figure, quote and heading.
        Shape want;
    };
    // The cap is the budget times 1.2, rounded down, and a total equal to the cap still fits. In
    // the last row the cap is 12: 4 words plus a list of 4 + 4 make exactly 12, and the next list
    // of 3 would make 15, so it goes. With budget 0 the cap is 0, yet the first paragraph stays.
    const Row rows[] = {
        // cap 120: 50 + 50 fit, 30 would make 130, the later 20 still fits
        {100, {para(50, "a"), para(50, "b"), para(30, "c"), para(20, "d")}, {"50", "50", "20"}},
        // the first text block stays however long; figures and quotes stay
        {100,
         {para(150, "a"), figure("f00001000"), para(10, "b"), quote("Short words said here", 0), list({"one two"})},
         {"150", "F", "Q"}},
        {0, {para(10, "a"), para(10, "b")}, {"10"}},
        // cap 8 (7 x 1.2 cut to a whole number)
        {7, {para(5, "a"), para(3, "b"), para(1, "c")}, {"5", "3"}},
        // a list counts the words of all its items
        {10, {para(4, "a"), list({words(4, "b"), words(4, "c")}), list({words(3, "d")})}, {"4", "L2"}},
    };
    for (const auto& r : rows) EXPECT_EQ(shape(enforce_budget(r.blocks, r.budget)), r.want) << r.budget;
}

TEST(FinishSection, QuoteReferencesOnlyWithoutAQuote) {
    // Two sentences in one paragraph, of which only the first points at a quote, so the cut has to
    // work by sentence and not by block.
    const std::string refs = "The quote above sums it up. Exports run nightly at midnight.";
    const std::vector<Block> without = {para(refs), para("Readers find the quote useful."),
                                        list({"The quoted line is clear.", "Backups keep thirty days."})};
    // The budget of 1000 is far above the text, so whatever goes here goes because of the quote
    // rule. The second paragraph is a single sentence about the quote and vanishes as a block; the
    // list loses one item and stays.
    auto done = finish_section(without, 1000, "en");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].as<Block::Paragraph>()->text, "Exports run nightly at midnight.");
    EXPECT_EQ(done[1].as<Block::List>()->items, (std::vector<std::string>{"Backups keep thirty days."}));

    std::vector<Block> with = without;
    with.push_back(quote("Exports run nightly", 0));
    // With a quote in the section the references have something to point at, and the blocks come
    // back unchanged.
    EXPECT_EQ(finish_section(with, 1000, "en"), with);
}

TEST(FinishSection, NoSubHeadingFirst) {
    // The first sub-heading would stand directly under the section's own heading, so it goes. The
    // one between two paragraphs stays.
    auto done = finish_section({heading("Setup"), para(30, "a"), heading("Export"), para(30, "b")}, 1000, "en");
    EXPECT_EQ(shape(done), (Shape{"30", "H", "30"}));
    EXPECT_EQ(done[1].as<Block::Heading>()->text, "Export");
}

TEST(FinishSections, ShortSectionsMergeIntoTheOneBefore) {
    // Sections two and three have 20 and 30 words, both below the limit of 50. The third ends at
    // 500, before it starts, to show that the merged end is the latest one, 900, and not simply
    // the end of the last section merged.
    std::vector<ArticleSection> s = {section("s1", {para(120, "a")}, 0, 100), section("s2", {para(20, "b")}, 100, 900),
                                     section("s3", {para(30, "c")}, 900, 500)};
    s[0].warnings = {"w1"};
    s[1].warnings = {"w2"};
    s[2].warnings = {"w3"};
    finish_sections(s, false, "en");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].id, "s1");
    // The first section keeps its id and heading. The headings of the absorbed sections are
    // dropped and do not come back as sub-headings, which the shape below confirms.
    EXPECT_EQ(s[0].heading, "Heading s1");
    EXPECT_EQ(s[0].start_ms, 0);
    EXPECT_EQ(s[0].end_ms, 900);
    EXPECT_EQ(shape(s[0].blocks), (Shape{"120", "20", "30"}));
    EXPECT_EQ(s[0].warnings, (std::vector<std::string>{"w1", "w2", "w3"}));

    struct Row {
        std::vector<std::size_t> words;
        std::size_t sections;
    };
    // The limit is 50 words: 49 merge, 50 stand alone. A short first section has nothing before it
    // to join, so {10, 50} stays two and {10} stays one. In {60, 10, 60, 10} each short section
    // joins its own neighbour, which leaves two. An empty article stays empty.
    const Row rows[] = {{{10}, 1}, {{10, 49}, 1}, {{10, 50}, 2}, {{60, 10, 60, 10}, 2}, {{}, 0}};
    for (const auto& r : rows) {
        std::vector<ArticleSection> list;
        // Each section gets its own letter, so the removal of text repeated across sections has
        // nothing to cut and cannot disturb the counts.
        for (std::size_t i = 0; i < r.words.size(); ++i)
            list.push_back(section("s" + std::to_string(i), {para(r.words[i], std::string(1, char('a' + i)))}));
        finish_sections(list, false, "en");
        EXPECT_EQ(list.size(), r.sections) << r.words.size();
        // The items of a list article never merge, however short.
        auto items = std::vector<ArticleSection>();
        for (std::size_t i = 0; i < r.words.size(); ++i)
            items.push_back(section("s" + std::to_string(i), {para(r.words[i], std::string(1, char('a' + i)))}));
        finish_sections(items, true, "en");
        EXPECT_EQ(items.size(), r.words.size());
    }
    // Removal counts of merged sections are summed into one note.
    std::vector<ArticleSection> counted = {section("s1", {para(120, "a")}), section("s2", {para(20, "b")})};
    // The singular and the plural note both have to be recognised for the sum: 1 + 2 gives 3, told
    // in the plural. The "w" that both sections carry is kept once.
    counted[0].warnings = {"1 sentence was removed because the video does not say it.", "w"};
    counted[1].warnings = {"2 sentences were removed because the video does not say them.", "w"};
    finish_sections(counted, false, "en");
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0].warnings,
              (std::vector<std::string>{"3 sentences were removed because the video does not say them.", "w"}));
}

// Sections in languages that write no spaces between words are counted in
// words, not spaces: three sections of 300 characters stay three, and the
// gate counts their words; a short one still joins the one before.
TEST(FinishSections, WordsAreCountedInEveryScript) {
    // Each script brings its own language code, which finish_sections needs along with the text.
    // It is printed on failure, since the loop runs the same checks for all of them.
    for (const auto& script : testing::scripts::without_spaces()) {
        std::vector<ArticleSection> s;
        std::string all;
        for (const auto& part : script.sections) {
            std::string text;
            // The lines of a section are joined without a space, except in Thai, where one goes
            // between them. Spaces in the other scripts would help the word count and hide the
            // case under test.
            for (const auto& l : part.lines) text += (text.empty() || script.language != "th" ? "" : " ") + l;
            all += text;
            s.push_back(section("s" + std::to_string(s.size() + 1), {para(text)}));
            s.back().heading = part.heading;
        }
        // The fourth section is a single line and is added after the full text was collected, so
        // it counts towards the merge but not towards the source length given to the gate.
        s.push_back(section("s4", {para(script.sections[0].lines[0])}));
        finish_sections(s, false, script.language);
        ASSERT_EQ(s.size(), 3u) << script.language;
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(s[k].heading, script.sections[k].heading);
            // Each section reaches the 50 words that keep it from merging. Counted by spaces, a
            // section without any would be one word and join the section before.
            EXPECT_GE(text_words(s[k].blocks), 50u) << script.language << " " << s[k].heading;
        }
        // The gate counts the same words: a source as long as the article passes.
        writing::article::Article a;
        a.sections = s;
        // The gate returns nothing when the article passes. The source length comes from the same
        // counter as the article's, so both sides are measured alike.
        EXPECT_EQ(checks::gate::check(a, unicode::count_words(all)), std::nullopt) << script.language;
    }
    // Never fewer than the spaces give.
    for (std::string_view t : {"one two three", "e-mail me", "— a dash", "3.5 GB", "don't stop"})
        EXPECT_GE(unicode::count_words(t), unicode::split_white_space(t).size()) << t;
    // Signs inside a token can part words too: split at spaces this would be one word, here it is
    // three.
    EXPECT_EQ(unicode::count_words("Ctrl+Alt+Left"), 3u);
}

TEST(FinishSections, RepeatsAcrossSectionsGoAfterTheMerge) {
    const std::string repeated = "Backups of every project run each night to the remote storage bucket.";
    // The shared sentence lifts section two over the limit of 50. Without it 45 words are left, so
    // if repeats were cut before the merge, the section would have been folded into the first.
    std::vector<ArticleSection> s = {section("s1", {para(words(60, "a") + " " + repeated)}),
                                     section("s2", {para(repeated + " " + words(45, "b"))})};
    finish_sections(s, false, "en");
    // Section two had 58 words when the merge was decided; it stays a section of its own.
    ASSERT_EQ(s.size(), 2u);
    // Only the repeated sentence left the paragraph; its other words are untouched and no empty
    // block remains.
    ASSERT_EQ(s[1].blocks.size(), 1u);
    EXPECT_EQ(s[1].blocks[0].as<Block::Paragraph>()->text, words(45, "b"));
}

// Five distinct screenshots with distinct alt texts.
std::vector<Block> figures(std::string_view tag, std::size_t n = 5) {
    // There are five texts, so n must not go above five or the read runs past the array. They
    // differ clearly because figures with nearly the same alt are removed as repeats, which would
    // spoil a count of figures.
    const char* alts[] = {"Invoice table", "Revenue chart", "Login form", "Color picker", "Upload dialog"};
    std::vector<Block> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(figure(std::string("f") + std::string(tag) + std::to_string(i), "", alts[i]));
    return out;
}

std::size_t figure_count(const ArticleSection& s) {
    return static_cast<std::size_t>(
        std::count_if(s.blocks.begin(), s.blocks.end(), [](const Block& b) { return b.is<Block::Figure>(); }));
}

TEST(FinishArticle, FigureLimitFollowsTheWords) {
    // The limit is one figure per 50 words, rounded down, with at least one and at most four: 120
    // words give 2, 199 give 3, 200 give 4, and 400 would give 8 but stay at 4. A section with no
    // words still keeps one.
    const std::pair<std::size_t, std::size_t> rows[] = {{0, 1}, {49, 1}, {50, 1}, {120, 2}, {199, 3}, {200, 4}, {400, 4}};
    for (const auto& [w, want] : rows) {
        Article a;
        auto blocks = figures("x");
        blocks.insert(blocks.begin(), para(w, "a"));
        a.sections = {section("s1", blocks)};
        // With no frames, no product name and the last flag off, only the word count decides how
        // many of the five figures stay.
        finish_article(a, {}, "", false);
        EXPECT_EQ(figure_count(a.sections[0]), want) << w;
    }
}

TEST(FinishArticle, FigureTextsAndRepeats) {
    // A figure finds its screenshot by id, and the ids follow the time: the frame at 1000 is
    // f00001000.
    const std::vector<FrameRecord> frames = {frame(1000, std::nullopt, "the screenshot shows the export menu"),
                                             frame(2000, std::nullopt, "   "), frame(3000)};
    Article a;
    // With 120 and 200 words the two sections have room for two and four figures, so the limit
    // removes none of these. What goes from the second section goes as a repeat.
    a.sections = {
        section("s1", {para(120, "a"), figure("f00001000", "The frame shows a menu, useful for teams", "model alt"),
                       figure("f00002000", "", "Billing page with a person")}),
        section("s2", {para(200, "b"), figure("f00001000", "", "again"), figure("f00003000", "", "Billing page with person"),
                       figure("f00009000", "", "Audit log")}),
    };
    // finish_article changes the article in place, so the untouched copy has to be taken before
    // the first run.
    auto plain = a;
    finish_article(a, frames, "", false);
    const auto* f1 = a.sections[0].blocks[1].as<Block::Figure>();
    ASSERT_NE(f1, nullptr);
    // The lead-in "the screenshot shows" is cut, then the text gets a capital and a full stop.
    EXPECT_EQ(f1->alt, "The export menu.");  // the screenshot's description, not the model's alt
    // The caption loses its lead-in "The frame shows" and the remark after the comma, and ends in
    // a full stop.
    EXPECT_EQ(f1->caption, "A menu.");
    const auto* f2 = a.sections[0].blocks[2].as<Block::Figure>();
    EXPECT_EQ(f2->alt, "Billing page with a person.");  // a blank description leaves the model's alt
    // s2: the repeated screenshot and the near-identical alt ("The billing page") go.
    ASSERT_EQ(shape(a.sections[1].blocks), (Shape{"200", "F"}));
    // The figure that stays names a screenshot missing from the list of frames. This step keeps it
    // with its own alt.
    EXPECT_EQ(a.sections[1].blocks[1].as<Block::Figure>()->frame_id, "f00009000");

    finish_article(plain, frames, "", true);
    // The last argument turns on the removal of people: the same alt loses "with a person" here
    // and kept it in the first run.
    EXPECT_EQ(plain.sections[0].blocks[2].as<Block::Figure>()->alt, "Billing page.");
}

// An alt follows its caption: a figure whose caption and alt a check cut
// is not described again by the screenshot's own description, which no
// check passed; a captioned figure still takes it, and an alt of the
// figure's own stays.
TEST(FinishArticle, AFigureWithoutItsCaptionIsNotDescribedAgain) {
    const std::vector<FrameRecord> frames = {frame(1000, std::nullopt, "The export menu with every plan"),
                                             frame(2000, std::nullopt, "The billing page with its invoices"),
                                             frame(3000, std::nullopt, "The upload dialog and its queue")};
    Article a;
    // The 200 words leave room for all three figures. They cover the three states in turn: no text
    // at all, a caption with an alt, and an alt without a caption.
    a.sections = {section("s1", {para(200, "a"), figure("f00001000", "", ""), figure("f00002000", "Billing", "Billing"),
                                 figure("f00003000", "", "An upload dialog")})};
    finish_article(a, frames, "", false);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& b : a.sections[0].blocks)
        if (const auto* f = b.as<Block::Figure>()) got.emplace_back(f->caption, f->alt);
    // Only the captioned figure takes the screenshot's description as its alt. The first stays
    // blank although its frame has a description, and the third keeps its own words.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"", ""}, {"Billing.", "The billing page with its invoices."}, {"", "An upload dialog."}};
    EXPECT_EQ(got, want);
}

TEST(FinishArticle, CaptionsAboutPeopleLoseTheirClauseNotTheirText) {
    const std::pair<std::string, std::string> rows[] = {
        {"Team view with the speakers.", "Team view."},        {"Dashboard with the presenters.", "Dashboard."},
        {"Call screen with faces visible.", "Call screen."},  {"Editor window with webcams on.", "Editor window."},
        {"Export menu with the speaker.", "Export menu."},    {"Billing page with two men.", "Billing page."},
    };
    Article a;
    // The six figures are spread over two sections of 200 words. Each section may show four at
    // most, so all six in one section would lose two before their texts could be compared.
    for (std::size_t s = 0; s < 2; ++s) {
        std::vector<Block> blocks{para(200, "a")};
        for (std::size_t i = 3 * s; i < 3 * s + 3; ++i) {
            // The ids run from f00001000 to f00006000, all different, so none is dropped as a
            // repeated screenshot.
            const std::string id = "f0000" + std::to_string(i + 1) + "000";
            blocks.push_back(figure(id, rows[i].first, rows[i].first));
        }
        a.sections.push_back(section("s" + std::to_string(s + 1), blocks));
    }
    // No frames are passed, so no description can replace the alt, and the flag for the removal of
    // people is on.
    finish_article(a, {}, "", true);
    std::vector<std::string> captions, alts;
    for (const auto& s : a.sections) {
        for (const auto& b : s.blocks) {
            if (const auto* f = b.as<Block::Figure>()) {
                captions.push_back(f->caption);
                alts.push_back(f->alt);
            }
        }
    }
    std::vector<std::string> want;
    for (const auto& r : rows) want.push_back(r.second);
    // The same text went in as caption and as alt, so both fields must lose the clause in the same
    // way, down to the trailing "visible" or "on".
    EXPECT_EQ(captions, want);
    EXPECT_EQ(alts, want);
}

TEST(FinishArticle, ParagraphsThatOnlyRepeatAScreenshot) {
    const std::vector<FrameRecord> frames = {frame(1000, std::nullopt, "The screen shows the export settings panel")};
    std::string thirty;
    // Ten rounds of three words make exactly 30, the longest paragraph that is still compared. The
    // extra "panel" in the fourth paragraph makes 31.
    for (int i = 0; i < 10; ++i) thirty += std::string(i ? " " : "") + "export settings panel";
    Article a;
    a.sections = {section("s1", {para(60, "a"), para("The export settings panel."), para(thirty), para(thirty + " panel")})};
    finish_article(a, frames, "", false);
    // paragraphs of up to 30 words that match a description go; one of 31 is not compared
    EXPECT_EQ(shape(a.sections[0].blocks), (Shape{"60", "31"}));
}

TEST(FinishArticle, HeadingsAndProductName) {
    Article a;
    // The same product is spelled in several ways across the article: joined, split, in capitals
    // and in small letters, in running text, a sub-heading and figure texts.
    a.title = "acme pro widget review";
    a.summary = "The AcmePro Widget in short.";
    a.faq = {{"Is acme pro widget free?", "AcmePro Widget costs 9 dollars."}};
    a.sections = {section("s1", {para("Setup of the Acme Pro takes a minute and the acmepro widget follows." + std::string(" ") +
                                      words(60, "a")),
                                 heading("Acme Pro tips"), para(30, "b"), figure("f1", "Acme Pro chart", "ACMEPRO menu")})};
    // A copy for the run with the one-word name, taken before the first run rewrites the
    // spellings.
    auto one_word = a;
    finish_article(a, {}, "Acme Widget", false);
    EXPECT_EQ(a.summary, "The Acme Widget in short.");
    EXPECT_EQ(a.faq[0].answer, "Acme Widget costs 9 dollars.");
    // The split form "Acme Pro" is replaced as a whole, so no stray "Pro" is left behind.
    // "ACMEPRO" in the alt below is matched whatever its case.
    EXPECT_EQ(a.sections[0].blocks[1].as<Block::Heading>()->text, "Acme Widget tips");
    const auto* f = a.sections[0].blocks[3].as<Block::Figure>();
    EXPECT_EQ(f->caption, "Acme Widget chart.");
    EXPECT_EQ(f->alt, "Acme Widget menu.");

    // A product name of one word replaces nothing: the longer "AcmePro Widget" stays in the
    // summary and in the answer.
    finish_article(one_word, {}, "Acme", false);
    EXPECT_EQ(one_word.summary, "The AcmePro Widget in short.");
    EXPECT_EQ(one_word.faq[0].answer, "AcmePro Widget costs 9 dollars.");
}

TEST(Slugify, Rows) {
    // Each row pairs a title with its slug. Letters become small, runs of spaces and signs become
    // one hyphen, and none is left at either end. A slug holds at most eight words: the title of
    // ten ends at "eight".
    const std::pair<std::string, std::string> rows[] = {
        {"How to Set Up 2-Factor Auth", "how-to-set-up-2-factor-auth"},
        {"One two three four five six seven eight nine ten", "one-two-three-four-five-six-seven-eight"},
        // Letters beyond ASCII are transliterated, never cut out of their word.
        {"Caf\u00E9 au lait", "cafe-au-lait"},
        {"Skripte pr\u00FCfen", "skripte-prufen"},
        {"\u0141\u00F3d\u017A", "lodz"},
        {"Stra\u00DFe \u00E6ble \u00D8resund", "strasse-aeble-oresund"},
        {"  --Hello,   World!--  ", "hello-world"},
        {"\u041F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440", "privet-mir"},  // Cyrillic: transliterated
        {"\u039A\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1", "kalemera"},              // Greek
        {"\u6771\u4EAC", "dong-jing"},                                                  // CJK
        {"\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645", "mrhba-balalm"},  // Arabic
        // A script without a Latin form keeps its letters, whole words apart.
        {"\u0f56\u0f7c\u0f51\u0f0b\u0f61\u0f72\u0f42 2", "\u0f56\u0f7c\u0f51-\u0f61\u0f72\u0f42-2"},
        {"\u041F\u0440\u0438\u0432\u0435\u0442 2024", "privet-2024"},  // no word left out
        {"?!...", "article"},                                 // nothing to spell: never empty
        {"", "article"},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(slugify(text), want) << text;
}

}  // namespace
}  // namespace clipwren::pipeline::write

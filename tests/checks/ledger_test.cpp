// The ledger of checked text and the last check at the store, against a
// model on loopback: what it sends (only what no check passed), what it cuts
// where it stands, what it marks when it cannot judge, and no call when
// every text was passed.
#include "fixture.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/checks/ledger.hpp"
#include "pipeline/checks/notes.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "pipeline/write/fixed_texts.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace clipwren::testing {
namespace {

using Json = nlohmann::json;
namespace ledger = pipeline::checks::ledger;
namespace notes = pipeline::checks::notes;
using writing::article::Article;
using writing::article::ArticleSection;
using writing::article::Block;
using writing::article::FaqItem;

// Whether each two texts have the same key.
struct KeyCase {
    std::string a, b;
    bool same;
};
// Compares the two keys with each other, not with a fixed spelling, so the form of a key may
// change without touching the tables. A failure prints both keys next to the two texts.
void expect_keys(const std::vector<KeyCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " | " + c.b);
        EXPECT_EQ(ledger::key(c.a) == ledger::key(c.b), c.same) << ledger::key(c.a) << " | " << ledger::key(c.b);
    }
}

TEST(LedgerKey, TheSameWordsInTheSameOrderAreTheSameText) {
    // The rows that match differ in curly or straight quotes, dash, case, doubled spaces or the
    // final stop. The rows that do not match differ by one word: "quiet" for "loud", or an added
    // "not".
    expect_keys({
        {"It\u2019s \u201cfast\u201d \u2014 really.", "it's \"fast\" - really", true},
        {"Exports stop at 4K.", "Exports  stop at 4K", true},
        {"Die Kamera filmt in 4K.", "die kamera filmt in 4k", true},
        {"Automatic and quiet modes.", "Automatic and loud modes.", false},
        {"It is free.", "It is not free.", false},
        {"Трек стоит 5 евро.", "трек стоит 5 евро", true},
    });
    // A ledger made directly, with no scope and no file behind it. The first argument of pass is
    // the text that is looked up later, the second is the evidence it was passed against.
    ledger::Ledger l;
    l.pass("Exports stop at 4K.", "Exports stop at 4K resolution on every plan.");
    EXPECT_TRUE(l.passed("exports stop at 4K"));
    EXPECT_FALSE(l.passed("Exports stop at 8K."));
    // A text a later step cut into sentences differently says what was passed, word for word.
    l.pass("Trim clips fast. then it snaps to the playhead.", "The trim tool snaps to the playhead.");
    // One flag comes back for each sentence. The first two match as a run, since joined they have
    // the key of the text passed as one, and the third matches alone through the earlier pass.
    EXPECT_EQ(l.passed_runs({"Trim clips fast.", "Then it snaps to the playhead.", "Exports stop at 4K."}),
              (std::vector<bool>{true, true, true}));
    // "8K" breaks the run, and the unchanged first sentence fails with it: it was passed only as
    // part of the longer text, never by itself.
    EXPECT_EQ(l.passed_runs({"Trim clips fast.", "Then it snaps to the 8K playhead."}), (std::vector<bool>{false, false}));
}

// Quote marks, spacing, case and a re-cut still match; a sign, a unit symbol or a
// decimal mark that changes what a figure says never does.
TEST(LedgerKey, TheMarksThatChangeAFiguresMeaningAreWords) {
    // A mark counts by where it stands. In "Version 2.5 ships today. It is free." the point inside
    // 2.5 has to stay while the stop after "today" goes. So 5.5 must differ from both 55 and "5
    // 5": the point may be neither dropped nor turned into a space. Likewise 1,500 and 1.500 stay
    // apart, as the two marks mean different things in different languages.
    expect_keys({
        {"The Pro plan costs $12 a month.", "the pro plan costs “$12” a month", true},
        {"Es kostet „12 €“ im Monat.", "Es kostet 12€ im Monat", true},
        {"Скидка 20 % на всё.", "скидка 20% на всё", true},
        {"It dropped to −5 °C.", "It dropped to -5 °C", true},
        {"Version 2.5 ships today. It is free.", "version 2.5 ships today it is free", true},
        {"価格は「¥500」です。", "価格は¥500です", true},
        {"กล้องนี้ราคา “฿500” เท่านั้น", "กล้องนี้ราคา ฿500 เท่านั้น", true},
        // A hyphen inside a word or a range is punctuation, not a sign.
        {"A USB-C port and pages 10-20.", "A USB C port and pages 10–20.", true},
        {"The Pro plan costs $12 a month.", "The Pro plan costs €12 a month.", false},
        {"Exports rose 5%.", "Exports rose 5.", false},
        {"Exports rose 5%.", "Exports rose 5‰.", false},
        {"Der Anteil liegt bei 5‰.", "Der Anteil liegt bei 5.", false},
        {"It dropped to -5 °C.", "It dropped to 5 °C.", false},
        {"It dropped to −5 °C.", "It dropped to 5 °C.", false},
        {"It dropped to 5 °C.", "It dropped to 5 C.", false},
        {"The tilt is +3 degrees.", "The tilt is 3 degrees.", false},
        {"It renders 2× faster.", "It renders 2 faster.", false},
        {"Трек стоит 5 ₽.", "Трек стоит 5 €.", false},
        {"इसकी कीमत ₹500 है।", "इसकी कीमत 500 है।", false},
        {"価格は¥500です。", "価格は$500です。", false},
        {"الخصم ٥٪ فقط.", "الخصم ٥ فقط.", false},
        {"الوزن ٥٫٥ كغ.", "الوزن ٥٥ كغ.", false},
        {"กล้องนี้ราคา ฿500 เท่านั้น", "กล้องนี้ราคา 500 เท่านั้น", false},
        // A tone mark alone tells "not" from "wood".
        {"ราคานี้ไม่รวมภาษี", "ราคานี้ไม้รวมภาษี", false},
        {"It weighs 5.5 kg.", "It weighs 55 kg.", false},
        {"It weighs 5.5 kg.", "It weighs 5 5 kg.", false},
        {"Es wiegt 1,5 kg.", "Es wiegt 15 kg.", false},
        {"It costs 1,500 dollars.", "It costs 1.500 dollars.", false},
    });
    // A text passed with its figure, then cut into sentences anew, still matches.
    ledger::Ledger l;
    // The evidence spells the figures out in words. That does not matter to the lookups below,
    // which go by the key of the passed text alone.
    l.pass("It dropped to −5 °C. Then it rose 5%.", "It dropped to minus five degrees, then rose five percent.");
    // The typed hyphen stands for the minus sign and "5 %" has gained a space, yet the joined run
    // still has the key of what was passed.
    EXPECT_EQ(l.passed_runs({"It dropped to -5 °C.", "Then it rose 5 %."}), (std::vector<bool>{true, true}));
    // Here the first sentence has lost its minus and the second its percent sign, so neither the
    // run nor a sentence alone matches.
    EXPECT_EQ(l.passed_runs({"It dropped to 5 °C.", "Then it rose 5."}), (std::vector<bool>{false, false}));
    // So do sentences of a script written without spaces.
    l.pass("価格は¥500です。送料は無料です。", "価格は500円です。送料は無料です。");
    // The run has to match although nothing separates the two sentences in the passed text, so
    // joining them must not produce a different key than the unbroken text has.
    EXPECT_EQ(l.passed_runs({"価格は¥500です。", "送料は無料です。"}), (std::vector<bool>{true, true}));
    // Losing the yen sign fails the first sentence. The second is word for word the same but was
    // passed only together with the first, so it fails too.
    EXPECT_EQ(l.passed_runs({"価格は500です。", "送料は無料です。"}), (std::vector<bool>{false, false}));
}

// What a kept ledger file holds, as a later run reads it: texts with their
// evidence; the form from before evidence was kept, whose keys dropped the
// marks beside a figure; a file that does not read.
TEST(LedgerFile, TextsComeBackWithTheirEvidenceAndABrokenFileHoldsNothing) {
    const std::string transcript = "Transcript of this part of the video:\n[70000] The Pro plan costs 12 dollars a month.";
    const std::string text = "The Pro plan costs $12 a month.";
    // An empty file field means the case writes its ledger through a first scope; otherwise the
    // field is put on disk as it stands. The last two fields are what a reopened ledger must
    // answer for the text.
    struct Case {
        std::string name, file;
        bool passed;
        std::vector<std::string> evidence;
    };
    // The last row is well-formed JSON, but its transcript is stored under the digest of another
    // text. The name no longer proves the content, so the entry must count as not passed, the same
    // as a file that cannot be parsed.
    std::vector<Case> cases = {
        {"kept by a stage", "", true, {transcript}},
        {"the older form", Json::array({ledger::key(text)}).dump(), false, {}},
        {"cut short", R"({"evidence":{},"passed":{"the pro plan)", false, {}},
        {"not a ledger", R"("the pro plan costs $ 12 a month")", false, {}},
        {"evidence that is not what its name says",
         Json{{"evidence", {{ledger::digest("something else"), transcript}}},
              {"passed", {{ledger::key(text), {ledger::digest("something else")}}}}}
             .dump(),
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "ledger.json";
        if (c.file.empty()) {
            // This scope ends with the if branch, before the next one opens on the same path, so
            // what the second scope knows can only have come from the file.
            ledger::Scope first(file);
            // Two texts recorded in one call share one evidence string, which the file must hold
            // once, under its digest.
            ledger::record({text, "Exports stop at 4K."}, transcript);
        } else {
            ASSERT_TRUE(files::write_bytes(file, c.file).ok());
        }
        {
            // Opening a damaged or outdated file must give an empty ledger that still works, not
            // an error, because the record below goes into it.
            ledger::Scope again(file);
            EXPECT_EQ(again.ledger().passed(text), c.passed);
            EXPECT_EQ(again.ledger().evidence(text), c.evidence);
            // One more record makes the ledger write its file again, also in the cases that began
            // with a bad file. The checks below therefore look at what replaced the old content.
            ledger::record({"Undo brings back a cut."}, transcript);
        }
        // Written back whole: each evidence once, every key pointing at what it was passed against.
        const auto kept = Json::parse(files::read_bytes(file).value());
        // The older form is an array. Indexing it by name would throw, so the test stops here if
        // the file was not rewritten as an object.
        ASSERT_TRUE(kept.is_object()) << kept.dump();
        // Comparing the whole object also proves that the wrongly named evidence was dropped on
        // reading and not carried over into the new file.
        EXPECT_EQ(kept["evidence"], (Json{{ledger::digest(transcript), transcript}})) << kept.dump();
        EXPECT_EQ(kept["passed"][ledger::key("Undo brings back a cut.")], Json::array({ledger::digest(transcript)}));
        // A key that was not accepted on reading must be gone from the file as well, or a later
        // run would meet it again.
        if (c.passed) EXPECT_EQ(kept["passed"][ledger::key(text)].size(), c.evidence.size()) << kept.dump();
        else EXPECT_FALSE(kept["passed"].contains(ledger::key(text))) << kept.dump();
    }
}

// Every kind of text once with the invented warranty, once without.
Article article() {
    // Each call builds a new article, so a test may change its own copy. The order and number of
    // texts matter: one test flags sentences 1 and 8 by number and another flags 1 to 14, so
    // adding or moving a text here shifts those numbers.
    Article a;
    a.language = "en";
    a.title = "Trim clips fast";
    a.seo.meta_title = "A lifetime warranty editor";
    a.seo.meta_description = "Trim clips with the edge handles. A warranty covers home repairs.";
    a.summary = "The editor trims clips. It comes with a lifetime warranty.";
    a.intro = "Cutting should be easy.";
    a.conclusion = "Drag, trim and export.";
    ArticleSection s;
    s.id = "s1";
    s.heading = "Trimming";
    // The first paragraph mixes an honest sentence with an invented one, to show that a cut takes
    // the sentence and leaves the paragraph. The figure has the same words as caption and alt, so
    // they are sent as one text.
    s.blocks = {Block::Paragraph{"Edges trim clips. The warranty sends a technician home."},
                Block::Heading{3, "The warranty explained"},
                Block::List{{"Trims snap to the playhead", "A warranty for life"}},
                Block::Figure{"f00010000", "The warranty card", "The warranty card"},
                Block::Paragraph{"Undo brings back a cut."}};
    a.sections = {s};
    // In the second item the word "warranty" stands in the question alone. The item has to go as a
    // whole when its question is flagged, although its answer is not.
    a.faq = {FaqItem{"How do you trim?", "Drag an edge inward."},
             FaqItem{"Is there a warranty?", "Yes, for life."}};
    return a;
}

// What a check before the store passed: the body's honest sentences and the first FAQ item.
void pass_some() {
    // No ledger is passed in: the record goes to the ledger of the scope that is open, so a test
    // opens its scope before calling this.
    ledger::record({"Edges trim clips.", "Undo brings back a cut.", "Trims snap to the playhead", "The editor trims clips.",
                    "How do you trim?", "Drag an edge inward."},
                   "[10000] Drag the edge of a clip to trim it.");
}

// The numbered sentences of a check's prompt.
std::vector<std::string> sent(const Seen& seen) {
    const std::string p = prompt_of(seen);
    std::vector<std::string> out;
    // The 11 skips the marker itself, "SENTENCES:" and its line break. The marker has to be in the
    // prompt for the position to mean anything.
    std::istringstream in(p.substr(p.find("SENTENCES:\n") + 11));
    std::string line;
    // Reading stops at the first line that does not carry the next number, so whatever follows the
    // list in the prompt is left out. A text with a line break inside would end the list early.
    for (std::size_t n = 1; std::getline(in, line); ++n) {
        const std::string mark = std::to_string(n) + ". ";
        if (!line.starts_with(mark)) break;
        // Takes off the number, the dot and the space: "12. Trimming" gives "Trimming".
        out.push_back(line.substr(mark.size()));
    }
    return out;
}

class LastCheck : public CheckingTest {
protected:
    // The framing goes in as the state so far and comes out as the state after the check, so each
    // test sets it before the call and reads it afterwards.
    Result<void, jobs::runner::StageError> check(Article& a, notes::Framing& framing) {
        auto c = ctx();
        // The evidence is the same line that pass_some records against. No planned headings are
        // given, so a flagged heading has to be rebuilt from the section's own content.
        const ledger::Final given{.evidence = "[10000] Drag the edge of a clip to trim it.",
                                  .brief = "",
                                  .language = "en",
                                  .fallback_title = "Clipwren timeline tour"};
        return ledger::final_check(*router, c, a, given, framing);
    }
};

TEST_F(LastCheck, SendsOnlyWhatNoCheckPassedAndCutsWhatItFlagsWhereItStands) {
    ledger::Scope scope;
    pass_some();
    // The order is that of the prompt, not of the page: title and meta texts, summary, intro and
    // conclusion, then the section's heading, subheading and caption, then its sentences and list
    // items, and the FAQ last. The texts from pass_some are absent, such as "Edges trim clips."
    // and the first FAQ item.
    const std::vector<std::string> expected = {
        "Trim clips fast",
        "A lifetime warranty editor",
        "Trim clips with the edge handles.",
        "A warranty covers home repairs.",
        "It comes with a lifetime warranty.",
        "Cutting should be easy.",
        "Drag, trim and export.",
        "Trimming",
        "The warranty explained",
        "The warranty card",
        "The warranty sends a technician home.",
        "A warranty for life",
        "Is there a warranty?",
        "Yes, for life.",
    };
    Json flagged = Json::array();
    // Numbers in a reply start at 1, hence n + 1. The search finds 8 of the 14 texts: 2, 4, 5 and
    // 9 to 13. Number 14, "Yes, for life.", stays unflagged. As not all are flagged, the reply is
    // believed and acted on.
    for (std::size_t n = 0; n < expected.size(); ++n)
        if (expected[n].find("arrant") != std::string::npos) flagged.push_back(n + 1);
    server.push(reply(Json{{"unsupported", flagged}, {"repeated", Json::array()}}.dump()));

    Article a = article();
    auto framing = notes::Framing::checked;
    ASSERT_TRUE(check(a, framing).ok());
    ASSERT_EQ(server.count(), 1u);
    EXPECT_EQ(sent(server.seen()[0]), expected);
    // The checked text is the evidence, with the video's own words; the framing mode's rules.
    const std::string p = prompt_of(server.seen()[0]);
    // The passed texts come back as evidence, one to a line, with the summary's honest sentence
    // ahead of the body's.
    EXPECT_NE(p.find("The article's checked text:\nThe editor trims clips.\nEdges trim clips."), std::string::npos) << p;
    EXPECT_NE(p.find("The video's own words:\n[10000] Drag the edge of a clip to trim it."), std::string::npos) << p;
    // What it passed is in the ledger with the source it was given; what it flagged is not.
    const auto evidence = scope.ledger().evidence("Cutting should be easy.");
    ASSERT_EQ(evidence.size(), 1u);
    // The 17 skips "SOURCE MATERIAL:" and its line break. The recorded evidence must be, character
    // for character, what the model was shown, or the ledger would vouch for a text against a
    // source nobody judged it by.
    EXPECT_EQ(p.substr(p.find("SOURCE MATERIAL:\n") + 17, evidence[0].size()), evidence[0]);
    EXPECT_TRUE(evidence[0].ends_with("The video's own words:\n[10000] Drag the edge of a clip to trim it.")) << evidence[0];
    EXPECT_FALSE(scope.ledger().passed("It comes with a lifetime warranty."));

    EXPECT_EQ(a.title, "Trim clips fast");
    // The flagged meta title is replaced by the article's title, which stood in the same reply.
    EXPECT_EQ(a.seo.meta_title, "Trim clips fast");
    EXPECT_EQ(a.seo.meta_description, "Trim clips with the edge handles.");
    EXPECT_EQ(a.summary, "The editor trims clips.");
    EXPECT_EQ(a.intro, "Cutting should be easy.");
    ASSERT_EQ(a.faq.size(), 1u);
    EXPECT_EQ(a.faq[0].question, "How do you trim?");
    const auto& s = a.sections[0];
    EXPECT_EQ(s.heading, "Trimming");
    const std::string body = a.write_pretty_json();
    // Searching the whole written article catches a warranty text left in a field that has no
    // check of its own here.
    EXPECT_EQ(body.find("arrant"), std::string::npos) << body;
    // Five blocks become four because the flagged subheading goes as a block, which moves the list
    // to index 1 and the figure to index 2. The other blocks only lose the flagged part of their
    // text.
    ASSERT_EQ(s.blocks.size(), 4u) << body;
    EXPECT_EQ(s.blocks[0].as<Block::Paragraph>()->text, "Edges trim clips.");
    EXPECT_EQ(s.blocks[1].as<Block::List>()->items, std::vector<std::string>{"Trims snap to the playhead"});
    // A flagged caption is emptied, but the figure and its frame stay: only the words were judged.
    EXPECT_EQ(s.blocks[2].as<Block::Figure>()->caption, "");
    EXPECT_EQ(s.blocks[2].as<Block::Figure>()->frame_id, "f00010000");
    // One line is added for the cut sentence and one for the list item. The removed subheading and
    // caption add none.
    EXPECT_EQ(s.warnings, (std::vector<std::string>{"1 sentence was removed because the video does not say it.",
                                                    "1 list item was removed because the video does not say it."}));
    EXPECT_EQ(framing, notes::Framing::checked);
}

TEST_F(LastCheck, AFlaggedTitleAndHeadingGiveWayToTheVideosTitleAndTheSectionsOwnWords) {
    Article a = article();
    // The heading keeps its place in the numbering, so it is still sentence 8 although its words
    // differ from those in article().
    a.sections[0].heading = "Trimming with a lifetime warranty";
    a.title = "A lifetime warranty for every editor";
    ledger::Scope scope;
    pass_some();
    // Sentences 1 (the title) and 8 (the heading).
    server.push(reply(R"({"unsupported":[1, 8],"repeated":[]})"));
    auto framing = notes::Framing::checked;
    ASSERT_TRUE(check(a, framing).ok());
    // With the title itself flagged there is no checked title to keep, so the fallback title set
    // in check() takes its place.
    EXPECT_EQ(a.title, "Clipwren timeline tour");
    // The expected heading is built from the blocks as they stand after the check. They are
    // unchanged, because the reply flags only the title and the heading.
    EXPECT_EQ(a.sections[0].heading, pipeline::checks::ground::heading_from_content(a.sections[0].blocks, "en").value());
    EXPECT_EQ(a.sections[0].heading.find("arrant"), std::string::npos);
}

TEST_F(LastCheck, WhatItCannotJudgeStaysUnderItsNote) {
    struct Case {
        std::string reply;
        std::string_view section_note;
        notes::Framing framing;
    };
    // There are two ways of not being able to judge. The first reply cannot be read, so the text
    // counts as unchecked. The second can be read but flags all 14 texts sent, which is not
    // believed, so the text counts as unreliable.
    const Case cases[] = {
        {"no idea", pipeline::checks::ground::kUncheckedNote, notes::Framing::unchecked},
        {R"({"unsupported":[1,2,3,4,5,6,7,8,9,10,11,12,13,14],"repeated":[]})", notes::kUnreliable, notes::Framing::unreliable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        ledger::Scope scope;
        pass_some();
        server.push(reply(c.reply));
        // The same reply is queued a second time, so that asking again would meet the same answer.
        server.push(reply(c.reply));
        Article a = article();
        // The check changes the article in place, so a copy is needed to show that no text was
        // cut.
        const Article before = a;
        auto framing = notes::Framing::checked;
        ASSERT_TRUE(check(a, framing).ok());
        EXPECT_EQ(framing, c.framing);
        ASSERT_EQ(a.sections.size(), 1u);
        EXPECT_EQ(a.sections[0].blocks, before.sections[0].blocks);
        // The section must carry exactly one warning, the note, and no line about removed
        // sentences.
        EXPECT_EQ(a.sections[0].warnings, std::vector<std::string>{std::string(c.section_note)});
        EXPECT_EQ(a.title, before.title);
        EXPECT_EQ(a.faq.size(), before.faq.size());
    }
}

TEST_F(LastCheck, NothingToSendNoCall) {
    Article a = article();
    // Text that already stands under its note is not sent again either.
    a.sections[0].warnings = {std::string(pipeline::checks::ground::kUncheckedNote)};
    ledger::Scope scope;
    // These are the title and meta texts. The summary, intro, conclusion and FAQ are not recorded
    // and still must not be sent: the unchecked framing set below says they already stand under a
    // note, as the section does through its warning.
    ledger::record({"Trim clips fast", "A lifetime warranty editor", "Trim clips with the edge handles.",
                    "A warranty covers home repairs."},
                   "[10000] Drag the edge of a clip to trim it.");
    auto framing = notes::Framing::unchecked;
    ASSERT_TRUE(check(a, framing).ok());
    EXPECT_EQ(server.count(), 0u);
    // With no call there is no new verdict, so the earlier state must not be raised to checked.
    EXPECT_EQ(framing, notes::Framing::unchecked);
}

TEST_F(LastCheck, TheFramingCheckTakesTheOtherTextsSoTheLastHasNothingLeftToSend) {
    struct Case {
        bool headline_only;
        std::vector<std::string> beside;
    };
    // The beside texts follow the framing texts in one prompt. Body texts that pass_some recorded
    // are absent from them, such as "Edges trim clips." and "Trims snap to the playhead".
    const Case cases[] = {
        {false,
         {"Trim clips fast", "A lifetime warranty editor", "Trim clips with the edge handles.",
          "A warranty covers home repairs.", "Trimming", "The warranty explained", "The warranty card",
          "The warranty sends a technician home.", "A warranty for life"}},
        // The audit's new title and meta texts only: the sections' texts wait for the last check.
        {true,
         {"Trim clips fast", "A lifetime warranty editor", "Trim clips with the edge handles.",
          "A warranty covers home repairs."}},
    };
    // All framing texts are sent, including "How do you trim?" and "Drag an edge inward.", which
    // pass_some has already recorded. The ledger spares a call for the texts beside them, not for
    // these.
    const std::vector<std::string> framing_texts = {
        "The editor trims clips with the edge handles and the playhead.", "It comes with a lifetime warranty.",
        "Cutting should be easy.", "Drag, trim and export.", "How do you trim?", "Drag an edge inward.",
        "Is there a warranty?", "Yes, for life."};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headline_only ? "title and meta texts only" : "every other text");
        // The server keeps counting over the whole loop, so each case looks only at the calls made
        // after this point.
        const std::size_t before = server.count();
        ledger::Scope scope;
        pass_some();
        Article a = article();
        // The two sentences are joined into one summary here and must reach the prompt as two
        // numbered texts again.
        a.summary = framing_texts[0] + " " + framing_texts[1];
        std::vector<std::string> expected = framing_texts;
        expected.insert(expected.end(), c.beside.begin(), c.beside.end());
        // The numbers are worked out from the texts because the two cases differ in length: 8 + 9
        // = 17 texts, or 8 + 4 = 12 with title and meta texts only.
        Json flagged = Json::array();
        for (std::size_t n = 0; n < expected.size(); ++n)
            if (expected[n].find("arrant") != std::string::npos) flagged.push_back(n + 1);
        server.push(reply(Json{{"unsupported", flagged}, {"repeated", Json::array()}}.dump()));
        auto c2 = ctx();
        // No evidence is set here, since check_framing takes the transcript as an argument of its
        // own.
        const ledger::Final given{.brief = "", .language = "en", .fallback_title = "Clipwren timeline tour"};
        auto framing = ledger::check_framing(*router, c2, a, "[10000] Drag the edge of a clip to trim it.", given,
                                             c.headline_only);
        ASSERT_TRUE(framing.ok());
        EXPECT_EQ(framing.value(), notes::Framing::checked);
        ASSERT_EQ(server.count(), before + 1);
        EXPECT_EQ(sent(server.seen()[before]), expected);
        EXPECT_EQ(a.title, "Trim clips fast");
        EXPECT_EQ(a.seo.meta_title, "Trim clips fast");
        EXPECT_EQ(a.seo.meta_description, "Trim clips with the edge handles.");
        ASSERT_EQ(a.faq.size(), 1u);
        const std::string body = pipeline::planning::verdicts::section_text(a.sections[0]);
        // Both sides are truth values: the warranty must be gone from the section when its texts
        // were sent, and must still be there when only the title and meta texts were.
        EXPECT_EQ(body.find("arrant") == std::string::npos, !c.headline_only) << body;

        // What the framing check passed is not sent again; what it did not see is.
        if (c.headline_only) server.push(reply(R"({"unsupported":[],"repeated":[]})"));
        auto f = framing.value();
        ASSERT_TRUE(check(a, f).ok());
        // After the full framing check the last check makes no call, so the count stays at one
        // more than before. After the shorter one a second call carries the section's texts.
        ASSERT_EQ(server.count(), before + (c.headline_only ? 2 : 1));
        if (c.headline_only)
            EXPECT_EQ(sent(server.seen()[before + 1]), (std::vector<std::string>{"Trimming", "The warranty explained", "The warranty card",
                                                                        "The warranty sends a technician home.",
                                                                        "A warranty for life"}));
    }
}

// Every text the last check is sent, as it numbers them.
std::vector<std::string> all_sent(const std::vector<Seen>& seen) {
    // Joins the lists of several calls in order, so a test can compare what was sent without
    // fixing how many calls carried it.
    std::vector<std::string> out;
    for (const auto& c : seen)
        for (auto& t : sent(c)) out.push_back(std::move(t));
    return out;
}

// A reply that flags every text sent.
Scripted flag_all(const std::size_t n) {
    Json all = Json::array();
    for (std::size_t k = 1; k <= n; ++k) all.push_back(k);
    return reply(Json{{"unsupported", all}, {"repeated", Json::array()}}.dump());
}

TEST_F(LastCheck, TheProgramsOwnHeadingsAreNoClaimsAndAFlaggedHeadingNeverGoesEmpty) {
    struct Case {
        std::string name, language;
        std::vector<Block> blocks;
        std::string planned;
        std::string heading;  // what a flagged heading becomes; "" keeps it, under the unreliable note
    };
    // A flagged heading is replaced in steps. The body's first words come first, as in "Drag the
    // clip edge inward to trim it". "Trim it." is too short for that, so the planned heading is
    // used. Without a plan the old heading stays and the section gets a note, because a section
    // must not lose its heading.
    const std::vector<Case> cases = {
        {"a paragraph", "en", {Block::Paragraph{"Drag the clip edge inward to trim it. Undo brings it back."}}, "Trim",
         "Drag the clip edge inward to trim it"},
        {"a list", "en", {Block::List{{"Trims snap to the playhead while you drag", "Undo"}}}, "Trim",
         "Trims snap to the playhead while you drag"},
        {"Japanese, written without spaces", "ja", {Block::Paragraph{"クリップの端をドラッグしてトリミングします。"}}, "トリミング",
         std::string(pipeline::checks::ground::heading_from_content(
                         {Block::Paragraph{"クリップの端をドラッグしてトリミングします。"}}, "ja")
                         .value_or(""))},
        {"Thai, written without spaces", "th", {Block::Paragraph{"ลากขอบคลิปเข้าด้านในเพื่อตัดคลิป"}}, "ตัดคลิป",
         std::string(pipeline::checks::ground::heading_from_content({Block::Paragraph{"ลากขอบคลิปเข้าด้านในเพื่อตัดคลิป"}}, "th")
                         .value_or(""))},
        {"too few words: the planned heading", "en", {Block::Paragraph{"Trim it."}}, "Trimming clips", "Trimming clips"},
        {"too few words and no plan: kept, marked", "en", {Block::Paragraph{"Trim it."}}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.count();
        ledger::Scope scope;
        Article a;
        a.language = c.language;
        a.title = "Trim clips fast";
        ArticleSection own;
        own.id = "x-pros-cons";
        // These are the program's own words in Japanese and English. The Thai case carries the
        // English ones too, and they must still be recognised and left out of the prompt.
        own.heading = c.language == "ja" ? "長所と短所" : "Pros and cons";
        own.blocks = {Block::Heading{3, c.language == "ja" ? "良い点" : "What works"}, Block::List{{"Trims snap"}}};
        ArticleSection s;
        s.id = "s1";
        s.heading = "Trimming with a lifetime warranty";
        s.blocks = c.blocks;
        a.sections = {own, s};
        // Only the body's texts passed before; the title, the heading and the list item go to the last check.
        ledger::record(pipeline::checks::ground::numbered(s.blocks, c.language), "[10000] Drag the edge of a clip to trim it.");
        // Guards the table itself: a row with neither an expected nor a planned heading is allowed
        // only when its name says so.
        ASSERT_FALSE(c.heading.empty() && c.planned.empty() && c.name.find("no plan") == std::string::npos);
        // Sentence 1 is the title, 2 the list item of the first section and 3 the heading under
        // test. One flag out of three is believed.
        server.push(reply(R"({"unsupported":[3],"repeated":[]})"));
        auto framing = notes::Framing::checked;
        auto ctx_ = ctx();
        ledger::Final given{.evidence = "[10000] Drag the edge of a clip to trim it.",
                            .language = c.language,
                            .fallback_title = "Clipwren timeline tour"};
        // Plans are looked up by section id. A case without one leaves the map empty, where an
        // entry with empty text would be a different situation.
        if (!c.planned.empty()) given.planned_headings = {{"s1", c.planned}};
        ASSERT_TRUE(ledger::final_check(*router, ctx_, a, given, framing).ok());
        ASSERT_EQ(server.count(), before + 1);
        EXPECT_EQ(sent(server.seen()[before]),
                  (std::vector<std::string>{"Trim clips fast", "Trims snap", "Trimming with a lifetime warranty"}));
        // The article holds copies of own and s, so own still has the wording from before the
        // check.
        EXPECT_EQ(a.sections[0].heading, own.heading);
        EXPECT_EQ(a.sections[0].blocks[0].as<Block::Heading>()->text, own.blocks[0].as<Block::Heading>()->text);
        if (c.heading.empty()) {
            EXPECT_EQ(a.sections[1].heading, "Trimming with a lifetime warranty");
            // The reply was believed here, yet the section gets the unreliable note: the flagged
            // heading could be neither replaced nor removed.
            EXPECT_EQ(a.sections[1].warnings, std::vector<std::string>{std::string(notes::kUnreliable)});
        } else {
            EXPECT_FALSE(clipwren::unicode::trim(a.sections[1].heading).empty());
            EXPECT_EQ(a.sections[1].heading, c.heading);
            EXPECT_EQ(a.sections[1].warnings, std::vector<std::string>{});
        }
    }
}

TEST(HeadingFromContent, FirstWordsAsTheScriptBreaksThem) {
    namespace ground = pipeline::checks::ground;
    // Japanese and Thai: several words, no spaces between them; a list's first item when no paragraph comes first.
    const auto ja = ground::heading_from_content({Block::Paragraph{"クリップの端をドラッグしてトリミングします。次の文です。"}}, "ja");
    ASSERT_TRUE(ja.has_value());
    // Only the start is compared. Where the heading ends depends on how the words are broken, but
    // it must not run past the first sentence.
    EXPECT_TRUE(std::string("クリップの端をドラッグしてトリミングします").starts_with(*ja)) << *ja;
    EXPECT_FALSE(ja->empty());
    const auto th = ground::heading_from_content({Block::Paragraph{"ลากขอบคลิปเข้าด้านในเพื่อตัดคลิป"}}, "th");
    ASSERT_TRUE(th.has_value());
    EXPECT_TRUE(std::string("ลากขอบคลิปเข้าด้านในเพื่อตัดคลิป").starts_with(*th)) << *th;
    // A Hindi word keeps its vowel sign.
    EXPECT_EQ(ground::heading_from_content({Block::Paragraph{"यह क्लिप को काटता है।"}}, "hi"), "यह क्लिप को काटता है");
    // With no paragraph the list's first item serves, and its first letter comes back as a
    // capital.
    EXPECT_EQ(ground::heading_from_content({Block::List{{"trims snap to the playhead"}}}, "en", true), "Trims snap to the playhead");
    // One word is too little for a heading. The empty result tells the caller to look elsewhere,
    // as the last check does with the planned heading.
    EXPECT_EQ(ground::heading_from_content({Block::List{{"Undo"}}}, "en", true), std::nullopt);
}

TEST_F(LastCheck, AnAltFollowsItsCaption) {
    struct Case {
        std::string name;
        std::string caption, alt;
        std::vector<std::string> sent;
        Json flagged;
        std::string caption_after, alt_after;
    };
    // In the third row caption and alt differ only in case and a final stop, so they have the same
    // key, one text is sent and its verdict counts for both. In the second row the alt takes over
    // the caption that stood, so the picture is not left without a description.
    const std::vector<Case> cases = {
        {"caption flagged, an alt in other words goes with it", "The warranty card", "A card that promises free home repairs",
         {"The warranty card", "A card that promises free home repairs"}, Json::array({1}), "", ""},
        {"alt flagged alone gives way to its caption", "The trim handles", "A lifetime warranty sticker",
         {"The trim handles", "A lifetime warranty sticker"}, Json::array({2}), "The trim handles", "The trim handles"},
        {"an alt that says what the caption says follows it", "The warranty card.", "the warranty card",
         {"The warranty card."}, Json::array({1}), "", ""},
        {"both stand", "The trim handles", "Two handles at the clip's edges", {"The trim handles", "Two handles at the clip's edges"},
         Json::array(), "The trim handles", "Two handles at the clip's edges"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.count();
        ledger::Scope scope;
        Article a;
        a.language = "en";
        ArticleSection s;
        s.id = "s1";
        // The article has no title and the section no heading, and the paragraph is recorded
        // below, so caption and alt are the only texts left to send.
        s.blocks = {Block::Paragraph{"Edges trim clips."}, Block::Figure{"f00010000", c.caption, c.alt}};
        a.sections = {s};
        ledger::record({"Edges trim clips."}, "[10000] Drag the edge of a clip to trim it.");
        server.push(reply(Json{{"unsupported", c.flagged}, {"repeated", Json::array()}}.dump()));
        auto framing = notes::Framing::checked;
        ASSERT_TRUE(check(a, framing).ok());
        ASSERT_EQ(server.count(), before + 1);
        EXPECT_EQ(sent(server.seen()[before]), c.sent);
        const auto* f = a.sections[0].blocks[1].as<Block::Figure>();
        // The pointer is null when the block is of another kind, so the test must stop here before
        // reading through it.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->caption, c.caption_after);
        EXPECT_EQ(f->alt, c.alt_after);
    }
}

TEST_F(LastCheck, TheSlugAndKeywordsAreCheckedUnlessTheyAreTheTitlesOrTheVideosOwnWords) {
    struct Case {
        std::string name, slug;
        std::vector<std::string> keywords;
        std::vector<std::string> sent;  // after the title, before the summary
        bool flag_them;
        std::string slug_after;
        std::vector<std::string> keywords_after;
    };
    // A slug is sent as words, with spaces for its hyphens. In the first row slug and keyword then
    // read the same and are still sent as two texts, each with its own number. Both are flagged,
    // and two out of two is believed: the slug is emptied and the keyword taken out, while "trim
    // clips" stays because the title says it.
    const std::vector<Case> cases = {
        {"invented", "lifetime-warranty-free-home-repairs", {"trim clips", "lifetime warranty free home repairs"},
         {"lifetime warranty free home repairs", "lifetime warranty free home repairs"}, true, "", {"trim clips"}},
        {"honest, but not the title's words", "edge-handles-guide", {"drag the edge"}, {"edge handles guide"}, false,
         "edge-handles-guide", {"drag the edge"}},
        {"the title's words and the video's", "trim-clips", {"Trim clips fast", "edge of a clip"}, {}, false, "trim-clips",
         {"Trim clips fast", "edge of a clip"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.count();
        ledger::Scope scope;
        Article a;
        a.language = "en";
        a.title = "Trim clips fast";
        a.summary = "The editor trims clips.";
        a.seo.slug = c.slug;
        a.seo.keywords = c.keywords;
        ledger::record({"Trim clips fast", "The editor trims clips."}, "[10000] Drag the edge of a clip to trim it.");
        std::vector<std::size_t> numbers;
        if (c.flag_them)
            for (std::size_t n = 1; n <= c.sent.size(); ++n) numbers.push_back(n);
        // A reply is queued only where a call is expected; the last case has nothing to send.
        if (!c.sent.empty()) server.push(reply(Json{{"unsupported", numbers}, {"repeated", Json::array()}}.dump()));
        auto framing = notes::Framing::checked;
        ASSERT_TRUE(check(a, framing).ok());
        // Kept in one variable so that both iterators below belong to the same list.
        const auto seen = server.seen();
        EXPECT_EQ(all_sent(std::vector<Seen>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end())), c.sent);
        EXPECT_EQ(a.seo.slug, c.slug_after);
        EXPECT_EQ(a.seo.keywords, c.keywords_after);
    }
}

TEST_F(LastCheck, OneOrTwoTextsAllFlaggedAreBelieved) {
    for (const std::size_t n : {1u, 2u, 3u}) {
        SCOPED_TRACE(n);
        ledger::Scope scope;
        Article a;
        a.language = "en";
        a.title = "Trim clips fast";
        ArticleSection s;
        s.id = "s1";
        s.heading = "Trimming";
        s.blocks = {Block::Paragraph{"Edges trim clips. Undo brings back a cut."}};
        a.sections = {s};
        // Each of these contains "warranty" or "home", so the two searches below find any that
        // remains. The resize keeps the first n.
        std::vector<std::string> changed = {"Edges trim clips and come with a lifetime warranty.", "Undo brings back a cut for free at home.",
                                            "Support visits you at home."};
        changed.resize(n);
        a.sections[0].blocks = {Block::Paragraph{text::join(changed, " ")}};
        // Title and heading count as passed, so exactly the n body sentences are sent and flagging
        // n means flagging all of them.
        ledger::record({"Trim clips fast", "Trimming"}, "[10000] Drag the edge of a clip to trim it.");
        server.push(flag_all(n));
        auto framing = notes::Framing::checked;
        ASSERT_TRUE(check(a, framing).ok());
        const std::string body = pipeline::planning::verdicts::section_text(a.sections[0]);
        if (n <= 2) {
            EXPECT_EQ(body.find("home"), std::string::npos) << a.write_pretty_json();
            EXPECT_EQ(body.find("warranty"), std::string::npos) << a.write_pretty_json();
            // Other warnings are allowed here, such as those about removed sentences; only the
            // unreliable note would mean the reply was not believed.
            for (const auto& w : a.sections[0].warnings) EXPECT_NE(w, notes::kUnreliable);
        } else {
            EXPECT_NE(body.find("warranty"), std::string::npos) << a.write_pretty_json();
            EXPECT_EQ(a.sections[0].warnings, std::vector<std::string>{std::string(notes::kUnreliable)});
        }
    }
    // The first number is what was flagged, the second what was sent. Flagging everything is
    // believed for one or two texts, but not for 3 of 3 or 10 of 10, where it says more about the
    // checker than the text. 9 of 10 is believed, since one text was told apart.
    EXPECT_TRUE(notes::believed(1, 1));
    EXPECT_TRUE(notes::believed(2, 2));
    EXPECT_FALSE(notes::believed(3, 3));
    EXPECT_TRUE(notes::believed(9, 10));
    EXPECT_FALSE(notes::believed(10, 10));
}

TEST(LedgerFile, EachRecordIsKeptAsItIsMade) {
    TempDir dir;
    const auto file = dir / "ledger.json";
    const std::string transcript = "Transcript of this part of the video:\n[70000] The Pro plan costs 12 dollars a month.";
    // This scope stays open to the end of the test, so the file read below was written by a record
    // and not by closing the scope.
    ledger::Scope scope(file);
    // Opening a scope on a new path must not create a file; the first record does.
    EXPECT_FALSE(std::filesystem::exists(file));
    ledger::record({"The Pro plan costs $12 a month."}, transcript);
    // Read while the stage still runs, as a run after a crash would.
    {
        const auto kept = Json::parse(files::read_bytes(file).value());
        EXPECT_TRUE(kept["passed"].contains(ledger::key("The Pro plan costs $12 a month."))) << kept.dump();
    }
    ledger::record({"Exports stop at 4K."}, transcript);
    const auto kept = Json::parse(files::read_bytes(file).value());
    EXPECT_TRUE(kept["passed"].contains(ledger::key("Exports stop at 4K."))) << kept.dump();
    // Two separate records against the same transcript still store it once.
    EXPECT_EQ(kept["evidence"].size(), 1u);
}

TEST_F(LastCheck, EveryFixedHeadingInEveryLanguageSurvivesACheckerThatFlagsEverything) {
    namespace fixed = pipeline::write::fixed_texts;
    const char* languages[] = {"en", "de", "fr", "es", "it", "pt", "nl", "pl", "ru", "ja", "sv", "da", "no", "fi", "cs", "tr", "uk",
                               "ar", "he", "hi", "id", "ko", "zh", "vi", "th", "el", "ro", "hu", "bg", "hr", "sk", "sl", "ca"};
    // Catches a language dropped from or added to the list by mistake, which the loop itself would
    // not notice.
    ASSERT_EQ(std::size(languages), 33u);
    for (const char* language : languages) {
        SCOPED_TRACE(language);
        const std::size_t before = server.count();
        ledger::Scope scope;
        Article a;
        a.language = language;
        a.title = "Trim clips fast";
        ArticleSection body;
        body.id = "s1";
        body.heading = "Trimming";
        body.blocks = {Block::Paragraph{"Edges trim clips."}};
        // The body goes in first, at index 0, so the section at index k later holds the fixed text
        // numbered k - 1.
        a.sections.push_back(body);
        std::set<std::string> fixed_texts;
        // Walks the fixed texts by their number, from 0 up to but not including faq. A text placed
        // after faq in the enumeration would not be covered.
        for (std::size_t t = 0; t < static_cast<std::size_t>(fixed::Text::faq); ++t) {
            ArticleSection own;
            own.id = "x-" + std::to_string(t);
            own.heading = std::string(fixed::text_in(static_cast<fixed::Text>(t), language));
            own.blocks = {Block::Heading{3, std::string(fixed::text_in(fixed::Text::what_works, language))},
                          Block::List{{"Trims snap to the playhead"}}};
            fixed_texts.insert(own.heading);
            fixed_texts.insert(own.blocks[0].as<Block::Heading>()->text);
            a.sections.push_back(own);
        }
        // The title, the body's heading and sentence, and each list's item: all flagged, so none is believed.
        const std::size_t n = 3 + a.sections.size() - 1;
        // The same list item stands in each added section and is counted once for each, so equal
        // texts in different sections are not merged. With more than two texts all flagged, the
        // reply is not believed and nothing is cut.
        server.push(flag_all(n));
        auto framing = notes::Framing::checked;
        ASSERT_TRUE(check(a, framing).ok());
        ASSERT_EQ(server.count(), before + 1);
        const auto texts = sent(server.seen()[before]);
        EXPECT_EQ(texts.size(), n);
        // The fixed headings must be kept out of the prompt altogether. Surviving only because the
        // reply was not believed would not be enough.
        for (const auto& t : texts) EXPECT_FALSE(fixed_texts.contains(t)) << t;
        for (std::size_t k = 1; k < a.sections.size(); ++k) {
            const auto& own = a.sections[k];
            EXPECT_EQ(own.heading, fixed::text_in(static_cast<fixed::Text>(k - 1), language));
            // Checked before the block is read by index, and it shows that neither the subheading
            // nor the list was removed.
            ASSERT_EQ(own.blocks.size(), 2u);
            EXPECT_EQ(own.blocks[0].as<Block::Heading>()->text, fixed::text_in(fixed::Text::what_works, language));
            // The list stays headed, under its note.
            EXPECT_EQ(own.warnings, std::vector<std::string>{std::string(notes::kUnreliable)});
        }
    }
}

}  // namespace
}  // namespace clipwren::testing

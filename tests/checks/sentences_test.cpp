// Sentences, words, filters, repeats and block pruning.
#include <gtest/gtest.h>

#include "pipeline/checks/ground.hpp"
#include "checks/unicode_rows.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::checks::ground {
namespace sentences_tests {

namespace u = testing::unicode;
using Strings = std::vector<std::string>;

std::string s(std::string_view a) { return std::string(a); }
// Text in English about no product in particular.
const Subject kEnglish{"en", "", ""};

TEST(Sentences, Split) {
    const std::pair<std::string, Strings> rows[] = {
        // A sentence that ends inside its quotation marks is cut after them.
        {"He said \u201CHi.\u201D Then he left.", {"He said \u201CHi.\u201D", "Then he left."}},
        {"He said \u201CHi.\u201D and left.", {"He said \u201CHi.\u201D and left."}},
        {"It costs 5 dollars. 20 people agreed.", {"It costs 5 dollars.", "20 people agreed."}},
        {"Done.\nnext step", {"Done.\nnext step"}},
        {"Hola. \u00BFQu\u00E9 tal?", {"Hola.", "\u00BFQu\u00E9 tal?"}},
        {"Really?! Yes.", {"Really?!", "Yes."}},
        {"Hello.World", {"Hello.World"}},
        // The ellipsis ends no sentence; the ideographic full stop ends one, as ICU reads it.
        {"Wait" + s(u::kEllipsis) + " Then\u3002 More", {"Wait" + s(u::kEllipsis) + " Then\u3002", "More"}},
        {"", {}},
        {" \t\n", {}},
        {"3.5 is e.g. the U.S. law.", {"3.5 is e.g. the U.S. law."}},
        {"End. " + s(u::kDottedI) + "stanbul is big.", {"End.", s(u::kDottedI) + "stanbul is big."}},
        {"One." + s(u::kNbsp) + "Two.", {"One.", "Two."}},
        {"One." + s(u::kZwsp) + "Two.", {"One." + s(u::kZwsp) + "Two."}},
        {"Trailing. ", {"Trailing."}},
        {"Ask: 'Why?' 'Because.' Fine", {"Ask: 'Why?'", "'Because.'", "Fine"}},
        {"Go. 'Now' he said.", {"Go.", "'Now' he said."}},
        {"It costs $4.99 or 3.5 units. Fine.", {"It costs $4.99 or 3.5 units.", "Fine."}},
        // Abbreviations that the next word belongs to.
        {"Use a tool, e.g. The Vault app. It syncs.", {"Use a tool, e.g. The Vault app.", "It syncs."}},
        {"The U.S. Government agreed. Fine.", {"The U.S. Government agreed.", "Fine."}},
        {"Mr. Smith said yes. Then he left.", {"Mr. Smith said yes.", "Then he left."}},
        {"See Fig. 3 for the wiring. Done.", {"See Fig. 3 for the wiring.", "Done."}},
        {"See Fig. 3. Done.", {"See Fig. 3.", "Done."}},
        {"We met at 5 p.m. Then we left.", {"We met at 5 p.m.", "Then we left."}},
        // Two spaces or a blank line after a sentence end.
        {"End.  Two spaces here.", {"End.", "Two spaces here."}},
        {"The first clause ends.\n\nThe next paragraph starts.\n\nThe last one.",
         {"The first clause ends.", "The next paragraph starts.", "The last one."}},
        // Ordinary words and letters that the suppressions hold still end a sentence.
        {"Let's go. The app. It works. So did I. Then the Pixel 8 Pro. Next.",
         {"Let's go.", "The app.", "It works.", "So did I.", "Then the Pixel 8 Pro.", "Next."}},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(split_sentences(text, "en"), want) << text;
    // A lone abbreviation is no sentence of its own for the ground check.
    EXPECT_EQ(numbered({Block(Block::Paragraph{"Mr. Smith said it. It works."})}, "en"),
              (Strings{"Mr. Smith said it.", "It works."}));
}

// A full stop after a number, a version, a domain or an ellipsis ends the
// sentence when a capital follows; initials, "No. 1", "pp.", "ext." and the
// abbreviations of the text's language do not.
TEST(Sentences, EndsAfterNumbersAndAbbreviationsByLanguage) {
    struct Row {
        std::string language;
        std::string text;
        Strings want;
    };
    const Row rows[] = {
        {"en", "The Basic plan costs $4.99. The Pro plan costs $9.99 a month.",
         {"The Basic plan costs $4.99.", "The Pro plan costs $9.99 a month."}},
        {"en", "Update to version 2.5. Then restart the app.", {"Update to version 2.5.", "Then restart the app."}},
        {"en", "Go to example.com. It is free.", {"Go to example.com.", "It is free."}},
        {"en", "The app crashed... Then it reopened.", {"The app crashed...", "Then it reopened."}},
        {"en", "It runs iOS 17.2. Android gets it later.", {"It runs iOS 17.2.", "Android gets it later."}},
        {"en", "Sign up at x.ai. Then open the app.", {"Sign up at x.ai.", "Then open the app."}},
        {"en", "It costs 1,299.99 euros. Shipping adds 4.5. Returns are free.",
         {"It costs 1,299.99 euros.", "Shipping adds 4.5.", "Returns are free."}},
        {"en", "John F. Kennedy said it.", {"John F. Kennedy said it."}},
        {"en", "J. R. R. Tolkien wrote it. Fans agree.", {"J. R. R. Tolkien wrote it.", "Fans agree."}},
        {"en", "It ranked No. 1 in the store.", {"It ranked No. 1 in the store."}},
        {"en", "See pp. 5-7 for the table.", {"See pp. 5-7 for the table."}},
        {"en", "Call 555-1234 ext. 5. Then wait.", {"Call 555-1234 ext. 5.", "Then wait."}},
        {"en", "Vote for No. 7 today. Is it open? No. Five people said so.",
         {"Vote for No. 7 today.", "Is it open?", "No.", "Five people said so."}},
        // A capital before a small opening word ends its sentence; so does "I".
        {"en", "Pick Plan A. Then pay. So did I. Then it shipped.",
         {"Pick Plan A.", "Then pay.", "So did I.", "Then it shipped."}},
        {"en", "The Ph.D. Program starts now.", {"The Ph.D. Program starts now."}},
        {"de", "Es kostet ca. 5 Euro im Monat.", {"Es kostet ca. 5 Euro im Monat."}},
        {"de", "Apps, z. B. Word, laufen. Gut.", {"Apps, z. B. Word, laufen.", "Gut."}},
        {"de", "Siehe Nr. 5 auf S. 12. Dann weiter.", {"Siehe Nr. 5 auf S. 12.", "Dann weiter."}},
        {"de", "Das geht, d. h. Sie sparen. Ende.", {"Das geht, d. h. Sie sparen.", "Ende."}},
        {"de-AT", "Es kostet ca. 5 Euro. Gut.", {"Es kostet ca. 5 Euro.", "Gut."}},
        // The language tag in any letter case and with a region.
        {"DE", "Kunden bzw. Nutzer zahlen. Gut.", {"Kunden bzw. Nutzer zahlen.", "Gut."}},
        {"de_CH", "Mehr dazu vgl. Kapitel 3. Gut.", {"Mehr dazu vgl. Kapitel 3.", "Gut."}},
        {"fr", "Voir p. ex. Paris. Puis Lyon.", {"Voir p. ex. Paris.", "Puis Lyon."}},
        {"es", "Hay apps, p. ej. Word. Bien.", {"Hay apps, p. ej. Word.", "Bien."}},
    };
    for (const auto& r : rows) EXPECT_EQ(split_sentences(r.text, r.language), r.want) << r.language << ": " << r.text;
    // The language cuts the sentences the fact check numbers and the pruning counts.
    const std::vector<Block> blocks = {Block(Block::Paragraph{"Es kostet ca. 5 Euro. Gut."})};
    EXPECT_EQ(numbered(blocks, "de"), (Strings{"Es kostet ca. 5 Euro.", "Gut."}));
    EXPECT_EQ(prune(blocks, {2}, "de"), (std::vector<Block>{Block(Block::Paragraph{"Es kostet ca. 5 Euro."})}));
}

TEST(Words, TokensCountsTrigrams) {
    EXPECT_EQ(tokens("Don't stop!"), (Strings{"Don", "t", "stop"}));
    EXPECT_EQ(word_count("Don't stop!"), 3u);
    EXPECT_EQ(tokens("e-mail " + s(u::kCombining) + " " + s(u::kEmoji) + " 4K x\u00B2"),
              (Strings{"e", "mail", "e", "4K", "x\u00B2"}));  // a combining mark ends a word; ² is numeric
    EXPECT_EQ(word_count(s(u::kSharpS) + " " + s(u::kSigma) + " " + s(u::kZwsp)), 2u);
    EXPECT_TRUE(trigrams("One two").empty());
    EXPECT_EQ(trigrams("A b c d"), (Trigrams{"a b c", "b c d"}));
    EXPECT_EQ(trigrams("go go go go"), (Trigrams{"go go go"}));
    EXPECT_EQ(trigrams(s(u::kSigma) + " A B"), (Trigrams{"\u03BF\u03B4\u03BF\u03C2 a b"}));
    EXPECT_DOUBLE_EQ(overlap({"a", "b"}, {"a", "c", "d"}), 0.5);
    EXPECT_DOUBLE_EQ(overlap({}, {"a"}), 0.0);
    EXPECT_DOUBLE_EQ(containment({"a", "b"}, {"a", "c", "d"}), 0.5);
}

TEST(Words, QuotedSpansAndPronouns) {
    EXPECT_EQ(quoted_spans("say \"hi\" and \u201Cbye\u201D"), (Strings{"hi", "bye"}));
    EXPECT_TRUE(quoted_spans("a \" b").empty());
    EXPECT_EQ(quoted_spans("\"\""), (Strings{""}));
    EXPECT_EQ(quoted_spans("\u201Ca\" b\u201D"), (Strings{"a"}));
    EXPECT_TRUE(starts_with_pronoun("It's fine"));
    EXPECT_TRUE(starts_with_pronoun("  \"These\" matter"));
    EXPECT_FALSE(starts_with_pronoun("Itself"));
    EXPECT_FALSE(starts_with_pronoun(""));
}

TEST(CleanText, Rows) {
    const std::pair<std::string, std::string> rows[] = {
        {"**Bold** and __under__", "Bold and under"},
        {"Great tool #productivity #ai.", "Great tool."},
        {"Done. #ai!", "Done."},
        {"## Conclusion: It works.", "It works."},
        {"Summary - short", "short"},
        {"Introductions matter", "Introductions matter"},
        {"#1 pick", "#1 pick"},
        {"# ## #", "## #"},
        {"###", ""},
        {"INTRO:: - hello", "hello"},
        {"Summary" + s(u::kNbsp) + "- x", "x"},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(clean_text(text), want) << text;
}

// Only the run of tags a model sets after its text goes; a "#" word of the
// text itself stays.
TEST(CleanText, TagsAModelAddsGoTheTextsOwnStay) {
    const std::pair<std::string, std::string> rows[] = {
        // The model's run: two or more at the end, or one after the last sentence.
        {"Great tool. #productivity", "Great tool."},
        {"It saves time #ai #tools", "It saves time"},
        {"#AI #Tools", ""},
        {"便利です。 #AI #ツール", "便利です。"},
        {"Fast. #Fast_Edit #v2!", "Fast."},
        // The text's own: code, colours, channels, brackets, quotes, a tag inside a sentence.
        {"Add #include <stdio.h> first, then #define DEBUG.", "Add #include <stdio.h> first, then #define DEBUG."},
        {"Set the colour to #ffffff. Or #fff.", "Set the colour to #ffffff. Or #fff."},
        {"Written in C# and F#.", "Written in C# and F#."},
        {"Ask on #i18n for help.", "Ask on #i18n for help."},
        {"Join us on #debian", "Join us on #debian"},
        {"Join the channel #debian-boot.", "Join the channel #debian-boot."},
        {"IRC (#debian あるいは #debian-boot) を", "IRC (#debian あるいは #debian-boot) を"},
        {"unint-vos al canal #debian-ca en el Servidor IRC", "unint-vos al canal #debian-ca en el Servidor IRC"},
        {"Type \"#tag #more\"", "Type \"#tag #more\""},
        {"#Tag only", "#Tag only"},
        {"#" + s(u::kDottedI) + "stanbul trip", "#" + s(u::kDottedI) + "stanbul trip"},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(clean_text(text), want) << text;
    // Tags the video shows are its own words.
    EXPECT_EQ(clean_text("Ask there. #debian #ubuntu", "IRC: #Debian | #ubuntu"), "Ask there. #debian #ubuntu");
    EXPECT_EQ(clean_text("Ask there. #ubuntu #debian", "IRC: #debian"), "Ask there. #ubuntu #debian");
    EXPECT_EQ(clean_text("Ask there. #debian #ubuntu", "IRC: #linux"), "Ask there.");
}

TEST(Filters, EmptyAndRejoin) {
    EXPECT_EQ(strip_leaks("", kEnglish), "");
    EXPECT_EQ(strip_leaks("In this video we go. As you can see it works.", kEnglish), "");
    EXPECT_EQ(strip_quote_refs("One.\nTwo.\nThree.", kEnglish), "One. Two. Three.");
}

TEST(Filters, Rows) {
    EXPECT_EQ(strip_leaks("As you can see, the menu is simple. This is a game changer for teams. In summary, it works. "
                          "Summary: it works. The Speaker explains the menu. Speakers are sold separately.", kEnglish),
              "Summary: it works. Speakers are sold separately.");
    EXPECT_TRUE(talks_about_itself("In this video we test it.", kEnglish));
    EXPECT_TRUE(talks_about_itself("It is fast. The transcript confirms it.", kEnglish));
    EXPECT_FALSE(talks_about_itself("This is a game changer.", kEnglish));
    EXPECT_FALSE(talks_about_itself("In this. Video.", kEnglish));
    // A phrase counts only as whole words: a word that merely starts with it keeps its sentence.
    EXPECT_EQ(strip_leaks("This framework ships plugins. This frame shows the menu. The speakers sound clear. "
                          "Read the transcripts folder.", kEnglish),
              "This framework ships plugins. The speakers sound clear. Read the transcripts folder.");
    EXPECT_FALSE(talks_about_itself("In this videogame the map is small.", kEnglish));
    EXPECT_EQ(strip_banned("Let's dive into the settings. Nowadays every app has AI. Keep it.", BANNED_PHRASES, kEnglish), "Keep it.");
    EXPECT_EQ(strip_banned("Let's dive into it.", {}, kEnglish), "Let's dive into it.");
    EXPECT_EQ(strip_presenter("Tovan shows the export. Thanks, Tovan! Tovanix phones work too. tovan shows it.", {"Tovan"}, kEnglish),
              "Tovanix phones work too. tovan shows it.");
    EXPECT_EQ(strip_quote_refs("The quote above sums it up. Fine.", kEnglish), "Fine.");
}

TEST(Filters, PresenterCreditsGoAndTheirStatementsStay) {
    const Strings names = {"Dana", "Okafor"};
    const std::pair<std::string, std::string> rows[] = {
        // A credit before, inside or after the statement goes; the statement stays.
        {"According to Dana, the Vault 400 costs 349 dollars.", "The Vault 400 costs 349 dollars."},
        {"According to Dana Okafor, the Vault 400 costs 349 dollars.", "The Vault 400 costs 349 dollars."},
        {"The Vault 400 costs 349 dollars, Dana says.", "The Vault 400 costs 349 dollars."},
        {"The battery lasts ten hours, says Dana!", "The battery lasts ten hours!"},
        {"The Vault 400, Dana notes, weighs two kilos.", "The Vault 400 weighs two kilos."},
        {"As the presenter points out, exports stop at 4K.", "Exports stop at 4K."},
        {"Dana says that the lid rattles at full speed.", "The lid rattles at full speed."},
        {"In Dana's tests, the fan stayed quiet.", "The fan stayed quiet."},
        {"Exports stop at 4K, according to the reviewer.", "Exports stop at 4K."},
        // A sentence the presenter is part of, not just credited in, goes whole.
        {"Dana tested the Vault 400 for a month. It costs 349 dollars.", "It costs 349 dollars."},
        {"The case impressed Dana. The lid is steel.", "The lid is steel."},
        // Names of other people, words that only start with a name, and text without a credit stay as they are.
        {"According to Acme, the Vault 400 ships in May.", "According to Acme, the Vault 400 ships in May."},
        {"Danaher says the case is steel.", "Danaher says the case is steel."},
        {"Plain  text, kept  byte for byte.", "Plain  text, kept  byte for byte."},
    };
    for (const auto& [in, want] : rows) EXPECT_EQ(without_presenter(in, names, kEnglish), want) << in;
    EXPECT_EQ(strip_attributions("Dana tested it.", names, kEnglish), "Dana tested it.");
    // A heading keeps its place: credits and the name (with its possessive) leave it.
    EXPECT_EQ(heading_without_presenter("Export settings, as Dana shows", names, kEnglish), "Export settings");
    EXPECT_EQ(heading_without_presenter("Dana's verdict on the lid", names, kEnglish), "Verdict on the lid");
    EXPECT_EQ(heading_without_presenter("Choosing the speaker for a room", names, kEnglish), "Choosing the speaker for a room");
    EXPECT_EQ(heading_without_presenter("Dana's verdict", {}, kEnglish), "Dana's verdict");
}

TEST(Filters, StripMeta) {
    const std::pair<std::string, std::string> rows[] = {
        {"Great view [caption: the dashboard] of data.", "Great view of data."},
        // An unclosed bracket removes nothing.
        {"Nice (alt text: a chart", "Nice (alt text: a chart"},
        {"Figure 2 shows the flow. It is fast.", "It is fast."},
        {"Figures help.", "Figures help."},
        {"Alt text: a cat. Caption: dog. Real.", "Real."},
        // A character whose lower-case form is longer or shorter must not shift the cut.
        {s(u::kDottedI) + s(u::kDottedI) + " view [CAPTION: x] ok.", s(u::kDottedI) + s(u::kDottedI) + " view ok."},
        {"Temp 5" + s(u::kKelvin) + s(u::kKelvin) + " [alt: x] done.", "Temp 5" + s(u::kKelvin) + s(u::kKelvin) + " done."},
        {"a\n\nb  [figure 1]   c", "a b c"},
        // A removal that joins the two halves of an opener.
        {"x[ca[alt: q]ption: y] z", "x z"},
        // "[Alt]" is a key, not meta; "[figure" never closes, "(alt text: b)" does.
        {"[Alt] [alt][ALT]x [caption: a] [figure (alt text: b) y", "[Alt] [alt][ALT]x [figure y"},
        // Only a bracket that is wholly meta text goes.
        {"Press [Alt]+[Tab] to switch.", "Press [Alt]+[Tab] to switch."},
        {"The [Alternative] layout works.", "The [Alternative] layout works."},
        {"Hold the [Alt key and click. Then the menu opens.", "Hold the [Alt key and click. Then the menu opens."},
        {"Use (caption marks) sparingly and [figure out] the rest.", "Use (caption marks) sparingly and [figure out] the rest."},
        {"Hold [Alt key] and click.", "Hold [Alt key] and click."},
        {"See [Figure 3: the menu] and [caption] here.", "See and here."},
        {"A cat [ALT TEXT: a cat] sleeps (Caption: nap).", "A cat sleeps ."},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(strip_meta(text, kEnglish), want) << text;
    // French sets a no-break space before ":" and inside « »; it stays, beside a removal too.
    for (const std::string kept : {"C'est au choix\u00A0: Jan, Feb, Mar.", "On peut s'en servir \u00AB\u202F\u00E0 la main\u202F\u00BB avec les options."})
        EXPECT_EQ(strip_meta(kept, Subject{"fr", "", ""}), kept) << kept;
    EXPECT_EQ(strip_meta("C'est au choix\u00A0: Jan [caption: x]  et Feb.", Subject{"fr", "", ""}), "C'est au choix\u00A0: Jan et Feb.");
    // Prose after an opener that never closes stays whole.
    std::string prose = "Hold [alt ";
    while (prose.size() < 160000) prose += "and the menu opens with every click. ";
    EXPECT_EQ(strip_meta(prose, kEnglish), unicode::collapse_white_space(prose));
}

// A leak or banned phrase that is part of the product's name or the focus
// keyword keeps its sentence; anywhere else it removes it.
TEST(Filters, ProductWordsStay) {
    const Subject speaker{"en", "Soundcore Motion 300", "bluetooth speaker"};
    EXPECT_EQ(strip_leaks("The speaker lasts 10 hours on a charge. As you can see, it is loud.", speaker),
              "The speaker lasts 10 hours on a charge.");
    // Without product words, "the speaker" before anything a person does not do is the device's.
    EXPECT_EQ(strip_leaks("The speaker lasts 10 hours on a charge.", kEnglish), "The speaker lasts 10 hours on a charge.");
    EXPECT_EQ(strip_leaks("The speaker says it lasts 10 hours.", kEnglish), "");
    const Subject pixel{"en", "Pixel 8", "pixel 8 review"};
    const std::pair<std::string, std::string> parts[] = {
        {"The speaker gets loud enough for a small room.", "The speaker gets loud enough for a small room."},
        {"The screen shows your heart rate all day.", "The screen shows your heart rate all day."},
        {"The screen displays your steps in large digits.", "The screen displays your steps in large digits."},
        {"The speaker explains the settings.", ""},
        {"According to the speaker, it is fast.", ""},
        {"The speaker's verdict is clear.", ""},
        {"The screen shows the settings menu.", ""},
        {"The speaker, who tested it for a week, likes it.", ""},
        {"As you see fit, change the theme.", "As you see fit, change the theme."},
        {"As you see, the theme changed.", ""},
        {"The transcript export keeps timestamps.", "The transcript export keeps timestamps."},
        {"The transcript says it keeps timestamps.", ""},
    };
    for (const auto& [in, want] : parts) EXPECT_EQ(strip_leaks(in, pixel), want) << in;
    EXPECT_EQ(strip_presenter("The speaker pairs in seconds. Tovan likes it.", {"Tovan"}, speaker),
              "The speaker pairs in seconds.");
    EXPECT_FALSE(talks_about_itself("The speaker is loud.", speaker));
    const Subject phone{"en", "Pixel 8", "face unlock"};
    EXPECT_EQ(strip_banned("Face unlock works in the dark. Let's dive into it.", BANNED_PHRASES, phone),
              "Face unlock works in the dark.");
    EXPECT_EQ(strip_banned("Face unlock works in the dark.", BANNED_PHRASES, kEnglish), "");
    EXPECT_EQ(strip_banned("The Tapestry app syncs notes. Nowadays it is free.", BANNED_PHRASES,
                           Subject{"en", "Tapestry", ""}),
              "The Tapestry app syncs notes.");
    // A phrase only partly in the name still counts: "the frame shows" is no "Frame TV".
    EXPECT_EQ(strip_leaks("The frame shows the art.", Subject{"en", "Frame TV", ""}), "");
}

// A leak phrase naming a thing (a recording, a screen, a frame, a
// transcript) that the video's own words use in the same sense is the
// product's thing: the sentence stays. The same sentence where the video
// never says it, a phrase the video uses of something else, and a pointer at
// the source said by the speaker still go.
TEST(Filters, TheVideosOwnThingsStay) {
    using writing::transcript::Segment;
    const std::vector<Segment> dashcam_talk = {
        {0, 4000, "At night, the recording shows the plate clearly,", {}},
        {4000, 8000, "even at 100 km/h. As you can see, the plate is readable.", {}},
        {8000, 12000, "The screen shows the speed and the GPS position.", {}},
        {12000, 16000, "This frame is light, but the mount is stiff.", {}},
    };
    const std::vector<std::string> shown = {"TRANSCRIPT keeps speaker names"};
    Subject dashcam{"en", "Vantrue N4", "dashcam review"};
    dashcam.video_text = video_text(dashcam_talk, shown);
    const std::pair<std::string, std::string> rows[] = {
        {"The recording shows the plate clearly at night.", "The recording shows the plate clearly at night."},
        {"The recording shows the driver's face.", ""},
        {"The screen shows the speed in large digits.", "The screen shows the speed in large digits."},
        {"This frame is light enough for one hand.", "This frame is light enough for one hand."},
        {"The transcript keeps speaker names.", "The transcript keeps speaker names."},
        {"The frame shows the plate.", ""},
        {"As you can see, the plate is readable.", ""},
        {"In this video, the plate is readable.", ""},
        {"The recording shows", ""},
    };
    for (const auto& [in, want] : rows) {
        EXPECT_EQ(strip_leaks(in, dashcam), want) << in;
        EXPECT_EQ(talks_about_itself(in, dashcam), want.empty()) << in;
        // Without the video's words nothing tells the product's thing from the source.
        EXPECT_EQ(strip_leaks(in, Subject{"en", "Vantrue N4", "dashcam review"}), "") << in;
    }
    // The cliche and presenter lists are never the video's to keep.
    Subject talk{"en", "", ""};
    const std::vector<Segment> hype = {{0, 1000, "This is a game changer. The presenter says hi.", {}}};
    talk.video_text = video_text(hype, {});
    EXPECT_EQ(strip_leaks("This is a game changer.", talk), "");
    EXPECT_EQ(strip_presenter("The presenter says hi.", {}, talk), "");
}

TEST(Filters, CopiedProse) {
    Trigrams spoken = trigrams("we open the settings page and pick the export tab now");
    Trigrams screen = trigrams("Export all your files to the cloud");
    EXPECT_EQ(strip_copied_prose("We open the settings page.", screen, spoken, kEnglish), "We open the settings page.");
    EXPECT_EQ(strip_copied_prose("We open the settings page and.", screen, spoken, kEnglish), "");
    EXPECT_EQ(strip_copied_prose("It says \"your files to\" there.", screen, spoken, kEnglish), "It says \"your files to\" there.");
    EXPECT_EQ(strip_copied_prose("It says \"all your files to the\" there. Keep.", screen, spoken, kEnglish), "Keep.");
}

using writing::article::ArticleSection;
using writing::article::Block;
Block para(std::string t) { return Block(Block::Paragraph{std::move(t)}); }
Block list(Strings items) { return Block(Block::List{std::move(items)}); }
Block heading(std::string t) { return Block(Block::Heading{3, std::move(t)}); }
Block figure(std::string id) { return Block(Block::Figure{std::move(id), "", ""}); }
ArticleSection section(std::vector<Block> blocks) { return ArticleSection{"s", "h", 0, 0, std::move(blocks), {}}; }

TEST(Repeats, DedupeSentences) {
    std::vector<ArticleSection> secs = {section({para("The export button sits in the top right corner. Other words here.")}),
                                        section({para("Intro. The export button sits in the top right corner of the editor.")})};
    dedupe_sentences(secs, "en");
    // The later copy has words of its own ("of the editor"): both stay.
    EXPECT_EQ(secs[0].blocks[0], para("The export button sits in the top right corner. Other words here."));
    EXPECT_EQ(secs[1].blocks[0], para("Intro. The export button sits in the top right corner of the editor."));

    // A later one that adds nothing goes, whatever its case and marks.
    secs = {section({para("The export button sits in the top right corner of the editor.")}),
            section({para("Intro. The EXPORT button sits in the top-right corner!")})};
    dedupe_sentences(secs, "en");
    EXPECT_EQ(secs[0].blocks[0], para("The export button sits in the top right corner of the editor."));
    EXPECT_EQ(secs[1].blocks[0], para("Intro."));

    secs = {section({para("The export button sits in the top right corner.")}),
            section({para("The export button sits in the top right corner. It is blue."),
                     list({"The export button sits in the top right", "Four words repeat here"}), para(""),
                     list({"Four words repeat here"})})};
    dedupe_sentences(secs, "en");
    ASSERT_EQ(secs[1].blocks.size(), 3u);
    EXPECT_EQ(secs[1].blocks[0], para("The export button sits in the top right corner. It is blue."));
    EXPECT_EQ(secs[1].blocks[1], list({"Four words repeat here"}));
    EXPECT_EQ(secs[1].blocks[2], list({"Four words repeat here"}));
}

TEST(Repeats, DropOverlapping) {
    EXPECT_EQ(drop_overlapping("Welcome here. The tool saves hours every single week.",
                               {"The tool saves hours every single week for teams."}, "en"),
              "Welcome here.");
    EXPECT_EQ(drop_overlapping("One.\nTwo.", {}, "en"), "One. Two.");
    // The second sentence has words of its own ("with the wizard open").
    EXPECT_EQ(drop_overlapping("Setup takes two minutes today. Setup takes two minutes today with the wizard open.", {}, "en"),
              "Setup takes two minutes today. Setup takes two minutes today with the wizard open.");
    EXPECT_EQ(drop_overlapping("Setup takes two minutes today with the wizard open. Setup takes two minutes today.", {}, "en"),
              "Setup takes two minutes today with the wizard open.");
    EXPECT_EQ(drop_overlapping("Setup takes two minutes today. Setup takes two minutes today with the wizard open. "
                               "It is quick.",
                               {}, "en"),
              "Setup takes two minutes today. Setup takes two minutes today with the wizard open. It is quick.");
    // A short sentence is never compared, so it cannot delete a later long one that contains it.
    EXPECT_EQ(drop_overlapping("Click the button. Click the button and wait for the export dialog.", {}, "en"),
              "Click the button. Click the button and wait for the export dialog.");
    EXPECT_EQ(drop_overlapping("Click the button and wait for the export dialog.", {"Click the button."}, "en"),
              "Click the button and wait for the export dialog.");
}

// Sentences that say the same step for another key, command or case are no
// repeats: each has a word of its own.
TEST(Repeats, ASentenceWithAWordOfItsOwnStays) {
    struct Row {
        std::string language, earlier, later;
        bool later_goes;
    };
    const Row rows[] = {
        {"en", "Press Ctrl+Alt+Left to move to the workspace on the left.",
         "Press Ctrl+Alt+Right to move to the workspace on the right.", false},
        {"en", "Select the files and press Ctrl+C to copy them to the other folder.",
         "Select the files and press Ctrl+X to move them to the other folder.", false},
        {"en", "The array uses RAID5 across four disks in the server.",
         "The array uses RAID6 across four disks in the server.", false},
        {"en", "The battery is charging while the power cable is connected to the laptop.",
         "The battery is not charging while the power cable is connected to the laptop.", false},
        {"en", "The battery is not charging while the power cable is connected to the laptop.",
         "The battery is charging while the power cable is connected to the laptop.", true},
        {"hu", "Nyomja meg az F11 billentyűt az ablak teljes képernyőre váltásához.",
         "Nyomja meg az F11 billentyűt az ablak visszaállításához.", false},
        {"ja", "設定画面で言語を日本語に変更してから保存ボタンを押してください。",
         "設定画面で言語を英語に変更してから保存ボタンを押してください。", false},
        // Controls: a true repeat goes, in any script.
        {"en", "The export button sits in the top right corner.", "The export button sits in the top right corner.", true},
        {"ja", "設定画面で言語を日本語に変更してから保存ボタンを押してください。",
         "設定画面で言語を日本語に変更してから保存ボタンを押してください。", true},
    };
    for (const auto& r : rows) {
        std::vector<ArticleSection> secs = {section({para(r.earlier)}), section({para("Next. " + r.later)})};
        dedupe_sentences(secs, r.language);
        EXPECT_EQ(secs[0].blocks[0], para(r.earlier)) << r.later;
        EXPECT_EQ(secs[1].blocks[0], para(r.later_goes ? "Next." : "Next. " + r.later)) << r.later;
        const std::string framed = drop_overlapping(r.later, {r.earlier}, r.language);
        EXPECT_EQ(framed, r.later_goes ? "" : r.later) << r.later;
    }
}

TEST(Pruning, PruneAndNumbered) {
    std::vector<Block> blocks = {para("One. Two. Three."), list({"a", "b"})};
    EXPECT_EQ(prune(blocks, {2}, "en"), (std::vector<Block>{para("One. Three."), list({"a", "b"})}));
    EXPECT_EQ(prune(blocks, {4, 5}, "en"), (std::vector<Block>{para("One. Two. Three.")}));
    EXPECT_EQ(prune({heading("H"), para("Gone.")}, {1}, "en"), std::vector<Block>{});
    EXPECT_EQ(prune({heading("H"), para("Gone."), list({"x"})}, {1}, "en"), (std::vector<Block>{heading("H"), list({"x"})}));
    EXPECT_EQ(prune({heading("H"), figure("f"), para("Kept.")}, {}, "en"), (std::vector<Block>{figure("f"), para("Kept.")}));
    EXPECT_EQ(prune({heading("A"), heading("B"), para("x."), para("")}, {99}, "en"), (std::vector<Block>{heading("B"), para("x.")}));
    EXPECT_EQ(numbered({heading("H"), para("One. Two."), figure("f"), list({"a", "b", "c"})}, "en"),
              (Strings{"One.", "Two.", "a", "b", "c"}));
}

TEST(Pruning, FloatingStarts) {
    EXPECT_EQ(fix_floating_starts({para("Intro here."), figure("f"), para("It also exports to PDF.")}, "en"),
              (std::vector<Block>{para("Intro here. It also exports to PDF."), figure("f")}));
    EXPECT_EQ(fix_floating_starts({heading("H"), para("It also exports to PDF.")}, "en"), (std::vector<Block>{heading("H")}));
    EXPECT_EQ(fix_floating_starts({heading("H"), para("These settings matter. Open the panel.")}, "en"),
              (std::vector<Block>{heading("H"), para("Open the panel.")}));
    EXPECT_EQ(fix_floating_starts({para("Open the panel. This step is quick.")}, "en"),
              (std::vector<Block>{para("Open the panel. This step is quick.")}));
    EXPECT_EQ(fix_floating_starts({para("Overall, this is a solid choice.")}, "en"),
              (std::vector<Block>{para("Overall, this is a solid choice.")}));
    EXPECT_EQ(fix_floating_starts({para("With this setup you can record.")}, "en"), std::vector<Block>{});
    EXPECT_EQ(fix_floating_starts({para("a b c d e f g h i j k l this setup")}, "en"),
              (std::vector<Block>{para("a b c d e f g h i j k l this setup")}));
    EXPECT_EQ(fix_floating_starts({para("First."), para("It one."), para("They two.")}, "en"),
              (std::vector<Block>{para("First. It one. They two.")}));
}

// Each language's own words lean on a sentence before; English ones in
// another language do not, and a language without such words is left alone.
TEST(Pruning, FloatingStartsInTheirLanguage) {
    struct Row {
        std::string language, text;
        bool floats;
    };
    const Row rows[] = {
        {"no", "Her er innstillingene for vinduet. Åpne menyen.", false},
        {"no", "Her kan du endre språket. Åpne menyen.", false},
        {"nb", "Her kan du endre språket. Åpne menyen.", false},
        {"zh", "ITS Tool 设计为翻译 XML 文件。打开菜单。", false},
        {"de", "Sie können die Sprache ändern. Öffnen Sie das Menü.", false},
        {"en", "Here you can change the language. Open the menu.", false},
        {"xx", "It also exports to PDF. Open the menu.", false},
        // Controls: the words that do lean back.
        {"en", "It also exports to PDF. Open the menu.", true},
        {"en-GB", "It's also quick. Open the menu.", true},
        {"no", "Den eksporterer også til PDF. Åpne menyen.", true},
        {"zh", "它也能导出 PDF。打开菜单。", true},
        {"ja", "それはPDFにも書き出せます。メニューを開きます。", true},
        {"de", "Es exportiert auch nach PDF. Öffnen Sie das Menü.", true},
    };
    for (const auto& r : rows) {
        const auto sentences = split_sentences(r.text, r.language);
        ASSERT_EQ(sentences.size(), 2u) << r.text;
        const std::vector<Block> at_start = fix_floating_starts({heading("H"), para(r.text)}, r.language);
        EXPECT_EQ(at_start, (std::vector<Block>{heading("H"), para(r.floats ? sentences[1] : r.text)})) << r.language << " " << r.text;
        const std::vector<Block> after = fix_floating_starts({para("Erst."), para(r.text)}, r.language);
        EXPECT_EQ(after.size(), r.floats ? 1u : 2u) << r.language << " " << r.text;
    }
}

TEST(Pruning, FaqAnswer) {
    EXPECT_EQ(clean_faq_answer("Is it free? Yes, the basic plan is free.", "en"), "Yes, the basic plan is free.");
    EXPECT_EQ(clean_faq_answer("Is it free?", "en"), "Is it free?");
    EXPECT_EQ(clean_faq_answer("Yes. Is it free?", "en"), "Yes. Is it free?");
    // A sentence said twice is kept once.
    EXPECT_EQ(clean_faq_answer("Yes, the basic plan is free. Yes, the basic plan is free.", "en"), "Yes, the basic plan is free.");
    EXPECT_EQ(clean_faq_answer("Is it free? It is free for one user. It is FREE for one user!", "en"), "It is free for one user.");
}

}  // namespace sentences_tests
}  // namespace clipwren::pipeline::checks::ground

// Presenter and private names, product name and spellings, on-screen spelling.
#include <gtest/gtest.h>

#include "pipeline/checks/ground.hpp"
#include "checks/unicode_rows.hpp"

namespace clipwren::pipeline::checks::ground {
namespace names_tests {

namespace u = testing::unicode;
using Strings = std::vector<std::string>;
using writing::transcript::Segment;

std::string s(std::string_view a) { return std::string(a); }
// Each segment lasts 1000, so a row only chooses the start. The fourth member stays empty, as no
// row here needs it.
Segment seg(std::int64_t start, std::string text) { return Segment{start, start + 1000, std::move(text), {}}; }

// The English rule, as the article's speech is English.
std::vector<Name> english(const std::vector<Segment>& segments, std::string_view product = {}) {
    return presenter_names(segments, product, "en");
}

TEST(PresenterNames, Rows) {
    // The limit is on a segment's start and excludes 90000 itself. The next row starts at 89999
    // and ends at 90999, so a segment that runs past the limit still counts.
    EXPECT_TRUE(english({seg(90000, "Hi, I'm Tovan Rell")}).empty());
    EXPECT_EQ(english({seg(89999, "Hi, I'm Tovan Rell")}), (std::vector<Name>{{"Tovan", "Rell"}}));
    // The two-letter Al gives no name, while the three-letter Ann in the next row does.
    EXPECT_TRUE(english({seg(0, "I'm Al here")}).empty());
    // At most three words are taken. Dee is left off, and the first three still make a name.
    EXPECT_EQ(english({seg(0, "my name is Ann Bee Cee Dee")}), (std::vector<Name>{{"Ann", "Bee", "Cee"}}));
    EXPECT_TRUE(english({seg(0, "this is The tool")}).empty());
    // A capital alone does not extend a name: Today ends it after Mara, just as The cannot begin
    // one in the row above.
    EXPECT_EQ(english({seg(0, "this is Mara Today we go")}), (std::vector<Name>{{"Mara"}}));
    // Names come in the order they are first said, and each is listed once. The same two words the
    // other way round are a different name, so both orders stay.
    EXPECT_EQ(english({seg(0, "I'm Mara Quinn here."), seg(5, "so I'm Mara Quinn and I'm Quinn Mara now")}),
              (std::vector<Name>{{"Mara", "Quinn"}, {"Quinn", "Mara"}}));
    EXPECT_TRUE(english({seg(0, "that is")}).empty());
    EXPECT_EQ(english({seg(0, "I\u2019m Mara")}), std::vector<Name>{});  // a curly quote is no trigger
    // The two mentions differ only in case and give one name, spelled as in the later mention.
    EXPECT_EQ(english({seg(0, "I'm Appsumo. this is APPSUMO")}), (std::vector<Name>{{"APPSUMO"}}));
    // The first letter is outside ASCII and must come back as the text has it, not in a
    // lower-cased or cut form.
    EXPECT_EQ(english({seg(0, "I'm " + s(u::kDottedI) + "lkay")}), (std::vector<Name>{{s(u::kDottedI) + "lkay"}}));
}

TEST(PresenterNames, ProductNameIsNoPresenter) {
    std::vector<Segment> intro = {seg(0, "Hi everyone, this is Acme Widget, and I'm Mara.")};
    // The product stands after the words "this is" just as a person would. The next row runs the
    // same intro without a product and gets both names, so it is the product argument that takes
    // Acme Widget out.
    EXPECT_EQ(english(intro, "Acme Widget"), (std::vector<Name>{{"Mara"}}));
    EXPECT_EQ(english(intro), (std::vector<Name>{{"Acme", "Widget"}, {"Mara"}}));
}

// A presenter names themself after the words the language introduces a
// name with; a word that only looks like an English trigger ("im", "am",
// "is") before a capitalised noun names no one.
TEST(PresenterNames, EachLanguageItsOwnWords) {
    // An empty names list means that the row must find nobody. The language may carry a region, as
    // in de-AT, and must then follow the same rule as the plain tag.
    struct Row {
        const char* language;
        const char* said;
        std::vector<Name> names;
    };
    const Row rows[] = {
        {"de", "Hallo, ich bin Mara Quinn und teste heute den Drucker.", {{"Mara", "Quinn"}}},
        {"de", "Mein Name ist Tovan, willkommen zum Test.", {{"Tovan"}}},
        {"de", "Ich hei\u00DFe Jonas und das ist der neue Router.", {{"Jonas"}}},
        {"de", "Am Ende bekam der Drucker im Jahr den 2. Platz, am St\u00FCck gedruckt im B\u00FCro.", {}},
        {"de-AT", "Im Test ist Akku das Thema, im Alltag am Abend auch.", {}},
        {"fr", "Bonjour, je suis Claire Martin et voici le routeur.", {{"Claire", "Martin"}}},
        {"fr", "Salut, je m\u2019appelle Luc.", {{"Luc"}}},
        {"fr", "Son prix est Bas et ce modèle is Parfait pour nous.", {}},
        {"es", "Hola, soy Lucía Pérez y hoy probamos el router.", {{"Lucía", "Pérez"}}},
        {"es", "Me llamo Diego, bienvenidos.", {{"Diego"}}},
        {"es", "El precio es Alto y am Samstag no hay nada.", {}},
        {"it", "Ciao a tutti, mi chiamo Giulia Rossi.", {{"Giulia", "Rossi"}}},
        {"it", "Io sono Marco e oggi proviamo la stampante.", {{"Marco"}}},
        {"it", "Le app sono Gratis e il prezzo is Basso.", {}},
        {"en", "Hi, I'm Mara and this is the printer.", {{"Mara"}}},
        // German nouns have capitals: after "ich bin" only a full name names someone.
        {"de", "Ich bin Ingenieur und teste heute den Drucker.", {}},
        {"de", "Ich bin Mitte März umgezogen, seitdem nutze ich ihn.", {}},
        {"de", "Ich bin Optimist. Sogar meine Blutgruppe ist positiv.", {}},
        {"nl", "Hallo, ik heet Mara en dit is de printer.", {{"Mara"}}},
        {"ru", "Привет, меня зовут Анна, и это принтер.", {{"Анна"}}},
        {"pl", "Cześć, nazywam się Marek i to jest drukarka.", {{"Marek"}}},
    };
    // Each text is one segment starting at 0, so the time limit plays no part and only the words
    // decide. The printer rows say Drucker but never the whole product name.
    for (const auto& r : rows)
        EXPECT_EQ(presenter_names({seg(0, r.said)}, "Acme Drucker", r.language), r.names) << r.language << ": " << r.said;
    // A language with no table of ours names no presenter rather than reading it as English.
    EXPECT_TRUE(presenter_names({seg(0, "Hallo, ik ben Mara en this is Sven.")}, "", "nl").empty());
    // A word the speaker also says in small letters is no name.
    EXPECT_TRUE(presenter_names({seg(0, "This is Pro mode, and pro mode is fast.")}, "", "en").empty());
}

TEST(PrivateNames, TitleWords) {
    // A title word is a capital followed by small letters, with room for dotted initials, a
    // closing comma and a possessive. The accented capital shows that the test for capitals goes
    // beyond ASCII.
    for (const char* w : {"Acme", "J.", "A.B.", "Acme,", "Ann's", "\u00C9mile"}) EXPECT_TRUE(is_title_word(w)) << w;
    // A second capital, a digit, a hyphen or a small first letter rules a word out, and so does an
    // empty string.
    for (const char* w : {"ACME", "ABc", "O'Neil", "R2d2", "a", "acme", "Jo-Ann", ""}) EXPECT_FALSE(is_title_word(w)) << w;
}

TEST(PrivateNames, ThresholdsAndRuns) {
    // Spoken words are given in small letters and still match a capitalised word of the text, as
    // "Anna Said" shows below.
    std::unordered_set<std::string> spoken = {"said"};
    // Three two-word runs in one text make it count; two do not.
    Strings texts = {"Anna Berg | Carl Dorn | Eva Frost", "Gus Hall | Ida Jung", "", "", "", "", "", "", "", ""};
    // The eight empty texts matter, because they bring the total to ten and so set the threshold.
    // Names come back in small letters and in text order. Gus Hall and Ida Jung are missing
    // because their text has only two runs.
    EXPECT_EQ(private_names(texts, spoken), (std::vector<Name>{{"anna", "berg"}, {"carl", "dorn"}, {"eva", "frost"}}));
    // A run found in 3 of 10 texts is not private (threshold 2).
    Strings spread = texts;
    // Together with the next line this puts Anna Berg in three texts. Once that run is dropped,
    // the first text has only Carl Dorn and Eva Frost left, one short of three, so the result is
    // empty and not merely shorter.
    spread[1] = "Anna Berg x Kim Lo y";
    spread[2] = "Anna Berg";
    EXPECT_EQ(private_names(spread, spoken), (std::vector<Name>{}));
    // A spoken word, a run of four, or a word repeated in its text break it.
    EXPECT_TRUE(private_names({"Anna Said | Carl Dorn | Eva Frost"}, {"said"}).empty());
    EXPECT_TRUE(private_names({"Anna Berg Carl Dorn | Eva Frost | Gus Hall"}, {}).empty());
    auto repeated = private_names({"Anna Berg | Anna Dorn | Eva Frost | Gus Hall"}, {});
    EXPECT_EQ(repeated, (std::vector<Name>{}));  // "Anna" twice: only Eva Frost and Gus Hall remain
}

TEST(PrivateNames, Thresholds) {
    // The same three runs stand in the first three texts whatever n is, so n changes only the
    // threshold. It must be at least 3, as the loop writes to texts 0 to 2 without a check.
    auto with_runs = [](std::size_t n) {
        Strings texts(n, "");
        for (std::size_t i = 0; i < 3; ++i) texts[i] = "Anna Berg | Carl Dorn | Eva Frost";
        return texts;
    };
    // The three rows fit a limit of an eighth of the texts, rounded down, but no lower than 2: 10
    // texts give 2, 24 give 3 and 100 give 12.
    EXPECT_TRUE(private_names(with_runs(10), {}).empty());        // 3 > 2
    // Nine is three runs from each of three texts: a name found in several texts is listed once
    // for each.
    EXPECT_EQ(private_names(with_runs(24), {}).size(), 9u);       // 3 <= 3
    EXPECT_EQ(private_names(with_runs(100), {}).size(), 9u);      // 12
}

TEST(PrivateNames, TitleCaseRunsAndStripping) {
    // Every stretch of neighbouring title words is listed, by start and then by length, so three
    // words give 3 + 2 + 1 = 6 pairs. The key is the stretch in small letters without spaces, and
    // "now" ends the run.
    EXPECT_EQ(title_case_runs("Open Acme Widget now"),
              (std::vector<RunPair>{{"open", "Open"}, {"openacme", "Open Acme"}, {"openacmewidget", "Open Acme Widget"},
                                    {"acme", "Acme"}, {"acmewidget", "Acme Widget"}, {"widget", "Widget"}}));
    // Brackets are taken off a word, but a comma standing alone breaks the run, so there is no
    // "Acme Go" pair.
    EXPECT_EQ(title_case_runs("(Acme) , Go"), (std::vector<RunPair>{{"acme", "Acme"}, {"go", "Go"}}));
    std::string text = "Keep this.\tAnna Berg was here.\nAnnika Bergson too. Berg Anna stays.";
    // With no names the text comes back unchanged, tab and line break included. Once a sentence is
    // removed, as in the next row, the rest is joined with single spaces.
    EXPECT_EQ(strip_private_names(text, {}, "en"), text);
    // The words must come in the name's order, so "Berg Anna" stays. The match is looser than
    // whole words, as the sentence on Annika Bergson goes too.
    EXPECT_EQ(strip_private_names(text, {{"anna", "berg"}}, "en"), "Keep this. Berg Anna stays.");
    // A name that begins with an initial removes nothing here, and neither does the one-word name
    // in the next row, though both stand in their text.
    EXPECT_EQ(strip_private_names("J. Doe wrote.", {{"j.", "doe"}}, "en"), "J. Doe wrote.");
    EXPECT_EQ(strip_private_names("Anna alone.", {{"anna"}}, "en"), "Anna alone.");
}

TEST(ProductName, Rows) {
    const std::pair<const char*, const char*> rows[] = {
        {"Acme Widget Pro Review | My Channel", "Acme Widget Pro"},
        {"Acme Widget: full walkthrough", "Acme Widget"},
        {"Acme \u2013 New Demo", "Acme"},
        {"Acme Widget Demo Tutorial", "Acme Widget"},
        {"Review", "Review"},
        {"Acme-Widget", "Acme-Widget"},
        {"", ""},
        {"Acme - Widget", "Acme"},
    };
    // A title is cut at a bar, a colon or a dash with spaces around it, so the hyphen in
    // Acme-Widget is kept. Closing words such as Demo and Tutorial then go one after another, but
    // a title that is only "Review" keeps its word.
    for (const auto& [title, want] : rows) EXPECT_EQ(product_name(title), want) << title;
}

TEST(UnifyName, Rows) {
    const std::pair<std::string, std::string> rows[] = {
        {"Try AcmePro Widget, acme pro widget and ACMEPRO today.", "Try Acme Widget, Acme Widget and Acme Widget today."},
        {"Use Acme Pro now.", "Use Acme Widget now."},
        {"Visit acmepro.com or SuperAcme Pro.", "Visit acmepro.com or SuperAcme Pro."},
        {"the XYZ Acme Widget, which", "the Acme Widget, which"},
        {"the XYZ Acme Widgets", "the XYZ Acme Widgets"},
        {"the ABCD Acme Widget", "the ABCD Acme Widget"},
        // Case maps that change a character's length do not shift the cut.
        {s(u::kDottedI) + s(u::kDottedI) + " acme pro " + s(u::kKelvin) + " x", s(u::kDottedI) + s(u::kDottedI) + " Acme Widget " + s(u::kKelvin) + " x"},
        {s(u::kKelvin) + " ACME PRO.", s(u::kKelvin) + " Acme Widget."},
    };
    // A following Widget is taken into the replacement, so "AcmePro Widget" does not become "Acme
    // Widget Widget". Web addresses and longer words are left alone. Three capitals before the
    // name go, four stay.
    for (const auto& [text, want] : rows) EXPECT_EQ(unify_name(text, "Acme Widget"), want) << text;
    // A product name of one word rewrites nothing, even where a longer form of it stands in the
    // text.
    EXPECT_EQ(unify_name("AcmePro rocks", "Acme"), "AcmePro rocks");
}

TEST(SpellingVariants, KeysCountsAndScreen) {
    // The text holds "Acme Widget" three times, "AcmeWidget" five times and "Acme widget" once.
    // The next two checks depend on these counts.
    std::string a = "Acme Widget, Acme Widget and Acme Widget. AcmeWidget AcmeWidget AcmeWidget AcmeWidget AcmeWidget. "
                    "Acme widget.";
    // A pair is the spelling to replace and the one to use. The screen shows "Acme Widget", which
    // wins although it is the rarer one.
    EXPECT_EQ(spelling_variants(a, "Acme Widget", "Menu: Acme Widget"),
              (std::vector<SpellingPair>{{"AcmeWidget", "Acme Widget"}}));
    // With no spelling on screen the count decides, five against three, and the pair turns round.
    EXPECT_EQ(spelling_variants(a, "Acme Widget", "nothing"), (std::vector<SpellingPair>{{"Acme Widget", "AcmeWidget"}}));
    EXPECT_TRUE(spelling_variants("Acme acme ACME", "Acme", "").empty());
    EXPECT_TRUE(spelling_variants(a, "", "").empty());
    // Each spelling occurs once and the screen is empty, so counts cannot decide. The spelling
    // given as the product name is kept.
    EXPECT_EQ(spelling_variants("AcmeWidget Acmewidget", "AcmeWidget", ""),
              (std::vector<SpellingPair>{{"Acmewidget", "AcmeWidget"}}));
    EXPECT_TRUE(spelling_variants("Acme Widget only", "Acme Widget", "").empty());
}

TEST(SpellingVariants, ApplyAndWebAddresses) {
    std::vector<SpellingPair> p = {{"AcmeWidget", "Acme Widget"}};
    // Only a word standing on its own is replaced, so a web address, a longer word and an @ handle
    // keep their spelling. The comma after the last one does not hold it back.
    EXPECT_EQ(apply_spelling_variants("AcmeWidget.com MyAcmeWidget @AcmeWidget AcmeWidget, done", p),
              "AcmeWidget.com MyAcmeWidget @AcmeWidget Acme Widget, done");
    // Neither half of the doubled word is replaced, and the search must go on past it to reach the
    // last one.
    EXPECT_EQ(apply_spelling_variants("AcmeWidgetAcmeWidget AcmeWidget", p), "AcmeWidgetAcmeWidget Acme Widget");
    // The two numbers are the word's start and the position after its end, so 3 and 7 mark "acme".
    // In the next row a space follows the dot, which makes it a full stop and not part of an
    // address.
    EXPECT_TRUE(in_web_address("go acme.io", 3, 7));
    EXPECT_FALSE(in_web_address("go acme. Next", 3, 7));
    EXPECT_TRUE(in_web_address("wwwacme", 3, 7));
    EXPECT_TRUE(in_web_address("https://acme", 8, 12));
}

TEST(ScreenSpelling, Phrases) {
    // Bars split a line into phrases, and a repeated phrase is listed once, where it was first
    // seen. A single word and a run of five words are left out.
    EXPECT_EQ(screen_phrases({"Export Settings | Advanced Options", "Save", "Log In", "Set up 2FA",
                              "One two three four five", "Export Settings", "Sign-in Options"}),
              (Strings{"Export Settings", "Advanced Options", "Sign-in Options"}));
}

TEST(ScreenSpelling, EditDistanceAndCase) {
    EXPECT_EQ(edit_distance("book", "back"), 2u);
    EXPECT_EQ(edit_distance("flaw", "lawn"), 2u);
    EXPECT_EQ(edit_distance("", "abc"), 3u);
    // Two swapped letters count as two edits, not one, so "Exprot" is two away from "Export" in
    // the tests below.
    EXPECT_EQ(edit_distance("ab", "ba"), 2u);
    // The distance counts characters, not bytes: removing the emoji is one edit although it takes
    // several bytes in UTF-8.
    EXPECT_EQ(edit_distance(s(u::kEmoji) + "a", "a"), 1u);
    // The first letter of a single word follows the text. A phrase of two words keeps the case of
    // the screen, and so does a word whose original starts with a digit, which has no case to
    // copy.
    EXPECT_EQ(adopt_case("exprot", "Export"), "export");
    EXPECT_EQ(adopt_case("Exprot", "Export"), "Export");
    EXPECT_EQ(adopt_case("exprot settings", "Export Settings"), "Export Settings");
    EXPECT_EQ(adopt_case("2fast", "Widget"), "Widget");
    EXPECT_EQ(adopt_case("\u00E9cran", "\u00C9cran"), "\u00E9cran");
}

TEST(ScreenSpelling, ApplyPhrases) {
    Strings phrases = {"Export Settings"};
    EXPECT_EQ(apply_screen_phrases("open the Exprot Settings panel", phrases), "open the Export Settings panel");
    // The phrase already stands in the text, in another case, so nothing is changed, not even the
    // misspelling after it.
    EXPECT_EQ(apply_screen_phrases("see EXPORT settings. Exprot Settings", phrases), "see EXPORT settings. Exprot Settings");
    EXPECT_EQ(apply_screen_phrases("open Exprot, Settings now", phrases), "open Exprot, Settings now");
    EXPECT_EQ(apply_screen_phrases("see Export  Settings.", phrases), "see Export  Settings.");
    EXPECT_EQ(apply_screen_phrases("Expor Se", {"Export Se"}), "Expor Se");  // 7 letters in the window
    EXPECT_EQ(apply_screen_phrases("Expor Set", {"Export Set"}), "Export Set");
    // Both are two edits away, one letter too many and one missing, but only the first is
    // replaced. After that the text holds the phrase.
    EXPECT_EQ(apply_screen_phrases("Exportt Setting then Exportt Setting", phrases), "Export Settings then Exportt Setting");
}

TEST(ScreenSpelling, ApplyWords) {
    Strings words = {"Dashboard"};
    std::unordered_set<std::string> none;
    // The first three words take the screen's spelling, the one in capitals as "Dashboard". The
    // plural is three edits away and stays. The last is two away, like the first, but already
    // differs in its third letter and stays too.
    EXPECT_EQ(apply_screen_spelling("dashbaord Dashbaord DASHBAORD dashbaords dahsboard", words, none, none),
              "dashboard Dashboard Dashboard dashbaords dahsboard");
    // Each of the two sets protects a word by itself. This row uses the first set and the next row
    // the second.
    EXPECT_EQ(apply_screen_spelling("dashbaord", words, {"dashbaord"}, none), "dashbaord");
    EXPECT_EQ(apply_screen_spelling("dashbaord", words, none, {"dashbaord"}), "dashbaord");
    EXPECT_EQ(apply_screen_spelling("widgte", {"widget"}, none, none), "widgte");
    // Both candidates are one edit away from the text, so the first in the list wins.
    EXPECT_EQ(apply_screen_spelling("settinqs", {"settings", "settinas"}, none, none), "settings");
    // Only the run of letters is compared and replaced; the "x2" before it and the "'s" after it
    // stay.
    EXPECT_EQ(apply_screen_spelling("x2dashbaord's", words, none, none), "x2dashboard's");
}

}  // namespace names_tests
}  // namespace clipwren::pipeline::checks::ground

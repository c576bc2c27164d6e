// The typography pass, one case per rule.
#include <gtest/gtest.h>

#include "pipeline/checks/proofread.hpp"

namespace clipwren::testing {
namespace {

using pipeline::checks::proofread::typography;

TEST(Typography, Rules) {
    struct Case {
        std::string in;
        std::string out;
        std::string language = "en";
    };
    const Case cases[] = {
        {"", ""},
        {"Wait , what ; really : yes ! No ? Fine .", "Wait, what; really: yes! No? Fine."},
        {"Wait , what ; really : yes ! No ? Fine .", "Wait , what ; really : yes ! No ? Fine .", "fr"},
        {"Wait , what ; really : yes ! No ? Fine .", "Wait , what ; really : yes ! No ? Fine .", "fr-CA"},
        {"It is .5 of it", "It is .5 of it"},
        {"And then ... more", "And then ... more"},
        {"And then .. . more", "And then ... more"},
        {"One.Two and a,b but 1,000 and U.S.A here", "One. Two and a, b but 1,000 and U.S.A here"},
        {"x;y", "x; y"},
        {"Too    many  spaces", "Too many spaces"},
        {"  Leading", " Leading"},
        {"The the tool works", "The tool works"},
        {"It is is fine and no no and 22 22 and had had and very very", "It is is fine and no no and 22 22 and had had and very very"},
        {"Stop. Stop here", "Stop. Stop here"},
        {"Export export. Done", "Export export. Done"},
        {"Export EXPORT now", "Export now"},
        // A word too short to tell from an abbreviation keeps the small letter after it.
        {"ok. ok fine", "ok. ok fine"},
        {"fine. fine then", "fine. Fine then"},
        {"Files: files are big", "Files: files are big"},
        {"done. next one! then? so", "done. Next one! Then? So"},
        {"wait... then", "wait... then"},
        {"the end.next", "the end.next"},
        {"Use e.g. this or i.e. that, vs. the rest etc. more", "Use e.g. this or i.e. that, vs. the rest etc. more"},
        {"Tools e.g., saws and approx. ten incl. tax", "Tools e.g., saws and approx. ten incl. tax"},
        {"Word e.g. This stays", "Word e.g. This stays"},
        {"first. \u00e9t\u00e9 here", "first. \u00c9t\u00e9 here"},
        // A capital of one letter is its title case.
        {"done. \u00dfo", "done. Sso"},
        {"caf\u00e9.\u00c9t\u00e9", "caf\u00e9. \u00c9t\u00e9"},
        {"It works.Then it stops. then again", "It works. Then it stops. Then again"},
        // Abbreviations, times, domain names, file names and names with a capitalised part stay.
        {"Sales in the U.S. market grew", "Sales in the U.S. market grew"},
        {"We ship at 5 p.m. today and 9 a.m. tomorrow", "We ship at 5 p.m. today and 9 a.m. tomorrow"},
        {"Ask Mr. smith", "Ask Mr. smith"},
        {"Read docs.Example.com first", "Read docs.Example.com first"},
        {"Built on node.JS and file.PDF", "Built on node.JS and file.PDF"},
        {"See notes.Txt or acme.Com", "See notes.Txt or acme.Com"},
        {"Mail me@acme.Dev now", "Mail me@acme.Dev now"},
        // A word with a capital inside keeps its own spelling after a sentence end.
        {"It works. iPhone users love it. iOS asks first. macOS does not. eBay sells it.",
         "It works. iPhone users love it. iOS asks first. macOS does not. eBay sells it."},
        {"done. iPadOS works. then more", "done. iPadOS works. Then more"},
        // A file name keeps its full stop without a space; a sentence opener after one does not.
        {"Open config.Yaml to edit it", "Open config.Yaml to edit it"},
        {"Edit settings.Json and app.Toml now", "Edit settings.Json and app.Toml now"},
        {"it works.The end", "it works. The end"},
        // Doubled words go from English text only, and a repeated name stays.
        {"We flew to Bora Bora last year", "We flew to Bora Bora last year"},
        {"Walla Walla is a town and the the rest", "Walla Walla is a town and the rest"},
        {"Wir nutzen die die App und das das Dach", "Wir nutzen die die App und das das Dach", "de"},
        {"Nous nous levons", "Nous nous levons", "fr"},
        {"Export export now", "Export now", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(typography(c.in, c.language), c.out) << c.in;
}

// Marks written as things of their own, and the writer's own capitals.
TEST(Typography, MarksAndCapitalsAsWritten) {
    struct Case {
        std::string in;
        std::string out;
        std::string language;
    };
    const Case cases[] = {
        // A list of the marks a name may not hold keeps its items apart.
        {"A name may not hold |, \\, ?, *, <, \", :", "A name may not hold |, \\, ?, *, <, \", :", "en"},
        {"Zak\u00e1zan\u00e9 znaky jsou ?, * a :.", "Zak\u00e1zan\u00e9 znaky jsou ?, * a :.", "cs"},
        // Faces stand apart from the word before them.
        {"K\u00f6sz\u00f6n\u00f6m a seg\u00edts\u00e9get :)", "K\u00f6sz\u00f6n\u00f6m a seg\u00edts\u00e9get :)", "hu"},
        {"Nem megy :( de holnap igen ;)", "Nem megy :( de holnap igen ;)", "hu"},
        {"Ez az :-) \u00e9s ez :D", "Ez az :-) \u00e9s ez :D", "hu"},
        // Controls: a mark that ends its word still loses the space before it.
        {"K\u00e9sz : igen ! (tényleg !) mi ?!", "K\u00e9sz: igen! (tényleg!) mi?!", "hu"},
        {"Wait , really ?", "Wait, really?", "en"},
        // A short form the lists lack, and a name written small, in a text that opens its sentences with capitals.
        {"Verr. maj. est activ\u00e9.", "Verr. maj. est activ\u00e9.", "fr"},
        {"Soubory, obr\u00e1zky apod. se ukl\u00e1daj\u00ed do slo\u017eky.",
         "Soubory, obr\u00e1zky apod. se ukl\u00e1daj\u00ed do slo\u017eky.", "cs"},
        {"'dpkg' \u00e7al\u0131\u015ft\u0131r\u0131lamad\u0131. root olarak deneyin.",
         "'dpkg' \u00e7al\u0131\u015ft\u0131r\u0131lamad\u0131. root olarak deneyin.", "tr"},
        {"Die Datei fehlt. npm meldet einen Fehler.", "Die Datei fehlt. npm meldet einen Fehler.", "de"},
        // Controls: where a sentence surely ends, or the text shows it forgets capitals, the letter is raised.
        {"'dpkg' \u00e7al\u0131\u015ft\u0131r\u0131lamad\u0131! tekrar deneyin.",
         "'dpkg' \u00e7al\u0131\u015ft\u0131r\u0131lamad\u0131! Tekrar deneyin.", "tr"},
        {"Die Datei fehlt! dann hilft nur eins. danach geht es.", "Die Datei fehlt! Dann hilft nur eins. Danach geht es.", "de"},
        {"die Datei fehlt. danach geht es.", "die Datei fehlt. Danach geht es.", "de"},
        {"Es geht.Danach fehlt die Datei. dann nicht.", "Es geht. Danach fehlt die Datei. Dann nicht.", "de"},
        // Each language's own capital: accents stay in Greek, the dotted i in Turkish, IJ in Dutch.
        {"\u03a4\u03ad\u03bb\u03bf\u03c2! \u03cc\u03c4\u03b1\u03bd \u03c4\u03b5\u03bb\u03b5\u03b9\u03ce\u03c3\u03b5\u03b9, \u03c6\u03cd\u03b3\u03b5.",
         "\u03a4\u03ad\u03bb\u03bf\u03c2! \u038c\u03c4\u03b1\u03bd \u03c4\u03b5\u03bb\u03b5\u03b9\u03ce\u03c3\u03b5\u03b9, \u03c6\u03cd\u03b3\u03b5.", "el"},
        {"Bitti! iyi g\u00fcnler.", "Bitti! \u0130yi g\u00fcnler.", "tr"},
        {"Klaar! ijs is koud.", "Klaar! IJs is koud.", "nl"},
    };
    for (const auto& c : cases) EXPECT_EQ(typography(c.in, c.language), c.out) << c.language << ": " << c.in;
}

}  // namespace
}  // namespace clipwren::testing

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
        {"First. \u00e9t\u00e9 here", "First. \u00c9t\u00e9 here"},
        {"done. \u00dfo", "done. SSo"},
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
        {"Done. iPadOS works. then more", "Done. iPadOS works. Then more"},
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

}  // namespace
}  // namespace clipwren::testing

// File names and front-matter values of the local exports.
#include <gtest/gtest.h>

#include <vector>

#include "export/files.hpp"

namespace clipwren::exports::files {
namespace {

// The file slug keeps spaces and punctuation, while the picture slug drops them: "Top 10!" stays
// as it is for the file but becomes "Top10" for pictures. When nothing is left, as with "!!!" for
// pictures, the slug is "article".
TEST(ExportNames, Slugs) {
    struct Case {
        std::string stored, file, pictures;
    };
    for (const Case& c : std::vector<Case>{
             {"grüne-tipps", "grüne-tipps", "grüne-tipps"},
             {"", "article", "article"},
             {"Top 10!", "Top 10!", "Top10"},
             {"日本-ok", "日本-ok", "日本-ok"},
             {"!!!", "!!!", "article"},
             {"../../evil", "article", "article"},
             {"a/b", "article", "article"},
             {"a\\b", "article", "article"},
             {".hidden", "article", "article"},
             {"a..b", "article", "article"},
             {std::string("a\0b", 3), "article", "article"},
             // Controls, escapes, bidi and zero-width characters show as
             // nothing or as another name: left out of both.
             {"tipps\x1b[31m-rot", "tipps[31m-rot", "tipps31m-rot"},
             {"astuces\u202Etxt.exe", "astucestxt.exe", "astucestxtexe"},
             {"con\u200Bsejos\u2028nuevos\u0085x\u00ADy", "consejosnuevosxy", "consejosnuevosxy"},
             {"a\tb\nc\u2066d\u2069", "abcd", "abcd"},
             {".\u200B.", "article", "article"},
             {"\u202E", "article", "article"},
             // Blanks alone name nothing ("images/  "); at either end they hide in the name.
             {"  ", "article", "article"},
             {" \u200B\t ", "article", "article"},
             {"  tipps ", "tipps", "tipps"},
         }) {
        EXPECT_EQ(file_slug(c.stored), c.file) << c.stored;
        EXPECT_EQ(picture_slug(c.stored), c.pictures) << c.stored;
    }
}

TEST(ExportNames, PictureFiles) {
    // Numbers are padded to two digits, and the extension comes from the source name.
    EXPECT_EQ(picture_file_name("s", 1, "f00000500.jpg"), "s-01.jpg");
    EXPECT_EQ(picture_file_name("s", 2, "diagram.png"), "s-02.png");
    EXPECT_EQ(picture_file_name("s", 3, "image"), "s-03.jpg");
    // A leading dot starts no extension, so this falls back to jpg like a name without a dot.
    EXPECT_EQ(picture_file_name("s", 4, ".hidden"), "s-04.jpg");
    // A final dot counts as an empty extension, with no fallback to jpg.
    EXPECT_EQ(picture_file_name("s", 5, "odd."), "s-05.");
    // Only the part after the last dot counts, and numbers above 99 simply grow wider.
    EXPECT_EQ(picture_file_name("s", 100, "a.b.webp"), "s-100.webp");
}

TEST(ExportNames, FrontMatterQuoting) {
    EXPECT_EQ(quote("plain"), "\"plain\"");
    EXPECT_EQ(quote("say \"hi\" \\ bye"), "\"say \\\"hi\\\" \\\\ bye\"");
    // A raw line break would let the value put "---" on a line of its own, which ends the front
    // matter.
    EXPECT_EQ(quote("one\ntwo\r\n---"), "\"one\\ntwo\\r\\n---\"");
    // The tab stays a raw character inside the quotes, unlike the line breaks and the bell.
    EXPECT_EQ(quote("tab\there"), "\"tab\there\"");
    EXPECT_EQ(quote(std::string("bell\x07", 5)), "\"bell\\x07\"");
    // YAML 1.1 reads these three characters as line breaks too, hence its short escapes for them.
    EXPECT_EQ(quote("a\u2028b\u2029c\u0085d"), "\"a\\Lb\\Pc\\Nd\"");
    EXPECT_EQ(quote("grüße"), "\"grüße\"");
}

}  // namespace
}  // namespace clipwren::exports::files

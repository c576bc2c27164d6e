// The PDF export through the real command table, checked with poppler's
// tools: text and its order, embedded fonts, pictures and page numbers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "export/fixture.hpp"
#include "support/processes.hpp"
#include "util/unicode.hpp"

namespace clipwren::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A program's standard output (the tests run poppler-utils and ffmpeg).
std::string output_of(const std::string& command) {
    // Runs the command through the shell and reads its output to the end before closing it, so
    // callers can search the whole text at once. Only standard output is caught; what a tool
    // writes to standard error goes to the test's own.
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the program and gives its exit status, so a tool that fails is reported
    // with its command line. As an EXPECT it does not stop the test: the caller still gets
    // whatever was read.
    EXPECT_EQ(::pclose(p), 0) << command;
    return out;
}

// Single quotes keep the shell from splitting a path at spaces or expanding signs in it. The path
// itself must hold no single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

json text(std::string t, std::vector<std::string> marks = {}) {
    json n = {{"type", "text"}, {"text", std::move(t)}};
    // The marks key comes into being with the first push, so a text without marks has no such key
    // at all; {"bold"} gives "marks": [{"type": "bold"}].
    for (auto& m : marks) n["marks"].push_back({{"type", m}});
    return n;
}
json para(std::vector<json> inl) { return {{"type", "paragraph"}, {"content", inl}}; }
// The words carry an italic mark inside the heading. Where bold and italic meet, the faces pick
// Lato-Bold, so the mark brings in no fourth Lato face.
json heading(int level, std::string t) {
    return {{"type", "heading"}, {"attrs", {{"level", level}}}, {"content", {text(std::move(t), {"italic"})}}};
}
json frame(std::string src, std::string caption) {
    return {{"type", "videoFrame"}, {"attrs", {{"src", std::move(src)}, {"caption", std::move(caption)}}}};
}

// Each test starts with three pictures in the project's frames folder and a set of SEO fields. It
// then stores an article, sets the path the save dialog will answer with, runs export_pdf and
// reads the written file back with poppler. The answer has to be set before the command runs,
// since the dialog is asked during it.
class PdfExport : public ExportTest {
protected:
    void SetUp() override {
        ExportTest::SetUp();
        auto frames = project() / "frames";
        // ffmpeg creates no folders, so the frames folder must be there by now. One landscape and
        // one portrait picture cover both ways a picture can be limited in size, by width and by
        // height.
        output_of("ffmpeg -v error -f lavfi -i testsrc=size=1600x900 -frames:v 1 -y " + q(frames / "wide.jpg"));
        output_of("ffmpeg -v error -f lavfi -i testsrc=size=900x1600 -frames:v 1 -y " + q(frames / "tall.jpg"));
        // A PNG under a JPEG name.
        output_of("ffmpeg -v error -f lavfi -i testsrc2=size=320x180 -frames:v 1 -f image2 -c:v png -y " +
                  q(frames / "png.jpg"));
        // The description holds a character that no installed face has and a keyword holds one
        // that a fallback face has, so the test can tell the two apart in the file's metadata.
        put_article_json({{"seo",
                           {{"meta_title", "Kompost"},
                            {"meta_description", "Kompost 🌱 leicht"},
                            {"slug", "kompost"},
                            {"keywords", {"garten", "bio ✓"}}}}});
    }

    // Mixes blocks that must appear with blocks that must leave no trace, then adds enough text to
    // fill several pages. The expected pieces, their order and the picture count in the test below
    // all depend on what is put here.
    json long_document() {
        std::vector<json> blocks = {heading(1, "Kompost im Garten 🌱")};
        // The last run starts with a full stop and no space, so it touches the bold run before it.
        // A layout that put a space between runs would give "black gold ." and fail the search.
        blocks.push_back(para({text("Compost is "), text("black gold", {"bold"}), text(". Greek αβγ, Cyrillic Жж, “quotes” €.")}));
        blocks.push_back(frame("frames/wide.jpg", "A wide picture"));
        blocks.push_back(heading(2, "What you need"));
        // The first item has two paragraphs, which are expected to run on behind one bullet as "•
        // A fork and gloves".
        blocks.push_back({{"type", "bulletList"},
                          {"content", {{{"type", "listItem"}, {"content", {para({text("A fork")}), para({text("and gloves")})}}},
                                       {{"type", "listItem"}, {"content", {para({text("Greens")})}}}}}});
        // The start value of 7 has no effect on the page: the test expects "1. Layer" and "2.
        // Water", and no "7." anywhere.
        blocks.push_back({{"type", "orderedList"},
                          {"attrs", {{"start", 7}}},
                          {"content", {{{"type", "listItem"}, {"content", {para({text("Layer")})}}},
                                       {{"type", "listItem"}, {"content", {para({text("Water")})}}}}}});
        blocks.push_back({{"type", "blockquote"}, {"content", {para({text("Never let it dry out.", {"bold"})})}}});
        blocks.push_back(frame("frames/tall.jpg", ""));
        // This block and the next two are left out without failing the export: a path that leads
        // out of the project folder, a picture that does not exist, and a code block.
        blocks.push_back(frame("../outside.jpg", "never drawn"));
        blocks.push_back(frame("frames/missing.jpg", "never drawn either"));
        blocks.push_back({{"type", "codeBlock"}, {"content", {text("skipped code")}}});
        // Its bytes are PNG although the name ends in .jpg, so it is drawn properly only if the
        // content decides the format and not the name.
        blocks.push_back(frame("frames/png.jpg", "A PNG picture"));
        blocks.push_back(heading(3, "Long part"));
        std::string words;
        // Five words 120 times make 600 words a paragraph, and four paragraphs make 2400, which
        // with the pictures must reach at least three pages.
        for (int i = 0; i < 120; ++i) words += "lorem ipsum dolor sit amet ";
        for (int i = 0; i < 4; ++i) blocks.push_back(para({text(words)}));
        blocks.push_back(para({text("The end.")}));
        return {{"type", "doc"}, {"content", blocks}};
    }
};

TEST_F(PdfExport, TextFontsPicturesAndPageNumbers) {
    put_article(long_document(), "Kompost im Garten 🌱");
    TempDir out;
    dialogs->answer = out / "kompost.pdf";
    // The title's seedling is drawn on the page (counted), the subject's too, the keywords' check mark is not replaced.
    EXPECT_EQ(ok("export_pdf", {{"jobId", job}}), (json{{"path", (out / "kompost.pdf").string()}, {"replaced", 2}, {"missing", nullptr}}));
    // The suggested file name is the slug with .pdf added. With an empty slug it is article.pdf,
    // as the test of the empty document shows.
    EXPECT_EQ(dialogs->asked, (std::vector<std::string>{"save:kompost.pdf:PDF:*.pdf:1"}));
    fs::path pdf = out / "kompost.pdf";

    std::string info = output_of("pdfinfo " + q(pdf));
    auto field = [&](const std::string& name) {
        std::smatch m;
        return std::regex_search(info, m, std::regex(name + ": +([^\n]*)")) ? m[1].str() : std::string("<none>");
    };
    // The title is the article's own, not the SEO meta_title "Kompost". Its seedling is replaced
    // here as well as in the heading, yet replaced is 2 and not 3, so the title and the heading do
    // not both add to the count.
    EXPECT_EQ(field("Title"), "Kompost im Garten ?");
    EXPECT_EQ(field("Subject"), "Kompost ? leicht");
    EXPECT_EQ(field("Keywords"), "garten, bio ✓");
    EXPECT_EQ(field("Creator"), "Clipwren");
    // A4 in points: 210 mm / 25.4 * 72 = 595.276 and 297 mm / 25.4 * 72 = 841.89.
    EXPECT_EQ(field("Page size"), "595.276 x 841.89 pts (A4)");
    std::smatch pages;
    // This must stop the test when nothing matches, because std::stoi below throws on an empty
    // string.
    ASSERT_TRUE(std::regex_search(info, pages, std::regex("Pages: +([0-9]+)"))) << info;
    int total = std::stoi(pages[1]);
    EXPECT_GE(total, 3);

    // Text in reading order; "bold." stays one word; markers and numbers.
    std::string text = output_of("pdftotext -raw " + q(pdf) + " -");
    // pdftotext ends its output line where a printed line ends, so each piece has to fit on one
    // printed line to be found.
    std::vector<std::string> in_order = {"Kompost im Garten ?", "Compost is black gold. Greek αβγ, Cyrillic Жж, “quotes” €.",
                                         "A wide picture", "What you need", "• A fork and gloves", "• Greens", "1. Layer",
                                         "2. Water", "Never let it dry out.", "A PNG picture", "Long part", "The end."};
    std::size_t at = 0;
    for (const auto& piece : in_order) {
        // Each search starts where the last piece was found, which proves the order. A missing
        // piece leaves the position alone, so the pieces after it are still checked and reported
        // by themselves.
        auto found = text.find(piece, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << text;
        if (found != std::string::npos) at = found;
    }
    for (const char* absent : {"never drawn", "skipped code", "7."}) EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    // Reads one page at a time, so a number printed on the wrong page is noticed. The total must
    // already be right on page 1, although it is known only once the whole document is laid out.
    for (int n = 1; n <= total; ++n) {
        std::string page = output_of("pdftotext -f " + std::to_string(n) + " -l " + std::to_string(n) + " -raw " + q(pdf) + " -");
        EXPECT_NE(page.find(std::to_string(n) + " / " + std::to_string(total)), std::string::npos) << page;
    }

    // Three TrueType faces, embedded.
    std::string fonts = output_of("pdffonts " + q(pdf));
    for (const char* face : {"Lato-Regular", "Lato-Bold", "Lato-Italic"}) {
        std::smatch m;
        // The two "yes" are the columns for embedded and subset, and the six capitals with a plus
        // sign are the tag of a subset. The type must follow the name directly, so a "CID
        // TrueType" row does not count here, while the loop below takes both kinds.
        EXPECT_TRUE(std::regex_search(fonts, m, std::regex(std::string("[A-Z]{6}\\+") + face + " +TrueType[^\\n]* yes yes ")))
            << face << "\n" << fonts;
    }
    // Every font is one of them (a face may be split into more than one subset).
    std::istringstream rows(fonts);
    std::string row;
    for (int i = 0; std::getline(rows, row); ++i) {
        // The first two rows of pdffonts are the column titles and a line of dashes.
        if (i < 2) continue;
        EXPECT_TRUE(std::regex_search(row, std::regex("^[A-Z]{6}\\+Lato-(Regular|Bold|Italic) +(CID )?TrueType .* yes yes ")))
            << row;
    }

    // The JPEGs are embedded as they are; the PNG as a lossless image.
    std::string images = output_of("pdfimages -list " + q(pdf));
    EXPECT_TRUE(std::regex_search(images, std::regex("1600 +900 +rgb +3 +8 +jpeg"))) << images;
    EXPECT_TRUE(std::regex_search(images, std::regex("900 +1600 +rgb +3 +8 +jpeg"))) << images;
    EXPECT_TRUE(std::regex_search(images, std::regex("320 +180 +rgb +3 +8 +image"))) << images;
    // Two header rows and three pictures. The two frames that cannot be drawn would show up here
    // as extra rows if anything were embedded for them.
    EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 2 + 3) << images;
    // With -j, JPEG data is written out as it is stored. Only page 1 is read, so the wide picture
    // must come first there to become img-000.
    output_of("pdfimages -j -f 1 -l 1 " + q(pdf) + " " + q(out / "img"));
    // The two fallback words differ on purpose: if neither file could be read, equal ones would
    // let the comparison pass.
    EXPECT_EQ(files::read_bytes(out / "img-000.jpg").value_or("none"),
              files::read_bytes(project() / "frames/wide.jpg").value_or("missing"));

    // Pages as pictures, for a person to look at (CLIPWREN_KEEP_PAGES=folder).
    if (const char* keep = std::getenv("CLIPWREN_KEEP_PAGES")) {
        // At 60 dots per inch an A4 page becomes about 496 by 702 pixels, enough to judge the
        // layout by eye.
        output_of("pdftoppm -r 60 -png " + q(pdf) + " " + q(fs::path(keep) / "page"));
    }
}

// The output languages in other scripts: text drawn from fallback faces,
// right-to-left lines in visual order, joined and reordered scripts shaped;
// poppler gives the text back as written, and every face is embedded.
TEST_F(PdfExport, EveryScriptComesOutReadable) {
    struct Line {
        std::string text;
        bool rtl;
    };
    const std::vector<Line> lines = {
        {"مرحبا بالعالم", true},       // Arabic
        {"שלום עולם", true},           // Hebrew
        {"你好世界", false},            // Chinese
        {"こんにちは世界", false},       // Japanese
        {"नमस्ते दुनिया", false},           // Hindi
        {"Γειά σου κόσμε", false},      // Greek
        {"Привет мир", false},          // Russian
    };
    std::vector<json> blocks = {heading(1, "Σχόλια 你好")};
    for (const auto& l : lines) blocks.push_back(para({text(l.text)}));
    blocks.push_back(para({text("Growing 🌱 well")}));
    put_article({{"type", "doc"}, {"content", blocks}});
    put_article_json({{"seo", {{"meta_description", "وصف"}, {"slug", "scripts"}, {"keywords", {"中文", "עברית"}}}}});
    TempDir out;
    dialogs->answer = out / "scripts.pdf";
    // Only the seedling in the last paragraph counts. Every other script, in the text and in the
    // SEO fields, must find a face.
    EXPECT_EQ(ok("export_pdf", {{"jobId", job}})["replaced"], 1);
    const fs::path pdf = out / "scripts.pdf";
    if (const char* keep = std::getenv("CLIPWREN_KEEP_PAGES")) {
        fs::copy_file(pdf, fs::path(keep) / "scripts.pdf", fs::copy_options::overwrite_existing);
    }

    // poppler's reading order, without the embedding marks it puts around a right-to-left line.
    std::string all = std::regex_replace(output_of("pdftotext " + q(pdf) + " -"), std::regex("\u202B|\u202C"), "");
    // The line feed after the text makes sure that the line ends there. The text is compared in
    // the order it was written, also for the right-to-left lines, which are drawn in visual order.
    for (const auto& l : lines) EXPECT_NE(all.find(l.text + "\n"), std::string::npos) << l.text << "\n" << all;
    // Only the character no installed face has is replaced.
    EXPECT_NE(all.find("Growing ? well"), std::string::npos) << all;
    EXPECT_EQ(std::count(all.begin(), all.end(), '?'), 1) << all;
    std::string info = output_of("pdfinfo " + q(pdf));
    EXPECT_TRUE(std::regex_search(info, std::regex("\nKeywords: +中文, עברית\n"))) << info;
    EXPECT_TRUE(std::regex_search(info, std::regex("\nSubject: +وصف\n"))) << info;

    // Right-to-left lines are set from the right: they end at the column's right edge (190 mm), the others start at 20 mm.
    std::string boxes = output_of("pdftotext -bbox " + q(pdf) + " -");
    std::map<std::string, std::pair<double, double>> line_x;  // first letter's script -> leftmost, rightmost
    const std::regex word("<word xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\"[^>]*>([^<]+)</word>");
    for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), word); it != std::sregex_iterator(); ++it) {
        const std::string w = (*it)[3];
        // The first UTF-8 byte tells the script: Hebrew letters start with D7, the Arabic ones
        // used here with D8 or D9, and both Russian words with D0. Cyrillic letters from U+0440 on
        // start with D1 and would be passed over, so mind this when changing the Russian line.
        const std::string script = w.starts_with("\xD7") ? "hebrew" : w.starts_with("\xD8") || w.starts_with("\xD9") ? "arabic"
                                   : w.starts_with("\xD0") ? "cyrillic" : "";
        if (script.empty()) continue;
        // A new script starts with a left edge of 1e9 and a right edge of 0, so its first word
        // replaces both. For a script already seen, try_emplace keeps the stored pair and the word
        // only widens it.
        auto& [lo, hi] = line_x.try_emplace(script, 1e9, 0).first->second;
        lo = std::min(lo, std::stod((*it)[1]));
        hi = std::max(hi, std::stod((*it)[2]));
    }
    // One millimetre is 72 / 25.4 = 2.834646 points, so 190 mm is 538.58 and 20 mm is 56.69. A
    // script with no words would give 0 and fail as well.
    EXPECT_NEAR(line_x["hebrew"].second, 190 * 2.834646, 1.0);
    EXPECT_NEAR(line_x["arabic"].second, 190 * 2.834646, 1.0);
    EXPECT_NEAR(line_x["cyrillic"].first, 20 * 2.834646, 1.0);

    std::string fonts = output_of("pdffonts " + q(pdf));
    std::istringstream rows(fonts);
    std::string row;
    std::vector<std::string> names;
    for (int i = 0; std::getline(rows, row); ++i) {
        if (i < 2) continue;
        // Embedded as a subset: a six-letter tag, then "emb" and "sub" both yes.
        EXPECT_TRUE(std::regex_search(row, std::regex("^[A-Z]{6}\\+\\S+ .* yes yes "))) << row;
        // Drops the seven characters of tag and plus sign and stops at the first space:
        // "ABCDEF+Lato-Bold  ..." gives "Lato-Bold".
        names.push_back(row.substr(7, row.find(' ') - 7));
    }
    auto has = [&](const std::string& part) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has("Lato-Regular")) << fonts;
    // No run in this article has a bold mark, so the bold face can come only from what the export
    // sets in bold by itself.
    EXPECT_TRUE(has("Lato-Bold")) << fonts;
    for (const char* noto : {"Arabic", "Hebrew", "CJK", "Devanagari"}) EXPECT_TRUE(has(noto)) << noto << "\n" << fonts;
    // Greek and Cyrillic stayed in Lato: no face beside Lato and the four above was needed.
    for (const auto& n : names) {
        EXPECT_TRUE(n.starts_with("Lato-") || n.find("Arabic") != std::string::npos || n.find("Hebrew") != std::string::npos ||
                    n.find("CJK") != std::string::npos || n.find("Devanagari") != std::string::npos)
            << n;
    }
}

// Chinese and Japanese lines end where their rules let them: no line opens
// with a mark that closes what stands before it.
TEST_F(PdfExport, NoLineOpensWithAClosingMark) {
    const std::string japanese =
        "\u30a6\u30a3\u30f3\u30c9\u30a6\u306f\u30b3\u30de\u30f3\u30c9\u3067\u958b\u304d\u307e\u3059\u3002"
        "\u8a2d\u5b9a\u3001\u8868\u793a\u3001\u64cd\u4f5c\u306e\u9806\u306b\u9032\u307f\u307e\u3059\u3002"
        "\u300c\u4fdd\u5b58\u300d\u3092\u62bc\u3057\u307e\u3059\uff01\u7d42\u308f\u308a\u307e\u3057\u305f\u304b\uff1f"
        "\u30c4\u30fc\u30eb\uff08\u8a66\u9a13\u7528\uff09\u3067\u78ba\u304b\u3081\u307e\u3059\u2026\u3002";
    const std::string chinese =
        "\u7a97\u53e3\u7528\u547d\u4ee4\u6253\u5f00\u3002\u8bbe\u7f6e\u3001\u663e\u793a\u3001\u64cd\u4f5c\u3002"
        "\u300c\u4fdd\u5b58\u300d\uff01\u5b8c\u6210\u4e86\u5417\uff1f\u5de5\u5177\uff08\u6d4b\u8bd5\uff09\u2026\u3002";
    // Sentences of every length, so that marks fall at every place of a line.
    std::vector<json> blocks = {heading(1, "\u30c4\u30fc\u30eb\u3068\u30c6\u30b9\u30c8")};
    for (int n = 0; n < 12; ++n) {
        std::string p;
        // Cuts 0 to 8 characters off the end. Each character in both samples takes three bytes in
        // UTF-8, so steps of three never split one; adding ASCII to a sample would break this.
        for (int k = 0; k < 6; ++k) p += japanese.substr(0, japanese.size() - static_cast<std::size_t>((n + k) % 9) * 3);
        blocks.push_back(para({text(p)}));
        std::string c;
        // Cuts 0 to 6 characters off the front. The eighth character is a full stop, so cutting 7
        // could make a paragraph open with a closing mark and fail without any fault in the line
        // breaks.
        for (int k = 0; k < 8; ++k) c += chinese.substr(static_cast<std::size_t>((n + k) % 7) * 3);
        blocks.push_back(para({text(c)}));
    }
    put_article({{"type", "doc"}, {"content", blocks}}, "\u30c4\u30fc\u30eb", "ja");
    put_article_json({{"seo", {{"meta_description", ""}, {"slug", "tools"}, {"keywords", json::array()}}}});
    TempDir out;
    dialogs->answer = out / "tools.pdf";
    ok("export_pdf", {{"jobId", job}});
    // -layout keeps the printed lines apart, one to a line of output, so the start of each output
    // line is the start of a printed one.
    const std::string layout = output_of("pdftotext -layout " + q(out / "tools.pdf") + " -");
    std::istringstream lines(layout);
    std::string line;
    std::size_t seen = 0;
    const std::u32string closing = U"\u3002\u3001\u300d\uff09\uff01\uff1f\u2026";
    while (std::getline(lines, line)) {
        const std::string_view rest = unicode::trim(line);
        if (rest.empty()) continue;
        ++seen;
        std::size_t i = 0;
        const char32_t first = unicode::next(rest, i);
        EXPECT_EQ(closing.find(first), std::u32string::npos) << "a line opens with a closing mark: " << rest;
    }
    // Guards against an empty pass: if no text were read, the loop would check nothing and report
    // nothing.
    EXPECT_GT(seen, 40u) << layout;
    // Nothing was lost at the line ends: every sentence reads whole.
    std::string joined;
    // Form feeds stand between pages and go too. A sentence that runs over a page end still has
    // the page number inside it, but one whole copy is enough, and with n and k both 0 the first
    // sentence is uncut.
    for (char c : layout)
        if (c != '\n' && c != ' ' && c != '\f') joined += c;
    EXPECT_NE(joined.find(japanese), std::string::npos) << joined;
}

TEST_F(PdfExport, EmptyDocumentAndTheDialog) {
    put_article({{"type", "doc"}, {"content", json::array()}});
    put_article_json({{"seo", {{"meta_title", ""}, {"meta_description", ""}, {"slug", ""}, {"keywords", json::array()}}}});
    // No answer has been set, so the dialog counts as cancelled: the command succeeds with null
    // instead of failing, although the user was asked.
    EXPECT_EQ(ok("export_pdf", {{"jobId", job}}), json(nullptr));
    EXPECT_EQ(dialogs->asked, (std::vector<std::string>{"save:article.pdf:PDF:*.pdf:1"}));
    TempDir out;
    dialogs->answer = out / "x.pdf";
    ok("export_pdf", {{"jobId", job}});
    std::string text = output_of("pdftotext -raw " + q(out / "x.pdf") + " -");
    // A document without blocks still gets one page with its number. pdftotext closes each page
    // with a form feed.
    EXPECT_EQ(text, "1 / 1\n\f");
    dialogs->answer = out / "missing-folder" / "x.pdf";
    EXPECT_EQ(fails("export_pdf", {{"jobId", job}})["kind"], "internal");
}

TEST_F(PdfExport, MissingFontsSayWhatToInstall) {
    put_article(long_document());
    TempDir out;
    // A font configuration that knows no fonts at all.
    ASSERT_TRUE(files::write_bytes(out / "fonts.conf", "<?xml version=\"1.0\"?><fontconfig></fontconfig>").ok());
    ::setenv("FONTCONFIG_FILE", (out / "fonts.conf").c_str(), 1);
    // fontconfig keeps the configuration it has loaded, so the changed variable takes effect only
    // after this call.
    FcInitReinitialize();
    dialogs->answer = out / "x.pdf";
    auto refused = fails("export_pdf", {{"jobId", job}});
    ::unsetenv("FONTCONFIG_FILE");
    // Without loading the usual fonts again, later tests in the same process would find none
    // either.
    FcInitReinitialize();
    EXPECT_EQ(refused, error_of("internal",
                                "The PDF fonts (Lato Regular) are not installed. Install the package fonts-lato and try again."));
    // A refused export must not leave an empty or half-written file at the path the user chose.
    EXPECT_FALSE(fs::exists(out / "x.pdf"));
}

}  // namespace
}  // namespace clipwren::testing

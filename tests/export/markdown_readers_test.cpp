// The Markdown export as the sites that take it read it: the body through the
// CommonMark reference renderer with raw HTML let through, the front matter
// through Debian's YAML parser. Hostile text must come back as the same text,
// with no live markup and no link outside http, https and mailto.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "db/articles.hpp"
#include "export/files.hpp"
#include "export/html.hpp"
#include "export/website.hpp"
#include "util/shown.hpp"
#include "publishing/mod.hpp"
#include "export/fixture.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"
#include "writing/article.hpp"

namespace clipwren::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What read_markdown.py found in each Markdown text.
json read_markdowns(const std::vector<std::string>& markdown) {
    TempDir dir;
    const auto in = dir / "in.json";
    const auto out = dir / "out.json";
    EXPECT_TRUE(files::write_bytes(in, json(markdown).dump(-1, ' ', false, json::error_handler_t::replace)).ok());
    const std::string cmd = "/usr/bin/python3 '" + (source_dir() / "tests/export/read_markdown.py").string() + "' '" +
                            in.string() + "' '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "the Markdown reader failed";
        return json::array();
    }
    return json::parse(files::read_bytes(out).value_or("[]"));
}

json read_markdown(const std::string& markdown) {
    json all = read_markdowns({markdown});
    return all.empty() ? json::object() : all[0];
}

// No element or attribute that runs script, loads from elsewhere or links
// outside http, https and mailto; pictures only from the export's folder.
void expect_inert(const json& read) {
    static const std::set<std::string> kTags = {"p", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li",
                                                "blockquote", "em", "strong", "code", "a", "img", "br"};
    ASSERT_TRUE(read.contains("elements")) << read.dump();
    for (const auto& e : read["elements"]) {
        const std::string tag = e[0];
        EXPECT_TRUE(kTags.count(tag)) << "element " << tag << " in\n" << read["html"].get<std::string>();
        for (const auto& a : e[1]) {
            const std::string name = a[0], value = a[1];
            if (tag == "a" && name == "href") {
                std::string scheme = value.substr(0, value.find(':') + 1);
                for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                EXPECT_TRUE(scheme == "http:" || scheme == "https:" || scheme == "mailto:") << value;
            } else if (tag == "img" && name == "src") {
                EXPECT_TRUE(value.starts_with("/images/")) << value;
            } else if (tag == "img" && name == "alt") {
            } else if (tag == "ol" && name == "start") {
            } else {
                ADD_FAILURE() << "attribute " << name << "=\"" << value << "\" on " << tag;
            }
        }
    }
}

// No C0 control but tab and line breaks, no DEL and no C1 control anywhere in the text.
void expect_no_controls(const std::string& out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        EXPECT_FALSE((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7F) << "byte " << int(c) << " at " << i;
        if (c == 0xC2 && i + 1 < out.size()) {
            const auto n = static_cast<unsigned char>(out[i + 1]);
            EXPECT_FALSE(n >= 0x80 && n <= 0x9F) << "a C1 control at " << i;
        }
    }
}

std::string squeezed(std::string s) {
    std::string out;
    bool gap = false;
    for (char c : s) {
        if (c == ' ' || c == '\n' || c == '\t') {
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += c;
    }
    return out;
}

json paragraph(const std::string& text, json marks = json::array()) {
    return {{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", text}, {"marks", std::move(marks)}}}}};
}

class MarkdownReaders : public ExportTest {
protected:
    void SetUp() override {
        ExportTest::SetUp();
        put_article_json({{"seo", {{"slug", ""}}}});
    }
    // The one Markdown file the export wrote; its name in `name`.
    std::string export_markdown(std::string* name = nullptr) {
        TempDir out;
        dialogs->answer = out.path();
        ok("export_markdown_files", {{"jobId", job}});
        for (const auto& e : fs::directory_iterator(out.path())) {
            if (e.path().extension() != ".md") continue;
            if (name) *name = e.path().filename().string();
            return files::read_bytes(e.path()).value_or("");
        }
        ADD_FAILURE() << "no Markdown file was written";
        return "";
    }
};

// The texts a video or a model may hold, each in its own paragraph: each
// renders to itself.
TEST_F(MarkdownReaders, HostileTextRendersAsItself) {
    const std::vector<std::string> texts = {
        "<script>alert('x')</script>",
        "<img src=x onerror=alert(2)> & </p>",
        "&lt;b&gt; is &amp;lt; &#x3C;script>",
        "*not em* _not em_ **not strong** `not code` ~~not struck~~",
        "[click](javascript:alert(1)) ![x](javascript:alert(2)) [ref]: javascript:alert(3)",
        "<javascript:alert(1)> <https://autolink.example>",
        "# not a heading",
        "- not a list\n+ not a list\n* not a list\n1. not a list\n2) not a list",
        "> not a quote\n>> nor this",
        "---\ninjected: true\n===\n***\n___",
        "    not code\n\tnor this",
        "```\nnot a fence\n```\n~~~\nnor this",
        "| a | b |\n|---|---|\n| c | d |",
        "back\\slash \\*star\\* \\",
        "{: onclick=\"alert(1)\"} {{< shortcode >}}",
        "<!-- comment --> <![CDATA[x]]> <?php echo 1; ?>",
        "line one\r\nline two\rline three",
        "1986. A fine year",
    };
    json doc = {{"type", "doc"}, {"content", json::array()}};
    for (const auto& t : texts) doc["content"].push_back(paragraph(t));
    put_article(doc);
    json read = read_markdown(export_markdown());
    expect_inert(read);
    ASSERT_EQ(read["blocks"].size(), texts.size()) << read["html"];
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string expected = texts[i];
        for (auto& c : expected) c = c == '\r' ? '\n' : c;
        EXPECT_EQ(read["blocks"][i][0], "p") << texts[i];
        EXPECT_EQ(squeezed(read["blocks"][i][1]), squeezed(expected)) << read["html"].get<std::string>();
    }
}

// A link that closes itself early, marks around hostile text, every block
// type, a picture and its caption.
TEST_F(MarkdownReaders, LinksStayOneLinkAndBlocksKeepTheirText) {
    const std::string closing = "https://ok.example/) [click](javascript:alert(3)";
    json link = {{{"type", "link"}, {"attrs", {{"href", closing}}}}};
    json doc = {{"type", "doc"},
                {"content",
                 {paragraph("there", link),
                  paragraph("https://a.example/<b> x\"y", {{{"type", "link"}, {"attrs", {{"href", "https://a.example/<b> x\"y"}}}}}),
                  paragraph("a ` b `` <i>", {{{"type", "code"}}, {{"type", "bold"}}}),
                  paragraph("*<u>*", {{{"type", "italic"}}}),
                  {{"type", "heading"}, {"attrs", {{"level", 2}}}, {"content", {{{"type", "text"}, {"text", "# <h1>x</h1>\n==="}}}}},
                  {{"type", "bulletList"},
                   {"content",
                    {{{"type", "listItem"},
                      {"content", {paragraph("1. <li>\n- two"), paragraph("    code?")}}}}}},
                  {{"type", "orderedList"}, {"content", {{{"type", "listItem"}, {"content", {paragraph("<ol>")}}}}}},
                  {{"type", "blockquote"}, {"content", {paragraph("---\n<script>x</script>"), paragraph("> >")}}},
                  {{"type", "videoFrame"},
                   {"attrs", {{"src", "frames/a b(1).jpg"}, {"alt", "[1] \"><script>alert(3)</script> [a](b) ]"}, {"caption", "</em><script>alert(4)</script>\n# cap"}}}}}}};
    put_frame("frames/a b(1).jpg", jpeg_header());
    put_article(doc);
    json read = read_markdown(export_markdown());
    expect_inert(read);
    const auto& b = read["blocks"];
    ASSERT_EQ(b.size(), 9u) << read["html"];
    std::vector<std::string> hrefs;
    for (const auto& e : read["elements"]) {
        if (e[0] == "a") hrefs.push_back(e[1][0][1]);
    }
    ASSERT_EQ(hrefs.size(), 2u) << read["html"];
    EXPECT_EQ(hrefs[0], "https://ok.example/%29%20%5Bclick%5D%28javascript:alert%283%29");  // as the renderer writes it
    EXPECT_EQ(hrefs[1], "https://a.example/%3Cb%3E%20x%22y");  // the renderer writes the quote as %22
    EXPECT_EQ(squeezed(b[0][1]), "there");
    EXPECT_EQ(squeezed(b[2][1]), "a ` b `` <i>");
    EXPECT_EQ(squeezed(b[3][1]), "*<u>*");
    EXPECT_EQ(b[4][0], "h2");
    EXPECT_EQ(squeezed(b[4][1]), "# <h1>x</h1> ===");
    EXPECT_EQ(b[5][0], "ul");
    EXPECT_EQ(squeezed(b[5][1]), "1. <li> - two code?");
    EXPECT_EQ(squeezed(b[6][1]), "<ol>");
    EXPECT_EQ(b[7][0], "blockquote");
    EXPECT_EQ(squeezed(b[7][1]), "--- <script>x</script> > >");
    EXPECT_EQ(b[8][0], "p");  // the picture and its caption
    EXPECT_EQ(squeezed(b[8][1]), "</em><script>alert(4)</script> # cap");
    bool picture = false;
    for (const auto& e : read["elements"]) {
        if (e[0] != "img") continue;
        picture = true;
        ASSERT_EQ(e[1].size(), 2u) << e;
        EXPECT_EQ(e[1][0][1].get<std::string>().find_first_of(" ()"), std::string::npos) << e;
        // The alt text as written, its brackets too.
        EXPECT_EQ(e[1][1], json::parse(R"(["alt","[1] \"><script>alert(3)</script> [a](b) ]"])"));
    }
    EXPECT_TRUE(picture);
}

// NUL, ESC, a bell, DEL and C1 controls from captions or a model's reply,
// in the languages articles are written in: the Markdown body read by cmark
// and the HTML copy hold the text without them; tab and line breaks stay.
TEST_F(MarkdownReaders, ControlCharactersStayOutOfTheText) {
    struct Row {
        std::string text, clean;
    };
    const std::vector<Row> rows = {
        {std::string("Hello\0 world", 12), "Hello world"},
        {"Gr\u00fc\u00dfe aus K\u00f6ln\x1b[31m rot\x1b[0m", "Gr\u00fc\u00dfe aus K\u00f6ln[31m rot[0m"},
        {"\u00c7a va\x07 tr\u00e8s bien\x7f, merci", "\u00c7a va tr\u00e8s bien, merci"},
        {"\u00bfQu\u00e9 tal?\u00c2\u0085 Bien\u009b1m", "\u00bfQu\u00e9 tal?\u00c2 Bien1m"},
        {"caf\u00e9\x01\x02\x03\x08\x0b\x0c\x0e\x1f ok", "caf\u00e9 ok"},
    };
    json doc = {{"type", "doc"}, {"content", json::array()}};
    for (const auto& r : rows) doc["content"].push_back(paragraph(r.text));
    doc["content"].push_back({{"type", "videoFrame"},
                              {"attrs", {{"src", "frames/c.jpg"}, {"alt", std::string("Bild\x1b der\0 Szene", 16)}, {"caption", "L\u00e9gende\x1b[2J ici\u0085"}}}});
    put_frame("frames/c.jpg", jpeg_header());
    put_article(doc);

    const std::string md = export_markdown();
    const std::string html = ok("export_article_html", {{"jobId", job}, {"embedImages", false}}).get<std::string>();
    for (const std::string& out : {md, html}) expect_no_controls(out);
    json read = read_markdown(md);
    expect_inert(read);
    ASSERT_EQ(read["blocks"].size(), rows.size() + 1) << read["html"];
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(squeezed(read["blocks"][i][1]), rows[i].clean);
    EXPECT_EQ(squeezed(read["blocks"][rows.size()][1]), "L\u00e9gende[2J ici");
    // A bracket goes as a character reference, so that no site reads a shortcode in it.
    EXPECT_NE(html.find("<figcaption>L\u00e9gende&#91;2J ici</figcaption>"), std::string::npos) << html;
    EXPECT_NE(html.find("alt=\"Bild der Szene\""), std::string::npos) << html;
}

// The title, summary, search texts and FAQ a model wrote into article.json,
// and a title stored before, with NUL, ESC, a bell, DEL and C1 controls in
// each language: the front matter the YAML parser reads holds them without
// the controls, and neither the Markdown file nor the HTML copy carries one.
TEST_F(MarkdownReaders, ControlCharactersStayOutOfTheFrontMatter) {
    struct Row {
        std::string language, text, clean;
    };
    const std::vector<Row> rows = {
        {"en", std::string("How to\0 ship\x1b[1m fast", 21), "How to ship[1m fast"},
        {"de", "Gr\u00fc\u00dfe aus K\u00f6ln\x07 und\x7f Bonn", "Gr\u00fc\u00dfe aus K\u00f6ln und Bonn"},
        {"fr", "\u00c7a va\u0085 tr\u00e8s bien\x1b, merci", "\u00c7a va tr\u00e8s bien, merci"},
        {"es", "\u00bfQu\u00e9 tal?\u009b1m Bien\x01\x1f ma\u00f1ana", "\u00bfQu\u00e9 tal?1m Bien ma\u00f1ana"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.language);
        put_article(json{{"type", "doc"}, {"content", {paragraph("Body")}}}, r.text, r.language);
        put_article_json({{"title", r.text},
                          {"language", r.language},
                          {"summary", r.text},
                          {"faq", {{{"question", r.text + "?"}, {"answer", r.text}}}},
                          {"seo", {{"meta_title", r.text}, {"meta_description", r.text}, {"slug", r.text},
                                   {"keywords", {r.text, "k\x1b"}}}}});
        std::string name;
        const std::string md = export_markdown(&name);
        expect_no_controls(md);
        const json front = read_markdown(md)["front"];
        ASSERT_TRUE(front.is_object()) << md;
        EXPECT_EQ(front["title"], r.clean);
        EXPECT_EQ(front["description"], r.clean);
        EXPECT_EQ(front["keywords"], json::array({r.clean, "k"}));
        EXPECT_EQ(front["language"], r.language);
        EXPECT_EQ(front["slug"], r.clean);
        EXPECT_EQ(name, r.clean + ".md");
        expect_no_controls(ok("export_article_html", {{"jobId", job}, {"embedImages", false}}).get<std::string>());
    }
}

// A video's title with bidi characters and of any length: the front matter
// and the HTML copy's heading hold it bounded and without them.
TEST_F(MarkdownReaders, ATitlesBidiCharactersAndLengthStayOutOfTheFrontMatterAndHeading) {
    const std::string title = "\u202eDETCENNOCSID\u202c \u2066" + std::string(5000, 'T') + "\u2069";
    const std::string shown = "DETCENNOCSID " + std::string(199 - 13, 'T') + "\u2026";
    put_article(json{{"type", "doc"}, {"content", {paragraph("Body")}}}, title, "en");
    put_article_json({{"title", title}, {"language", "en"}, {"seo", {{"meta_title", "m"}, {"meta_description", "d"}}}});
    const std::string md = export_markdown();
    const json front = read_markdown(md)["front"];
    ASSERT_TRUE(front.is_object()) << md.substr(0, 500);
    EXPECT_EQ(front["title"], shown);
    const std::string html = ok("export_article_html", {{"jobId", job}, {"embedImages", false}}).get<std::string>();
    for (const std::string& out : {md, html}) {
        for (const char* bad : {"\u202e", "\u202c", "\u2066", "\u2069"}) EXPECT_EQ(out.find(bad), std::string::npos);
        EXPECT_EQ(out.find(std::string(300, 'T')), std::string::npos);
    }
}

json text_node(const std::string& text, json marks = json::array()) {
    return {{"type", "text"}, {"text", text}, {"marks", std::move(marks)}};
}
json mark_of(const std::string& type) { return {{"type", type}}; }
json link_to(const std::string& href) { return {{"type", "link"}, {"attrs", {{"href", href}}}}; }

// The elements the reader found, by tag alone.
std::vector<std::string> tags_of(const json& read) {
    std::vector<std::string> out;
    for (const auto& e : read["elements"]) out.push_back(e[0]);
    return out;
}

// Code marks on side-by-side nodes, marks the writer ignores between them,
// and emphasis on text with blanks at its edges: each paragraph reads back
// with no live element and the elements and text it was written with.
TEST(MarkdownRuns, JoinedCodeSpansAndEdgeSpacedMarksKeepTheirShape) {
    struct Case {
        std::vector<json> nodes;
        std::vector<std::string> tags;
        std::string text;
    };
    const json code = json::array({mark_of("code")});
    const std::vector<Case> cases = {
        {{text_node("<img src=x onerror=alert(2)>", code), text_node("`` x", code)}, {"p", "code"},
         "<img src=x onerror=alert(2)>`` x"},
        {{text_node("<script>alert(1)</script>", code), text_node(""), text_node("`", code)}, {"p", "code"},
         "<script>alert(1)</script>`"},
        {{text_node("a `", code), text_node("<b>", {mark_of("code"), mark_of("strike")}), text_node("``", code)},
         {"p", "code"}, "a `<b>``"},
        {{text_node("`", code), text_node("<i>", {mark_of("code"), mark_of("bold")}), text_node("`", code)},
         {"p", "code", "strong", "code", "code"}, "`<i>`"},
        {{text_node(" leading space italic", {mark_of("italic")})}, {"p", "em"}, "leading space italic"},
        {{text_node("bold ", {mark_of("bold")}), text_node("then <em>"), text_node(" both ", {mark_of("bold"), mark_of("italic")})},
         {"p", "strong", "em", "strong"}, "bold then <em> both"},
        {{text_node("x"), text_node(" <u>link</u> ", {link_to("HTTPS://A.EXAMPLE/p")}), text_node("y")}, {"p", "a"},
         "x <u>link</u> y"},
        {{text_node(" * ", {mark_of("italic")}), text_node(" ** ", {mark_of("bold")})}, {"p", "em", "strong"}, "* **"},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) {
        texts.push_back(exports::html::to_markdown({{"content", {{{"type", "paragraph"}, {"content", c.nodes}}}}}, {}));
    }
    json read = read_markdowns(texts);
    ASSERT_EQ(read.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        expect_inert(read[i]);
        EXPECT_EQ(tags_of(read[i]), cases[i].tags) << read[i]["html"];
        ASSERT_EQ(read[i]["blocks"].size(), 1u) << read[i]["html"];
        EXPECT_EQ(squeezed(read[i]["blocks"][0][1]), cases[i].text) << read[i]["html"];
    }
}

// The rows the Article screen's Markdown copy is checked against as well:
// the export writes each row's Markdown, and cmark reads it back with each
// row's elements (every block, mark and kept link there).
TEST(MarkdownRuns, TheSharedRowsReadBackWhole) {
    const json rows = json::parse(files::read_bytes(fixtures_dir() / "export/markdown_rows.json").value());
    exports::html::Options o;
    o.keep_h1 = true;
    o.image_src = [](std::string_view src) { return std::optional<std::string>(std::string(src)); };
    std::vector<std::string> texts;
    for (const auto& row : rows) texts.push_back(exports::html::to_markdown({{"type", "doc"}, {"content", row["doc"]}}, o));
    if (std::getenv("CLIPWREN_WRITE_GOLDEN") != nullptr) {
        json written = rows;
        for (std::size_t i = 0; i < rows.size(); ++i) written[i]["markdown"] = texts[i];
        ASSERT_TRUE(files::write_bytes(fixtures_dir() / "export/markdown_rows.json", written.dump(1) + "\n").ok());
    }
    const json read = read_markdowns(texts);
    ASSERT_EQ(read.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i]["name"].get<std::string>() + "\n" + texts[i]);
        EXPECT_EQ(texts[i], rows[i]["markdown"].get<std::string>()) << json(texts[i]).dump();
        std::map<std::string, int> count;
        for (const auto& e : read[i]["elements"]) ++count[e[0].get<std::string>()];
        for (const auto& [tag, n] : rows[i]["reads"].items()) {
            EXPECT_EQ(count[tag], n.get<int>()) << tag << " in\n" << read[i]["html"].get<std::string>();
        }
    }
}

// Random documents built from hostile pieces (markup, link break-outs,
// fences, emphasis and list marks, controls and bidi characters) with random
// marks: every one reads back with no live element or attribute, and with
// one top-level element per block of the document, of that block's kind.
TEST(MarkdownRuns, RandomHostileDocumentsStayInert) {
    const std::vector<std::string> pieces = {
        "<script>alert(1)</script>", "<img src=x onerror=alert(2)>", "`", "``", "```", "~~~", " ", "  ", "\n",
        "\r\n", "*", "**", "_", "__", "[", "]", "(", ")", "](javascript:alert(3))", "![x](y)", "<", ">", "&", "&amp;",
        "&#60;", "\\", "#", "- ", "1. ", "> ", "---", "===", "|", "{: .x}", "<!--", "-->", "<a href=\"javascript:x\">",
        "</p>", "\t", "\u202e", "\u200b", "\u00a0", "\x01", "\x7f", "word", "x y", "https://ok.example/", "mailto:a@b",
        "<https://auto.example>", "<javascript:alert(4)>", "javascript:alert(5)", "1)", "+", "'", "\"", "\u2028",
    };
    const std::vector<std::string> hrefs = {"https://ok.example/a b)", "HTTPS://UP.example", "mailto:x@y.example",
                                            "javascript:alert(6)", "Mailto:<b>", "data:text/html,<script>x</script>",
                                            "http://x.example/)<img src=x onerror=alert(7)>"};
    const std::vector<std::string> mark_types = {"code", "bold", "italic", "strike", "link"};
    std::mt19937 rng(4242);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    auto inline_nodes = [&] {
        json nodes = json::array();
        const std::size_t count = 1 + pick(7);
        for (std::size_t i = 0; i < count; ++i) {
            std::string text;
            for (std::size_t k = 1 + pick(4); k > 0; --k) text += pieces[pick(pieces.size())];
            json marks = json::array();
            for (const auto& type : mark_types) {
                if (pick(3) != 0) continue;
                marks.push_back(type == "link" ? link_to(hrefs[pick(hrefs.size())]) : mark_of(type));
            }
            nodes.push_back(text_node(text, marks));
        }
        // A word of its own, so that no block is blank.
        nodes.push_back(text_node("end"));
        return nodes;
    };
    auto paragraph_of = [&] { return json{{"type", "paragraph"}, {"content", inline_nodes()}}; };
    std::vector<json> docs;
    std::vector<std::vector<std::string>> kinds;
    for (int d = 0; d < 150; ++d) {
        json content = json::array();
        std::vector<std::string> expected;
        for (std::size_t b = 1 + pick(5); b > 0; --b) {
            switch (pick(5)) {
                case 0:
                    content.push_back(paragraph_of());
                    expected.push_back("p");
                    break;
                case 1: {
                    const int level = 2 + static_cast<int>(pick(5));
                    content.push_back({{"type", "heading"}, {"attrs", {{"level", level}}}, {"content", inline_nodes()}});
                    expected.push_back("h" + std::to_string(level));
                    break;
                }
                case 2:
                case 3: {
                    const bool bullets = pick(2) == 0;
                    json items = json::array();
                    for (std::size_t i = 1 + pick(3); i > 0; --i) {
                        items.push_back({{"type", "listItem"}, {"content", {paragraph_of()}}});
                    }
                    content.push_back({{"type", bullets ? "bulletList" : "orderedList"}, {"content", items}});
                    expected.push_back(bullets ? "ul" : "ol");
                    break;
                }
                default:
                    content.push_back({{"type", "blockquote"}, {"content", {paragraph_of(), paragraph_of()}}});
                    expected.push_back("blockquote");
            }
        }
        docs.push_back({{"type", "doc"}, {"content", content}});
        kinds.push_back(expected);
    }
    std::vector<std::string> markdown;
    for (const auto& doc : docs) markdown.push_back(exports::html::to_markdown(doc, {}));
    json read = read_markdowns(markdown);
    ASSERT_EQ(read.size(), docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        SCOPED_TRACE("document " + std::to_string(i) + ":\n" + markdown[i]);
        expect_inert(read[i]);
        std::vector<std::string> blocks;
        for (const auto& b : read[i]["blocks"]) blocks.push_back(b[0]);
        EXPECT_EQ(blocks, kinds[i]) << read[i]["html"];
    }
}

// A mailto address and a web address with its scheme in capitals stay links
// in every export: the HTML copy, the Markdown file and what a website gets.
TEST_F(MarkdownReaders, MailAndUpperCaseWebLinksAreKeptByEveryExport) {
    json doc = {{"type", "doc"},
                {"content",
                 {{{"type", "paragraph"},
                   {"content",
                    {text_node("write", {link_to("mailto:me@example.com")}), text_node(" or "),
                     text_node("visit", {link_to("HTTPS://EXAMPLE.COM/Page")}), text_node(" not "),
                     text_node("this", {link_to("javascript:alert(1)")})}}}}}};
    put_article(doc);
    const std::string html = ok("export_article_html", {{"jobId", job}, {"embedImages", false}}).get<std::string>();
    const auto rendered = publishing::render_for_website(doc, {});
    for (const std::string& h : {html, rendered.html}) {
        EXPECT_NE(h.find("<a href=\"mailto:me@example.com\">write</a>"), std::string::npos) << h;
        EXPECT_NE(h.find("<a href=\"HTTPS://EXAMPLE.COM/Page\">visit</a>"), std::string::npos) << h;
        EXPECT_EQ(h.find("javascript"), std::string::npos) << h;
    }
    for (const std::string& md : {export_markdown(), rendered.markdown}) {
        json read = read_markdown(md);
        expect_inert(read);
        std::vector<std::string> hrefs;
        for (const auto& e : read["elements"]) {
            if (e[0] == "a") hrefs.push_back(e[1][0][1]);
        }
        EXPECT_EQ(hrefs, (std::vector<std::string>{"mailto:me@example.com", "HTTPS://EXAMPLE.COM/Page"})) << md;
    }
}

// The pinned export of the hostile document, as a site renders it.
TEST(HostileMarkdown, ThePinnedExportHoldsNoLiveMarkup) {
    json read = read_markdown(files::read_bytes(fixtures_dir() / "export/hostile.md").value_or(""));
    expect_inert(read);
    EXPECT_EQ(read["front"]["title"], "Evil --- injected: true \"quote\" \\");
    EXPECT_EQ(read["front"]["keywords"], json::array({"a b", "---", "drowyek"}));
    EXPECT_EQ(read["front"]["description"], "line one line two ---1202");
    std::string all;
    for (const auto& b : read["blocks"]) all += b[1].get<std::string>() + "\n";
    for (const char* t : {"<script>alert('title')</script>", "<img src=x onerror=alert(2)> & </p>",
                          "</figcaption><script>alert(4)</script>", "<li>nested</li>", "---\ninjected: true"}) {
        EXPECT_NE(all.find(t), std::string::npos) << t << " in\n" << all;
    }
}

// Every value comes back from the YAML parser as the writer put it, whatever
// characters it holds: the language as it was, the title, description and
// keywords as a person is shown them (one line, no controls or bidi
// characters, bytes that are not UTF-8 as U+FFFD).
TEST(FrontMatter, YamlReadsBackEveryValue) {
    std::vector<std::string> titles = {
        "plain", "say \"hi\" \\ bye", "Evil\n---\ninjected: true", "cr\rlf\r\n", "tab\there",
        std::string("nul\0 bell\x07 esc\x1b del\x7f", 22), "c1 \u0080 \u0085 \u009b \u009f", "nbsp\u00a0",
        "bom \ufeff", "non-characters \uffff \ufffe", "line \u2028 para \u2029", "emoji 🌱 ∞", "#: - [a] {b} &c *d !e %f @g `h",
        "'single'", "  spaced  ", "", "null", "~", "yes", "bidi \u202eevil\u202c \u2067iso\u2069",
    };
    std::vector<std::string> files;
    for (const auto& t : titles) {
        db::ArticleRecord record;
        record.title = t;
        record.language = t;
        writing::article::Seo seo;
        seo.meta_description = t;
        seo.keywords = {t, "k"};
        files.push_back(exports::files::markdown_files(json::object(), record, seo, "/nonexistent", 0).markdown);
    }
    db::ArticleRecord broken;
    broken.title = "cut \xC3 and \xFF\xFE";
    files.push_back(exports::files::markdown_files(json::object(), broken, {}, "/nonexistent", 0).markdown);
    json read = read_markdowns(files);
    ASSERT_EQ(read.size(), titles.size() + 1);
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const auto& t = titles[i];
        const json& front = read[i]["front"];
        ASSERT_TRUE(front.is_object()) << files[i];
        EXPECT_EQ(front["title"], shown::title(t)) << files[i];
        EXPECT_EQ(front["language"], t);
        EXPECT_EQ(front["description"], shown::message(t));
        EXPECT_EQ(front["keywords"], json::array({shown::title(t), "k"}));
        EXPECT_EQ(front["draft"], false);
        EXPECT_EQ(front["title"].get<std::string>().find("\u202e"), std::string::npos) << files[i];
    }
    EXPECT_EQ(read[titles.size()]["front"]["title"], "cut \uFFFD and \uFFFD\uFFFD");
}

}  // namespace
}  // namespace clipwren::testing

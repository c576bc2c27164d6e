// The Markdown export as the sites that take it read it: the body through the
// CommonMark reference renderer with raw HTML let through, the front matter
// through Debian's YAML parser. Hostile text must come back as the same text,
// with no live markup and no link outside http, https and mailto.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <set>

#include "db/articles.hpp"
#include "export/files.hpp"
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
                EXPECT_TRUE(value.starts_with("http://") || value.starts_with("https://") || value.starts_with("mailto:"))
                    << value;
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
    std::string export_markdown() {
        TempDir out;
        dialogs->answer = out.path();
        ok("export_markdown_files", {{"jobId", job}});
        return files::read_bytes(out / "article.md").value_or("");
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
                   {"attrs", {{"src", "frames/a b(1).jpg"}, {"alt", "\"><script>alert(3)</script>"}, {"caption", "</em><script>alert(4)</script>\n# cap"}}}}}}};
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
        EXPECT_EQ(e[1][1], json::parse(R"(["alt","\"><script>alert(3)</script>"])"));
    }
    EXPECT_TRUE(picture);
}

// The pinned export of the hostile document, as a site renders it.
TEST(HostileMarkdown, ThePinnedExportHoldsNoLiveMarkup) {
    json read = read_markdown(files::read_bytes(fixtures_dir() / "export/hostile.md").value_or(""));
    expect_inert(read);
    EXPECT_EQ(read["front"]["title"], "Evil\n---\ninjected: true\n\"quote\" \\");
    EXPECT_EQ(read["front"]["keywords"], json::array({"a\nb", "---"}));
    std::string all;
    for (const auto& b : read["blocks"]) all += b[1].get<std::string>() + "\n";
    for (const char* t : {"<script>alert('title')</script>", "<img src=x onerror=alert(2)> & </p>",
                          "</figcaption><script>alert(4)</script>", "<li>nested</li>", "---\ninjected: true"}) {
        EXPECT_NE(all.find(t), std::string::npos) << t << " in\n" << all;
    }
}

// Every title comes back from the YAML parser as it was (bytes that are not
// UTF-8 as U+FFFD), whatever characters it holds.
TEST(FrontMatter, YamlReadsBackEveryValue) {
    std::vector<std::string> titles = {
        "plain", "say \"hi\" \\ bye", "Evil\n---\ninjected: true", "cr\rlf\r\n", "tab\there",
        std::string("nul\0 bell\x07 esc\x1b del\x7f", 22), "c1 \u0080 \u0085 \u009b \u009f", "nbsp\u00a0",
        "bom \ufeff", "non-characters \uffff \ufffe", "line \u2028 para \u2029", "emoji 🌱 ∞", "#: - [a] {b} &c *d !e %f @g `h",
        "'single'", "  spaced  ", "", "null", "~", "yes",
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
        EXPECT_EQ(front["title"], t) << files[i];
        EXPECT_EQ(front["language"], t);
        EXPECT_EQ(front["description"], t);
        EXPECT_EQ(front["keywords"], json::array({t, "k"}));
        EXPECT_EQ(front["draft"], false);
    }
    EXPECT_EQ(read[titles.size()]["front"]["title"], "cut \uFFFD and \uFFFD\uFFFD");
}

}  // namespace
}  // namespace clipwren::testing

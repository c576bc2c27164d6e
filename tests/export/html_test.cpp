// The editor document renderers: blocks, marks, escaping, heading levels and
// the picture hook, in HTML and Markdown.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "export/html.hpp"

namespace clipwren::exports::html {
namespace {

using nlohmann::json;

json text(std::string t, std::vector<json> marks = {}) {
    json n = {{"type", "text"}, {"text", std::move(t)}};
    if (!marks.empty()) n["marks"] = marks;
    return n;
}
json mark(const char* type) { return {{"type", type}}; }
json link(json href) { return {{"type", "link"}, {"attrs", {{"href", std::move(href)}}}}; }
json para(std::vector<json> inl) { return {{"type", "paragraph"}, {"content", inl}}; }
json doc(std::vector<json> blocks) { return {{"type", "doc"}, {"content", blocks}}; }
json heading(json level, std::string t) {
    json h = {{"type", "heading"}, {"content", {text(std::move(t))}}};
    if (!level.is_null()) h["attrs"] = {{"level", level}};
    return h;
}
json list(const char* type, std::vector<std::vector<std::string>> elements) {
    json items = json::array();
    for (const auto& paras : elements) {
        json item = {{"type", "listItem"}, {"content", json::array()}};
        for (const auto& p : paras) item["content"].push_back(para({text(p)}));
        items.push_back(item);
    }
    return {{"type", type}, {"content", items}};
}
json frame(json src, std::string alt, json caption) {
    return {{"type", "videoFrame"}, {"attrs", {{"src", std::move(src)}, {"alt", std::move(alt)}, {"caption", caption}}}};
}

Options keep(bool h1 = true) {
    return {h1, [](std::string_view src) { return std::optional<std::string>(std::string(src)); }};
}

TEST(Render, EmptyAndMalformedDocumentsGiveNothing) {
    for (const json& d : {json::object(), json{{"content", "x"}}, json::array(), json(nullptr),
                          json{{"content", {1, "a", nullptr, json{{"type", 3}}, json{{"type", "table"}}}}}}) {
        EXPECT_EQ(to_html(d, keep()), "") << d;
        EXPECT_EQ(to_markdown(d, keep()), "") << d;
    }
}

TEST(Render, HeadingLevels) {
    struct Case {
        json level;
        int expected;
    };
    for (const Case& c : std::vector<Case>{{0, 1}, {1, 1}, {3, 3}, {6, 6}, {9, 6}, {-1, 2}, {"3", 2}, {2.5, 2},
                                           {nullptr, 2}}) {
        std::string n = std::to_string(c.expected);
        json d = doc({heading(c.level, "T")});
        EXPECT_EQ(to_html(d, keep()), "<h" + n + ">T</h" + n + ">") << c.level;
        EXPECT_EQ(to_markdown(d, keep()), std::string(c.expected, '#') + " T") << c.level;
        // Without keep_h1 only the headings whose level works out as 1 go.
        EXPECT_EQ(to_html(d, keep(false)).empty(), c.expected == 1) << c.level;
        EXPECT_EQ(to_markdown(d, keep(false)).empty(), c.expected == 1) << c.level;
    }
    EXPECT_EQ(heading_level(heading(7, "x"), 4), 4);
}

TEST(Render, EscapingForEachFormat) {
    json d = doc({para({text("a<b> & \"c\" 'd' &amp;")})});
    EXPECT_EQ(to_html(d, keep()), "<p>a&lt;b&gt; &amp; &quot;c&quot; 'd' &amp;amp;</p>");
    EXPECT_EQ(to_markdown(d, keep()), "a&lt;b&gt; &amp; \"c\" 'd' &amp;amp;");
    // Markdown's own marks stay text; a line cannot begin a block.
    EXPECT_EQ(to_markdown(doc({para({text("*a* _b_ `c` [d](e) # f | g ~h \\ {i}\n- j\n  12. k\n=")})}), keep()),
              "\\*a\\* \\_b\\_ \\`c\\` \\[d\\](e) \\# f &#124; g &#126;h \\\\ \\{i\\}\n\\- j\n&#32;&#32;12\\. k\n&#61;");
    // A code mark holds its text as is, fenced past any backticks inside.
    EXPECT_EQ(to_markdown(doc({para({text("a`b <c>", {mark("code")}), text(" and "), text("`", {mark("code")})})}), keep()),
              "``a`b <c>`` and `` ` ``");
    EXPECT_EQ(escape("<script>alert(1)</script>"), "&lt;script&gt;alert(1)&lt;/script&gt;");
}

// Side-by-side nodes of one formatting are one Markdown run: two code spans
// never touch fence to fence, and the fence fits the whole joined text.
// Marks the writer does not know (strike) part nothing; emphasis and links
// go around the text without its edge blanks; an empty run has no marks.
TEST(Render, MarkdownJoinsRunsOfOneFormatting) {
    struct Case {
        std::vector<json> nodes;
        std::string markdown;
    };
    const Case cases[] = {
        {{text("<img src=x onerror=alert(2)>", {mark("code")}), text("`` x", {mark("code")})},
         "```<img src=x onerror=alert(2)>`` x```"},
        {{text("a", {mark("code")}), text("b", {mark("code"), mark("strike")}), text("`c", {mark("strike"), mark("code")})},
         "``ab`c``"},
        {{text("a", {mark("code")}), text(""), text("`b", {mark("code")})}, "``a`b``"},
        {{text("a", {mark("code")}), text("b", {mark("code"), mark("bold")})}, "`a`**`b`**"},
        {{text("x", {mark("bold"), mark("italic")}), text("y", {mark("italic"), mark("bold")})}, "***xy***"},
        {{text("go", {link("https://a.example")}), text(" on", {link("https://a.example")})}, "[go on](https://a.example)"},
        {{text(" leading space italic", {mark("italic")})}, "&#32;*leading space italic*"},
        {{text("a"), text(" b ", {mark("bold")}), text("c")}, "a **b** c"},
        {{text("trail\u00a0", {mark("italic")}), text("x")}, "*trail*\u00a0x"},
        {{text("   ", {mark("bold")})}, "&#32;&#32;&#32;"},
        {{text("", {mark("code")}), text("", {mark("bold")})}, ""},
        {{text(" a ", {mark("code")})}, "`  a  `"},
        {{text(" ", {mark("code")})}, "` `"},
    };
    for (const auto& c : cases) EXPECT_EQ(inline_md(json(c.nodes)), c.markdown) << json(c.nodes);
    // The HTML too writes a run of nodes of one formatting as one element,
    // escaped as one text.
    EXPECT_EQ(inline_html(json::array({text("a", {mark("code")}), text("b", {mark("code")})})), "<code>ab</code>");
    // An address split over two nodes is escaped as the one address it reads as.
    EXPECT_EQ(inline_html(json::array({text("https:"), text("//v.example/a")})), "https&#58;//v.example/a");
    EXPECT_EQ(inline_html(json::array({text("https:/", {mark("bold")}), text("/v.example", {mark("bold")})})),
              "<strong>https&#58;//v.example</strong>");
}

TEST(Render, MarksApplyInArrayOrder) {
    json d = doc({para({text("t", {mark("bold"), mark("italic")}), text("c", {mark("code")}), text("u", {mark("underline")})})});
    EXPECT_EQ(to_html(d, keep()), "<p><em><strong>t</strong></em><code>c</code>u</p>");
    EXPECT_EQ(to_markdown(d, keep()), "***t***`c`u");
    EXPECT_EQ(inline_html(json::array({text("", {mark("bold")})})), "<strong></strong>");
}

// The one rule of kept links: http, https and mailto in any letter case.
TEST(Render, LinksOnlyForWebAndMailAddresses) {
    struct Case {
        json href;
        bool linked;
    };
    for (const Case& c : std::vector<Case>{{"https://x.org/?a=1&b=\"2\"", true},
                                           {"http://", true},
                                           {"HTTPS://x.org", true},
                                           {"Http://x.org", true},
                                           {"mailto:a@b.c", true},
                                           {"MAILTO:a@b.c", true},
                                           {"javascript:alert(1)", false},
                                           {"JavaScript:alert(1)", false},
                                           {"data:text/html,<b>", false},
                                           {"vbscript:x", false},
                                           {"//x.org", false},
                                           {"x.org/a:b", false},
                                           {" https://x.org", false},
                                           {"java\tscript:alert(1)", false},
                                           {42, false}}) {
        json d = doc({para({text("go", {link(c.href)})})});
        std::string html = to_html(d, keep());
        EXPECT_EQ(html.find("<a href=") != std::string::npos, c.linked) << c.href;
        EXPECT_EQ(to_markdown(d, keep()).starts_with("[go]("), c.linked) << c.href;
    }
    json d = doc({para({text("q", {link("https://x.org/?a=1&b=\"2\"")})})});
    EXPECT_EQ(to_html(d, keep()), "<p><a href=\"https://x.org/?a=1&amp;b=&quot;2&quot;\">q</a></p>");
    // What would close the link or leave its target is percent-encoded.
    json closing = doc({para({text("q", {link("https://ok.example/) [x](javascript:alert(3)\\<b>\n")})})});
    EXPECT_EQ(to_markdown(closing, keep()), "[q](https://ok.example/%29%20[x]%28javascript:alert%283%29%5C%3Cb%3E%0A)");
}

TEST(Render, ListsAndQuotes) {
    json d = doc({list("orderedList", {{"a"}, {"b"}, {"c"}}), list("bulletList", {{"a", "b"}, {}})});
    EXPECT_EQ(to_html(d, keep()), "<ol><li>a</li><li>b</li><li>c</li></ol>\n<ul><li>a b</li><li></li></ul>");
    EXPECT_EQ(to_markdown(d, keep()), "1. a\n2. b\n3. c\n\n- a b\n- ");
    json q = doc({{{"type", "blockquote"}, {"attrs", {{"timestampMs", 5}}}, {"content", {para({text("a")}), para({text("b")})}}}});
    EXPECT_EQ(to_html(q, keep()), "<blockquote><p>a</p><p>b</p></blockquote>");
    EXPECT_EQ(to_markdown(q, keep()), "> a\n> b");
}

// Lists of one kind side by side stay apart (their markers alternate), and
// the further lines of a list element or a quote stay inside it.
TEST(Render, MarkdownListsAndQuotesKeepTheirLines) {
    json d = doc({list("bulletList", {{"a"}}), list("bulletList", {{"b"}}), list("bulletList", {{"c"}}),
                  list("orderedList", {{"d"}}), list("orderedList", {{"e"}}), para({text("x")}),
                  list("orderedList", {{"f"}})});
    EXPECT_EQ(to_markdown(d, keep()), "- a\n\n* b\n\n- c\n\n1. d\n\n1) e\n\nx\n\n1. f");
    json lines = doc({list("bulletList", {{"\nfirst\n\nthen"}}), list("orderedList", {{"one\ntwo"}}),
                      {{"type", "blockquote"}, {"content", {para({text("q\n- r")})}}}});
    EXPECT_EQ(to_markdown(lines, keep()), "- &#32;\n  first\n  &#32;\n  then\n\n1. one\n   two\n\n> q\n> \\- r");
}

TEST(Render, PicturesGoThroughTheHook) {
    json d = doc({para({text("x")}), frame("frames/a.jpg", "[Intro] \"shot\"", ""), frame(7, "n", "cap <b>"),
                  para({text("y")})});
    std::vector<std::string> calls;
    Options o{true, [&](std::string_view src) {
                  calls.emplace_back(src);
                  return std::optional<std::string>("img/" + std::string(src) + "?a&b");
              }};
    EXPECT_EQ(to_html(d, o),
              "<p>x</p>\n"
              "<figure><img src=\"img/frames/a.jpg?a&amp;b\" alt=\"&#91;Intro&#93; &quot;shot&quot;\" loading=\"lazy\" />"
              "<figcaption></figcaption></figure>\n"
              "<figure><img src=\"img/?a&amp;b\" alt=\"n\" loading=\"lazy\" /><figcaption>cap &lt;b&gt;</figcaption></figure>\n"
              "<p>y</p>");
    EXPECT_EQ(calls, (std::vector<std::string>{"frames/a.jpg", ""}));
    // The alt text keeps its brackets, escaped.
    EXPECT_EQ(to_markdown(d, o), "x\n\n![\\[Intro\\] \"shot\"](img/frames/a.jpg?a&b)\n\n![n](img/?a&b)\n*cap &lt;b&gt;*\n\ny");
    // A picture the hook refuses leaves no empty block behind.
    Options none{true, [](std::string_view) { return std::optional<std::string>(); }};
    EXPECT_EQ(to_html(d, none), "<p>x</p>\n<p>y</p>");
    EXPECT_EQ(to_markdown(d, none), "x\n\ny");
}

}  // namespace
}  // namespace clipwren::exports::html

// What a reader sees of two HTML texts, as letters and digits: the same
// whatever markup and references a filter rewrote; different when a letter
// or digit differs.
TEST(VisibleLetters, MarkupAndReferencesDoNotCount) {
    using clipwren::exports::html::visible_letters;
    struct Case {
        const char* html;
        const char* seen;
    };
    const Case cases[] = {
        {"<p>Hello, <b>world</b>!</p>", "Helloworld"},
        {"<a href=\"HTTPS://x.test/a?b=1\">Link</a>", "Link"},
        {"<!-- note 12 --><p>a</p>", "a"},
        {"&#091;2024&#093; https&#058;//x", "2024httpsx"},
        {"&#91;2024&#93; https&#58;//x", "2024httpsx"},
        {"&amp;#91;2024&amp;#93;", "2024"},
        {"Gr&ouml;&szlig;e &eacute; &#x41; &#X0041;", "GrößeéAA"},
        {"&lt;b&gt;text&lt;/b&gt;", "btextb"},
        {"&#0; &#1114112; &#xD800; &bogus; &hellip;", ""},
        {"a & b ; c", "abc"},
        {"日本語 ١٢٣ עברית", "日本語١٢٣עברית"},
        {"unclosed <b", "unclosed"},
    };
    for (const auto& c : cases) EXPECT_EQ(visible_letters(c.html), c.seen) << c.html;
    EXPECT_NE(visible_letters("<p>Notes 1</p>"), visible_letters("<p>Notes 2</p>"));
}

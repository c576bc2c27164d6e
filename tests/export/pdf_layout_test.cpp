// The PDF layout: cleaning text for the fonts, measuring, wrapping, page
// breaks and picture sizes.
#include <gtest/gtest.h>

#include "export/pdf_layout.hpp"
#include "util/image.hpp"

namespace clipwren::exports::pdf_layout {
namespace {

const Faces& faces() {
    static Faces f = [] {
        auto loaded = Faces::load();
        EXPECT_TRUE(loaded.ok()) << loaded.error();
        return std::move(loaded).value();
    }();
    return f;
}

std::string line_text(const std::vector<pdf_layout::Run>& line) {
    std::string out;
    for (const auto& r : line) out += (r.style.bold ? "B[" : r.style.italic ? "I[" : "[") + r.text + "]";
    return out;
}

TEST(PdfFaces, TheLatoFacesFromTheSystem) {
    EXPECT_EQ(faces().file(false, false), "/usr/share/fonts/truetype/lato/Lato-Regular.ttf");
    EXPECT_EQ(faces().file(true, true), "/usr/share/fonts/truetype/lato/Lato-Bold.ttf");
    EXPECT_EQ(faces().file(false, true), "/usr/share/fonts/truetype/lato/Lato-Italic.ttf");
    EXPECT_EQ(faces().width("", false, false, 12), 0.0f);
    EXPECT_GT(faces().width("W", true, false, 10), faces().width("i", true, false, 10));
    EXPECT_FLOAT_EQ(faces().width("ab", false, false, 20), 2 * faces().width("ab", false, false, 10));
    EXPECT_FLOAT_EQ(faces().width("ab", false, false, 10), faces().width("a", false, false, 10) + faces().width("b", false, false, 10));
}

TEST(PdfFaces, CleaningForTheFonts) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{
             {"a\nb", "a b"},  // a line break separates words
             {"a\r\nb", "a  b"},
             {"a\tb\u00A0c\u202Fd", "a b c d"},
             {"x\u200Dy\uFE0Fz\u200B", "xyz"},
             {std::string("a\x01") + "b\x7F", "ab"},
             {"\u00C2\u0085", "\u00C2"},
             {"αβγ Жж “q” – … € → •", "αβγ Жж “q” – … € → •"},
             // Other scripts come from fallback faces; only what no installed face has is replaced.
             {"🌱 日本 ✓ مرحبا", "? 日本 ✓ مرحبا"},
         }) {
        EXPECT_EQ(faces().clean(c.in), c.out) << c.in;
    }
    std::size_t replaced = 0;
    EXPECT_EQ(faces().clean("🌱a🌿 \U0010FFFD", &replaced), "?a? ?");
    EXPECT_EQ(replaced, 3u);
}

// Latin, Greek and Cyrillic stay in Lato; other scripts get a face of their own.
TEST(PdfFaces, FallbackFacesForOtherScripts) {
    for (char32_t c : {U'a', U'α', U'Ж', U'€'}) {
        ASSERT_NE(faces().face_for(c, false, false), nullptr);
        EXPECT_EQ(faces().face_for(c, false, false), &faces().face(false, false));
        EXPECT_EQ(faces().face_for(c, true, false), &faces().face(true, false));
    }
    for (char32_t c : {U'م', U'ש', U'中', U'あ', U'न', U'ก'}) {
        const auto* f = faces().face_for(c, false, false);
        ASSERT_NE(f, nullptr) << static_cast<std::uint32_t>(c);
        EXPECT_NE(f, &faces().face(false, false));
        EXPECT_NE(glyph_of(*f, c).index, 0u);
    }
    EXPECT_EQ(faces().face_for(U'🌱', false, false), nullptr);
    // Shaped text in a fallback face is measured in it.
    EXPECT_GT(faces().width("مرحبا", false, false, 10), 1.0f);
    EXPECT_GT(faces().width("नमस्ते", false, false, 10), 1.0f);
    EXPECT_TRUE(right_to_left("שלום world"));
    EXPECT_FALSE(right_to_left("world שלום"));
}

TEST(PdfWrap, WordsRunsAndTouchingRuns) {
    auto wrapped = [](std::vector<pdf_layout::Run> runs, float width = 170) {
        std::vector<std::string> out;
        for (const auto& l : wrap(faces(), runs, 10.5f, width)) out.push_back(line_text(l));
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(wrapped({{"one  two", {}}, {" three", {}}}), V{"[one two three]"});
    EXPECT_EQ(wrapped({{"bold", {true, false}}, {".", {}}}), V{"B[bold][.]"});
    EXPECT_EQ(wrapped({{"bo", {true, false}}, {"ld rest", {}}}), V{"B[bo][ld rest]"});
    EXPECT_EQ(wrapped({{"bold ", {true, false}}, {"plain", {}}}), V{"B[bold][ plain]"});
    EXPECT_EQ(wrapped({{"a", {}}, {"   ", {}}, {"b", {}}}), V{"[a b]"});
    EXPECT_EQ(wrapped({{"x\ny", {}}}), V{"[x y]"});
    EXPECT_TRUE(wrapped({{" \n\t ", {}}, {"", {}}}).empty());
    // Lines break where the next word does not fit; a too-long word is cut.
    auto lines = wrap(faces(), std::vector<pdf_layout::Run>{{std::string(200, 'm'), {}}}, 10.5f, 170);
    ASSERT_GT(lines.size(), 1u);
    for (const auto& l : lines) EXPECT_LE(faces().width(l[0].text, false, false, 10.5f), 170.0f);
    EXPECT_EQ(wrapped({{"Wide", {}}}, 0.5f), (V{"[W]", "[i]", "[d]", "[e]"}));
    auto para = wrap(faces(), std::vector<pdf_layout::Run>{{"word word word word word word word word word word word word word", {}}}, 10.5f, 40);
    EXPECT_GT(para.size(), 2u);
}

// Thai sets no spaces between its words: its lines end between words, as
// ICU's line rules find them, never inside one.
TEST(PdfWrap, ThaiLinesEndBetweenWords) {
    const std::string hello = "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35", thanks = "\u0e04\u0e23\u0e31\u0e1a";
    std::string text;
    for (int i = 0; i < 30; ++i) text += hello + thanks;
    auto lines = wrap(faces(), std::vector<pdf_layout::Run>{{text, {}}}, 10.5f, 37);
    ASSERT_GT(lines.size(), 3u);
    std::string all;
    for (const auto& l : lines) {
        ASSERT_EQ(l.size(), 1u);
        const std::string& t = l[0].text;
        EXPECT_TRUE(t.starts_with(hello) || t.starts_with(thanks)) << t;
        EXPECT_TRUE(t.ends_with(hello) || t.ends_with(thanks)) << t;
        all += t;
    }
    EXPECT_EQ(all, text);
}

TEST(PdfLayout, PageBreaks) {
    Layout layout(faces());
    EXPECT_EQ(layout.y, 22.0f);
    layout.y = 200;
    layout.need(73);
    EXPECT_EQ(layout.page_count(), 1u);
    layout.need(73.01f);
    EXPECT_EQ(layout.page_count(), 2u);
    EXPECT_EQ(layout.y, 22.0f);
    // Two lines must start on one page: 5.5 mm above the limit is not enough.
    layout.y = 273 - 8;
    layout.text_block(std::vector<pdf_layout::Run>{{std::string(400, 'x') + " y", {}}}, {}, std::nullopt, 10.5f, 5.5f, 20, 170, 2);
    EXPECT_EQ(layout.page_count(), 3u);
    // Whitespace alone draws nothing.
    float y = layout.y;
    layout.text_block(std::vector<pdf_layout::Run>{{"  ", {}}}, {}, std::nullopt, 10.5f, 5.5f, 20, 170, 2);
    EXPECT_EQ(layout.y, y);
}

TEST(PdfLayout, PictureSizes) {
    auto jpeg = [](unsigned w, unsigned h) { return image::encode_jpeg(image::Image::blank(w, h, 3), 80).value(); };
    Layout layout(faces());
    layout.image(jpeg(1600, 900), "");
    EXPECT_FLOAT_EQ(layout.y, 22 + 95.625f + 2.5f + 4);
    layout.y = 22;
    layout.image(jpeg(900, 1600), "");
    EXPECT_FLOAT_EQ(layout.y, 22 + 105 + 2.5f + 4);
    for (const std::string& bad : {std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x00\x00\x00", 11),
                                    std::string("not a picture"), std::string()}) {
        layout.y = 22;
        layout.image(bad, "caption");
        EXPECT_EQ(layout.y, 22.0f);
    }
    EXPECT_EQ(layout.page_count(), 1u);
    // A picture with its caption that does not fit moves to the next page.
    layout.y = 273 - 100;
    layout.image(jpeg(1600, 900), "A caption");
    EXPECT_EQ(layout.page_count(), 2u);
}

}  // namespace
}  // namespace clipwren::exports::pdf_layout

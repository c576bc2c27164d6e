#pragma once
// Lays text and pictures out on A4 pages by itself: measures every word with
// the fonts' own advance widths, wraps words into lines, breaks pages and
// places pictures with captions. Lengths are millimetres from the page's top
// left corner; font sizes are points.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo_font_face cairo_font_face_t;

namespace clipwren::exports::pdf_layout {

inline constexpr float kPtPerMm = 2.834646f;  // 72 / 25.4
inline constexpr float kMmPerPt = 0.3527778f;
inline constexpr float kPageWidthPt = 595.2756f;
inline constexpr float kPageHeightPt = 841.8898f;
inline constexpr float kTop = 22.0f;
inline constexpr float kBottom = 273.0f;
inline constexpr float kColumnX = 20.0f;
inline constexpr float kColumnWidth = 170.0f;

struct Style {
    bool bold = false;
    bool italic = false;
    bool operator==(const Style&) const = default;
};

struct Run {
    std::string text;
    Style style;
};

struct Rgb {
    float r = 0, g = 0, b = 0;
};

// The three font faces (Regular, Bold, Italic; no bold italic), parsed once
// per rendering, used for measuring and drawing alike. A character the Lato
// face lacks (Arabic, Hebrew, CJK, Devanagari, Thai...) is drawn from a
// fallback face that fontconfig finds on the system, Noto first; text is
// shaped with HarfBuzz, so joined scripts and ligatures come out as written.
class Faces {
public:
    // Lato Regular, Bold and Italic, found through fontconfig; an error that
    // names the package to install when they are missing.
    static Result<Faces, std::string> load();
    static Result<Faces, std::string> from_files(const std::string& regular, const std::string& bold,
                                                 const std::string& italic);

    // Width in mm of the text in the face chosen by (bold, italic) at `size` points.
    float width(std::string_view text, bool bold, bool italic, float size) const;
    // The text made safe for the fonts: joiners and selectors dropped, tabs, line breaks and no-break spaces
    // made spaces, other controls dropped, and a character that no installed
    // face can show turned into "?", counted in `replaced` when given.
    std::string clean(std::string_view text, std::size_t* replaced = nullptr) const;

    struct Face;
    struct Fallbacks;
    const Face& face(bool bold, bool italic) const;
    // The face that draws `c` in that style: the Lato face, else a fallback; none when no face has it.
    const Face* face_for(char32_t c, bool bold, bool italic) const;
    // The file a face was read from (for tests and the error texts).
    const std::string& file(bool bold, bool italic) const;

private:
    std::shared_ptr<const Face> regular_, bold_, italic_;
    std::shared_ptr<Fallbacks> fallbacks_;
};

// Glyph index and advance (font units) of one character; glyph 0 when the face lacks it.
struct Glyph {
    std::uint32_t index = 0;
    std::int32_t advance = 0;
};
Glyph glyph_of(const Faces::Face& face, char32_t c);
std::uint32_t units_per_em(const Faces::Face& face);
cairo_font_face_t* cairo_face(const Faces::Face& face);

// The runs cleaned, split into words and wrapped into lines of at most
// `width` mm: words of one style on a line share a run; a word wider than the
// line is broken between characters; a run that starts inside the word the
// last run ended in continues it without a space ("**bold**." is "bold.").
// Characters replaced by "?" are added to `replaced` when given.
std::vector<std::vector<Run>> wrap(const Faces& faces, const std::vector<Run>& runs, float size, float width,
                                   std::size_t* replaced = nullptr);

// Whether the text's first strong character is right-to-left (Arabic, Hebrew...).
bool right_to_left(std::string_view text);

// The page cursor of one rendering. Without a target it only lays out (to
// count the pages); with one, each page is drawn straight into the target and
// finished as soon as the layout leaves it, so that nothing of a page (its
// pictures least of all) is kept once the next begins. `page_end` draws what
// a page carries besides its content (the page number) just before it is
// finished.
class Layout {
public:
    using PageEnd = std::function<void(Layout& layout, cairo_t* cr, std::size_t page)>;
    explicit Layout(Faces faces);
    Layout(Faces faces, cairo_surface_t* target, PageEnd page_end);
    ~Layout();
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;

    // Makes room for `height` mm below `y`, adding a page when it does not fit.
    void need(float height);
    // The drawing context of the current (last) page.
    cairo_t* layer();
    // Wraps and draws a block of styled text; the first `keep` lines start on
    // one page. A block whose text starts right-to-left is set from the right.
    void text_block(const std::vector<Run>& runs, Rgb colour, std::optional<std::string_view> marker, float size,
                    float line_height, float x, float width, std::size_t keep);
    // A JPEG or PNG picture centred in the column, with an optional caption. A
    // JPEG's bytes are handed to the PDF as they are, without decoding them.
    void image(std::string bytes, std::string_view caption);
    // Ends the last page (a target's layout only).
    void finish();

    const Faces& faces() const { return faces_; }
    std::size_t page_count() const { return pages_; }
    // Characters of the text drawn so far that no installed face could show ("?" in their place).
    std::size_t replaced() const { return replaced_; }

    // Draws `text` with the face of `style` at `size` pt, baseline at (x, baseline) mm,
    // in visual order (right-to-left parts reversed) and shaped.
    void draw_text(cairo_t* cr, std::string_view text, Style style, float size, float x, float baseline) const;
    // A line of runs the same way, the paragraph's direction given; its width
    // in mm (only measured when `cr` is null).
    float draw_line(cairo_t* cr, const std::vector<Run>& line, float size, float x, float baseline, bool rtl) const;
    float line_width(const std::vector<Run>& line, float size, bool rtl) const;

    float y = kTop;

private:
    void add_page();
    void end_page();

    Faces faces_;
    cairo_surface_t* target_ = nullptr;
    PageEnd page_end_;
    cairo_surface_t* scratch_ = nullptr;  // the page being laid out without a target
    cairo_t* cr_ = nullptr;
    std::size_t pages_ = 0;
    std::size_t replaced_ = 0;
};

}  // namespace clipwren::exports::pdf_layout

#pragma once
// Lays text and pictures out on A4 pages by itself: measures every word with
// the fonts' own advance widths, wraps words into lines, breaks pages and
// places pictures with captions. Lengths are millimetres from the page's top
// left corner; font sizes are points.
#include <cstdint>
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
// per rendering, used for measuring and drawing alike.
class Faces {
public:
    // Lato Regular, Bold and Italic, found through fontconfig; an error that
    // names the package to install when they are missing.
    static Result<Faces, std::string> load();
    static Result<Faces, std::string> from_files(const std::string& regular, const std::string& bold,
                                                 const std::string& italic);

    // Width in mm of the text in the face chosen by (bold, italic) at `size` points.
    float width(std::string_view text, bool bold, bool italic, float size) const;
    // The text made safe for the fonts: joiners and selectors dropped, tabs,
    // line breaks and no-break spaces made spaces, other controls dropped, and
    // anything the Regular face cannot show turned into "?".
    std::string clean(std::string_view text) const;

    struct Face;
    const Face& face(bool bold, bool italic) const;
    // The file a face was read from (for tests and the error texts).
    const std::string& file(bool bold, bool italic) const;

private:
    std::shared_ptr<const Face> regular_, bold_, italic_;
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
std::vector<std::vector<Run>> wrap(const Faces& faces, const std::vector<Run>& runs, float size, float width);

// The page cursor of one rendering. Each page is recorded on its own surface
// and drawn into the PDF when the document is finished, so that page numbers
// can be added once the number of pages is known.
class Layout {
public:
    explicit Layout(Faces faces);
    ~Layout();
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;

    // Makes room for `height` mm below `y`, adding a page when it does not fit.
    void need(float height);
    // The drawing context of the current (last) page.
    cairo_t* layer();
    // Wraps and draws a block of styled text; the first `keep` lines start on one page.
    void text_block(const std::vector<Run>& runs, Rgb colour, std::optional<std::string_view> marker, float size,
                    float line_height, float x, float width, std::size_t keep);
    // A JPEG or PNG picture centred in the column, with an optional caption.
    void image(std::string_view bytes, std::string_view caption);

    const Faces& faces() const { return faces_; }
    std::size_t page_count() const { return pages_.size(); }
    cairo_surface_t* page(std::size_t i) const { return pages_[i].surface; }
    cairo_t* page_layer(std::size_t i) const { return pages_[i].cr; }

    // Draws `text` with the face of `style` at `size` pt, baseline at (x, baseline) mm.
    void draw_text(cairo_t* cr, std::string_view text, Style style, float size, float x, float baseline) const;

    float y = kTop;

private:
    struct Page {
        cairo_surface_t* surface = nullptr;
        cairo_t* cr = nullptr;
    };
    void add_page();

    Faces faces_;
    std::vector<Page> pages_;
};

}  // namespace clipwren::exports::pdf_layout

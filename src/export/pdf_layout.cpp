#include "export/pdf_layout.hpp"

#include <cairo-ft.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "util/unicode.hpp"
#include "util/image.hpp"
#include "util/image_type.hpp"

namespace clipwren::exports::pdf_layout {

namespace {

// FreeType's library is shared; creating and dropping faces is serialised.
std::mutex& ft_mutex() {
    static std::mutex m;
    return m;
}

FT_Library ft_library() {
    static FT_Library lib = [] {
        FT_Library l = nullptr;
        FT_Init_FreeType(&l);
        return l;
    }();
    return lib;
}

const cairo_user_data_key_t kFaceKey{};

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(unicode::next(s, i));
    return out;
}

void append_utf8(std::string& out, char32_t c) { unicode::append(out, c); }

bool is_space(char32_t c) { return unicode::is_white_space(c); }

}  // namespace

struct Faces::Face {
    std::string file;
    FT_Face ft = nullptr;
    cairo_font_face_t* cairo = nullptr;
    std::uint32_t upem = 1000;
    mutable std::mutex cache_mu;
    mutable std::unordered_map<char32_t, Glyph> cache;

    ~Face() {
        // The cairo face owns the FreeType face (dropped with its last reference).
        if (cairo != nullptr) cairo_font_face_destroy(cairo);
    }
};

namespace {

Result<std::shared_ptr<const Faces::Face>, std::string> open_face(const std::string& file) {
    auto face = std::make_shared<Faces::Face>();
    face->file = file;
    {
        std::lock_guard lock(ft_mutex());
        if (ft_library() == nullptr) return err(std::string("could not start the font library"));
        FT_Error e = FT_New_Face(ft_library(), file.c_str(), 0, &face->ft);
        if (e != 0) return err("could not read the font " + file + " (FreeType error " + std::to_string(e) + ")");
    }
    if (!FT_IS_SFNT(face->ft) || FT_Select_Charmap(face->ft, FT_ENCODING_UNICODE) != 0) {
        std::lock_guard lock(ft_mutex());
        FT_Done_Face(face->ft);
        return err("the font " + file + " is not a TrueType font with a Unicode character map");
    }
    face->upem = face->ft->units_per_EM == 0 ? 1000 : face->ft->units_per_EM;
    face->cairo = cairo_ft_font_face_create_for_ft_face(face->ft, FT_LOAD_NO_HINTING);
    FT_Face ft = face->ft;
    if (cairo_font_face_set_user_data(face->cairo, &kFaceKey, ft, [](void* p) {
            std::lock_guard lock(ft_mutex());
            FT_Done_Face(static_cast<FT_Face>(p));
        }) != CAIRO_STATUS_SUCCESS) {
        std::lock_guard lock(ft_mutex());
        FT_Done_Face(ft);
        return err(std::string("could not prepare the font ") + file);
    }
    return std::shared_ptr<const Faces::Face>(std::move(face));
}

// The file fontconfig gives for Lato in that style, only when it really is Lato.
std::optional<std::string> find_lato(const char* style) {
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>("Lato"));
    FcPatternAddString(pat, FC_STYLE, reinterpret_cast<const FcChar8*>(style));
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pat, &result);
    FcPatternDestroy(pat);
    if (match == nullptr) return std::nullopt;
    std::optional<std::string> out;
    FcChar8* family = nullptr;
    FcChar8* got_style = nullptr;
    FcChar8* file = nullptr;
    FcChar8* format = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch &&
        FcPatternGetString(match, FC_STYLE, 0, &got_style) == FcResultMatch &&
        FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
        FcPatternGetString(match, FC_FONTFORMAT, 0, &format) == FcResultMatch &&
        std::strcmp(reinterpret_cast<const char*>(family), "Lato") == 0 &&
        std::strcmp(reinterpret_cast<const char*>(got_style), style) == 0 &&
        std::strcmp(reinterpret_cast<const char*>(format), "TrueType") == 0) {
        out = reinterpret_cast<const char*>(file);
    }
    FcPatternDestroy(match);
    return out;
}

}  // namespace

Result<Faces, std::string> Faces::load() {
    static std::mutex fc_mu;
    std::array<std::string, 3> files;
    {
        std::lock_guard lock(fc_mu);
        const std::array<const char*, 3> styles = {"Regular", "Bold", "Italic"};
        for (std::size_t i = 0; i < 3; ++i) {
            auto f = find_lato(styles[i]);
            if (!f) {
                return err(std::string("The PDF fonts (Lato ") + styles[i] +
                           ") are not installed. Install the package fonts-lato and try again.");
            }
            files[i] = *f;
        }
    }
    return from_files(files[0], files[1], files[2]);
}

Result<Faces, std::string> Faces::from_files(const std::string& regular, const std::string& bold,
                                             const std::string& italic) {
    Faces f;
    auto r = open_face(regular);
    if (!r.ok()) return err(r.error());
    auto b = open_face(bold);
    if (!b.ok()) return err(b.error());
    auto i = open_face(italic);
    if (!i.ok()) return err(i.error());
    f.regular_ = r.value();
    f.bold_ = b.value();
    f.italic_ = i.value();
    return f;
}

const Faces::Face& Faces::face(bool bold, bool italic) const {
    if (bold) return *bold_;
    if (italic) return *italic_;
    return *regular_;
}

const std::string& Faces::file(bool bold, bool italic) const { return face(bold, italic).file; }

Glyph glyph_of(const Faces::Face& face, char32_t c) {
    std::lock_guard lock(face.cache_mu);
    auto it = face.cache.find(c);
    if (it != face.cache.end()) return it->second;
    Glyph g;
    g.index = FT_Get_Char_Index(face.ft, c);
    if (g.index != 0) {
        FT_Fixed adv = 0;
        if (FT_Get_Advance(face.ft, g.index, FT_LOAD_NO_SCALE, &adv) == 0) g.advance = static_cast<std::int32_t>(adv);
    }
    face.cache.emplace(c, g);
    return g;
}

std::uint32_t units_per_em(const Faces::Face& face) { return face.upem; }
cairo_font_face_t* cairo_face(const Faces::Face& face) { return face.cairo; }

float Faces::width(std::string_view text, bool bold, bool italic, float size) const {
    const Face& f = face(bold, italic);
    std::int64_t units = 0;
    for (char32_t c : code_points(text)) units += glyph_of(f, c).advance;
    return static_cast<float>(units) / static_cast<float>(f.upem) * size * kMmPerPt;
}

std::string Faces::clean(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : code_points(text)) {
        if (c == 0x200D || c == 0xFE0F || c == 0x200B) continue;
        // A line break is a space between words, never nothing.
        if (c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || c == 0x202F) {
            out += ' ';
            continue;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        if (glyph_of(*regular_, c).index != 0) {
            append_utf8(out, c);
        } else {
            out += '?';
        }
    }
    return out;
}

Layout::Layout(Faces faces) : faces_(std::move(faces)) { add_page(); }

Layout::~Layout() {
    for (auto& p : pages_) {
        cairo_destroy(p.cr);
        cairo_surface_destroy(p.surface);
    }
}

void Layout::add_page() {
    cairo_rectangle_t extents{0, 0, kPageWidthPt, kPageHeightPt};
    Page p;
    p.surface = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
    p.cr = cairo_create(p.surface);
    cairo_font_options_t* opts = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
    cairo_set_font_options(p.cr, opts);
    cairo_font_options_destroy(opts);
    pages_.push_back(p);
    y = kTop;
}

void Layout::need(float height) {
    if (y + height > kBottom) add_page();
}

cairo_t* Layout::layer() { return pages_.back().cr; }

void Layout::draw_text(cairo_t* cr, std::string_view text, Style style, float size, float x, float baseline) const {
    const Faces::Face& f = faces_.face(style.bold, style.italic);
    std::vector<cairo_glyph_t> glyphs;
    double pen = x * kPtPerMm;
    const double scale = static_cast<double>(size) / f.upem;
    for (char32_t c : code_points(text)) {
        Glyph g = glyph_of(f, c);
        if (g.index != 0) glyphs.push_back({g.index, pen, baseline * kPtPerMm});
        pen += g.advance * scale;
    }
    if (glyphs.empty()) return;
    cairo_set_font_face(cr, f.cairo);
    cairo_set_font_size(cr, size);
    cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(glyphs.size()));
}

std::vector<std::vector<Run>> wrap(const Faces& faces, const std::vector<Run>& runs, float size, float width) {
    std::vector<std::vector<Run>> lines(1);
    float line_w = 0;
    // Whether the last run ended inside a word, so that a run starting with a
    // letter or a full stop continues that word instead of starting one.
    bool touching = false;
    auto append = [&](const std::string& text, Style style) {
        auto& line = lines.back();
        if (!line.empty() && line.back().style == style) {
            line.back().text += text;
        } else {
            line.push_back({text, style});
        }
    };
    for (const auto& run : runs) {
        const Style st = run.style;
        std::vector<char32_t> cps = code_points(faces.clean(run.text));
        if (cps.empty()) continue;
        bool glue_first = touching && !is_space(cps.front());
        std::vector<std::string> words;
        std::string cur;
        for (char32_t c : cps) {
            if (is_space(c)) {
                if (!cur.empty()) words.push_back(std::move(cur));
                cur.clear();
            } else {
                append_utf8(cur, c);
            }
        }
        if (!cur.empty()) words.push_back(std::move(cur));
        touching = !is_space(cps.back());
        const float space_w = faces.width(" ", st.bold, st.italic, size);
        for (std::size_t k = 0; k < words.size(); ++k) {
            const std::string& word = words[k];
            bool glued = k == 0 && glue_first;
            float w = faces.width(word, st.bold, st.italic, size);
            float space = !glued && !lines.back().empty() ? space_w : 0;
            if (space + line_w + w > width && !lines.back().empty()) {
                lines.emplace_back();
                line_w = 0;
            }
            space = !glued && !lines.back().empty() ? space_w : 0;
            if (w > width) {
                // A word wider than the block is broken between characters.
                if (space > 0) {
                    lines.emplace_back();
                    line_w = 0;
                }
                std::string piece;
                for (char32_t c : code_points(word)) {
                    std::string next = piece;
                    append_utf8(next, c);
                    if (faces.width(next, st.bold, st.italic, size) > width && !piece.empty()) {
                        append(piece, st);
                        lines.emplace_back();
                        piece.clear();
                        next.clear();
                        append_utf8(next, c);
                    }
                    piece = std::move(next);
                }
                append(piece, st);
                line_w = faces.width(piece, st.bold, st.italic, size);
                continue;
            }
            append(space > 0 ? " " + word : word, st);
            line_w += w + space;
        }
    }
    std::erase_if(lines, [](const std::vector<Run>& l) { return l.empty(); });
    return lines;
}

void Layout::text_block(const std::vector<Run>& runs, Rgb colour, std::optional<std::string_view> marker, float size,
                        float line_height, float x, float width, std::size_t keep) {
    auto lines = wrap(faces_, runs, size, width);
    if (lines.empty()) return;
    need(static_cast<float>(std::min(keep, lines.size())) * line_height);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        need(line_height);
        cairo_t* cr = layer();
        cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
        float baseline = y + 0.74f * line_height;
        if (i == 0 && marker) {
            std::string m = faces_.clean(*marker);
            float mw = faces_.width(m, false, false, size);
            draw_text(cr, m, {}, size, x - mw - 1.6f, baseline);
        }
        float pen = x;
        for (const auto& run : lines[i]) {
            draw_text(cr, run.text, run.style, size, pen, baseline);
            pen += faces_.width(run.text, run.style.bold, run.style.italic, size);
        }
        y += line_height;
    }
}

namespace {

struct PngReader {
    std::string_view bytes;
    std::size_t at = 0;
};

cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
    auto* r = static_cast<PngReader*>(closure);
    if (r->bytes.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, r->bytes.data() + r->at, length);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
}

// A surface for the picture: a JPEG is carried as its own bytes (the PDF
// embeds them unchanged); a PNG is decoded and embedded losslessly.
cairo_surface_t* picture_surface(std::string_view bytes, image_type::Kind kind, std::uint32_t width, std::uint32_t height) {
    if (kind == image_type::Kind::png) {
        PngReader reader{bytes};
        cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read_png, &reader);
        if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS ||
            cairo_image_surface_get_width(s) != static_cast<int>(width) ||
            cairo_image_surface_get_height(s) != static_cast<int>(height)) {
            cairo_surface_destroy(s);
            return nullptr;
        }
        return s;
    }
    cairo_surface_t* s =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height));
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    auto* copy = new std::string(bytes);
    if (cairo_surface_set_mime_data(s, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(copy->data()),
                                    copy->size(), [](void* p) { delete static_cast<std::string*>(p); },
                                    copy) != CAIRO_STATUS_SUCCESS) {
        delete copy;
        cairo_surface_destroy(s);
        return nullptr;
    }
    return s;
}

}  // namespace

void Layout::image(std::string_view bytes, std::string_view caption) {
    auto kind = image_type::sniff(bytes);
    auto size = image::dimensions(bytes);
    if (!size.ok() || size->first == 0 || size->second == 0) return;
    // Pictures far beyond any screen size are not drawn (their surface alone would be huge).
    if (size->first > 20000 || size->second > 20000) return;
    const float w = static_cast<float>(size->first);
    const float h = static_cast<float>(size->second);
    const float natural = h * kColumnWidth / w;
    const float height = std::min(natural, 105.0f);
    cairo_surface_t* surface = picture_surface(bytes, kind, size->first, size->second);
    if (surface == nullptr) return;
    need(height + (caption.empty() ? 6.0f : 14.0f));
    const float shown_w = natural <= 105.0f ? kColumnWidth : w * 105.0f / h;
    const float left = kColumnX + (kColumnWidth - shown_w) / 2;
    cairo_t* cr = layer();
    cairo_save(cr);
    cairo_translate(cr, left * kPtPerMm, y * kPtPerMm);
    cairo_scale(cr, shown_w * kPtPerMm / w, height * kPtPerMm / h);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(surface);
    y += height + 2.5f;
    if (!caption.empty()) {
        text_block({{std::string(caption), {false, true}}}, {0.42f, 0.44f, 0.5f}, std::nullopt, 8.5f, 4.2f, kColumnX,
                   kColumnWidth, 1);
    }
    y += 4.0f;
}

}  // namespace clipwren::exports::pdf_layout

/*
 * Measures, wraps and draws styled text and pictures on A4 pages. Faces holds the three Lato faces
 * and finds installed fallbacks for characters they lack; wrap() cleans the runs and cuts them
 * into lines; Layout places the lines and starts a new page when `y` would run past the bottom.
 * Text goes through ICU for direction and line ends, HarfBuzz for glyphs and cairo for output. A
 * Layout without a target takes the same steps but drops what is drawn, so both kinds break pages
 * alike. Copies of Faces share their caches, which are guarded by mutexes.
 */
#include "export/pdf_layout.hpp"

#include <cairo-ft.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include <hb.h>
#include <unicode/brkiter.h>
#include <unicode/ubidi.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <map>
#include <memory>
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

// Only the address counts: it is the key under which open_face() hangs the FreeType face on the
// cairo face.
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

// One open font file as FreeType, cairo and HarfBuzz each need it. Faces are shared as const, so
// the glyph cache and its mutex are mutable.
struct Faces::Face {
    std::string file;
    FT_Face ft = nullptr;
    cairo_font_face_t* cairo = nullptr;
    hb_font_t* hb = nullptr;  // the same file, for shaping
    std::uint32_t upem = 1000;
    mutable std::mutex cache_mu;
    mutable std::unordered_map<char32_t, Glyph> cache;

    ~Face() {
        if (hb != nullptr) hb_font_destroy(hb);
        // The cairo face owns the FreeType face (dropped with its last reference).
        if (cairo != nullptr) cairo_font_face_destroy(cairo);
    }
};

// The fallback faces met so far, by file, and the face found for each character and style.
struct Faces::Fallbacks {
    // Guards by_file and by_char. The bare pointers in by_char stay good because by_file holds the
    // faces and no entry is removed from it; a null there means the search for that character
    // found nothing.
    std::mutex mu;
    std::map<std::pair<std::string, int>, std::shared_ptr<const Face>> by_file;
    std::unordered_map<std::uint64_t, const Face*> by_char;
    // Widths at 1 pt by style and text: words come back again and again, in both passes.
    std::mutex width_mu;
    std::unordered_map<std::string, float> widths;
};

namespace {

Result<std::shared_ptr<const Faces::Face>, std::string> open_face(const std::string& file, int index = 0) {
    auto face = std::make_shared<Faces::Face>();
    face->file = file;
    {
        std::lock_guard lock(ft_mutex());
        if (ft_library() == nullptr) return err(std::string("could not start the font library"));
        FT_Error e = FT_New_Face(ft_library(), file.c_str(), index, &face->ft);
        if (e != 0) return err("could not read the font " + file + " (FreeType error " + std::to_string(e) + ")");
    }
    // The face has no owner yet, as the destructor only knows the cairo and HarfBuzz sides, so
    // this exit closes it by hand. The Unicode map is what lets glyph_of() look glyphs up by code
    // point.
    if (!FT_IS_SFNT(face->ft) || FT_Select_Charmap(face->ft, FT_ENCODING_UNICODE) != 0) {
        std::lock_guard lock(ft_mutex());
        FT_Done_Face(face->ft);
        return err("the font " + file + " is not a TrueType font with a Unicode character map");
    }
    face->upem = face->ft->units_per_EM == 0 ? 1000 : face->ft->units_per_EM;
    face->cairo = cairo_ft_font_face_create_for_ft_face(face->ft, FT_LOAD_NO_HINTING);
    FT_Face ft = face->ft;
    // From here on the FreeType face is closed by cairo when the last reference to the cairo face
    // goes. That may be later than ~Face(), since a PDF surface can hold on to the fonts used on
    // it.
    if (cairo_font_face_set_user_data(face->cairo, &kFaceKey, ft, [](void* p) {
            std::lock_guard lock(ft_mutex());
            FT_Done_Face(static_cast<FT_Face>(p));
        }) != CAIRO_STATUS_SUCCESS) {
        std::lock_guard lock(ft_mutex());
        FT_Done_Face(ft);
        return err(std::string("could not prepare the font ") + file);
    }
    hb_blob_t* blob = hb_blob_create_from_file(file.c_str());
    hb_face_t* hb_face = hb_face_create(blob, static_cast<unsigned>(index));
    hb_blob_destroy(blob);
    face->hb = hb_font_create(hb_face);
    hb_face_destroy(hb_face);
    // With the scale set to the em size, shaped advances come out in font units, which width_mm()
    // and draw_shaped() then divide by upem.
    hb_font_set_scale(face->hb, static_cast<int>(face->upem), static_cast<int>(face->upem));
    return std::shared_ptr<const Faces::Face>(std::move(face));
}

std::string fc_string(FcPattern* p, const char* key) {
    FcChar8* v = nullptr;
    return FcPatternGetString(p, key, 0, &v) == FcResultMatch ? std::string(reinterpret_cast<const char*>(v)) : std::string();
}

// The installed face that has `c`, in the style as near as there is: a Noto
// Sans face first, then any Noto face, then any other outline face. Colour
// (bitmap) faces are passed over: they cannot be embedded as outlines.
std::optional<std::pair<std::string, int>> find_fallback(char32_t c, bool bold, bool italic) {
    static std::mutex fc_mu;
    std::lock_guard lock(fc_mu);
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>("Noto Sans"));
    FcCharSet* cs = FcCharSetCreate();
    FcCharSetAddChar(cs, c);
    FcPatternAddCharSet(pat, FC_CHARSET, cs);
    FcCharSetDestroy(cs);
    FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pat, FC_SLANT, italic && !bold ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result = FcResultNoMatch;
    FcFontSet* set = FcFontSort(nullptr, pat, FcFalse, nullptr, &result);
    FcPatternDestroy(pat);
    if (set == nullptr) return std::nullopt;
    // The nearest usable face of each rank: 0 for Noto Sans, 1 for other Noto families, 2 for the
    // rest. The list is sorted, so the first hit of a rank is kept, and a hit of rank 0 ends the
    // search.
    std::optional<std::pair<std::string, int>> found[3];
    for (int i = 0; i < set->nfont; ++i) {
        FcPattern* f = set->fonts[i];
        FcCharSet* have = nullptr;
        // The sort goes by nearness and also returns faces without `c`, so each one is asked.
        if (FcPatternGetCharSet(f, FC_CHARSET, 0, &have) != FcResultMatch || !FcCharSetHasChar(have, c)) continue;
        FcBool colour = FcFalse;
        if (FcPatternGetBool(f, FC_COLOR, 0, &colour) == FcResultMatch && colour) continue;
        const std::string format = fc_string(f, FC_FONTFORMAT);
        if (format != "TrueType" && format != "CFF") continue;
        const std::string file = fc_string(f, FC_FILE);
        if (file.empty()) continue;
        int index = 0;
        FcPatternGetInteger(f, FC_INDEX, 0, &index);
        const std::string family = fc_string(f, FC_FAMILY);
        const int rank = family.starts_with("Noto Sans") ? 0 : family.starts_with("Noto") ? 1 : 2;
        if (!found[rank]) found[rank] = std::make_pair(file, index);
        if (rank == 0) break;
    }
    FcFontSetDestroy(set);
    for (auto& f : found)
        if (f) return f;
    return std::nullopt;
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
    // fontconfig answers with its nearest font even when Lato is absent, so family, style and
    // format are compared with what was asked. The strings belong to `match`, and the path is
    // copied before it is destroyed.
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
    f.fallbacks_ = std::make_shared<Fallbacks>();
    return f;
}

const Faces::Face& Faces::face(bool bold, bool italic) const {
    // There is no bold italic face: text with both marks is set in bold.
    if (bold) return *bold_;
    if (italic) return *italic_;
    return *regular_;
}

const std::string& Faces::file(bool bold, bool italic) const { return face(bold, italic).file; }

// Tries the face of the style itself, then what an earlier search found, then the installed fonts.
// Null means that no usable face was found; clean() then writes a question mark and shape() leaves
// the character out.
const Faces::Face* Faces::face_for(char32_t c, bool bold, bool italic) const {
    const Face& own = face(bold, italic);
    if (glyph_of(own, c).index != 0) return &own;
    const int style = bold ? 1 : italic ? 2 : 0;
    // The style takes the two low bits: U+4E2D in bold gives 0x4E2D * 4 + 1 = 0x138B5.
    const std::uint64_t key = (static_cast<std::uint64_t>(c) << 2) | static_cast<std::uint64_t>(style);
    // Held through the whole search, so a character is looked up once even when threads ask
    // together. glyph_of() takes a face's own lock inside this one; the reverse order must not be
    // introduced.
    std::lock_guard lock(fallbacks_->mu);
    if (auto it = fallbacks_->by_char.find(key); it != fallbacks_->by_char.end()) return it->second;
    const Face* chosen = nullptr;
    if (auto where = find_fallback(c, bold, italic)) {
        // Keyed by file and index, so characters from one font share one open face. A file that
        // fails to open leaves the slot empty and is tried again for the next character that leads
        // to it.
        auto& slot = fallbacks_->by_file[*where];
        if (!slot) {
            auto opened = open_face(where->first, where->second);
            if (opened.ok()) slot = opened.value();
        }
        if (slot && glyph_of(*slot, c).index != 0) chosen = slot.get();
    }
    fallbacks_->by_char.emplace(key, chosen);
    return chosen;
}

Glyph glyph_of(const Faces::Face& face, char32_t c) {
    // Also covers the FreeType calls below, which work on the shared face. Missing characters are
    // cached too, as index 0.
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

namespace {

// Characters that go with the face of the one before them when it has them,
// so that a word is shaped in one piece: marks, joiners, spaces.
bool follows_previous(char32_t c) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_M_MASK | U_GC_CF_MASK)) != 0 || c == ' ';
}

// One piece of text in one face, shaped: glyphs and their positions in font units.
struct Shaped {
    // `info` and `pos` point into `buffer` and live as long as it does. Copies of a Shaped share
    // that buffer; it is ShapedText that destroys it.
    const Faces::Face* face = nullptr;
    std::size_t begin = 0, end = 0;  // bytes of the text shaped
    unsigned count = 0;
    hb_glyph_info_t* info = nullptr;
    hb_glyph_position_t* pos = nullptr;
    hb_buffer_t* buffer = nullptr;
    std::int64_t advance = 0;
};

struct ShapedText {
    std::vector<Shaped> pieces;  // in logical order
    ShapedText() = default;
    // Copying is forbidden because two copies would destroy the same buffers.
    ShapedText(const ShapedText&) = delete;
    ShapedText& operator=(const ShapedText&) = delete;
    ~ShapedText() {
        for (auto& p : pieces) hb_buffer_destroy(p.buffer);
    }
};

// The bytes [begin, end) of `text` split by face and shaped in the direction
// given; characters that no face has are left out.
void shape(const Faces& faces, std::string_view text, std::size_t begin, std::size_t end, Style style, bool rtl,
           ShapedText& out) {
    const Faces::Face* current = nullptr;
    std::size_t piece_begin = begin;
    auto flush = [&](std::size_t piece_end) {
        if (current != nullptr && piece_end > piece_begin) {
            Shaped sh;
            sh.face = current;
            sh.begin = piece_begin;
            sh.end = piece_end;
            sh.buffer = hb_buffer_create();
            // The whole text goes in with the piece marked out by offset and length. HarfBuzz then
            // sees the letters around it, which matters for joined scripts, and cluster values are
            // byte offsets into the whole text. draw_shaped() relies on that.
            hb_buffer_add_utf8(sh.buffer, text.data(), static_cast<int>(text.size()), static_cast<unsigned>(piece_begin),
                               static_cast<int>(piece_end - piece_begin));
            hb_buffer_set_direction(sh.buffer, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
            hb_buffer_guess_segment_properties(sh.buffer);
            hb_shape(current->hb, sh.buffer, nullptr, 0);
            sh.info = hb_buffer_get_glyph_infos(sh.buffer, &sh.count);
            sh.pos = hb_buffer_get_glyph_positions(sh.buffer, &sh.count);
            for (unsigned i = 0; i < sh.count; ++i) sh.advance += sh.pos[i].x_advance;
            out.pieces.push_back(sh);
        }
        piece_begin = piece_end;
    };
    for (std::size_t i = begin; i < end;) {
        const std::size_t at = i;
        const char32_t c = unicode::next(text, i);
        const Faces::Face* f = nullptr;
        // A space after Japanese text stays in the Japanese face if that has one, though Lato has
        // a space too; otherwise each gap would start a new piece.
        if (current != nullptr && follows_previous(c) && glyph_of(*current, c).index != 0) {
            f = current;
        } else {
            f = faces.face_for(c, style.bold, style.italic);
        }
        if (f != current) {
            flush(at);
            current = f;
            piece_begin = at;
        }
    }
    flush(end);
}

float width_mm(const Shaped& sh, float size) {
    return static_cast<float>(sh.advance) / static_cast<float>(sh.face->upem) * size * kMmPerPt;
}

// Draws one shaped piece at the pen (points) and moves the pen; the text of
// each glyph cluster goes with it, so that the PDF's text reads as written.
void draw_shaped(cairo_t* cr, std::string_view text, const Shaped& sh, float size, double& pen, double baseline, bool rtl) {
    if (sh.count == 0) return;
    const double scale = static_cast<double>(size) / sh.face->upem;
    // Measuring only. The pen moves by the same sum as when drawing, so line_width() and
    // draw_line() agree.
    if (cr == nullptr) {
        pen += static_cast<double>(sh.advance) * scale;
        return;
    }
    std::vector<cairo_glyph_t> glyphs;
    glyphs.reserve(sh.count);
    for (unsigned i = 0; i < sh.count; ++i) {
        glyphs.push_back({sh.info[i].codepoint, pen + sh.pos[i].x_offset * scale, baseline - sh.pos[i].y_offset * scale});
        pen += sh.pos[i].x_advance * scale;
    }
    // Clusters in text order: forwards through the glyphs, or backwards when
    // they were laid out right to left.
    std::vector<cairo_text_cluster_t> clusters;
    // HarfBuzz returns right-to-left glyphs in visual order, the last of the text first, so text
    // order runs from the end of the array.
    auto glyph_at = [&](unsigned k) { return rtl ? sh.count - 1 - k : k; };
    unsigned k = 0;
    while (k < sh.count) {
        // Glyphs with the same cluster value stand for the same bytes. "e" with a combining acute,
        // 1 + 2 bytes, drawn as two glyphs gives {3, 2}; an "fi" ligature gives {2, 1}.
        const std::uint32_t start = sh.info[glyph_at(k)].cluster;
        unsigned n = 0;
        while (k < sh.count && sh.info[glyph_at(k)].cluster == start) {
            ++k;
            ++n;
        }
        // The next cluster's start ends this one; the last ends with the piece. The byte counts
        // then add up to the length handed to cairo, which it insists on.
        const std::size_t next = k < sh.count ? sh.info[glyph_at(k)].cluster : sh.end;
        clusters.push_back({static_cast<int>(next - start), static_cast<int>(n)});
    }
    const std::size_t first = sh.info[glyph_at(0)].cluster;
    cairo_set_font_face(cr, sh.face->cairo);
    cairo_set_font_size(cr, size);
    cairo_show_text_glyphs(cr, text.data() + first, static_cast<int>(sh.end - first), glyphs.data(),
                           static_cast<int>(glyphs.size()), clusters.data(), static_cast<int>(clusters.size()),
                           rtl ? CAIRO_TEXT_CLUSTER_FLAG_BACKWARD : static_cast<cairo_text_cluster_flags_t>(0));
}

// The text as UTF-16 for ICU, with the byte offset of each UTF-16 unit.
std::u16string utf16_of(std::string_view text, std::vector<std::size_t>& byte_at) {
    std::u16string out;
    byte_at.clear();
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t c = unicode::next(text, i);
        // A character above U+FFFF takes two units, and both point to its first byte. "a" followed
        // by U+1F600 gives the offsets 0, 1, 1 and, from the closing entry, 5.
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
            byte_at.push_back(at);
            byte_at.push_back(at);
        } else {
            out.push_back(static_cast<char16_t>(c));
            byte_at.push_back(at);
        }
    }
    byte_at.push_back(text.size());
    return out;
}

}  // namespace

float Faces::width(std::string_view text, bool bold, bool italic, float size) const {
    std::string key;
    key.reserve(text.size() + 1);
    // The style goes first, so "word" in bold is kept as "1word", apart from the regular "0word".
    key += static_cast<char>('0' + (bold ? 1 : italic ? 2 : 0));
    key += text;
    {
        std::lock_guard lock(fallbacks_->width_mu);
        if (auto it = fallbacks_->widths.find(key); it != fallbacks_->widths.end()) return it->second * size;
    }
    // Shaped without the lock. If two threads measure the same text at once, emplace() keeps the
    // first result and both are equal.
    ShapedText shaped;
    shape(*this, text, 0, text.size(), {bold, italic && !bold}, false, shaped);
    float w = 0;
    // Kept at 1 pt, because the advances are unhinted and scale straight with the size.
    for (const auto& p : shaped.pieces) w += width_mm(p, 1.0f);
    std::lock_guard lock(fallbacks_->width_mu);
    // Bounded: a document of endless distinct words does not keep them all.
    if (fallbacks_->widths.size() > 200000) fallbacks_->widths.clear();
    fallbacks_->widths.emplace(std::move(key), w);
    return w * size;
}

std::string Faces::clean(std::string_view text, std::size_t* replaced) const {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : code_points(text)) {
        // The joiner, the emoji variation selector and the zero-width space show nothing by
        // themselves; looked up as characters they might come out as "?".
        if (c == 0x200D || c == 0xFE0F || c == 0x200B) continue;
        // A line break is a space between words, never nothing.
        if (c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || c == 0x202F) {
            out += ' ';
            continue;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        if (face_for(c, false, false) != nullptr) {
            append_utf8(out, c);
        } else {
            out += '?';
            if (replaced != nullptr) ++*replaced;
        }
    }
    return out;
}

bool right_to_left(std::string_view text) {
    std::vector<std::size_t> byte_at;
    const std::u16string u = utf16_of(text, byte_at);
    // Decided by the first strongly directional character. Text with none, such as "123", is
    // neutral and counts as left to right.
    return ubidi_getBaseDirection(reinterpret_cast<const UChar*>(u.data()), static_cast<int32_t>(u.size())) == UBIDI_RTL;
}

// Counts pages: without a target nothing drawn is kept. The first page is opened at once, so an
// empty document has one page.
Layout::Layout(Faces faces) : faces_(std::move(faces)) { add_page(); }

Layout::Layout(Faces faces, cairo_surface_t* target, PageEnd page_end)
    : faces_(std::move(faces)), target_(target), page_end_(std::move(page_end)) {
    add_page();
}

Layout::~Layout() {
    if (cr_ != nullptr) cairo_destroy(cr_);
    if (scratch_ != nullptr) cairo_surface_destroy(scratch_);
}

void Layout::end_page() {
    if (cr_ == nullptr) return;
    if (target_ != nullptr) {
        // Called while the page can still be drawn on. `pages_` is still the number of the page
        // that ends, as add_page() raises it later.
        if (page_end_) page_end_(*this, cr_, pages_);
        cairo_show_page(cr_);
        return;
    }
    cairo_destroy(cr_);
    cr_ = nullptr;
    cairo_surface_destroy(scratch_);
    scratch_ = nullptr;
}

void Layout::add_page() {
    end_page();
    // True for the first page, and for each page of a count, whose surface end_page() has just
    // dropped.
    if (cr_ == nullptr) {
        if (target_ != nullptr) {
            cr_ = cairo_create(target_);
        } else {
            // Laid out only: what is drawn is dropped with the page.
            cairo_rectangle_t extents{0, 0, kPageWidthPt, kPageHeightPt};
            scratch_ = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
            cr_ = cairo_create(scratch_);
        }
        cairo_font_options_t* opts = cairo_font_options_create();
        // Hinting would round glyph widths and shapes; the widths wrap() works with come from
        // unrounded font units.
        cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
        cairo_set_font_options(cr_, opts);
        cairo_font_options_destroy(opts);
    }
    ++pages_;
    y = kTop;
}

void Layout::finish() {
    // A second call finds no context and does nothing, so the last page goes out once. On a
    // drawing layout layer() is null afterwards.
    if (target_ == nullptr || cr_ == nullptr) return;
    end_page();
    cairo_destroy(cr_);
    cr_ = nullptr;
}

void Layout::need(float height) {
    // A block that ends exactly at kBottom still fits. One page is started at most, even for a
    // height no page could hold.
    if (y + height > kBottom) add_page();
}

// Good until the next page starts: a counting layout makes a new context for each page, so take it
// after need().
cairo_t* Layout::layer() { return cr_; }

void Layout::draw_text(cairo_t* cr, std::string_view text, Style style, float size, float x, float baseline) const {
    draw_line(cr, {{std::string(text), style}}, size, x, baseline, false);
}

float Layout::line_width(const std::vector<Run>& line, float size, bool rtl) const {
    return draw_line(nullptr, line, size, 0, 0, rtl);
}

float Layout::draw_line(cairo_t* cr, const std::vector<Run>& line, float size, float x, float baseline, bool rtl) const {
    std::string text;
    std::vector<std::pair<std::size_t, Style>> starts;  // where each run begins
    for (const auto& r : line) {
        starts.push_back({text.size(), {r.style.bold, r.style.italic && !r.style.bold}});
        text += r.text;
    }
    if (text.empty()) return 0;
    std::vector<std::size_t> byte_at;
    const std::u16string u = utf16_of(text, byte_at);
    UErrorCode status = U_ZERO_ERROR;
    UBiDi* bidi = ubidi_openSized(static_cast<int32_t>(u.size()), 0, &status);
    // Level 1 makes the line right to left as a whole, 0 left to right; ICU puts stretches of the
    // other direction in their place.
    ubidi_setPara(bidi, reinterpret_cast<const UChar*>(u.data()), static_cast<int32_t>(u.size()), rtl ? 1 : 0, nullptr,
                  &status);
    // Visual runs left to right; inside each, the style runs it covers in its own direction.
    std::vector<std::tuple<std::size_t, std::size_t, bool>> spans;
    if (U_SUCCESS(status)) {
        const int32_t n = ubidi_countRuns(bidi, &status);
        for (int32_t i = 0; U_SUCCESS(status) && i < n; ++i) {
            int32_t start = 0, length = 0;
            const bool backwards = ubidi_getVisualRun(bidi, i, &start, &length) == UBIDI_RTL;
            // The run comes in UTF-16 units; byte_at turns its ends back into bytes of `text`.
            spans.emplace_back(byte_at[static_cast<std::size_t>(start)],
                               byte_at[static_cast<std::size_t>(start + length)], backwards);
        }
    }
    ubidi_close(bidi);
    if (spans.empty()) spans.emplace_back(0, text.size(), false);

    double pen = x * kPtPerMm;
    const double base = baseline * kPtPerMm;
    for (const auto& [b0, b1, backwards] : spans) {
        std::vector<std::tuple<std::size_t, std::size_t, Style>> parts;
        for (std::size_t k = 0; k < starts.size(); ++k) {
            // The part of style run k that lies in this span. With styles starting at 0 and 2 in
            // four bytes, a span from 1 to 3 gives 1 to 2 and 2 to 3.
            const std::size_t s0 = std::max(starts[k].first, b0);
            const std::size_t s1 = std::min(k + 1 < starts.size() ? starts[k + 1].first : text.size(), b1);
            if (s0 < s1) parts.emplace_back(s0, s1, starts[k].second);
        }
        // The pen moves rightwards, so in a right-to-left span the part read last is drawn first;
        // the same goes for the pieces of a part below.
        if (backwards) std::reverse(parts.begin(), parts.end());
        for (const auto& [s0, s1, style] : parts) {
            ShapedText shaped;
            shape(faces_, text, s0, s1, style, backwards, shaped);
            if (backwards) std::reverse(shaped.pieces.begin(), shaped.pieces.end());
            for (const auto& p : shaped.pieces) draw_shaped(cr, text, p, size, pen, base, backwards);
        }
    }
    return static_cast<float>(pen / kPtPerMm) - x;
}

namespace {

// The locale whose line rules fit the text, as its letters tell: Japanese
// and Korean by their own scripts, Chinese by Han alone; ICU's root rules
// for the rest.
const char* line_locale(std::string_view text) {
    bool han = false;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = unicode::next(text, i);
        if (c < 0x80) continue;
        UErrorCode status = U_ZERO_ERROR;
        const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
        // One kana settles it, since Japanese mixes kana with Han: "日本の" is "ja" at its third
        // character, while "中文" runs to the end and is "zh".
        if (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA) return "ja";
        if (script == USCRIPT_HANGUL) return "ko";
        han = han || script == USCRIPT_HAN;
    }
    return han ? "zh" : "";
}

// Where ICU's line rules for the text let a line end, as byte offsets. A
// mark that may not open a line ("。", "、", "」", "）", "！", "？", "…")
// never has a break before it.
std::vector<bool> line_breaks(std::string_view text) {
    // One entry for each byte offset, the end included. If ICU cannot start they stay false, and
    // wrap() then ends lines at white space, or inside a word too wide for the block.
    std::vector<bool> out(text.size() + 1, false);
    // An iterator is costly to make: one per locale and thread, kept.
    thread_local std::map<std::string, std::unique_ptr<icu::BreakIterator>> made;
    const std::string locale = line_locale(text);
    auto& bi = made[locale];
    UErrorCode status = U_ZERO_ERROR;
    if (!bi) bi.reset(icu::BreakIterator::createLineInstance(icu::Locale(locale.c_str()), status));
    if (U_FAILURE(status) || !bi) return out;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return out;
    bi->setText(ut, status);
    for (int32_t b = bi->first(); U_SUCCESS(status) && b != icu::BreakIterator::DONE; b = bi->next())
        out[static_cast<std::size_t>(b)] = true;
    // The iterator keeps a shallow copy of the text: it is given an empty one before the text goes.
    UText* none = utext_openUTF8(nullptr, "", 0, &status);
    bi->setText(none, status);
    utext_close(none);
    utext_close(ut);
    return out;
}

// Whether a script that sets no spaces between its words (Chinese,
// Japanese, Thai...) stands at either side of byte `at`: only there may a
// line end inside what white space holds together.
bool spaceless_at(std::string_view text, std::size_t at) {
    // `at` must lie inside the text. In "well-known" ICU allows an end after the hyphen, but
    // neither side is spaceless, so the word stays whole.
    std::size_t b = at, a = at;
    const char32_t before = unicode::prev(text, b);
    const char32_t after = unicode::next(text, a);
    auto spaceless = [](char32_t c) { return unicode::in_spaceless_script(c) || unicode::is_wide(c); };
    return spaceless(before) || spaceless(after);
}

// What must stay on one line: a word, or the part of a word between two of
// the line breaks a spaceless script allows; possibly in several styles.
struct Unit {
    std::vector<Run> parts;
    bool space_before = false;
};

}  // namespace

std::vector<std::vector<Run>> wrap(const Faces& faces, const std::vector<Run>& runs, float size, float width,
                                   std::size_t* replaced) {
    std::string all;
    std::vector<Style> style_at;  // per byte of `all`
    for (const auto& run : runs) {
        const std::string cleaned = faces.clean(run.text, replaced);
        all += cleaned;
        style_at.insert(style_at.end(), cleaned.size(), run.style);
    }
    const std::vector<bool> breaks = line_breaks(all);

    // Units: white space separates words; a run that starts inside the word
    // the last run ended in continues it, so a bold part of a word or a
    // full stop after a bold word stays with it.
    std::vector<Unit> units;
    bool spaced = false;
    for (std::size_t i = 0; i < all.size();) {
        const std::size_t at = i;
        const char32_t c = unicode::next(all, i);
        if (is_space(c)) {
            spaced = true;
            continue;
        }
        // A break ICU allows counts only inside a word and next to a spaceless script. `at > 0`
        // also keeps spaceless_at() from looking before the text.
        const bool inner_break = at > 0 && !spaced && !units.empty() && breaks[at] && spaceless_at(all, at);
        if (units.empty() || spaced || inner_break) {
            // White space before the first word is dropped. "Hello " then bold "wor" and plain
            // "ld." gives two units: "Hello", and "wor" with "ld.", which has a space before it.
            units.push_back({{}, spaced && !units.empty()});
        }
        spaced = false;
        auto& parts = units.back().parts;
        if (parts.empty() || !(parts.back().style == style_at[at])) parts.push_back({"", style_at[at]});
        parts.back().text.append(all, at, i - at);
    }

    std::vector<std::vector<Run>> lines(1);
    float line_w = 0;
    auto append = [&](const std::string& text, Style style) {
        auto& line = lines.back();
        if (!line.empty() && line.back().style == style) {
            line.back().text += text;
        } else {
            line.push_back({text, style});
        }
    };
    for (const auto& unit : units) {
        const Style first = unit.parts.front().style;
        float w = 0;
        for (const auto& p : unit.parts) w += faces.width(p.text, p.style.bold, p.style.italic, size);
        const float space_w = faces.width(" ", first.bold, first.italic, size);
        float space = unit.space_before && !lines.back().empty() ? space_w : 0;
        // With 160 of 170 mm used, a space of 1 and a word of 12 make 173, so the word opens a new
        // line.
        if (space + line_w + w > width && !lines.back().empty()) {
            lines.emplace_back();
            line_w = 0;
        }
        space = unit.space_before && !lines.back().empty() ? space_w : 0;
        if (w > width) {
            // A word wider than the block is broken between characters.
            if (space > 0) {
                lines.emplace_back();
                line_w = 0;
            }
            for (const auto& p : unit.parts) {
                const Style st = p.style;
                std::string piece;
                for (char32_t c : code_points(p.text)) {
                    // The piece is measured whole with each new character, since kerning and
                    // joining can make a sum of single widths wrong.
                    std::string next = piece;
                    append_utf8(next, c);
                    // The first character of an empty line is taken even when it alone is too
                    // wide, as a new line would give it no more room.
                    if (line_w + faces.width(next, st.bold, st.italic, size) > width && !(piece.empty() && lines.back().empty())) {
                        if (!piece.empty()) append(piece, st);
                        lines.emplace_back();
                        line_w = 0;
                        piece.clear();
                        next.clear();
                        append_utf8(next, c);
                    }
                    piece = std::move(next);
                }
                append(piece, st);
                line_w += faces.width(piece, st.bold, st.italic, size);
            }
            continue;
        }
        for (std::size_t k = 0; k < unit.parts.size(); ++k) {
            const auto& p = unit.parts[k];
            append(k == 0 && space > 0 ? " " + p.text : p.text, p.style);
        }
        line_w += w + space;
    }
    // Without any words the one empty line made at the start is left; it goes, and text_block()
    // then draws nothing.
    std::erase_if(lines, [](const std::vector<Run>& l) { return l.empty(); });
    return lines;
}

void Layout::text_block(const std::vector<Run>& runs, Rgb colour, std::optional<std::string_view> marker, float size,
                        float line_height, float x, float width, std::size_t keep) {
    auto lines = wrap(faces_, runs, size, width, &replaced_);
    if (lines.empty()) return;
    std::string all;
    for (const auto& line : lines)
        for (const auto& r : line) all += r.text;
    // Taken from the whole block, so a later line of an Arabic paragraph that starts with a Latin
    // word is still set from the right.
    const bool rtl = right_to_left(all);
    // Keeps the first lines together: with `keep` 2 and lines of 5.5 mm, 11 mm must be free; a
    // block of one line asks for 5.5.
    need(static_cast<float>(std::min(keep, lines.size())) * line_height);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        need(line_height);
        cairo_t* cr = layer();
        const float baseline = y + 0.74f * line_height;
        y += line_height;
        // A counting layout has done its part once `y` has moved; its page breaks come from the
        // same need() calls.
        if (target_ == nullptr) continue;
        cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
        if (i == 0 && marker) {
            std::string m = faces_.clean(*marker);
            float mw = faces_.width(m, false, false, size);
            // The marker hangs outside the text, 1.6 mm from it: a 2 mm wide marker before text at
            // x = 28 starts at 24.4. Right-to-left text has it on the right.
            draw_text(cr, m, {}, size, rtl ? x + width + 1.6f : x - mw - 1.6f, baseline);
        }
        // Right-to-left lines end at the right edge, so their start needs the width; the others
        // start at x.
        const float line_w = rtl ? line_width(lines[i], size, rtl) : 0;
        draw_line(cr, lines[i], size, rtl ? x + width - line_w : x, baseline, rtl);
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

cairo_surface_t* png_surface(std::string_view bytes, std::uint32_t width, std::uint32_t height) {
    PngReader reader{bytes};
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(read_png, &reader);
    // The size has to match the one image() laid the picture out with. cairo returns an error
    // surface instead of null, so that too has to be destroyed.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS || cairo_image_surface_get_width(s) != static_cast<int>(width) ||
        cairo_image_surface_get_height(s) != static_cast<int>(height)) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    return s;
}

// A JPEG as a one-pixel surface that carries the picture's own bytes: the PDF
// embeds them unchanged and scales the pixel to the picture's place, so no
// surface of the picture's size is ever made.
cairo_surface_t* jpeg_surface(std::string bytes) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    // Moved to the heap because the PDF may need the bytes after this surface is gone; cairo calls
    // the deleter once nothing refers to them. If attaching fails the deleter is not registered,
    // so the string is deleted by hand.
    auto* kept = new std::string(std::move(bytes));
    if (cairo_surface_set_mime_data(s, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(kept->data()),
                                    kept->size(), [](void* p) { delete static_cast<std::string*>(p); },
                                    kept) != CAIRO_STATUS_SUCCESS) {
        delete kept;
        cairo_surface_destroy(s);
        return nullptr;
    }
    return s;
}

}  // namespace

void Layout::image(std::string bytes, std::string_view caption) {
    auto kind = image_type::sniff(bytes);
    auto size = image::dimensions(bytes);
    // An unreadable or empty picture takes no room, and its caption goes with it.
    if (!size.ok() || size->first == 0 || size->second == 0) return;
    // Pictures far beyond any screen size are not drawn (their surface alone would be huge).
    if (size->first > 20000 || size->second > 20000) return;
    const float w = static_cast<float>(size->first);
    const float h = static_cast<float>(size->second);
    // Height at full column width, held to 105 mm below. A 1000 by 2000 picture that meets the
    // limit is then 1000 * 105 / 2000 = 52.5 mm wide and centred.
    const float natural = h * kColumnWidth / w;
    const float height = std::min(natural, 105.0f);
    cairo_surface_t* surface = nullptr;
    if (kind == image_type::Kind::png) {
        // Decoded in both passes alike, so that one that fails takes no room in either.
        surface = png_surface(bytes, size->first, size->second);
        if (surface == nullptr) return;
    }
    // Asks for the picture and the start of its caption together: the 2.5 mm gap and two caption
    // lines of 4.2 come to 10.9 of the 14.
    need(height + (caption.empty() ? 6.0f : 14.0f));
    // Takes the bytes away, so `bytes` is not to be read after this. For a JPEG the counting pass
    // needs only the size and makes no surface.
    if (target_ != nullptr && surface == nullptr) surface = jpeg_surface(std::move(bytes));
    if (target_ != nullptr && surface != nullptr) {
        const float shown_w = natural <= 105.0f ? kColumnWidth : w * 105.0f / h;
        const float left = kColumnX + (kColumnWidth - shown_w) / 2;
        const double sw = cairo_image_surface_get_width(surface);
        const double sh = cairo_image_surface_get_height(surface);
        cairo_t* cr = layer();
        cairo_save(cr);
        cairo_translate(cr, left * kPtPerMm, y * kPtPerMm);
        // Scales surface pixels to the place on the page. For a JPEG the surface is 1 by 1, so the
        // factors are the full width and height in points.
        cairo_scale(cr, shown_w * kPtPerMm / sw, height * kPtPerMm / sh);
        cairo_set_source_surface(cr, surface, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    if (surface != nullptr) cairo_surface_destroy(surface);
    y += height + 2.5f;
    if (!caption.empty()) {
        text_block({{std::string(caption), {false, true}}}, {0.42f, 0.44f, 0.5f}, std::nullopt, 8.5f, 4.2f, kColumnX,
                   kColumnWidth, 1);
    }
    y += 4.0f;
}

}  // namespace clipwren::exports::pdf_layout

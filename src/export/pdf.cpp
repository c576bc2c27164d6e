/*
 * Lays the editor document out twice with the same walk() and draws it the second time into a
 * cairo PDF stream. The first pass has no target and yields the page total, which the footer of
 * the second pass prints; the two agree only while the loader and the faces answer alike in both.
 * Blocks move layout.y down in millimetres, while font sizes are in points. Bytes leave through
 * write_out() into the caller's writer, and its first refusal is kept in Sink until the surface is
 * finished and the result is decided.
 */
#include "export/pdf.hpp"

#include <cairo-pdf.h>
#include <cairo.h>

#include <nlohmann/json.hpp>

#include "export/html.hpp"
#include "writing/document.hpp"

namespace clipwren::exports::pdf {

namespace {

using nlohmann::json;
using pdf_layout::kPtPerMm;
using pdf_layout::Layout;
using pdf_layout::Rgb;
using pdf_layout::Run;
using pdf_layout::Style;

namespace document = writing::document;

// `before` and `line_height` are in mm, `size` in points.
struct HeadingStyle {
    float before, size, line_height;
    Rgb colour;
};

const HeadingStyle& heading_style(int level) {
    static const HeadingStyle styles[4] = {
        {0, 22, 9.5f, {0.145f, 0.388f, 0.921f}},
        {8, 15, 7, {0.07f, 0.09f, 0.15f}},
        {5, 12.5f, 6, {0.07f, 0.09f, 0.15f}},
        {3.5f, 11, 5.5f, {0.2f, 0.22f, 0.28f}},
    };
    // `level` must be 1 to 4. heading_level(node, 4) sees to that, so a level 6 heading arrives as
    // 4 and takes the last row.
    return styles[level - 1];
}

constexpr Rgb kBody{0.13f, 0.14f, 0.17f};
constexpr Rgb kQuote{0.3f, 0.32f, 0.4f};
constexpr Rgb kQuoteBar{0.6f, 0.7f, 0.95f};
constexpr Rgb kPageNumber{0.55f, 0.57f, 0.62f};

// Appends the runs of one child block; a space keeps the last word of the
// child before apart from the first word of this one.
void append_child(std::vector<Run>& runs, std::vector<Run> child, bool quote) {
    // A child without text adds no space. The space takes the style of the run before it.
    if (!runs.empty() && !child.empty()) runs.push_back({" ", runs.back().style});
    for (auto& r : child) runs.push_back({std::move(r.text), quote ? Style{false, true} : r.style});
}

void draw_block(Layout& layout, const json& node, const std::string& type, const Loader& loader) {
    if (type == "heading") {
        int level = html::heading_level(node, 4);
        const auto& st = heading_style(level);
        std::string text;
        for (const auto& r : runs_of(node)) text += r.text;
        layout.y += st.before;
        // Room for two lines of the heading and 14 mm of what follows, so that it is not left
        // alone at the foot of a page: 2 * 7 + 14 = 28 mm at level 2.
        layout.need(2 * st.line_height + 14);
        layout.text_block({{text, {true, false}}}, st.colour, std::nullopt, st.size, st.line_height, 20, 170, 2);
        layout.y += level == 1 ? 3.0f : 1.8f;
    } else if (type == "paragraph") {
        layout.text_block(runs_of(node), kBody, std::nullopt, 10.5f, 5.5f, 20, 170, 2);
        layout.y += 2.8f;
    } else if (type == "bulletList" || type == "orderedList") {
        int n = 0;
        for (const auto& element : document::content(node)) {
            ++n;
            std::vector<Run> runs;
            for (const auto& child : document::content(element)) append_child(runs, runs_of(child), false);
            std::string marker = type == "bulletList" ? std::string("\u2022") : std::to_string(n) + ".";
            layout.text_block(runs, kBody, marker, 10.5f, 5.5f, 28, 162, 2);
            layout.y += 1.2f;
        }
        layout.y += 1.8f;
    } else if (type == "blockquote") {
        float top = layout.y;
        std::size_t pages = layout.page_count();
        std::vector<Run> runs;
        for (const auto& child : document::content(node)) append_child(runs, runs_of(child), true);
        layout.text_block(runs, kQuote, std::nullopt, 10.5f, 5.5f, 27, 163, 2);
        // The bar is one stroke from `top` down, which holds only if the quote began and ended on
        // the page `top` was taken from; after a page change that page is already gone.
        if (layout.page_count() == pages) {
            cairo_t* cr = layout.layer();
            cairo_set_source_rgb(cr, kQuoteBar.r, kQuoteBar.g, kQuoteBar.b);
            cairo_set_line_width(cr, 1.6);
            cairo_move_to(cr, 21.5 * kPtPerMm, top * kPtPerMm);
            cairo_line_to(cr, 21.5 * kPtPerMm, (layout.y - 1) * kPtPerMm);
            cairo_stroke(cr);
        }
        layout.y += 3.0f;
    } else if (type == "videoFrame") {
        if (!loader) return;
        // Runs once in each pass, so a loader that answers differently the second time would shift
        // the pages against the total.
        auto bytes = loader(document::attr_text(node, "src").value_or(""));
        if (bytes) layout.image(std::move(*bytes), document::attr_text(node, "caption").value_or(""));
    }
}

struct Sink {
    const Writer& write;
    bool failed = false;
};

cairo_status_t write_out(void* closure, const unsigned char* data, unsigned int length) {
    auto* sink = static_cast<Sink*>(closure);
    // After one refusal the writer is not called again, even if cairo still has bytes to hand over
    // while it closes the surface.
    if (sink->failed || !sink->write(std::string_view(reinterpret_cast<const char*>(data), length))) {
        sink->failed = true;
        return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
}

void walk(Layout& layout, const json& doc, const Loader& loader) {
    for (const auto& node : document::content(doc)) {
        auto type = document::text(node, "type");
        if (!type) continue;
        draw_block(layout, node, *type, loader);
    }
}

}  // namespace

std::vector<Run> runs_of(const json& node) {
    std::vector<Run> out;
    for (const auto& child : document::content(node)) {
        auto text = document::text(child, "text");
        if (!text || text->empty()) continue;
        Style st;
        for (const auto& m : document::list(child, "marks")) {
            auto type = document::text(m, "type");
            if (type == "bold") st.bold = true;
            if (type == "italic") st.italic = true;
        }
        out.push_back({std::move(*text), st});
    }
    return out;
}

Result<std::string, std::string> render(const json& doc, const Info& info, const Loader& loader) {
    auto faces = pdf_layout::Faces::load();
    if (!faces.ok()) return err(faces.error());
    return render(doc, info, loader, std::move(faces).value());
}

Result<std::string, std::string> render(const json& doc, const Info& info, const Loader& loader,
                                        pdf_layout::Faces faces) {
    std::string bytes;
    auto done = render_to(doc, info, loader, std::move(faces), [&](std::string_view piece) {
        bytes.append(piece);
        return true;
    });
    if (!done.ok()) return err(done.error());
    return bytes;
}

Result<Rendered, std::string> render_to(const json& doc, const Info& info, const Loader& loader,
                                        pdf_layout::Faces faces, const Writer& write) {
    // The pages are counted first, so that each page can carry "n / total"
    // and go out as soon as it is laid out.
    std::size_t total = 0;
    {
        // This layout gets a copy of the faces. Copies share the glyph and width caches, so the
        // second pass finds them filled.
        Layout counting(faces);
        walk(counting, doc, loader);
        total = counting.page_count();
    }

    Sink sink{write};
    cairo_surface_t* pdf =
        cairo_pdf_surface_create_for_stream(write_out, &sink, pdf_layout::kPageWidthPt, pdf_layout::kPageHeightPt);
    std::size_t replaced = 0;
    std::string keywords;
    for (const auto& k : info.keywords) {
        if (!keywords.empty()) keywords += ", ";
        keywords += faces.clean(k, &replaced);
    }
    // The title is drawn as the first heading too; its characters are counted there.
    cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_TITLE, faces.clean(info.title).c_str());
    cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_SUBJECT, faces.clean(info.subject, &replaced).c_str());
    cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_KEYWORDS, keywords.c_str());
    cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_CREATOR, "Clipwren");
    std::size_t pages = 0;
    {
        // The faces are moved away here, so the clean() calls for the metadata have to come
        // before.
        Layout layout(std::move(faces), pdf, [&](Layout& l, cairo_t* cr, std::size_t n) {
            std::string number = std::to_string(n) + " / " + std::to_string(std::max(total, n));
            float w = l.faces().width(number, false, false, 8.5f);
            cairo_set_source_rgb(cr, kPageNumber.r, kPageNumber.g, kPageNumber.b);
            // Centred on the 210 mm wide page: a number 10 mm wide starts at 105 - 5 = 100, with
            // its baseline 12 mm above the lower edge.
            l.draw_text(cr, number, {}, 8.5f, 105 - w / 2, 297 - 12);
        });
        walk(layout, doc, loader);
        // Sends out the last page with its number and releases the context; it must come before
        // the surface is finished.
        layout.finish();
        pages = layout.page_count();
        replaced += layout.replaced();
    }
    // Finishing writes the rest of the file through write_out(), so the status and sink.failed are
    // final only after it, and `sink` must still be alive here.
    cairo_surface_finish(pdf);
    cairo_status_t status = cairo_surface_status(pdf);
    cairo_surface_destroy(pdf);
    if (sink.failed) return err(std::string("could not write the PDF"));
    if (status != CAIRO_STATUS_SUCCESS) return err(std::string("could not write the PDF: ") + cairo_status_to_string(status));
    return Rendered{pages, replaced};
}

}  // namespace clipwren::exports::pdf

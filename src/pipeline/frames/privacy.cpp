/*
 * Finds faces, webcam insets and other regions to hide in the stored screenshots and paints over
 * them. For each frame, a vision model and a local face detector search an untouched backup, and
 * their findings are combined; a frame the model could not judge is hidden whole. Once all checks
 * are done, the webcam boxes of the whole set are compared to find one steady position, which also
 * covers frames where the model missed it. Painting then starts from the backups and overwrites
 * the frame files. Regions are percentages of the picture, so boxes found on a shrunken copy fit
 * the full-size one.
 */
#include "pipeline/frames/privacy.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <future>
#include <system_error>

#include "jobs/runner.hpp"
#include "pipeline/frames/faces.hpp"
#include "pipeline/frames/understanding.hpp"
#include "pipeline/frames/frames.hpp"
#include "pipeline/frames/vision.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/shown.hpp"
#include "util/bounded.hpp"
#include "util/files.hpp"
#include "util/image.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace clipwren::pipeline::data {
// Encoded picture that apply decodes and draws over faces and webcams in logo mode.
extern const unsigned char cover_mark[];
extern const std::size_t cover_mark_size;
}  // namespace clipwren::pipeline::data

namespace clipwren::pipeline::frames::privacy {

namespace fs = std::filesystem;
using ai::types::ProviderError;
using ai::types::ProviderResult;
using jobs::model::HideFaces;
using jobs::runner::StageCtx;
using jobs::runner::StageError;
using jobs::runner::StageResult;
using json::Error;
using json::Reader;
using json::Value;

// --- the region search ---------------------------------------------------------

namespace {

// The member is a template argument, so one function body serves all four corners and each use is
// still a plain function that fits the field table. Range is not checked here; to_percent and
// sanitise deal with odd numbers.
template <double RegionReply::*F>
Result<void, Error> read_coordinate(const Reader& r, const Value& v, RegionReply& out) {
    CW_TRY_ASSIGN(out.*F, json::read_f64(r, v));
    return ok_v;
}

// Keys of one region object. The corners are pixels of the picture that was sent, and may come in
// either order.
const json::Field<RegionReply> kRegionFields[] = {
    {{"label", true, true},
     [](const Reader& r, const Value& v, RegionReply& out) -> Result<void, Error> {
         CW_TRY_ASSIGN(out.label, json::read_string(r, v));
         return ok_v;
     }},
    {{"x1", true, true}, read_coordinate<&RegionReply::x1>},
    {{"y1", true, true}, read_coordinate<&RegionReply::y1>},
    {{"x2", true, true}, read_coordinate<&RegionReply::x2>},
    {{"y2", true, true}, read_coordinate<&RegionReply::y2>},
};

struct LocateReply {
    std::vector<RegionReply> regions;
};

const json::Field<LocateReply> kLocateFields[] = {
    {{"regions", true, true},
     [](const Reader& r, const Value& v, LocateReply& out) -> Result<void, Error> {
         if (!v.is_array()) return err(r.fail(v, json::invalid_type(v, "a sequence")));
         for (const auto& item : v.items()) {
             RegionReply one;
             // One malformed region fails the whole reply, which makes locate move on to its next
             // attempt instead of working with a partial list.
             CW_TRY(json::read_record(r, item, "RegionReply", kRegionFields, one));
             out.regions.push_back(std::move(one));
         }
         return ok_v;
     }},
};

}  // namespace

// An empty region list is a success and means nothing was found; only text that does not fit the
// expected shape is an error.
Result<std::vector<RegionReply>, std::string> parse_locate(std::string_view text) {
    auto read = json::read_text<LocateReply>(text, [](const Reader& rd, const Value& v) -> json::JsonResult<LocateReply> {
        LocateReply out;
        CW_TRY(json::read_record(rd, v, "LocateReply", kLocateFields, out));
        return out;
    });
    if (!read.ok()) return err(read.error().text());
    return std::move(read).value().regions;
}

// Turns two opposite corners in pixels into a percentage box, whichever corner comes first. With W
// = 1280, x1 = 640 and x2 = 320 give x = 25 and w = 25. A size of zero counts as 1 to avoid
// dividing by zero.
Region to_percent(const RegionReply& r, std::uint32_t W, std::uint32_t H) {
    const double w = W == 0 ? 1.0 : double(W), h = H == 0 ? 1.0 : double(H);
    // If one value is NaN both helpers pick the other, so the box gets no extent and sanitise
    // drops it as too small. If both are NaN, the result is NaN and sanitise drops that too.
    auto lo = [](double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); };
    auto hi = [](double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); };
    const double left = lo(r.x1, r.x2), right = hi(r.x1, r.x2), top = lo(r.y1, r.y2), bottom = hi(r.y1, r.y2);
    return Region{left / w * 100.0, top / h * 100.0, (right - left) / w * 100.0, (bottom - top) / h * 100.0};
}

std::optional<Finding> sanitise(const Region& box, std::string_view label) {
    // This has to come before the size test: comparisons with NaN are false, so a NaN width would
    // pass as large enough.
    if (!std::isfinite(box.x) || !std::isfinite(box.y) || !std::isfinite(box.w) || !std::isfinite(box.h)) {
        return std::nullopt;
    }
    if (box.w < 1.5 || box.h < 1.5) return std::nullopt;
    Region r;
    // The start is held to 99 so that at least one percent remains for the extent. A box at x = 95
    // with w = 20 keeps its start and is cut to w = 5.
    r.x = std::min(std::max(box.x, 0.0), 99.0);
    r.y = std::min(std::max(box.y, 0.0), 99.0);
    r.w = std::min(box.w, 100.0 - r.x);
    r.h = std::min(box.h, 100.0 - r.y);
    // Labels are matched exactly; whatever is not "face" or "webcam" is still covered, as Other.
    const Kind kind = label == "face" ? Kind::Face : label == "webcam" ? Kind::Webcam : Kind::Other;
    return Finding{kind, r};
}

Result<ai::types::CompletionRequest, std::string> request(std::string image_base64, std::uint32_t width,
                                                          std::uint32_t height, bool hide_faces, float temperature,
                                                          const std::string& extra, std::uint32_t max_tokens) {
    nlohmann::json vars = {{"width", width}, {"height", height}, {"hide_faces", hide_faces}, {"extra", extra}};
    CW_TRY_ASSIGN(auto text, frames::vision::render("frame_locate", vars));
    return frames::vision::request(std::move(image_base64), std::move(text), "regions", frames::vision::frame_regions_schema(),
                           temperature, max_tokens);
}

namespace {

// The first 300 characters, line feeds as spaces.
std::string excerpt(std::string_view text) {
    std::string out = text::lossy_utf8(unicode::take_chars(text, 300));
    // Line feeds would break the log entry into several lines.
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

}  // namespace

// Goes through kLocateAttempts in order, each with its own temperature and token limit, and
// returns the first reply that parses, even if it lists no regions. If none does, the caller gets
// the error of the last attempt.
ProviderResult<Findings> locate(const frames::vision::Route& route, const Ask& ask, const std::string& image_base64,
                                std::uint32_t width, std::uint32_t height) {
    ProviderError last = ProviderError::bad_output("no attempt made");
    for (const auto& attempt : kLocateAttempts) {
        auto req = request(image_base64, width, height, ask.hide_faces, attempt.temperature, ask.extra,
                           attempt.max_tokens);
        // A prompt that cannot be built ends the search at once, since the next attempt would use
        // the same template and values.
        if (!req.ok()) return err(ProviderError::other(req.error()));
        auto reply = route.complete(std::move(req).value());
        if (!reply.ok()) {
            // Some provider errors make further attempts pointless; these go straight to the
            // caller, and the rest are only remembered.
            if (frames::vision::ends_attempts(reply.error())) return err(std::move(reply).error());
            last = std::move(reply).error();
            continue;
        }
        const auto& text = reply->text;
        auto parsed = parse_locate(text);
        if (!parsed.ok()) {
            log::warn("pipeline::frames::privacy", "face check: unparseable reply (finish: {}, {} chars, limit {} tokens): {}",
                      shown::for_log(reply->finish_reason.value_or("none given")), unicode::char_count(text),
                      attempt.max_tokens, excerpt(text));
            last = ProviderError::bad_output("unparseable reply: " + parsed.error());
            continue;
        }
        Findings out;
        for (const auto& r : parsed.value()) {
            // The limit counts regions that were kept, so those dropped by sanitise do not use it
            // up.
            if (out.size() >= kMaxRegions) break;
            if (auto f = sanitise(to_percent(r, width, height), r.label)) out.push_back(*f);
        }
        return out;
    }
    return err(std::move(last));
}

namespace {

struct Located {
    Findings findings;
    // The model could not answer; nothing it might have found is known.
    bool fell_back = false;
};

// Separates two kinds of failure: an error that ends the attempts is returned, while any other
// becomes an empty result with fell_back set. That flag lets check tell "nothing there" from "no
// answer" and hide the frame.
ProviderResult<Located> search(const frames::vision::Route& route, const Ask& ask, const std::string& image_base64,
                               std::uint32_t width, std::uint32_t height) {
    auto found = locate(route, ask, image_base64, width, height);
    if (found.ok()) return Located{std::move(found).value(), false};
    if (frames::vision::ends_attempts(found.error())) return err(std::move(found).error());
    log::warn("pipeline::frames::privacy", "face check by the model failed ({}); using the local face detector for this frame",
              shown::for_log(found.error().user_message()));
    return Located{{}, true};
}

}  // namespace

// Drops the fell_back flag, so an empty list here can mean either that nothing was found or that
// the model gave no usable answer.
ProviderResult<Findings> locate_or_fallback(const frames::vision::Route& route, const Ask& ask,
                                            const std::string& image_base64, std::uint32_t width,
                                            std::uint32_t height) {
    CW_TRY_ASSIGN(auto located, search(route, ask, image_base64, width, height));
    return std::move(located.findings);
}

// --- combining --------------------------------------------------------------------

namespace {

// Boxes that merely share an edge do not overlap: spans 0 to 10 and 10 to 20 give ix = 0.
bool overlaps(const Region& a, const Region& b) {
    const double ix = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
    const double iy = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
    return ix > 0 && iy > 0;
}

}  // namespace

// Lets the local detector's faces replace the model's where they overlap. Model faces the detector
// did not find stay, as do webcam and other findings.
void merge_detected(Findings& findings, const std::vector<Region>& faces) {
    if (faces.empty()) return;
    // Removal comes before the additions; the other way round, the new faces would overlap
    // themselves and be erased again.
    std::erase_if(findings, [&](const Finding& f) {
        return f.first == Kind::Face &&
               std::any_of(faces.begin(), faces.end(), [&](const Region& local) { return overlaps(f.second, local); });
    });
    for (const auto& face : faces) {
        // Adds a quarter of the face's size on each side, within the picture: x = 40, w = 8
        // becomes x = 38, w = 12. block_of later adds its own margin on top of this.
        const double dx = face.w * 25.0 / 100.0, dy = face.h * 25.0 / 100.0;
        Region g;
        g.x = std::max(face.x - dx, 0.0);
        g.y = std::max(face.y - dy, 0.0);
        g.w = std::min(face.w + 2 * dx, 100.0 - g.x);
        g.h = std::min(face.h + 2 * dy, 100.0 - g.y);
        findings.emplace_back(Kind::Face, g);
    }
}

// Tells check whether an empty search result is believable for this frame, from the frame type or
// from words in the caption.
bool looks_like_person(const writing::frames::FrameRecord& record) {
    if (record.frame_type && *record.frame_type == "person_talking") return true;
    // With no caption the reference is bound to a temporary empty string, which lives as long as
    // the reference does.
    const std::string& caption = record.caption ? *record.caption : std::string();
    const std::string lower = unicode::to_lower(caption);
    // These are substring searches, so the spaces matter: " face" does not match "interface", and
    // "man " does not match "manage".
    for (const char* word : {"person", "speaker", "presenter", "man ", "woman", " face", "camera", "webcam", "people",
                             "portrait", "headshot"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// Shared area divided by joint area, from 0 to 1. Two 20 by 20 boxes shifted by 5 share 300 of
// 500, which gives 0.6.
double iou(const Region& a, const Region& b) {
    const double ix = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
    const double iy = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
    // Without this, boxes apart in both directions would have two negative extents whose product
    // looks like a shared area.
    if (ix <= 0 || iy <= 0) return 0.0;
    return ix * iy / (a.w * a.h + b.w * b.h - ix * iy);
}

// Needs at least one value. For an even count it takes the upper of the two middle values, so 10
// and 12 give 12.
double median(std::vector<double> values) {
    std::stable_sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Finds where the webcam sits through most of the video. It expects one entry per frame, empty
// where no webcam was seen, because the 60 percent share is measured against all frames: of 10
// frames, 6 must agree, and never fewer than 2.
std::optional<Region> stable_box(const std::vector<std::optional<Region>>& candidates) {
    const std::size_t F = candidates.size();
    std::vector<Region> boxes;
    for (const auto& c : candidates) {
        if (c) boxes.push_back(*c);
    }
    const std::size_t n = boxes.size();
    if (n < 2 || n * 100 < F * 60) return std::nullopt;
    std::vector<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::size_t> group;
        for (std::size_t j = 0; j < n; ++j) {
            // Each box in turn acts as the centre of a group of boxes similar to it, itself
            // included. On equal size the later group wins.
            if (iou(boxes[i], boxes[j]) >= 0.5) group.push_back(j);
        }
        if (group.size() >= best.size()) best = std::move(group);
    }
    // The share is tested again for the group, since many boxes may still be scattered: 8 boxes in
    // 10 frames that split into two groups of 4 give no steady position.
    if (best.size() < 2 || best.size() * 100 < F * 60) return std::nullopt;
    // The median is taken for each coordinate separately, so a few stray values do not shift the
    // box, and the result need not equal any single one of them.
    auto coordinate = [&](double Region::*c) {
        std::vector<double> v;
        for (std::size_t j : best) v.push_back(boxes[j].*c);
        return median(std::move(v));
    };
    return Region{coordinate(&Region::x), coordinate(&Region::y), coordinate(&Region::w), coordinate(&Region::h)};
}

// --- covering -------------------------------------------------------------------

namespace {

// Converting a double outside the target range is undefined behaviour, hence the clamp before the
// cast.
std::uint32_t to_u32(double v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0)); }

}  // namespace

// Turns a percentage box into pixels with a margin of 35 percent of its size per side for faces
// and 8 for the rest. A face at x = 40, w = 10 in a picture 1000 wide grows to x = 36.5, w = 17,
// so left is 365 and width 170. A box of the full picture stays the full picture.
Block block_of(Kind kind, const Region& r, std::uint32_t W, std::uint32_t H) {
    const double p = kind == Kind::Face ? 35.0 : 8.0;
    const double dx = p * r.w / 100.0, dy = p * r.h / 100.0;
    const double x = std::max(r.x - dx, 0.0), y = std::max(r.y - dy, 0.0);
    const double w = std::min(r.w + 2 * dx, 100.0 - x), h = std::min(r.h + 2 * dy, 100.0 - y);
    Block b;
    // The start is rounded down and the size up, so rounding does not shave off the edge of what
    // must be hidden.
    b.left = to_u32(std::floor(x / 100.0 * W));
    b.top = to_u32(std::floor(y / 100.0 * H));
    // The comparison keeps the unsigned subtraction from wrapping round; the minimum of 1 below
    // spares the image functions an empty block.
    const std::uint32_t room_w = b.left >= W ? 0 : W - b.left;
    const std::uint32_t room_h = b.top >= H ? 0 : H - b.top;
    b.width = std::max<std::uint32_t>(std::min(to_u32(std::ceil(w / 100.0 * W)), room_w), 1);
    b.height = std::max<std::uint32_t>(std::min(to_u32(std::ceil(h / 100.0 * H)), room_h), 1);
    return b;
}

// Covers one finding in place. Logo mode gives faces and webcams a flat fill with the mark on top;
// Other findings, and all findings in the remaining modes, are turned into coarse tiles.
void apply(image::Image& rgba, const Finding& finding, HideFaces mode) {
    const Block b = block_of(finding.first, finding.second, rgba.width, rgba.height);
    if (mode == HideFaces::logo && finding.first != Kind::Other) {
        image::Image fill = image::Image::blank(b.width, b.height, 4);
        for (std::size_t i = 0; i < fill.pixels.size(); i += 4) std::copy(kFill, kFill + 4, fill.pixels.begin() + i);
        // The fill goes down before the mark is decoded, so the region is already hidden if
        // decoding fails or the block is too small for a mark.
        image::replace(rgba, fill, b.left, b.top);
        auto mark = image::decode(std::string_view(reinterpret_cast<const char*>(data::cover_mark), data::cover_mark_size));
        if (!mark.ok()) return;
        // The mark is a square of 86 percent of the shorter side, centred: in a block of 170 by
        // 100 it is 86 wide and starts 42 from the left and 7 from the top.
        const auto side = static_cast<std::uint32_t>(std::floor(0.86 * double(std::min(b.width, b.height))));
        if (side <= 7) return;
        const image::Image scaled = image::resize(image::to_rgba(mark.value()), side, side, image::Filter::lanczos3);
        image::blend(rgba, scaled, std::int64_t(b.left) + (b.width - side) / 2, std::int64_t(b.top) + (b.height - side) / 2);
        return;
    }
    // Scaling down to a few pixels discards the detail, and scaling up with the nearest filter
    // gives flat tiles. A block of 170 by 100 has cells of 16 and shrinks to 10 by 6; small blocks
    // keep cells of at least 8.
    const std::uint32_t cell = std::max<std::uint32_t>(8, std::min(b.width, b.height) / 6);
    const image::Image part = image::crop(rgba, std::min(b.left, rgba.width), std::min(b.top, rgba.height), b.width, b.height);
    const image::Image tiles = image::resize(part, std::max<std::uint32_t>(1, b.width / cell),
                                             std::max<std::uint32_t>(1, b.height / cell), image::Filter::triangle);
    image::replace(rgba, image::resize(tiles, b.width, b.height, image::Filter::nearest), b.left, b.top);
}

Result<void, std::string> save_jpeg(const image::Image& rgba, const fs::path& path) {
    CW_TRY_ASSIGN(auto bytes, image::encode_jpeg(image::to_rgb(rgba), 90));
    return files::write_bytes(path, bytes);
}

// --- the pass ---------------------------------------------------------------------

namespace {

struct Check {
    Findings findings;
    bool unchecked = false;  // the model could not answer; hidden whole
};

std::string name_of(const fs::path& p) { return p.filename().string(); }

// Produces the findings for one frame without changing the frame file. It is run as a task by the
// pass below and takes what it needs as arguments, not from the stage context.
Result<Check, StageError> check(const frames::vision::Route& route, const Ask& ask, HideFaces mode, const fs::path& dir,
                                const writing::frames::FrameRecord& record) {
    auto file = frames::record_file(dir, record);
    if (!file) return err(StageError::fatal("could not read a frame: the record " + record.id + " names no frame file"));
    const fs::path original = dir / "frames_original" / name_of(*file);
    std::error_code ec;
    // An existing backup is never replaced: run overwrites the frame file with the covered
    // picture, so on a repeated pass only the backup still shows the original.
    if (!fs::exists(original, ec)) {
        // Trusted once it exists, so it appears only whole: a crash mid-copy
        // leaves a temporary file, never a torn original.
        auto frame = files::read_bytes(*file);
        if (!frame.ok()) return err(StageError::fatal("could not back up a frame: " + frame.error()));
        auto saved = files::write_bytes(original, frame.value());
        if (!saved.ok()) return err(StageError::fatal("could not back up a frame: " + saved.error()));
    }
    auto bytes = files::read_bytes(original);
    if (!bytes.ok()) return err(StageError::fatal(bytes.error()));
    const std::string shrunk = frames::understanding::shrink_for_vision(bytes.value());
    auto size = image::dimensions(shrunk);
    if (!size.ok()) return err(StageError::fatal("could not read a frame: " + size.error()));
    // The size is that of the shrunken picture, because the model's pixel coordinates refer to the
    // picture it is sent.
    const auto [w, h] = size.value();
    const std::string b64 = base64::encode(shrunk);

    // The local search runs while the model is asked: it costs the time of
    // the slower of the two, not of both.
    using LocalFaces = Result<std::optional<std::vector<Region>>, StageError>;
    // A future from std::async waits in its destructor, so even an early error return below lasts
    // until the local search has ended.
    std::future<LocalFaces> local;
    if (mode != HideFaces::off) {
        local = std::async(std::launch::async, [original]() -> LocalFaces {
            auto again = files::read_bytes(original);
            if (!again.ok()) return err(StageError::fatal(again.error()));
            auto picture = image::decode(again.value());
            // A picture that cannot be decoded here counts as no local result, and the model's
            // findings stand alone; a failing detector, in contrast, is an error.
            if (!picture.ok()) return std::optional<std::vector<Region>>();
            auto found = frames::faces::detect(picture.value());
            if (!found.ok()) return err(StageError::fatal("internal error: the face detector failed: " + found.error()));
            return std::optional<std::vector<Region>>(std::move(found).value());
        });
    }

    auto outcome = search(route, ask, b64, w, h);
    if (!outcome.ok()) return err(StageError::fatal(outcome.error().user_message()));
    Located located = std::move(outcome).value();

    if (local.valid()) {
        auto found = local.get();
        if (!found.ok()) return err(std::move(found).error());
        if (found.value()) merge_detected(located.findings, *found.value());
    }

    const bool person = looks_like_person(record);
    auto nothing_found = [&] {
        return std::none_of(located.findings.begin(), located.findings.end(),
                            [](const Finding& f) { return f.first == Kind::Face || f.first == Kind::Webcam; });
    };
    // Asks up to two more times when the record suggests a person but no face or webcam was found.
    // Each answer replaces the previous one whole, fell_back included. No local face is lost by
    // this, since any would have been merged as a Face and kept the loop from running.
    for (int repeat = 0; repeat < 2 && person && mode != HideFaces::off && nothing_found(); ++repeat) {
        auto next = search(route, ask, b64, w, h);
        if (!next.ok()) return err(StageError::fatal(next.error().user_message()));
        located = std::move(next).value();
    }
    Check out;
    if (person && mode != HideFaces::off && nothing_found()) {
        log::warn("pipeline::frames::privacy", "no face found in frame {} although it shows a person; hiding the whole frame",
                  record.id);
        located.findings.emplace_back(Kind::Face, Region{0, 0, 100, 100});
    }
    out.findings = std::move(located.findings);
    if (located.fell_back) {
        // Nobody knows what the model would have found: hide it all.
        out.unchecked = true;
        // Face gives the fill and mark in logo mode; with face hiding off, Other leads to tiles.
        // Both cover the entire frame.
        out.findings.emplace_back(mode == HideFaces::off ? Kind::Other : Kind::Face, Region{0, 0, 100, 100});
    }
    return out;
}

}  // namespace

// Works in two passes, because the steady webcam position is known only after every frame has been
// checked. Painting starts only when all checks have succeeded.
StageResult run(const frames::vision::Route& route, StageCtx& ctx, const std::vector<writing::frames::FrameRecord>& records) {
    const auto& options = ctx.job.options;
    const HideFaces mode = options.hide_faces;
    const Ask ask{mode != HideFaces::off, options.screenshot_prompt.value_or("")};
    std::error_code ec;
    fs::create_directories(ctx.dir / "frames_original", ec);
    if (ec) return err(StageError::fatal(ec.message()));

    const std::size_t n = records.size();
    // Results are stored by record index, so the order in which checks finish does not matter.
    std::vector<std::optional<Check>> slots(n);
    // Each check owns copies of what it reads: after the first error the
    // checks still in flight are abandoned and may outlive the pass.
    tasks::Bounded<Result<Check, StageError>> checks(
        n, frames::vision::width(ctx.job), [route, ask, mode, dir = ctx.dir, records](std::size_t i) {
            return check(route, ask, mode, dir, records[i]);
        });
    for (std::size_t done = 1; auto next = checks.next(); ++done) {
        // A check cut short by a pause or cancel found nothing: none of them is used.
        if (ctx.stop_requested()) return err(StageError::interrupted());
        // There are two layers of failure: the task itself may fail, which is reported with the
        // frame's id, or check may return its own stage error, which is passed on as it is.
        if (!next->value.ok()) {
            return err(StageError::fatal(fmt::format("could not check frame {}: {}", records[next->index].id,
                                                     next->value.error())));
        }
        auto checked = std::move(next->value).value();
        if (!checked.ok()) return err(std::move(checked).error());
        slots[next->index] = std::move(checked).value();
        ctx.report(double(done) / double(n), fmt::format("checking screenshots {}/{}", done, n));
    }

    // Last stop test before frame files are overwritten; the painting loop below has none and runs
    // through to its end or its first error.
    if (ctx.stop_requested()) return err(StageError::interrupted());

    std::vector<std::optional<Region>> webcams;
    for (const auto& slot : slots) {
        // Only the first webcam of a frame counts, and a frame without one still adds an empty
        // entry, which stable_box needs to work out the share.
        std::optional<Region> first;
        if (slot) {
            for (const auto& f : slot->findings) {
                if (f.first == Kind::Webcam) {
                    first = f.second;
                    break;
                }
            }
        }
        webcams.push_back(first);
    }
    const std::optional<Region> steady = mode != HideFaces::off ? stable_box(webcams) : std::nullopt;

    std::size_t edited = 0, unchecked = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto file = frames::record_file(ctx.dir, records[i]);
        if (!file) return err(StageError::transient("could not read a frame: the record names no frame file"));
        const fs::path original = ctx.dir / "frames_original" / name_of(*file);
        // Painting starts from the backup, so a repeated pass does not lay new covers over old
        // ones.
        auto decoded = image::decode_file(original);
        if (!decoded.ok()) return err(StageError::transient("could not read a frame: " + decoded.error()));
        image::Image picture = image::to_rgba(decoded.value());
        const Findings findings = slots[i] ? slots[i]->findings : Findings{};
        for (const auto& f : findings) apply(picture, f, mode);
        if (steady) {
            // A frame whose own webcam box largely agrees with the steady one is already covered.
            // If 7 of 10 frames show the webcam in one place, the other 3 get the steady box here.
            const bool matched = std::any_of(findings.begin(), findings.end(), [&](const Finding& f) {
                return f.first == Kind::Webcam && iou(f.second, *steady) >= 0.5;
            });
            if (!matched) apply(picture, {Kind::Webcam, *steady}, mode);
        }
        if (!findings.empty() || steady) ++edited;
        if (slots[i] && slots[i]->unchecked) ++unchecked;
        // Frames without findings are written too, which replaces any cover left in the file by an
        // earlier pass.
        auto saved = save_jpeg(picture, *file);
        if (!saved.ok()) return err(StageError::transient("could not save a frame: " + saved.error()));
    }
    std::string message = fmt::format("screenshots checked, {} of {} edited", edited, n);
    if (unchecked > 0) {
        message += fmt::format("; the vision model could not check {} of them, so they are hidden whole", unchecked);
    }
    ctx.report(1.0, message);
    return ok_v;
}

}  // namespace clipwren::pipeline::frames::privacy

/*
 * Turns the scene times of scenes.json into a small set of screenshots and the records that
 * describe them. The stage empties the still folders, has ffmpeg write a JPEG per scene, measures
 * each one, chooses among them, deletes the files not chosen and stores the records in frames.json
 * and then in the database. The choosing steps hand on positions in one samples vector rather than
 * copies, so that vector must not be reordered or shortened between them. The JSON writer and the
 * reader's field table name the same nine keys and have to change together.
 */
#include "pipeline/frames/frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <system_error>

#include "jobs/runner.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/ingest/probe.hpp"
#include "proc/mod.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/files.hpp"
#include "util/image.hpp"
#include "util/json.hpp"

namespace clipwren::pipeline::frames {

namespace fs = std::filesystem;
using json::Error;
using json::Reader;
using json::Value;
using writing::frames::FrameRecord;

// --- records and frames.json ---------------------------------------------------

std::string still_id(int64_t timestamp_ms) { return fmt::format("f{:08}", timestamp_ms); }

// The slash is fixed text and not a path join, because is_safe_record compares a record's path
// with this exact string.
std::string frame_path(std::string_view id) { return fmt::format("frames/{}.jpg", id); }

std::string dhash_text(uint64_t hash) { return fmt::format("{:016x}", hash); }

double round_sharpness(double value) {
    if (!std::isfinite(value)) return 0.0;
    // Example: 12.345 becomes 123.45, rounds to 123 and gives 12.3.
    const double r = std::round(value * 10.0) / 10.0;
    // A finite value near the top of the double range overflows to infinity in the multiplication
    // by 10, so the result needs a check of its own.
    return std::isfinite(r) ? r : 0.0;
}

namespace {

// Keeps an absent text apart from an empty one: the first becomes null, the second an empty pair
// of quotes.
void append_optional_string(std::string& out, const std::optional<std::string>& s) {
    if (s) {
        json::append_string(out, *s);
    } else {
        out += "null";
    }
}

}  // namespace

std::string frames_json(const std::vector<FrameRecord>& records) {
    if (records.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        out += "  {\n    \"id\": ";
        json::append_string(out, r.id);
        out += ",\n    \"timestamp_ms\": ";
        json::append_int(out, r.timestamp_ms);
        out += ",\n    \"path\": ";
        json::append_string(out, r.path);
        out += ",\n    \"dhash\": ";
        json::append_string(out, r.dhash);
        out += ",\n    \"sharpness\": ";
        json::append_double(out, r.sharpness);
        out += ",\n    \"caption\": ";
        append_optional_string(out, r.caption);
        out += ",\n    \"frame_type\": ";
        append_optional_string(out, r.frame_type);
        out += ",\n    \"visible_text\": ";
        append_optional_string(out, r.visible_text);
        out += ",\n    \"usefulness\": ";
        if (r.usefulness) {
            json::append_double(out, *r.usefulness);
        } else {
            out += "null";
        }
        out += "\n  }";
        // JSON allows no comma after the last element, so the last record goes without.
        if (i + 1 < records.size()) out += ',';
        out += '\n';
    }
    out += ']';
    return out;
}

namespace {

Result<void, Error> set_string(const Reader& r, const Value& v, std::string& out) {
    CW_TRY_ASSIGN(out, json::read_string(r, v));
    return ok_v;
}

Result<void, Error> set_optional(const Reader& r, const Value& v, std::optional<std::string>& out) {
    CW_TRY_ASSIGN(out, json::read_optional<std::string>(r, v, json::read_string));
    return ok_v;
}

// The key names must match those frames_json writes, or a file of our own would not read back. The
// flags are true for the five values that the stage fills in for every still and false for the
// four that are optional in FrameRecord.
const json::Field<FrameRecord> kRecordFields[] = {
    {{"id", true, true}, [](const Reader& r, const Value& v, FrameRecord& f) { return set_string(r, v, f.id); }},
    {{"timestamp_ms", true, true},
     [](const Reader& r, const Value& v, FrameRecord& f) -> Result<void, Error> {
         CW_TRY_ASSIGN(f.timestamp_ms, json::read_i64(r, v));
         return ok_v;
     }},
    {{"path", true, true}, [](const Reader& r, const Value& v, FrameRecord& f) { return set_string(r, v, f.path); }},
    {{"dhash", true, true}, [](const Reader& r, const Value& v, FrameRecord& f) { return set_string(r, v, f.dhash); }},
    {{"sharpness", true, true},
     [](const Reader& r, const Value& v, FrameRecord& f) -> Result<void, Error> {
         CW_TRY_ASSIGN(f.sharpness, json::read_f64(r, v));
         return ok_v;
     }},
    {{"caption", false, false},
     [](const Reader& r, const Value& v, FrameRecord& f) { return set_optional(r, v, f.caption); }},
    {{"frame_type", false, false},
     [](const Reader& r, const Value& v, FrameRecord& f) { return set_optional(r, v, f.frame_type); }},
    {{"visible_text", false, false},
     [](const Reader& r, const Value& v, FrameRecord& f) { return set_optional(r, v, f.visible_text); }},
    {{"usefulness", false, false},
     [](const Reader& r, const Value& v, FrameRecord& f) -> Result<void, Error> {
         CW_TRY_ASSIGN(f.usefulness, json::read_optional<double>(r, v, json::read_f64));
         return ok_v;
     }},
};

}  // namespace

// Reads all or nothing: the first element that fails ends the whole read with its error, so no
// caller gets a shortened list.
Result<std::vector<FrameRecord>, std::string> parse_frames(std::string_view text) {
    auto read = json::read_text<std::vector<FrameRecord>>(
        text, [](const Reader& rd, const Value& v) -> json::JsonResult<std::vector<FrameRecord>> {
            if (!v.is_array()) return err(rd.fail(v, json::invalid_type(v, "a sequence")));
            std::vector<FrameRecord> out;
            out.reserve(v.items().size());
            for (const auto& item : v.items()) {
                FrameRecord rec;
                CW_TRY(json::read_record(rd, item, "FrameRecord", kRecordFields, rec));
                out.push_back(std::move(rec));
            }
            return out;
        });
    if (!read.ok()) return err(read.error().text());
    return std::move(read).value();
}

// Lets nothing but a known prefix and ASCII digits through, so no slash or dot of an id can reach
// a file name. For f00012500 the digits are 00012500 and the path has to be frames/f00012500.jpg.
bool is_safe_record(const FrameRecord& r) {
    std::string_view id = r.id;
    std::string_view digits;
    if (id.starts_with("ai")) {
        digits = id.substr(2);
    } else if (id.starts_with("f")) {
        digits = id.substr(1);
    } else {
        return false;
    }
    // The largest int64_t has 19 digits, so no id made from a non-negative time is longer. The
    // empty case is tested here because all_of holds for an empty range and would accept a bare
    // "f" or "ai".
    if (digits.empty() || digits.size() > 19) return false;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return r.path == frame_path(id);
}

// Builds the file name from the id and not from r.path; is_safe_record has shown by then that both
// name the same file.
std::optional<fs::path> record_file(const fs::path& dir, const FrameRecord& r) {
    if (!is_safe_record(r)) return std::nullopt;
    return dir / "frames" / (r.id + ".jpg");
}

Result<void, std::string> write_frames(const fs::path& dir, const std::vector<FrameRecord>& records) {
    return files::write_bytes(dir / "frames.json", frames_json(records));
}

Result<std::vector<FrameRecord>, std::string> read_frames(const fs::path& dir) {
    CW_TRY_ASSIGN(auto bytes, files::read_bytes(dir / "frames.json"));
    return parse_frames(bytes);
}

// --- analysis and selection ----------------------------------------------------

Result<Analysis, std::string> analyse(const fs::path& still) {
    CW_TRY_ASSIGN(auto img, image::decode_file(still));
    image::Image grey = image::to_grey(img);
    // Sharpness depends on the scale, so wide stills are measured at one width, which lets
    // select_frames hold them against a fixed threshold. A still of 1280 x 720 is measured at 640
    // x 360; a narrower one is not enlarged.
    if (grey.width > 640) {
        grey = image::resize(grey, 640, image::scaled_height(grey.width, grey.height, 640), image::Filter::triangle);
    }
    Analysis a;
    const uint32_t w = grey.width, h = grey.height;
    // The filter needs a neighbour on all four sides. A picture under 3 pixels in either direction
    // has no inner pixel and keeps sharpness 0.0; without this test n could be zero, or w - 2
    // could wrap around as an unsigned number.
    if (w >= 3 && h >= 3) {
        double sum = 0.0, sq = 0.0;
        for (uint32_t y = 1; y + 1 < h; ++y) {
            const uint8_t* up = grey.at(0, y - 1);
            const uint8_t* row = grey.at(0, y);
            const uint8_t* down = grey.at(0, y + 1);
            for (uint32_t x = 1; x + 1 < w; ++x) {
                // Zero on flat areas and large, with either sign, at edges: four neighbours of 100
                // around a pixel of 110 give 400 - 440 = -40.
                const double l = double(up[x]) + double(down[x]) + double(row[x - 1]) + double(row[x + 1]) - 4.0 * row[x];
                sum += l;
                sq += l * l;
            }
        }
        const double n = double(w - 2) * double(h - 2);
        // The variance as the mean of the squares minus the square of the mean, which needs just
        // one pass over the pixels.
        a.sharpness = sq / n - (sum / n) * (sum / n);
    }
    // Nine columns give eight left-right comparisons per row, and eight rows of them fill the 64
    // bits. The size is fixed whatever the shape of the picture, so that equal bit positions of
    // two hashes mean the same place.
    const image::Image small = image::resize(grey, 9, 8, image::Filter::triangle);
    for (uint32_t y = 0; y < 8; ++y) {
        // A bit is 1 where the brightness falls from left to right; equal pixels give 0, so a
        // picture of one plain colour hashes to 0. Each shift moves the earlier bits up, which
        // puts the top left pair in the highest bit.
        for (uint32_t x = 0; x < 8; ++x) a.dhash = (a.dhash << 1) | (*small.at(x, y) > *small.at(x + 1, y) ? 1u : 0u);
    }
    return a;
}

namespace {

// The number of differing bits: 1011 and 0010 give 1001 after the XOR, a distance of 2.
int distance(uint64_t a, uint64_t b) { return std::popcount(a ^ b); }

// The IEEE 754 total order as an integer key (a NaN sorts above every number).
int64_t total_order_key(double d) {
    // Negative doubles have bit patterns that grow as the number falls. For these, bits >> 63 is
    // all ones, and the unsigned shift leaves a mask that flips everything but the sign, which
    // turns their order round; positive numbers pass unchanged. Comparing integers gives the sort
    // the strict order it requires, which < on doubles does not when a NaN is among them.
    auto bits = std::bit_cast<int64_t>(d);
    return bits ^ int64_t((uint64_t(bits >> 63)) >> 1);
}

// Highest sharpness first, stable.
void sort_sharpest_first(std::vector<std::size_t>& positions, const std::vector<FrameSample>& samples) {
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
        return total_order_key(samples[a].sharpness) > total_order_key(samples[b].sharpness);
    });
}

void sort_by_time(std::vector<std::size_t>& positions, const std::vector<FrameSample>& samples) {
    std::stable_sort(positions.begin(), positions.end(),
                     [&](std::size_t a, std::size_t b) { return samples[a].timestamp_ms < samples[b].timestamp_ms; });
}

}  // namespace

// Works in passes: sharp stills unlike the recently kept ones, then one still per look, then a
// refill with the others up to min_count, then the cap. min_count is a goal and not a promise: ten
// stills of one slide give one position, however many are asked for.
std::vector<std::size_t> select_frames(const std::vector<FrameSample>& samples, int64_t duration_ms,
                                       std::size_t min_count) {
    // 120 stills per hour of video, rounded up: 100 seconds give 3.33 and so 4. min_count can
    // raise the result, so that the cap does not cut below the minimum.
    double x = std::ceil(double(duration_ms) / 3600000.0 * 120.0);
    x = std::max(x, double(min_count));
    std::size_t cap = 0;
    // Casting a double that does not fit into size_t is undefined, so large values are caught
    // first. The limit itself can round up when turned into a double and then no longer fits,
    // hence >= and not >.
    if (x >= double(std::numeric_limits<std::size_t>::max())) {
        cap = std::numeric_limits<std::size_t>::max();
    } else if (x > 0) {
        cap = static_cast<std::size_t>(x);
    }

    std::vector<std::size_t> selected;
    std::vector<bool> taken(samples.size(), false);
    for (std::size_t p = 0; p < samples.size(); ++p) {
        // The negated >= also drops a NaN, which a plain < would let pass.
        if (!(samples[p].sharpness >= kMinSharpness)) continue;
        bool near = false;
        // Looks back from the newest kept still over at most kRecentCompared of them; the min
        // keeps the index from running below zero while fewer are kept.
        for (std::size_t k = 0; k < std::min(kRecentCompared, selected.size()); ++k) {
            if (distance(samples[p].dhash, samples[selected[selected.size() - 1 - k]].dhash) <= kNearDuplicateBits) {
                near = true;
                break;
            }
        }
        if (near) continue;
        selected.push_back(p);
        taken[p] = true;
    }

    // A slide that returns after six others passes the first pass; of
    // near-identical stills only the sharpest stays, so neither the cap
    // nor the reader gets the same picture twice.
    sort_sharpest_first(selected, samples);
    // The list runs from sharp to blurred here, so a still is only compared with ones at least as
    // sharp, and the weaker of a pair is the one to go. On a tie the earlier position stays, since
    // the sort is stable.
    std::vector<std::size_t> distinct;
    for (std::size_t p : selected) {
        if (std::all_of(distinct.begin(), distinct.end(), [&](std::size_t q) {
                return distance(samples[p].dhash, samples[q].dhash) > kNearDuplicateBits;
            })) {
            distinct.push_back(p);
        } else {
            // Keeps taken in step with selected. The refill looks at this still again, and its
            // sharper twin turns it away there.
            taken[p] = false;
        }
    }
    selected = std::move(distinct);

    // Stills below kMinSharpness are candidates here too, so a video that is blurred throughout
    // can still yield pictures.
    if (selected.size() < min_count) {
        std::vector<std::size_t> rest;
        for (std::size_t p = 0; p < samples.size(); ++p) {
            if (!taken[p]) rest.push_back(p);
        }
        sort_sharpest_first(rest, samples);
        for (std::size_t p : rest) {
            if (selected.size() >= min_count) break;
            // Tested against everything selected so far, including what this loop has added, so
            // the result stays free of near-duplicates even if that leaves it short of min_count.
            const bool distinct = std::all_of(selected.begin(), selected.end(), [&](std::size_t q) {
                return distance(samples[p].dhash, samples[q].dhash) > kNearDuplicateBits;
            });
            if (selected.empty() || distinct) selected.push_back(p);
        }
    }

    // Every selected still is distinct now: the cap keeps the sharpest scenes.
    if (selected.size() > cap) {
        sort_sharpest_first(selected, samples);
        // The cut takes the tail, so the order by sharpness must hold here, and the order by time
        // can only be made afterwards.
        selected.resize(cap);
    }
    sort_by_time(selected, samples);
    return selected;
}

// Cuts the video into equal slots and lets the stills compete within each. A slot without a still
// gives nothing, so fewer than `buckets` positions can come back. Example: 600000 ms in 10 buckets
// make slots of 60000 ms, and a still at 125000 ms lies at 2.08, in slot 2.
std::vector<std::size_t> thin_evenly(const std::vector<FrameSample>& samples, const std::vector<std::size_t>& selection,
                                     int64_t duration_ms, std::size_t buckets) {
    if (buckets == 0) return {};
    // An unknown duration arrives from run as 0. Using 1.0 keeps the divisions defined; stills
    // later than that then share the last bucket.
    const double d = duration_ms >= 2 ? double(duration_ms) : 1.0;
    const double width = d / double(buckets);
    std::vector<std::optional<std::size_t>> held(buckets);
    for (std::size_t p : selection) {
        const double slot = double(samples[p].timestamp_ms) / width;
        // The limits are tested on the double, as casting a negative or far too large value would
        // be undefined. A still at the very end of the video has slot == buckets and belongs to
        // the last one.
        std::size_t b = slot <= 0 ? 0 : slot >= double(buckets) ? buckets - 1 : static_cast<std::size_t>(slot);
        b = std::min(b, buckets - 1);
        // The strict comparison leaves the first of two equally sharp stills in place.
        if (!held[b] || samples[p].sharpness > samples[*held[b]].sharpness) held[b] = p;
    }
    std::vector<std::size_t> out;
    for (const auto& h : held) {
        if (h) out.push_back(*h);
    }
    sort_by_time(out, samples);
    return out;
}

// --- the stage -------------------------------------------------------------------

int64_t seek_time(int64_t scene_ms, int64_t duration_ms) {
    // In a video of 60000 ms, a scene at 10000 gives 10500, while one at 59700 gives 59800,
    // because 60200 would lie past the end. Several late scenes can thus end up at the same time,
    // which run has to allow for.
    return std::min(scene_ms + 500, std::max<int64_t>(duration_ms - 200, 0));
}

// The scale filter narrows wide pictures to 1280 and never enlarges; -2 derives an even height
// that keeps the proportions. The inner quotes stop ffmpeg from reading the comma as the start of
// another filter. -y lets a second scene with the same seek time overwrite the file instead of
// asking.
std::vector<std::string> still_args(int64_t seek_ms, const fs::path& video, const fs::path& still) {
    // Placed before -i, -ss makes ffmpeg seek in the input rather than decode and discard
    // everything up to that time. The zero padding carries meaning: 83005 ms must read 83.005, not
    // 83.5.
    return {"-y",        "-v", "error", "-ss", fmt::format("{}.{:03}", seek_ms / 1000, seek_ms % 1000),
            "-i",        video.string(),
            "-frames:v", "1",  "-vf",   "scale='min(1280,iw)':-2",
            "-q:v",      "3",  still.string()};
}

Result<void, std::string> reset_frame_folders(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir / "frames", ec);
    // Untouched copies of stills that no longer exist would be laid over the
    // new stills of the same name by the privacy pass.
    fs::remove_all(dir / "frames_original", ec);
    // What the removals reported is set aside; only a folder that cannot be made stops the stage.
    ec.clear();
    fs::create_directories(dir / "frames", ec);
    if (ec) return err(ec.message());
    return ok_v;
}

namespace {

// The scene times of scenes.json, in file order.
Result<std::vector<int64_t>, StageError> read_scenes(const fs::path& dir) {
    auto bytes = files::read_bytes(dir / "scenes.json");
    if (!bytes.ok()) return err(StageError::fatal(bytes.error()));
    auto parsed = json::read_text<std::vector<int64_t>>(
        bytes.value(), [](const Reader& rd, const Value& v) -> json::JsonResult<std::vector<int64_t>> {
            if (!v.is_array()) return err(rd.fail(v, json::invalid_type(v, "a sequence")));
            std::vector<int64_t> out;
            for (const auto& item : v.items()) {
                CW_TRY_ASSIGN(auto t, json::read_i64(rd, item));
                out.push_back(t);
            }
            return out;
        });
    if (!parsed.ok()) return err(StageError::fatal(parsed.error().text()));
    return std::move(parsed).value();
}

}  // namespace

// ffmpeg and scenes.json are looked up before reset_frame_folders deletes anything, so a run that
// cannot start leaves the earlier stills alone.
StageResult run(PipelineRunner& runner, StageCtx& ctx) {
    CW_TRY_ASSIGN(auto ffmpeg, runner.require(sidecar::Sidecar::ffmpeg));
    CW_TRY_ASSIGN(auto scenes, read_scenes(ctx.dir));
    const int64_t duration = ingest::probe::stored_duration_ms(ctx.dir).value_or(0);
    auto reset = reset_frame_folders(ctx.dir);
    if (!reset.ok()) return err(StageError::fatal(reset.error()));

    const fs::path video = ctx.dir / "video.mp4";
    std::vector<FrameSample> samples;
    const std::size_t n = scenes.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (ctx.stop_requested()) return err(StageError::interrupted());
        const int64_t s = seek_time(scenes[i], duration);
        const fs::path still = ctx.dir / "frames" / (still_id(s) + ".jpg");
        CW_TRY_ASSIGN(auto out, proc::run(ctx, proc::RunOpts{ffmpeg, still_args(s, video, still), false}, {}));
        std::error_code ec;
        // A scene that fails costs only its own still and not the stage. The file is looked for as
        // well, because ffmpeg can end with success and write nothing when the seek finds no
        // frame.
        if (out.success && fs::exists(still, ec)) {
            auto measured = analyse(still);
            if (measured.ok()) {
                samples.push_back({s, measured->sharpness, measured->dhash});
            } else {
                log::warn("pipeline::frames", "could not analyse frame at {} ms", s);
            }
        }
        // The stills make up the first 90 % of the progress, and scenes that failed count too:
        // four scenes report 0.225, 0.45, 0.675 and 0.9.
        ctx.report(double(i + 1) / double(std::max<std::size_t>(n, 1)) * 0.9);
    }
    // An empty scenes.json ends here as well.
    if (samples.empty()) return err(StageError::fatal("no frames could be extracted from this video"));

    // One still per full minute, so 7 min 30 s ask for 7, and anything under two minutes asks for
    // one. The max removes a negative duration before the cast to an unsigned type.
    std::size_t min_count = static_cast<std::size_t>(std::max<int64_t>(duration / 60000, 0));
    if (min_count < 2) min_count = 1;
    auto selection = select_frames(samples, duration, min_count);
    if (ctx.job.options.depth == jobs::model::Depth::fast && selection.size() >= 11) {
        selection = thin_evenly(samples, selection, duration, 10);
    }

    std::vector<bool> kept(samples.size(), false);
    for (std::size_t p : selection) kept[p] = true;
    // Kept or dropped is decided by time and not by position, because the file name comes from the
    // time. Two scenes with one seek time share a file, and going by position, the twin that was
    // not selected would delete the file of the one that was.
    std::vector<int64_t> kept_times;
    for (std::size_t p : selection) kept_times.push_back(samples[p].timestamp_ms);
    std::vector<FrameRecord> records;
    for (std::size_t p = 0; p < samples.size(); ++p) {
        const auto& sample = samples[p];
        const bool in_k = std::find(kept_times.begin(), kept_times.end(), sample.timestamp_ms) != kept_times.end();
        if (in_k) {
            // A twin of a still already recorded adds nothing, so the ids in frames.json stay
            // unique.
            const bool exists = std::any_of(records.begin(), records.end(),
                                            [&](const FrameRecord& r) { return r.timestamp_ms == sample.timestamp_ms; });
            if (exists) continue;
            FrameRecord r;
            r.id = still_id(sample.timestamp_ms);
            r.timestamp_ms = sample.timestamp_ms;
            r.path = frame_path(r.id);
            r.dhash = dhash_text(sample.dhash);
            r.sharpness = round_sharpness(sample.sharpness);
            records.push_back(std::move(r));
        } else {
            std::error_code ec;
            fs::remove(ctx.dir / "frames" / (still_id(sample.timestamp_ms) + ".jpg"), ec);
        }
    }
    // The samples follow the order of scenes.json, which nothing here requires to be ascending.
    std::stable_sort(records.begin(), records.end(),
                     [](const FrameRecord& a, const FrameRecord& b) { return a.timestamp_ms < b.timestamp_ms; });

    auto written = write_frames(ctx.dir, records);
    if (!written.ok()) return err(StageError::fatal(written.error()));
    auto stored = ctx.db.replace_frames(ctx.job.id, records);
    if (!stored.ok()) return err(StageError::transient(stored.error().text()));
    ctx.report(1.0, fmt::format("kept {} of {} frames", records.size(), samples.size()));
    return ok_v;
}

}  // namespace clipwren::pipeline::frames

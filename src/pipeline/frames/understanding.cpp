/*
 * Reads frames.json, has the vision model describe the screenshots that still lack a caption, and
 * writes the result back to the file and then to the database. Each call goes through describe,
 * which shrinks the picture, tries the model with rising token limits, normalises the reply and,
 * where the text shows a price, has two more readings settle it. run_with takes the results one at
 * a time and is the only place that changes the records, so the calls share nothing with it. A
 * caption marks a record as done, which is how a stopped or failed stage resumes. The privacy
 * pass, when asked for, comes after the descriptions and before the final save.
 */
#include "pipeline/frames/understanding.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "ai/router.hpp"
#include "jobs/events.hpp"
#include "jobs/runner.hpp"
#include "pipeline/frames/privacy.hpp"
#include "pipeline/frames/frames.hpp"
#include "pipeline/checks/ground.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "pipeline/frames/vision.hpp"
#include "pipeline/llm.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/shown.hpp"
#include "util/bounded.hpp"
#include "util/files.hpp"
#include "util/image.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::frames::understanding {

namespace fs = std::filesystem;
using ai::types::ProviderError;
using ai::types::ProviderResult;
using json::Error;
using json::Reader;
using json::Value;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words are views into s and stay valid only as long as its text does. Runs of whitespace give
// no empty words, so blank input gives an empty list.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        std::size_t j = i;
        while (j < s.size() && !is_space(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Empty pieces are kept, so n separators always give n + 1 pieces and empty input gives one empty
// piece. The separator must not be empty: start would then never advance.
std::vector<std::string_view> split_on(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + sep.size();
    }
}

const json::Field<Described> kDescribedFields[] = {
    {{"caption", true, true},
     [](const Reader& r, const Value& v, Described& d) -> Result<void, Error> {
         CW_TRY_ASSIGN(d.caption, json::read_string(r, v));
         return ok_v;
     }},
    {{"frame_type", true, true},
     [](const Reader& r, const Value& v, Described& d) -> Result<void, Error> {
         CW_TRY_ASSIGN(d.frame_type, json::read_string(r, v));
         return ok_v;
     }},
    {{"visible_text", false, true},
     [](const Reader& r, const Value& v, Described& d) -> Result<void, Error> {
         CW_TRY_ASSIGN(d.visible_text, json::read_string(r, v));
         return ok_v;
     }},
    {{"usefulness", true, true},
     [](const Reader& r, const Value& v, Described& d) -> Result<void, Error> {
         CW_TRY_ASSIGN(d.usefulness, json::read_f64(r, v));
         return ok_v;
     }},
};

struct PriceReply {
    std::vector<std::string> prices;
};

const json::Field<PriceReply> kPriceFields[] = {
    {{"prices", true, true},
     [](const Reader& r, const Value& v, PriceReply& p) -> Result<void, Error> {
         CW_TRY_ASSIGN(p.prices, json::read_string_list(r, v));
         return ok_v;
     }},
};

}  // namespace

// Checks the shape of the reply only. Ranges, unknown frame types and stray whitespace are left to
// normalise, which describe calls on a reply it accepts.
Result<Described, std::string> parse_described(std::string_view text) {
    auto read = json::read_text<Described>(text, [](const Reader& rd, const Value& v) -> json::JsonResult<Described> {
        Described d;
        CW_TRY(json::read_record(rd, v, "Described", kDescribedFields, d));
        return d;
    });
    if (!read.ok()) return err(read.error().text());
    return std::move(read).value();
}

Described normalise(Described d) {
    std::vector<std::string> words;
    // Each word is copied because the views point into d.caption, which the next step overwrites.
    for (auto w : split_words(d.caption)) words.emplace_back(w);
    d.caption = text::join(words, " ");
    static constexpr std::string_view kTypes[] = {"slide",   "screen_recording", "diagram", "person_talking",
                                                  "product", "b_roll",           "other"};
    // The match is exact, so "Slide" with a capital becomes "other" as well.
    if (std::find(std::begin(kTypes), std::end(kTypes), d.frame_type) == std::end(kTypes)) d.frame_type = "other";
    // The finite check has to come first, since clamp would pass NaN through. 1.7 becomes 1, -0.2
    // becomes 0, and NaN or infinity becomes the middle value 0.5.
    d.usefulness = std::isfinite(d.usefulness) ? std::clamp(d.usefulness, 0.0, 1.0) : 0.5;
    // A cap, not a fixed score: a talking person rated 0.9 drops to 0.3, one rated 0.1 stays at
    // 0.1. It reads frame_type after unknown types were replaced.
    if (d.frame_type == "person_talking") d.usefulness = std::min(d.usefulness, 0.3);
    d.visible_text = checks::ground::strip_test_input(text::trim_ascii(d.visible_text));
    return d;
}

std::string shrink_for_vision(const std::string& bytes) {
    auto img = image::decode(bytes);
    // A picture that cannot be decoded is still sent as it is, so the model's answer decides
    // whether the frame fails. Narrow pictures are never enlarged.
    if (!img.ok() || img->width <= kVisionWidth) return bytes;
    const image::Image small = image::resize(img.value(), kVisionWidth,
                                             image::scaled_height(img->width, img->height, kVisionWidth),
                                             image::Filter::triangle);
    auto jpeg = image::encode_jpeg(image::to_rgb(small), 85);
    return jpeg.ok() ? std::move(jpeg).value() : bytes;
}

Result<ai::types::CompletionRequest, std::string> request(std::string image_base64, std::uint32_t max_tokens,
                                                          float temperature) {
    CW_TRY_ASSIGN(auto text, frames::vision::render("frame_describe", nlohmann::json::object()));
    return frames::vision::request(std::move(image_base64), std::move(text), "frame", frames::vision::frame_description_schema(),
                           temperature, max_tokens);
}

// Tries the attempts in order until one gives a parseable reply with a caption. If none does, the
// error of the last attempt is returned. An unreadable file is reported as bad output, so run_with
// counts it as one failed frame and goes on.
ProviderResult<Described> describe(const frames::vision::Route& route, const fs::path& file, std::string_view language) {
    auto bytes = files::read_bytes(file);
    if (!bytes.ok()) return err(ProviderError::bad_output(bytes.error()));
    // Encoded once and copied into each attempt's request.
    const std::string b64 = base64::encode(shrink_for_vision(bytes.value()));
    ProviderError last = ProviderError::bad_output("no attempt made");
    std::optional<Described> got;
    for (const auto& attempt : kDescribeAttempts) {
        auto req = request(b64, attempt.max_tokens, attempt.temperature);
        // A prompt that cannot be rendered would fail the same way on the next attempt, so this
        // returns at once.
        if (!req.ok()) return err(ProviderError::other(req.error()));
        auto reply = route.complete(std::move(req).value());
        if (!reply.ok()) {
            // Some errors make another attempt pointless; those skip the remaining attempts and
            // reach the caller unchanged.
            if (frames::vision::ends_attempts(reply.error())) return err(std::move(reply).error());
            last = std::move(reply).error();
            continue;
        }
        auto parsed = parse_described(reply->text);
        if (!parsed.ok()) {
            last = ProviderError::bad_output("unparseable reply: " + parsed.error());
            continue;
        }
        // A blank caption must not be accepted: run_with treats any record with a caption as
        // described and would not ask for it again.
        if (text::trim_ascii(parsed->caption).empty()) {
            last = ProviderError::bad_output("empty caption");
            continue;
        }
        got = normalise(std::move(parsed).value());
        break;
    }
    if (!got) return err(std::move(last));
    // The untouched bytes are passed, not the shrunk JPEG, because small digits may be lost at 896
    // pixels. The extra calls are made only for frames that show a price.
    if (has_price(got->visible_text)) got->visible_text = verified_text(route, bytes.value(), got->visible_text, language);
    return std::move(*got);
}

// --- prices ---------------------------------------------------------------------

bool has_price(std::string_view text) {
    // A digit and a currency mark must both occur, but need not be next to each other: "$ off" and
    // "12 items" are no prices, while "Top 5 in USD" counts as one.
    if (std::none_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    for (std::string_view mark : {"$", "€", "£", "USD", "EUR", "GBP"}) {
        if (text.find(mark) != std::string_view::npos) return true;
    }
    return false;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One number as written and in its canonical form.
struct Number {
    // Kept as the reading spelled it, such as "1,199", because this is what settle_prices puts
    // into the text. Comparisons use the canonical form instead.
    std::string written;
    std::string canonical;
};

// Finds the runs of digits in text, left to right, and pairs each with its canonical form. The
// language decides how separators are understood.
std::vector<Number> numbers_written(std::string_view text, std::string_view language) {
    std::vector<Number> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_digit(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size()) {
            if (is_digit(text[j])) {
                // A point or comma belongs to the number only with a digit right after it:
                // "$1,299.00," gives "1,299.00", and "1..5" gives "1" and "5".
                ++j;
            } else if ((text[j] == '.' || text[j] == ',') && j + 1 < text.size() && is_digit(text[j + 1])) {
                ++j;
            } else {
                break;
            }
        }
        const std::string_view run = text.substr(i, j - i);
        Number n{std::string(run), writing::validate::canonical_number(run, language)};
        out.push_back(std::move(n));
        i = j;
    }
    return out;
}

std::vector<std::string> canonical(std::string_view text, std::string_view language) {
    return writing::validate::numbers_in(text, language);
}

}  // namespace

// One independent reading of the prices, with the earlier text as a hint. Picture and reply
// problems come back as bad output and a prompt that cannot be rendered as other; verified_text
// treats them all alike.
ProviderResult<std::vector<std::string>> read_prices(const frames::vision::Route& route, const std::string& bytes,
                                                     const std::string& hint, float scale) {
    auto img = image::decode(bytes);
    if (!img.ok()) return err(ProviderError::bad_output(img.error()));
    image::Image sent;
    // At full size the pixels are not resampled, so this reading sees the picture as stored.
    if (scale == 1.0f) {
        sent = image::to_rgb(img.value());
    } else {
        auto scaled = [](std::uint32_t v, float s) {
            const float p = float(v) * s;
            // The fraction is cut off, so 1001 pixels at 1.75 become 1751. A side that would reach
            // 0 is kept at 1.
            return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::clamp(p, 0.0f, 4294967295.0f)));
        };
        sent = image::to_rgb(image::resize(img.value(), scaled(img->width, scale), scaled(img->height, scale),
                                           image::Filter::catmull_rom));
    }
    auto jpeg = image::encode_jpeg(sent, 92);
    if (!jpeg.ok()) return err(ProviderError::bad_output(jpeg.error()));
    auto text = frames::vision::render("price_read", nlohmann::json{{"hint", hint}});
    if (!text.ok()) return err(ProviderError::other(text.error()));
    auto req = frames::vision::request(base64::encode(jpeg.value()), std::move(text).value(), "prices",
                               frames::vision::price_read_schema(), 0.0f, 1000);
    // A provider error is handed on as it is, without a second attempt.
    CW_TRY_ASSIGN(auto reply, route.complete(std::move(req)));
    auto parsed = json::read_text<PriceReply>(reply.text, [](const Reader& rd, const Value& v) -> json::JsonResult<PriceReply> {
        PriceReply p;
        CW_TRY(json::read_record(rd, v, "PriceReply", kPriceFields, p));
        return p;
    });
    if (!parsed.ok()) return err(ProviderError::bad_output("unparseable reply: " + parsed.error().text()));
    return std::move(parsed).value().prices;
}

// Compares the described text with both readings, piece by piece. A piece without a price, or
// whose numbers both readings gave, stays as it is; a single wrong price may be corrected; any
// other priced piece is replaced by kUnreadablePrice. With "$1,299 | Sale" and two readings of
// "$1,199", the result is "$1,199 | Sale".
std::string settle_prices(std::string_view visible, const std::vector<std::string>& first,
                          const std::vector<std::string>& second, std::string_view language) {
    std::vector<Number> first_numbers;
    for (const auto& p : first) {
        for (auto& n : numbers_written(p, language)) first_numbers.push_back(std::move(n));
    }
    // The canonical form is enough here, since a correction takes its spelling from the first
    // reading.
    std::vector<std::string> second_numbers;
    for (const auto& p : second) {
        for (auto& n : canonical(p, language)) second_numbers.push_back(std::move(n));
    }
    // Numbers of the first reading that the second confirms. Repeats are kept, so agreed.size()
    // counts occurrences, not distinct prices.
    std::vector<Number> agreed;
    for (const auto& n : first_numbers) {
        if (std::find(second_numbers.begin(), second_numbers.end(), n.canonical) != second_numbers.end()) agreed.push_back(n);
    }
    auto is_agreed = [&](const std::string& c) {
        return std::any_of(agreed.begin(), agreed.end(), [&](const Number& a) { return a.canonical == c; });
    };

    const auto pieces = split_on(visible, " | ");
    std::vector<std::vector<std::string>> piece_numbers;
    std::vector<bool> confirmed;
    for (auto piece : pieces) {
        piece_numbers.push_back(canonical(piece, language));
        const auto& nums = piece_numbers.back();
        // Every number in a priced piece has to be agreed, not just the amount: "3 for $10" needs
        // both 3 and 10.
        confirmed.push_back(!has_price(piece) || std::all_of(nums.begin(), nums.end(), is_agreed));
    }
    // Has to be counted over all pieces before the loop below, because one piece can be corrected
    // only if no other is in doubt.
    const auto unconfirmed = std::count(confirmed.begin(), confirmed.end(), false);

    std::vector<std::string> out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view piece = pieces[i];
        if (confirmed[i]) {
            out.emplace_back(piece);
            continue;
        }
        const auto& nums = piece_numbers[i];
        // A reading may only correct a price when it can be nobody else's:
        // the one unconfirmed piece, one number, one agreed number that no
        // other piece shows.
        bool correctable = unconfirmed == 1 && nums.size() == 1 && agreed.size() == 1;
        if (correctable) {
            // Pieces without a price are searched too: an agreed number that already stands
            // elsewhere may have been read from there.
            for (std::size_t j = 0; j < pieces.size(); ++j) {
                if (j != i && std::find(piece_numbers[j].begin(), piece_numbers[j].end(), agreed[0].canonical) !=
                                  piece_numbers[j].end()) {
                    correctable = false;
                }
            }
        }
        if (!correctable) {
            out.emplace_back(kUnreadablePrice);
            continue;
        }
        const std::string& n = nums[0];
        const Number& a = agreed[0];
        std::string_view w;
        // Finds the first word holding the number, so that the replacement does not touch the same
        // digits elsewhere in the piece.
        for (auto word : split_words(piece)) {
            auto own = canonical(word, language);
            if (std::find(own.begin(), own.end(), n) != own.end()) {
                w = word;
                break;
            }
        }
        std::string result(piece);
        std::string wp(w);
        // Works when the text spells the number in its canonical form: "$49" with an agreed 59
        // becomes "$59". With "$1,299" and the canonical form 1299 nothing is found, wp stays
        // equal to w, and the steps below take over.
        if (auto at = wp.find(n); at != std::string::npos) wp.replace(at, n.size(), a.written);
        if (!w.empty() && wp != w) {
            result.replace(result.find(w), w.size(), wp);
            out.push_back(std::move(result));
            continue;
        }
        // Keeps only digits and separators of the word, so "$1,299" gives "1,299", which can be
        // found in the piece as written. No matching word leaves this empty, and the price is then
        // marked unreadable.
        std::string t;
        for (char c : w) {
            if (is_digit(c) || c == '.' || c == ',') t += c;
        }
        if (t.empty()) {
            out.emplace_back(kUnreadablePrice);
            continue;
        }
        // The number as the readings wrote it, so 1,299 becomes 1,199, not 1199.
        result.replace(result.find(t), t.size(), a.written);
        out.push_back(std::move(result));
    }
    // Each piece gave exactly one entry in the same order, so the text keeps its layout.
    return text::join(out, " | ");
}

// Asks for the two readings and lets settle_prices judge. It cannot fail: provider errors stop
// here and only cost the prices.
std::string verified_text(const frames::vision::Route& route, const std::string& bytes, const std::string& visible,
                          std::string_view language) {
    std::vector<std::string> hints;
    for (auto piece : split_on(visible, " | ")) {
        if (has_price(piece)) hints.emplace_back(piece);
    }
    const std::string hint = text::join(hints, " | ");
    auto first = read_prices(route, bytes, hint, 1.0f);
    // Enlarged, so that the second reading works from different pixels. The same picture at
    // temperature 0 could simply repeat the first mistake.
    auto second = read_prices(route, bytes, hint, 1.75f);
    if (first.ok() && second.ok()) return settle_prices(visible, first.value(), second.value(), language);
    // One reading confirms nothing. With empty lists no number is agreed, so each priced piece
    // with a number in it becomes kUnreadablePrice, while the other pieces stay.
    return settle_prices(visible, {}, {}, language);
}

// --- the stage ----------------------------------------------------------------------

namespace {

// The local model server's and the router's answers that there is no
// vision model at all; only these let a job go on without descriptions.
bool no_vision_model(const ProviderError& e) {
    // The answers are recognised by their wording, so these texts must change together with the
    // ones that produce them.
    if (e.kind() != ProviderError::Kind::Other) return false;
    const std::string& m = e.message();
    return m.starts_with("No local vision model is installed") ||
           m.starts_with("The installed local model cannot read images") || m == ai::router::kNoProvider;
}

// Joins the speech of the segments that touch the ten seconds around t, ends included. For t =
// 60000, a segment ending at 55000 is in and one starting at 65001 is out.
std::string spoken_around(const std::vector<writing::transcript::Segment>& segments, int64_t t) {
    std::string out;
    for (const auto& s : segments) {
        if (s.end_ms >= t - 5000 && s.start_ms <= t + 5000) {
            if (!out.empty()) out += ' ';
            out += s.text;
        }
    }
    return out;
}

struct Finished {
    // A position in pending, not in records; run_with goes through pending to reach the record.
    std::size_t pending_index = 0;
    ProviderResult<Described> result = ProviderError::bad_output("no result");
};

}  // namespace

StageResult run(PipelineRunner& runner, StageCtx& ctx) {
    return run_with(frames::vision::Route::of(runner.router(), ctx), ctx);
}

StageResult run_with(const frames::vision::Route& route, StageCtx& ctx) {
    auto bytes = files::read_bytes(ctx.dir / "frames.json");
    if (!bytes.ok()) return err(StageError::fatal(bytes.error()));
    auto parsed = frames::parse_frames(bytes.value());
    if (!parsed.ok()) return err(StageError::fatal(parsed.error()));
    std::vector<writing::frames::FrameRecord> records = std::move(parsed).value();
    // All records are checked before the first is used, because their paths decide which files are
    // opened and sent to the model.
    for (const auto& r : records) {
        if (!frames::is_safe_record(r)) {
            return err(StageError::fatal("frames.json holds a record whose id or path is not one of ours: " + r.id));
        }
    }
    // Returns before anything is written, so the database is not touched either.
    if (records.empty()) return ok_v;

    std::vector<writing::transcript::Segment> segments;
    // The transcript only helps to tell subtitles from other text. If it is missing or unreadable,
    // segments stays empty and the stage goes on.
    if (auto t = files::read_bytes(ctx.dir / "transcript.json"); t.ok()) {
        if (auto tr = writing::transcript::Transcript::read_json(t.value()); tr.ok()) segments = std::move(tr.value().segments);
    }
    // The prices on screen are written in the video's language.
    const std::string language = llm::video_language(ctx).value_or("en");
    const std::size_t k = frames::vision::width(ctx.job);
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!records[i].caption) pending.push_back(i);
    }
    const std::size_t total = records.size();
    // Starts at the records described earlier, so progress resumes: with 20 records and 8 captions
    // the first result reports 9/20.
    std::size_t done = total - pending.size();
    std::size_t failed = 0;
    bool first_result = true;
    const auto& options = ctx.job.options;
    const bool privacy_asked = options.hide_faces != jobs::model::HideFaces::off || options.screenshot_prompt.has_value();
    auto save = [&] { return frames::write_frames(ctx.dir, records); };

    if (!pending.empty()) {
        // Each call owns its route and its file's path: a call abandoned by
        // a pause or a fatal end may outlive this stage.
        std::vector<fs::path> files;
        for (std::size_t i : pending) files.push_back(*frames::record_file(ctx.dir, records[i]));
        tasks::Bounded<ProviderResult<Described>> calls(
            files.size(), k, [route, files, language](std::size_t p) { return describe(route, files[p], language); });

        for (std::size_t handled = 0; handled < pending.size(); ++handled) {
            auto next = calls.next([&] { return ctx.stop_requested(); });
            // What has been described so far is saved, so the next run asks only for the rest. The
            // save's own result is ignored because the stage ends as interrupted either way.
            if (!next || ctx.stop_requested()) {
                (void)save();
                return err(StageError::interrupted());
            }
            // There are two layers of failure: the call itself may break, or describe may return
            // an error. A broken call is turned into a provider error, so both are handled as a
            // failed frame below.
            Finished f{next->index, next->value.ok() ? std::move(next->value).value()
                                                     : ProviderResult<Described>(ProviderError::other(
                                                           "the description failed: " + next->value.error()))};
            const bool was_first = first_result;
            first_result = false;
            auto& record = records[pending[f.pending_index]];
            if (!f.result.ok()) {
                const auto& e = f.result.error();
                using K = ProviderError::Kind;
                // These would hit the other frames as well, so the stage stops instead of counting
                // failures.
                if (e.kind() == K::Auth || e.kind() == K::Privacy) {
                    (void)save();
                    return err(StageError::fatal(e.user_message()));
                }
                // Believed only from the first result and with no record described before. Later,
                // or in a resumed job, the same answer counts as one failed frame.
                if (was_first && done == 0 && no_vision_model(e)) {
                    if (!privacy_asked) {
                        ctx.report(1.0, "Frames will not be described: " + e.message());
                        return ok_v;
                    }
                    // Going on would leave screenshots uncovered that the job asked to hide, so
                    // this is fatal here although descriptions alone are optional.
                    return err(StageError::fatal("Hiding faces in screenshots needs a vision model. " + e.message()));
                }
                // The record keeps no caption, so a later run of the stage will try it again.
                ++failed;
                log::warn("pipeline::frames::understanding", "frame {} could not be described: {}", record.id,
                          shown::for_log(e.display()));
            } else {
                const Described& d = f.result.value();
                // Needs the time of the record, which describe does not know, and therefore
                // happens here and not in normalise.
                const std::string visible = checks::ground::strip_subtitles(d.visible_text, spoken_around(segments, record.timestamp_ms));
                if (ctx.events) {
                    ctx.events->frame_described({ctx.job.id, record.id, d.caption, d.frame_type, d.usefulness});
                }
                record.caption = d.caption;
                record.frame_type = d.frame_type;
                // Text that consisted only of subtitles is stored as absent, not as an empty
                // string.
                record.visible_text = visible.empty() ? std::nullopt : std::optional<std::string>(visible);
                record.usefulness = d.usefulness;
            }
            // Failed frames count too, so progress reaches the total.
            ++done;
            if (done % 10 == 0) (void)save();
            ctx.report(double(done) / double(total), fmt::format("{}/{} frames", done, total));
        }
    }

    // More than half must fail: 4 of 8 passes, 5 of 8 does not. Below four frames the stage goes
    // on even if all failed. Records described earlier count in the total.
    if (total >= 4 && 2 * failed > total) {
        (void)save();
        // Transient, and saved just before, so a retry asks only for the frames without a caption.
        return err(StageError::transient(fmt::format("the vision model failed on {} of {} frames", failed, total)));
    }
    // Runs even when no description was pending, and over all records, including those whose
    // description failed.
    if (privacy_asked) CW_TRY(frames::privacy::run(route, ctx, records));
    auto written = save();
    if (!written.ok()) return err(StageError::fatal(written.error()));
    // Comes after the file is written. If the database fails, the captions are already in
    // frames.json and a retry does not have to describe those frames again.
    auto stored = ctx.db.replace_frames(ctx.job.id, records);
    if (!stored.ok()) return err(StageError::transient(stored.error().text()));
    return ok_v;
}

}  // namespace clipwren::pipeline::frames::understanding

// The strengths, problems, limits and prices of the video for the thorough
// writer: per chunk up to two listing calls, each point checked against the
// chunk's own words, then repeats, near repeats and the caps per class.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "pipeline/frames/frames.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/planning/verdicts_internal.hpp"
#include "util/unicode.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "writing/schema.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::planning::verdicts {

using jobs::runner::StageError;
using Json = nlohmann::json;

namespace detail {

std::vector<Chunk> make_chunks(std::span<const writing::transcript::Segment> segments, std::uint64_t budget,
                               std::span<const writing::frames::FrameRecord> frames) {
    const auto runs = chunks(segments, budget);
    std::vector<Chunk> out;
    out.reserve(runs.size());
    for (std::size_t k = 0; k < runs.size(); ++k) {
        Chunk c{runs[k], {}, 0};
        for (const auto& s : runs[k]) c.words += unicode::count_words(s.text);
        // A gap between two spans is split at its middle; a frame on the
        // middle of an even gap reaches both.
        std::int64_t from = runs[k].front().start_ms, to = runs[k].back().end_ms;
        if (k == 0) {
            from = std::numeric_limits<std::int64_t>::min();
        } else if (const std::int64_t prev = runs[k - 1].back().end_ms; prev < from) {
            from -= (from - prev) / 2;
        }
        if (k + 1 == runs.size()) {
            to = std::numeric_limits<std::int64_t>::max();
        } else if (const std::int64_t next = runs[k + 1].front().start_ms; next > to) {
            to += (next - to) / 2;
        }
        for (const auto& f : frames) {
            if (f.timestamp_ms < from || f.timestamp_ms > to || !f.visible_text) continue;
            if (unicode::trim(*f.visible_text).empty()) continue;
            c.screen.emplace_back(f.timestamp_ms, *f.visible_text);
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::string transcript_text(std::span<const writing::transcript::Segment> segs) {
    std::string out;
    for (const auto& s : segs) {
        if (!out.empty()) out += '\n';
        out += fmt::format("[{}] {}", s.start_ms, unicode::trim(s.text));
    }
    return out;
}

std::string screen_text(const std::vector<ScreenLine>& screen) {
    if (screen.empty()) return "(nothing readable)";
    std::string out;
    for (const auto& [t, text] : screen) {
        if (!out.empty()) out += '\n';
        out += fmt::format("[{}] {}", t, text);
    }
    return out;
}

}  // namespace detail

namespace {


// Class caps: prices, strengths, problems and limits.
std::size_t class_of(std::string_view kind) {
    if (kind == "price") return 0;
    if (kind == "positive") return 1;
    return 2;
}
constexpr std::array<std::size_t, 3> kClassCaps = {4, 7, 9};

}  // namespace

std::vector<Verdict> thin_points(std::vector<Verdict>&& merged) {
    // One set of comparison forms for statements and evidence together.
    std::vector<std::string> seen;
    auto known = [&](const std::string& form) { return std::find(seen.begin(), seen.end(), form) != seen.end(); };
    std::vector<Verdict> distinct;
    for (auto& v : merged) {
        auto statement = writing::validate::normalize(v.statement);
        if (known(statement)) continue;
        seen.push_back(std::move(statement));
        auto evidence = writing::validate::normalize(v.evidence);
        if (known(evidence)) continue;
        seen.push_back(std::move(evidence));
        distinct.push_back(std::move(v));
    }
    std::vector<Verdict> kept;
    std::array<std::size_t, 3> counts{};
    for (auto& v : distinct) {
        const bool near = std::any_of(kept.begin(), kept.end(), [&](const Verdict& k) {
            return k.kind == v.kind && covers_both_ways(k.statement, v.statement);
        });
        if (near) continue;
        const std::size_t c = class_of(v.kind);
        if (counts[c] >= kClassCaps[c]) continue;
        ++counts[c];
        kept.push_back(std::move(v));
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Verdict& a, const Verdict& b) { return a.timestamp_ms < b.timestamp_ms; });
    return kept;
}

Result<std::vector<Verdict>, StageError> extract(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                 std::span<const writing::transcript::Segment> segments,
                                                 std::span<const writing::frames::FrameRecord> frames, std::uint64_t budget) {
    // Only what the model that answers now listed is taken from an earlier run.
    CW_TRY(llm::claim(router, ctx, "verdicts.json", ai::router::Role::Outline));
    const auto path = ctx.dir / "verdicts.json";
    if (auto cached = files::read_bytes(path); cached.ok()) {
        if (auto list = read_list(cached.value()); list.ok()) return std::move(list).value();
    }

    // A call without a usable answer fails the stage rather than leaving a
    // short list cached as the video's points; a retry asks again.
    auto unusable = [](const std::string& why) {
        log::warn(kLog, "the verdicts could not be listed ({})", why);
        return StageError::transient(fmt::format(
            "The model gave no usable answer while listing the strengths, problems and prices of the video ({}). "
            "Try again; if it keeps failing, choose another model for planning in the AI settings.",
            why));
    };
    const Json schema = writing::schema::verdicts_schema();
    // The points are in the words of the video.
    const std::string language = llm::language_code(llm::video_language(ctx).value_or("en")).value_or("en");
    std::vector<Verdict> merged;
    for (const auto& chunk : detail::make_chunks(segments, std::min<std::uint64_t>(budget, 1500), frames)) {
        std::vector<Verdict> found;
        for (int pass = 0; pass < 2; ++pass) {
            Json listed = Json::array();
            for (const auto& v : found) listed.push_back({{"kind", v.kind}, {"statement", v.statement}});
            Json context{{"transcript", detail::transcript_text(chunk.segments)},
                         {"screen", detail::screen_text(chunk.screen)},
                         {"found", std::move(listed)}};
            CW_TRY_ASSIGN(auto reply,
                          detail::call<Reply>(router, ctx, "verdicts", context, schema, "verdicts", 2000, unusable));
            for (auto& v : reply.value.verdicts)
                if (auto kept = grounded(std::move(v), chunk.segments, chunk.screen, language)) found.push_back(std::move(*kept));
        }
        for (auto& v : found) merged.push_back(std::move(v));
    }

    auto kept = thin_points(std::move(merged));
    if (auto wrote = files::write_bytes(path, write_list(kept)); !wrote.ok()) return err(StageError::fatal(wrote.error()));
    return kept;
}

}  // namespace clipwren::pipeline::planning::verdicts

/*
 * Fills in the frame ids of every section in outline.json and writes the file back, so the outline
 * must exist before a thorough job gets here. For each section, candidates narrows the stored
 * frames, then either a model reply vetted by pick_problems or deterministic_pick turns them into
 * ids, and in_time_order sorts both kinds of result. The candidate lists are pointers into the one
 * vector of records that run loads, which has to outlive them. The outline is saved once, after
 * the last section, so an error on the way leaves the stored file as it was.
 */
#include "pipeline/planning/frame_matching.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <nlohmann/json.hpp>
#include <set>

#include "ai/router.hpp"
#include "jobs/runner.hpp"
#include "pipeline/frames/frames.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/mod.hpp"
#include "prompts/mod.hpp"
#include "util/files.hpp"
#include "writing/model.hpp"
#include "writing/schema.hpp"

namespace clipwren::pipeline::planning::frame_matching {

using writing::frames::FrameRecord;
using jobs::runner::StageError;
using writing::model::FramePickReply;
using writing::model::Outline;
using writing::model::OutlineSection;
using Json = nlohmann::json;

namespace {

// An unscored frame ranks midway, above one at 0.4 and below one at 0.6. candidates tests the raw
// field instead, so a missing score never excludes a frame.
double usefulness_of(const FrameRecord& f) { return f.usefulness.value_or(0.5); }

// The format is tested before the density: a summary gets one frame per section even at high
// density.
std::uint64_t per_section(const jobs::model::JobOptions& o) {
    if (o.format == jobs::model::ArticleFormat::summary) return 1;
    switch (o.density) {
        case jobs::model::FrameDensity::medium: return 2;
        case jobs::model::FrameDensity::high: return 4;
        case jobs::model::FrameDensity::low: break;
    }
    return 1;
}

// Sorts its own copy of the list. Frames with equal timestamps keep the order in which they were
// picked.
std::vector<std::string> in_time_order(std::vector<const FrameRecord*> picked) {
    std::stable_sort(picked.begin(), picked.end(),
                     [](const FrameRecord* a, const FrameRecord* b) { return a->timestamp_ms < b->timestamp_ms; });
    std::vector<std::string> ids;
    ids.reserve(picked.size());
    for (const auto* f : picked) ids.push_back(f->id);
    return ids;
}

// Usefulness goes out as text with two decimals, so an unscored frame reads "0.50". The caption
// needs its placeholder because up to half the candidates may have none when the model is asked.
Json frame_entry(const FrameRecord& f) {
    return {{"id", f.id},
            {"timestamp_ms", f.timestamp_ms},
            {"usefulness", fmt::format("{:.2f}", usefulness_of(f))},
            {"caption", f.caption.value_or("(not described)")},
            {"visible_text", f.visible_text.value_or("")}};
}

// An empty result accepts the reply. Too few frames, or none at all, raise no problem here.
std::vector<std::string> pick_problems(const FramePickReply& r, std::uint64_t want) {
    std::vector<std::string> problems;
    if (r.frame_ids.size() > want) problems.push_back(fmt::format("choose at most {} frames", want));
    std::set<std::string> seen;
    // Stops at the first repeat, so the message appears once however many ids recur.
    for (const auto& id : r.frame_ids)
        if (!seen.insert(id).second) {
            problems.emplace_back("do not repeat a frame");
            break;
        }
    return problems;
}

}  // namespace

// Both ends count, so a frame at 60000 ms is a candidate for a section ending there and for one
// starting there. The pointers stay valid only as long as the storage behind the span.
std::vector<const FrameRecord*> candidates(std::span<const FrameRecord> frames, const OutlineSection& section) {
    std::vector<const FrameRecord*> out;
    for (const auto& f : frames) {
        if (f.timestamp_ms < section.start_ms || f.timestamp_ms > section.end_ms) continue;
        if (f.usefulness && !(*f.usefulness >= 0.25)) continue;  // NaN fails too
        out.push_back(&f);
    }
    return out;
}

// Takes frames greedily from best to worst. One that is too close to a frame already taken is
// passed over for good, so the result can be shorter than want even when candidates remain.
std::vector<std::string> deterministic_pick(std::span<const FrameRecord* const> cands, std::uint64_t want,
                                            std::int64_t span_ms) {
    std::vector<const FrameRecord*> order(cands.begin(), cands.end());
    // IEEE total order: a NaN ranks above every number, +0.0 above -0.0.
    std::stable_sort(order.begin(), order.end(), [](const FrameRecord* a, const FrameRecord* b) {
        // A NaN under plain comparison would break the strict weak ordering that stable_sort
        // requires. Sharpness decides only between equal usefulness.
        auto u = std::strong_order(usefulness_of(*a), usefulness_of(*b));
        if (u != 0) return u > 0;
        return std::strong_order(a->sharpness, b->sharpness) > 0;
    });
    // With a span of 60000 ms and two wanted, the gap is 15000: after a pick at 10000, a frame at
    // 20000 is passed over and one at 25000 is allowed. The floor of 1 prevents a division by
    // zero.
    const std::int64_t gap = span_ms / (2 * static_cast<std::int64_t>(std::max<std::uint64_t>(want, 1)));
    std::vector<const FrameRecord*> picked;
    for (const auto* f : order) {
        if (picked.size() >= want) break;
        const bool close = std::any_of(picked.begin(), picked.end(), [&](const FrameRecord* p) {
            const std::int64_t d = f->timestamp_ms > p->timestamp_ms ? f->timestamp_ms - p->timestamp_ms
                                                                     : p->timestamp_ms - f->timestamp_ms;
            return d < gap;
        });
        if (!close) picked.push_back(f);
    }
    return in_time_order(std::move(picked));
}

Result<void, StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx) {
    // Nothing is read or written in the fast depth, not even outline.json.
    if (ctx.job.options.depth == jobs::model::Depth::fast) {
        ctx.skip();
        return {};
    }

    auto bytes = files::read_bytes(ctx.dir / "outline.json");
    if (!bytes.ok()) return err(StageError::fatal(bytes.error()));
    auto parsed = Outline::read_json(bytes.value());
    if (!parsed.ok()) return err(StageError::fatal(parsed.error().text()));
    Outline outline = std::move(parsed).value();
    // Unreadable frames do not fail the stage: the list is then empty and every section ends up
    // without frames.
    auto read = frames::read_frames(ctx.dir);
    const std::vector<FrameRecord> all = read.ok() ? std::move(read).value() : std::vector<FrameRecord>{};
    const std::uint64_t max = per_section(ctx.job.options);

    const std::size_t n = outline.sections.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto& section = outline.sections[i];
        const auto cands = candidates(all, section);
        const std::uint64_t want = std::min<std::uint64_t>(cands.size(), max);
        const auto described = static_cast<std::size_t>(
            std::count_if(cands.begin(), cands.end(), [](const FrameRecord* f) { return f->caption.has_value(); }));
        const std::int64_t span = section.end_ms - section.start_ms;

        // The model is asked only when there is a real choice and at least half the candidates
        // have captions. With a limit of 2 and five candidates, three captions are enough (6 >= 5)
        // and two are not (4 < 5).
        std::vector<std::string> chosen;
        if (want == 0) {
            chosen.clear();
        } else if (cands.size() > max && 2 * described >= cands.size()) {
            // Checked only here, so a job whose sections never need the model runs without a
            // router.
            if (!runner.router()) return err(StageError::fatal("no model router is set up for this job"));
            Json entries = Json::array();
            std::vector<std::string> ids;
            for (const auto* f : cands) {
                entries.push_back(frame_entry(*f));
                ids.push_back(f->id);
            }
            Json context{{"heading", section.heading},
                         {"key_points", section.key_points},
                         {"max_frames", want},
                         {"frames", std::move(entries)}};
            auto prompt = prompts::render("frame_pick", context);
            if (!prompt.ok()) return err(StageError::fatal(prompt.error()));
            const Json schema = writing::schema::frame_pick_schema(ids);
            llm::Call call{std::nullopt, std::move(prompt).value(), schema, "frame_pick", 300, 0.0f,
                           ai::router::Role::Outline};
            auto reply = llm::json_call<FramePickReply>(llm::target_of(*runner.router(), ctx), call,
                                                        llm::record_reader<FramePickReply>(),
                                                        [&](const FramePickReply& r) { return pick_problems(r, want); });
            // A failure that stage_failure passes on ends the stage. Otherwise control continues
            // with no reply, which is why ok() is tested again below.
            if (!reply.ok()) CW_TRY(llm::stage_failure(reply.error()));
            if (reply.ok() && reply.value().problems.empty()) {
                std::vector<const FrameRecord*> found;
                // An id that matches no candidate is dropped, so fewer frames than the reply named
                // may remain.
                for (const auto& id : reply.value().value.frame_ids) {
                    auto it = std::find_if(cands.begin(), cands.end(), [&](const FrameRecord* f) { return f->id == id; });
                    if (it != cands.end()) found.push_back(*it);
                }
                chosen = in_time_order(std::move(found));
            } else {
                chosen = deterministic_pick(cands, want, span);
            }
        } else {
            chosen = deterministic_pick(cands, want, span);
        }
        // Replaces whatever ids the section had, so a repeated run does not pile them up.
        section.frame_ids = std::move(chosen);
        ctx.report(static_cast<double>(i + 1) / static_cast<double>(n));
    }

    auto text = outline.write_pretty_json();
    if (!text.ok()) return err(StageError::fatal(text.error().text()));
    if (auto wrote = files::write_bytes(ctx.dir / "outline.json", text.value()); !wrote.ok())
        return err(StageError::fatal(wrote.error()));
    return {};
}

}  // namespace clipwren::pipeline::planning::frame_matching

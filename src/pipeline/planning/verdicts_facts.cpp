// Facts for the fast writer: per chunk of the transcript up to two listing
// calls, one line-picking call for thin chunks, then duplicates and caps.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "jobs/runner.hpp"
#include "pipeline/frames/frames.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "pipeline/planning/verdicts_internal.hpp"
#include "prompts/mod.hpp"
#include "util/unicode.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "writing/fields.hpp"
#include "writing/schema.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::planning::verdicts {

using jobs::runner::StageError;
using Json = nlohmann::json;

namespace {

// Indexed by kind_family: 70 facts and steps, 7 positives, 4 prices, 9 of the rest. The order must
// follow that function's return values, and a further family would need both this array and the
// counts in thin_out to grow.
constexpr std::array<std::size_t, 4> kFamilyCaps = {70, 7, 4, 9};

const json::Field<Pick> kPickFields[] = {
    {{"line", true, true}, writing::fields::u64<Pick, &Pick::line>},
    {{"kind", true, true}, writing::fields::text<Pick, &Pick::kind>},
};
const json::Field<Picks> kPicksFields[] = {
    {{"picks", true, true},
     [](const json::Reader& r, const json::Value& v, Picks& o) -> Result<void, json::Error> {
         CW_TRY_ASSIGN(o.picks, json::read_list<Pick>(r, v, [](const json::Reader& rd, const json::Value& x, Pick& p) {
                           return json::read_record(rd, x, "Pick", kPickFields, p);
                       }));
         return ok_v;
     }},
};

// The call gave no usable answer: nothing is cached, so a retry asks again.
StageError unusable(std::string_view what, const std::string& why) {
    // `what` is the template name handed to call, either "facts" or "pick_lines". Any name but
    // "facts" gets the wording for picked lines, so a further template needs its own case here.
    log::warn(kLog, "the {} could not be {} ({})", what == "facts" ? "facts" : "lines",
              what == "facts" ? "listed" : "picked", why);
    return StageError::transient(fmt::format(
        "The model gave no usable answer while taking the facts out of the video ({}). Try again; if it keeps "
        "failing, choose another model for planning in the AI settings.",
        why));
}

template <class T>
Result<llm::Reply<T>, StageError> call(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                       std::string_view name, const Json& context, const Json& schema,
                                       std::string step, std::uint32_t budget) {
    return detail::call<T>(router, ctx, name, context, schema, std::move(step), budget,
                           [name](const std::string& why) { return unusable(name, why); });
}

// Exact repeats by comparison form, then near repeats within a family and
// the family caps; the earlier fact wins.
std::vector<Verdict> thin_out(std::vector<Verdict>&& all) {
    // Exact repeats are dropped whatever their kinds, so a statement listed first as a fact and
    // later as a price stays a fact. Near repeats are looked for afterwards and need the same
    // family.
    std::vector<Verdict> exact;
    std::vector<std::string> seen;
    for (auto& v : all) {
        auto form = writing::validate::normalize(v.statement);
        if (std::find(seen.begin(), seen.end(), form) != seen.end()) continue;
        seen.push_back(std::move(form));
        exact.push_back(std::move(v));
    }
    std::vector<Verdict> kept;
    std::array<std::size_t, 4> counts{};
    for (auto& v : exact) {
        const bool near = std::any_of(kept.begin(), kept.end(), [&](const Verdict& k) {
            return same_kind_family(k.kind, v.kind) && covers_both_ways(k.statement, v.statement);
        });
        // The near-repeat test comes before the cap, so a repeat never uses up a place in its
        // family.
        if (near) continue;
        const auto fam = static_cast<std::size_t>(kind_family(v.kind));
        // Places are filled in the order of the input, before the sort by time. Once 70 facts and
        // steps are kept, the 71st is dropped even while prices still have room.
        if (counts[fam] >= kFamilyCaps[fam]) continue;
        ++counts[fam];
        kept.push_back(std::move(v));
    }
    // A stable sort leaves facts with the same time in the order they were listed.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Verdict& a, const Verdict& b) { return a.timestamp_ms < b.timestamp_ms; });
    return kept;
}

}  // namespace

Result<Picks, std::string> Picks::from_json_value(const nlohmann::json& j) {
    Picks out;
    auto r = json::read_record(json::Reader::for_argument(), json::from_nlohmann(j), "Picks", kPicksFields, out);
    if (!r.ok()) return err(r.error().text());
    return out;
}

// Asking in both directions keeps a short statement apart from a longer one that contains it: the
// long text says all of the short one, but the short one says too little of the long.
bool covers_both_ways(std::string_view a, std::string_view b) { return coverage(a, b) >= 0.7 && coverage(b, a) >= 0.7; }

std::vector<Verdict> from_picks(Picks&& picks, std::span<const writing::transcript::Segment* const> offered,
                                const std::vector<Verdict>& have, std::string_view language) {
    std::vector<Verdict> made;
    for (auto& p : picks.picks) {
        // The number comes from the model and is unsigned, so 0 must be turned away before the
        // subtraction below wraps around. With 30 offered lines, 1 to 30 are accepted.
        if (p.line < 1 || p.line > offered.size()) continue;
        const auto& seg = *offered[p.line - 1];
        std::string text = unicode::collapse_white_space(seg.text);
        if (unicode::count_words(text) < 5) continue;
        const bool plain = p.kind == "fact" || p.kind == "step" || p.kind == "price" || p.kind == "positive";
        const bool problem = p.kind == "negative" || p.kind == "limitation";
        // Problems and limits must also pass the two phrase tests, while the four plain kinds do
        // not. A pick of any other kind is dropped.
        if (!plain && !(problem && !about_the_reviewer(text, language) && !not_a_real_problem(text, language))) continue;
        // A shared start time alone makes a repeat, however the wording differs, so a line where a
        // listed fact was already found adds nothing. Tested against `made`, it also drops a
        // second pick of the same line.
        auto repeats = [&](const Verdict& v) {
            return v.timestamp_ms == seg.start_ms || covers_both_ways(v.statement, text);
        };
        if (std::any_of(have.begin(), have.end(), repeats) || std::any_of(made.begin(), made.end(), repeats)) continue;
        // The line itself is both statement and evidence, so the fact is in the video's own words
        // and is not passed through grounded.
        made.push_back(Verdict{std::move(p.kind), text, text, seg.start_ms});
    }
    return made;
}

Result<std::vector<Verdict>, StageError> extract_facts(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                                       std::span<const writing::transcript::Segment> segments,
                                                       std::span<const writing::frames::FrameRecord> frames,
                                                       std::uint64_t word_limit) {
    // Only what the model that answers now listed is taken from an earlier run.
    CW_TRY(llm::claim(router, ctx, "facts.json", ai::router::Role::Outline));
    const auto path = ctx.dir / "facts.json";
    // A list that can be read is returned as it is, an empty one too, without comparing
    // `word_limit` with that of the earlier run. A file that cannot be read or parsed leads to a
    // new listing.
    if (auto cached = files::read_bytes(path); cached.ok()) {
        if (auto list = read_list(cached.value()); list.ok()) return std::move(list).value();
    }

    // The points are in the words of the video.
    const std::string language = llm::language_code(llm::video_language(ctx).value_or("en")).value_or("en");
    auto route = ctx.job.routing.find("outline");
    const bool local = route != ctx.job.routing.end() && route->second == "local";
    // The caller can lower the chunk size but not raise it: a limit of 6000 gives 900 words on the
    // local route and 1500 on others, a limit of 500 gives 500 on both.
    const std::uint64_t bound = std::min<std::uint64_t>(word_limit, local ? 900 : 1500);
    const std::uint32_t budget = local ? 3000 : 5000;
    const Json facts_schema = writing::schema::facts_schema();
    const Json picks_schema = writing::schema::picks_schema();

    std::vector<Verdict> all;
    for (const auto& chunk : detail::make_chunks(segments, bound, frames)) {
        std::vector<Verdict> list;
        for (int pass = 0; pass < 2; ++pass) {
            // After an empty first pass the second would send exactly the same context, so the
            // chunk goes straight on to line picking.
            if (pass == 1 && list.empty()) break;
            // The second pass is told of the problems, prices and limits found so far, not of the
            // facts, steps and positives. The model may list those again, and thin_out removes the
            // repeats.
            Json found = Json::array();
            if (pass == 1)
                for (const auto& v : list)
                    if (v.kind == "negative" || v.kind == "price" || v.kind == "limitation")
                        found.push_back({{"kind", v.kind}, {"statement", v.statement}});
            Json context{{"transcript", detail::transcript_text(chunk.segments)},
                         {"screen", detail::screen_text(chunk.screen)},
                         {"found", std::move(found)}};
            CW_TRY_ASSIGN(auto reply, call<Reply>(router, ctx, "facts", context, facts_schema, "facts", budget));
            for (auto& v : reply.value.verdicts)
                if (auto kept = grounded(std::move(v), chunk.segments, chunk.screen, language)) list.push_back(std::move(*kept));
        }

        // The count is taken after grounding but before repeats are removed. A chunk of 1500 words
        // needs 25 points to skip the picking, one of 900 needs 15, and below 420 words the floor
        // of 6 decides.
        if (list.size() < std::max<std::size_t>(6, chunk.words / 60)) {
            // The numbers shown to the model run over this list, not over the chunk's segments,
            // because lines under five words are left out. from_picks must get the same list in
            // the same order. The pointers refer to the caller's segments.
            std::vector<const writing::transcript::Segment*> offered;
            for (const auto& s : chunk.segments)
                if (unicode::count_words(s.text) >= 5) offered.push_back(&s);
            Json found = Json::array();
            for (const auto& v : list) found.push_back(v.statement);
            std::string lines;
            for (std::size_t i = 0; i < offered.size(); ++i)
                lines += fmt::format("{}{}. {}", i ? "\n" : "", i + 1, unicode::trim(offered[i]->text));
            // One pick per 25 words, held between 10 and 40: 200 words give 8, raised to 10; 900
            // give 36; 1500 give 60, cut to 40. This is a request to the model, and from_picks
            // does not enforce it.
            Json context{{"max", std::min<std::size_t>(std::max<std::size_t>(chunk.words / 25, 10), 40)},
                         {"found", std::move(found)},
                         {"lines", std::move(lines)}};
            CW_TRY_ASSIGN(auto reply, call<Picks>(router, ctx, "pick_lines", context, picks_schema, "picks", 1200));
            // Read before the picks are moved into from_picks, so the log can set the lines asked
            // for against the facts made.
            const std::size_t asked = reply.value.picks.size();
            auto made = from_picks(std::move(reply.value), offered, list, language);
            log::info(kLog, "facts: {} taken from {} line(s) the model pointed at", made.size(), asked);
            for (auto& v : made) list.push_back(std::move(v));
        }
        // Chunks are joined in order, so when thin_out meets a repeat or a full family, the fact
        // from the earlier chunk stays.
        for (auto& v : list) all.push_back(std::move(v));
    }

    auto kept = thin_out(std::move(all));
    // A failed write ends the stage as fatal, unlike the transient failure of a model call, and
    // the list is not returned.
    if (auto wrote = files::write_bytes(path, write_list(kept)); !wrote.ok()) return err(StageError::fatal(wrote.error()));
    return kept;
}

}  // namespace clipwren::pipeline::planning::verdicts

/*
 * Plans the article from topics.json and stores the plan as outline.json. run asks a model for
 * sections, with section_range setting how many and check_outline objecting to poor replies;
 * ensure_chapter_coverage then adds neglected chapters, and normalize_outline sorts, trims, splits
 * and numbers the result. If the reply cannot be used, fallback_outline builds the sections from
 * the topics and sends them through the same normalize_outline, so both routes yield sections in
 * time order without overlaps. A fast job stores a placeholder and asks no model.
 */
#include "pipeline/planning/outline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "ai/router.hpp"
#include "jobs/runner.hpp"
#include "pipeline/article_rules.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/ingest/probe.hpp"
#include "prompts/mod.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "writing/model.hpp"
#include "writing/schema.hpp"

namespace clipwren::pipeline::planning::outline {

using jobs::runner::StageError;
using writing::model::Outline;
using writing::model::OutlineReply;
using writing::model::OutlineSection;
using writing::model::Topic;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kLog = "pipeline::planning::outline";
// In milliseconds: a section may end up to 5 seconds past the video before check_outline objects.
// normalize_outline later cuts the excess off.
constexpr std::int64_t kEndTolerance = 5000;
// Fifteen minutes; normalize_outline splits anything longer.
constexpr std::int64_t kLongestSection = 900000;
// Chapters under 20 seconds never get a section of their own.
constexpr std::int64_t kShortestChapter = 20000;

bool blank(std::string_view s) { return unicode::trim(s).empty(); }

// Joins the words with one space each and drops outer white space, so "  A   B " becomes "A B".
std::string single_spaced(std::string_view s) {
    std::string out;
    for (auto w : unicode::split_white_space(s)) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// Converting a negative or too large double to an unsigned integer is undefined, so the value is
// bounded first; 4e9 still fits in 32 bits.
std::uint32_t to_count(double x) { return x <= 0 ? 0u : static_cast<std::uint32_t>(std::min(x, 4e9)); }

// The fast depth's outline: the video's title and the user's keyword, no
// sections; the fast writer plans the article itself.
Outline placeholder(const jobs::runner::StageCtx& ctx) {
    Outline o;
    if (auto source = ingest::probe::read_source(ctx.dir)) o.title = source->title;
    o.focus_keyword = ctx.job.options.focus_keyword.value_or("");
    o.source = "fast";
    return o;
}

std::string topics_json(std::span<const Topic> topics) {
    Json a = Json::array();
    // nlohmann's object keeps its keys sorted: endMs, startMs, summary, title.
    for (const auto& t : topics)
        a.push_back({{"endMs", t.end_ms}, {"startMs", t.start_ms}, {"summary", t.summary}, {"title", t.title}});
    return a.dump();
}

// The requested output language comes first, then the video's own. A requested language that
// yields no code falls through to the video's, and if that gives none either, a phrase takes the
// place of a name.
std::string article_language(const jobs::runner::StageCtx& ctx) {
    std::optional<std::string> code;
    if (ctx.job.options.output_language) code = llm::language_code(*ctx.job.options.output_language);
    if (!code)
        if (auto v = llm::video_language(ctx)) code = llm::language_code(*v);
    return code ? llm::language_name(*code) : std::string("the language of the transcript");
}

// Serialises before touching the file, so an outline that cannot be turned into JSON leaves the
// stored one alone.
Result<void, StageError> write(const jobs::runner::StageCtx& ctx, const Outline& o) {
    auto bytes = o.write_pretty_json();
    if (!bytes.ok()) return err(StageError::fatal(bytes.error().text()));
    if (auto wrote = files::write_bytes(ctx.dir / "outline.json", bytes.value()); !wrote.ok())
        return err(StageError::fatal(wrote.error()));
    return {};
}

}  // namespace

// Takes the smaller of what the word budget and the running time allow, then opens a range around
// it. For 1500 words and 10 minutes, a is 1200 / 300 = 4 and b is 600 / 40 = 15, so m is 4 and the
// range is 3 to 5.
SectionRange section_range(std::uint32_t budget, std::int64_t duration_ms) {
    const double minutes = std::max(1.0, static_cast<double>(duration_ms) / 60000.0);
    std::uint32_t a = to_count(std::round((static_cast<double>(budget) - 300.0) / 300.0));
    std::uint32_t b = to_count(std::floor(minutes * 60.0 / 40.0));
    // Small counts settle at 2, which gives the lowest range, 2 to 3. From 14 upwards the caps
    // below hold it at 13 to 14, so min stays below max throughout.
    if (a < 3) a = 2;
    if (b < 3) b = 2;
    const std::uint32_t m = std::min(a, b);
    return {std::max(std::min(m, 14u) - 1, 2u), std::min(m, 13u) + 1};
}

// Each kind of problem is reported once, however many sections share it. The texts reach json_call
// through the check in run, and those still open at the end are logged there.
std::vector<std::string> check_outline(const OutlineReply& reply, std::int64_t duration, std::uint32_t min,
                                       std::uint32_t max) {
    std::vector<std::string> problems;
    const auto n = reply.sections.size();
    if (n < min || n > max) problems.push_back(fmt::format("write between {} and {} sections (you wrote {})", min, max, n));
    if (blank(reply.title)) problems.emplace_back("the title is empty");
    if (n == 0) return problems;
    // The message names the bare duration although the test allows kEndTolerance beyond it.
    if (std::any_of(reply.sections.begin(), reply.sections.end(), [&](const auto& s) {
            return s.start_ms < 0 || s.start_ms >= s.end_ms || s.end_ms > duration + kEndTolerance;
        }))
        problems.push_back(fmt::format("every section needs startMs < endMs within 0\u2013{} ms", duration));
    // all_of is true for an empty list, so a section with no key points is caught as well as one
    // with only blank ones.
    if (std::any_of(reply.sections.begin(), reply.sections.end(), [](const auto& s) {
            return std::all_of(s.key_points.begin(), s.key_points.end(), [](const std::string& k) { return blank(k); });
        }))
        problems.emplace_back("every section needs at least one key point");
    return problems;
}

// Makes one section per topic and merges neighbours until at most max remain. Neighbours are taken
// in list order, so the topics should arrive in time order; sorting happens only afterwards, in
// normalize_outline.
Outline fallback_outline(std::span<const Topic> topics, std::string_view title, std::int64_t duration,
                         std::uint32_t max) {
    std::vector<OutlineSection> sections;
    for (const auto& t : topics)
        sections.push_back(OutlineSection{"", t.title, {blank(t.summary) ? t.title : t.summary}, t.start_ms, t.end_ms, {}});
    // A limit of 0 would let the loop reach a single section and then read a neighbour that does
    // not exist.
    const std::size_t limit = max == 0 ? 1 : max;
    while (sections.size() > limit) {
        // Picks the pair with the shortest joint span, the earliest on a tie. For topics ending at
        // 60, 90, 120 and 300 s, each starting where the last ended, the pairs span 90, 60 and 180
        // s, so the middle two merge.
        std::size_t best = 0;
        for (std::size_t i = 1; i + 1 < sections.size(); ++i)
            if (sections[i + 1].end_ms - sections[i].start_ms < sections[best + 1].end_ms - sections[best].start_ms)
                best = i;
        auto& a = sections[best];
        auto& b = sections[best + 1];
        a.heading = fmt::format("{} & {}", a.heading, b.heading);
        a.key_points.insert(a.key_points.end(), b.key_points.begin(), b.key_points.end());
        a.end_ms = b.end_ms;
        // Has to come last: a and b refer into the vector, and erasing shifts the elements behind
        // them.
        sections.erase(sections.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    Outline o = normalize_outline(title, "", std::move(sections), duration);
    o.focus_keyword = unicode::to_lower(title);
    o.source = "topics";
    return o;
}

// The order of steps matters: clamping exposes empty spans, sorting makes overlaps visible to a
// single pass, and ids are given once the final list stands. Keyword, angle and source are left
// for the caller to set.
Outline normalize_outline(std::string_view title, std::string_view summary, std::vector<OutlineSection> sections,
                          std::int64_t duration) {
    // std::clamp needs its lower bound not above the upper one. A duration of 0 or less leaves no
    // sections at all.
    duration = std::max<std::int64_t>(duration, 0);
    std::erase_if(sections, [](const OutlineSection& s) { return blank(s.heading); });
    for (auto& s : sections) {
        s.start_ms = std::clamp<std::int64_t>(s.start_ms, 0, duration);
        s.end_ms = std::clamp<std::int64_t>(s.end_ms, 0, duration);
        std::erase_if(s.key_points, [](const std::string& k) { return blank(k); });
    }
    // Runs after the clamp because a section wholly past the end of the video has collapsed to
    // start == end by then.
    std::erase_if(sections, [](const OutlineSection& s) { return s.end_ms <= s.start_ms; });
    writing::model::sort_by_start(sections);

    std::vector<OutlineSection> out;
    for (auto& s : sections) {
        // The earlier section wins. After one covering 0 to 100 s, a section from 80 to 150 s
        // becomes 100 to 150 s, while one from 20 to 90 s is dropped along with its key points.
        if (!out.empty() && s.start_ms < out.back().end_ms) {
            if (s.end_ms <= out.back().end_ms) continue;
            s.start_ms = out.back().end_ms;
        }
        const std::int64_t span = s.end_ms - s.start_ms;
        if (span <= kLongestSection) {
            out.push_back(std::move(s));
            continue;
        }
        // A span of 2000000 ms gives k = 3 and q = 666666. The last part ends at the section's own
        // end, so the 2 ms lost in the division are kept. Every part carries the full key points.
        const auto k = static_cast<std::int64_t>(std::ceil(static_cast<double>(span) / static_cast<double>(kLongestSection)));
        const std::int64_t q = span / k;
        const std::string continued = fmt::format("{} (continued)", unicode::trim(s.heading));
        for (std::int64_t i = 0; i < k; ++i) {
            OutlineSection part = s;
            part.start_ms = s.start_ms + i * q;
            part.end_ms = i == k - 1 ? s.end_ms : s.start_ms + (i + 1) * q;
            if (i > 0) part.heading = continued;
            out.push_back(std::move(part));
        }
    }
    // Numbering waits until drops and splits are done, so the ids run s1, s2 and on without gaps,
    // whatever ids came in.
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].id = fmt::format("s{}", i + 1);
        out[i].heading = single_spaced(out[i].heading);
    }
    Outline o;
    o.title = std::string(unicode::trim(title));
    o.summary = std::string(unicode::trim(summary));
    o.sections = std::move(out);
    return o;
}

// Appends at the end without sorting or resolving overlaps, so normalize_outline must follow; it
// may still trim an added section.
std::vector<OutlineSection> ensure_chapter_coverage(std::vector<OutlineSection> sections,
                                                    std::span<const ingest::probe::Chapter> chapters) {
    for (const auto& c : chapters) {
        const std::int64_t length = c.end_ms - c.start_ms;
        if (length < kShortestChapter || blank(c.title)) continue;
        // Only the best single section counts. For a 100 s chapter, two sections covering 40 s
        // each do not add up to the required half, so the chapter is added. Sections added for
        // earlier chapters are considered too.
        std::int64_t best = 0;
        for (const auto& s : sections)
            best = std::max(best, std::max<std::int64_t>(0, std::min(s.end_ms, c.end_ms) - std::max(s.start_ms, c.start_ms)));
        if (static_cast<double>(best) >= 0.5 * static_cast<double>(length)) continue;
        const std::string title(unicode::trim(c.title));
        sections.push_back(OutlineSection{"", title, {title}, c.start_ms, c.end_ms, {}});
    }
    return sections;
}

// Tells whether the user's keyword can stand as typed. An output language without a code lets it
// through, a keyword language without one does not, and with both known the codes must match. If
// only the output language is known, the answer is no.
bool keyword_usable_without_model(const jobs::model::JobOptions& o) {
    if (!o.output_language || *o.output_language == "auto") return true;
    const auto a = llm::language_code(*o.output_language);
    if (!o.keyword_language) return !a;
    const auto c = llm::language_code(*o.keyword_language);
    if (!a) return true;
    if (!c) return false;
    return *a == *c;
}

Result<void, StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx) {
    if (ctx.job.options.depth == jobs::model::Depth::fast) {
        ctx.skip();
        return write(ctx, placeholder(ctx));
    }

    auto bytes = files::read_bytes(ctx.dir / "topics.json");
    if (!bytes.ok()) return err(StageError::fatal(bytes.error()));
    auto read = writing::model::read_topics_json(bytes.value());
    if (!read.ok()) return err(StageError::fatal(read.error().text()));
    const std::vector<Topic> topics = std::move(read).value();
    // Optional, unlike the topics: without it the duration comes from the latest topic end, the
    // title becomes "Untitled" and no chapters are checked.
    const auto source = ingest::probe::read_source(ctx.dir);
    if (!runner.router()) return err(StageError::fatal("no model router is set up for this job"));
    // Named as written by this model, so that a retry after a refusal plans afresh.
    CW_TRY(llm::claim(*runner.router(), ctx, "outline.json", ai::router::Role::Outline));

    std::int64_t duration = 0;
    if (source && source->duration_ms > 0) duration = source->duration_ms;
    else
        for (const auto& t : topics) duration = std::max(duration, t.end_ms);
    const std::string title = source ? source->title : "Untitled";
    const auto& options = ctx.job.options;
    const std::uint32_t budget = article_rules::job_word_target(options);
    const SectionRange range = section_range(budget, duration);

    Json context{{"duration_ms", duration},
                 {"topics_json", topics_json(topics)},
                 {"min_sections", range.min},
                 {"max_sections", range.max},
                 {"given_keyword", options.focus_keyword.value_or("")},
                 {"article_language", article_language(ctx)},
                 {"content_type", std::string(llm::content_type_prompt_name(options.content_type))}};
    auto prompt = prompts::render("outline", context);
    if (!prompt.ok()) return err(StageError::fatal(prompt.error()));
    // For 1500 words and a range of 3 to 5 this is 1200 / 4 = 300 words per section. The budget is
    // compared first because an unsigned subtraction below zero would wrap to a huge number.
    const std::uint32_t per_section =
        std::clamp<std::uint32_t>((budget > 300 ? budget - 300 : 0) / std::max(1u, (range.min + range.max) / 2), 60, 500);
    CW_TRY_ASSIGN(std::string system, llm::system_prompt(ctx, per_section, budget));
    const Json schema = writing::schema::outline_schema();
    llm::Call call{system, std::move(prompt).value(), schema, "outline", 2500, 0.3f, ai::router::Role::Outline};
    auto reply = llm::json_call<OutlineReply>(
        llm::target_of(*runner.router(), ctx), call, llm::record_reader<OutlineReply>(),
        [&](const OutlineReply& r) { return check_outline(r, duration, range.min, range.max); });

    // Without a source there is no title worth a keyword: "untitled" would
    // become the article's search phrase.
    auto from_topics = [&] {
        Outline o = fallback_outline(topics, title, duration, range.max);
        if (!source) o.focus_keyword.clear();
        return o;
    };
    Outline outline;
    if (!reply.ok()) {
        // Either ends the stage with the failure or returns, in which case the topics take over.
        CW_TRY(llm::stage_failure(reply.error(), kLog, "outline generation gave no usable result",
                                  "building the outline from the topics"));
        outline = from_topics();
    } else {
        auto& r = reply.value().value;
        std::vector<OutlineSection> sections;
        for (auto& s : r.sections) sections.push_back(OutlineSection{"", s.heading, s.key_points, s.start_ms, s.end_ms, {}});
        const std::vector<ingest::probe::Chapter> chapters = source ? source->chapters : std::vector<ingest::probe::Chapter>{};
        // Must precede normalize_outline, so that added chapters are sorted, trimmed and numbered
        // with the rest.
        sections = ensure_chapter_coverage(std::move(sections), chapters);
        outline = normalize_outline(r.title, r.summary, std::move(sections), duration);
        const auto keyword = unicode::trim(r.focus_keyword);
        if (!keyword.empty()) outline.focus_keyword = std::string(keyword);
        else if (options.focus_keyword && !blank(*options.focus_keyword)) outline.focus_keyword = *options.focus_keyword;
        for (const auto& k : r.secondary_keywords)
            if (!blank(k)) outline.secondary_keywords.emplace_back(unicode::trim(k));
        outline.angle = std::string(unicode::trim(r.angle));
        outline.source = "model";

        const std::size_t n = outline.sections.size();
        // Chapters and splits can push the count past what the model was asked for, so two extra
        // are tolerated: with a maximum of 5, seven sections stay and eight discard the whole
        // reply, keywords and angle included.
        if (n == 0 || n > range.max + 2 || outline.title.empty()) {
            outline = from_topics();
        } else {
            // Too few sections cost the reply only its sections, and only if the topics offer
            // more. Title, summary, keywords and angle stay the model's.
            if (n < range.min) {
                Outline fallback = from_topics();
                if (fallback.sections.size() > n) {
                    log::warn(kLog, "outline had {} sections, fewer than the {} needed for {} words; using the {} topic sections",
                              n, range.min, budget, fallback.sections.size());
                    outline.sections = std::move(fallback.sections);
                    outline.source = std::move(fallback.source);
                }
            }
            // These problems describe the reply as it came, before normalize_outline worked on it,
            // so some may no longer apply to the stored sections.
            if (outline.source == "model" && !reply.value().problems.empty()) {
                std::string joined;
                for (const auto& p : reply.value().problems) joined += (joined.empty() ? "" : "; ") + p;
                log::warn(kLog, "outline accepted with remaining issues: {}", joined);
            }
        }
    }

    // The angle is empty when the outline came wholly from the topics or the model left it blank.
    // The user's keyword then replaces the lowercased title or the model's choice, provided its
    // language fits.
    if (outline.angle.empty() && options.focus_keyword && !blank(*options.focus_keyword) &&
        keyword_usable_without_model(options))
        outline.focus_keyword = *options.focus_keyword;

    CW_TRY(write(ctx, outline));
    ctx.report(1.0, fmt::format("{} sections", outline.sections.size()));
    return {};
}

}  // namespace clipwren::pipeline::planning::outline

/*
 * Turns a transcript into an ordered list of topics that do not overlap and writes it as JSON for
 * a later stage. run drives it: windows cuts the duration, transcript_lines gives the text of each
 * window to the model, check_topics judges the reply and normalize_topics repairs it, with
 * fallback_topic standing in when nothing usable is left. With several windows, a second model
 * call merges the lists, and a merge made in code is kept ready in case that call fails. A last
 * check on coverage can replace the whole result through cover_whole_video.
 */
#include "pipeline/planning/topics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "ai/router.hpp"
#include "jobs/runner.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/mod.hpp"
#include "pipeline/ingest/probe.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "prompts/mod.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "writing/model.hpp"
#include "writing/schema.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::planning::topics {

using jobs::runner::StageError;
using writing::model::Topic;
using writing::model::TopicReply;
using writing::model::TopicsReply;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kLog = "pipeline::planning::topics";
constexpr std::int64_t kSingleWindow = 720000;
constexpr std::int64_t kWindow = 540000;
// One minute less than kWindow, which gives the overlap: a topic that straddles a cut is seen
// whole or nearly so by one of the two windows.
constexpr std::int64_t kStep = 480000;
// Used twice: as the shortest last window that windows leaves on its own, and as the shortest
// video for which run checks coverage.
constexpr std::int64_t kShortestLast = 120000;
// Slack for model timestamps just outside a window. check_topics lets them pass and
// normalize_topics then clamps them to the exact edge.
constexpr std::int64_t kTolerance = 5000;
constexpr std::int64_t kSlice = 90000;
constexpr std::uint64_t kWordLimit = 3500;

// The reply's topics in the compact form the merge prompt shows.
std::string compact(const std::vector<Topic>& topics) {
    // The array is put together by hand to fix the key order, but the two texts go through Json,
    // so that quotes and line breaks in them are escaped and cannot break the array.
    std::string out = "[";
    for (std::size_t i = 0; i < topics.size(); ++i) {
        if (i) out += ',';
        // Keys in this order, as the model was shown them in every version.
        out += fmt::format("{{\"endMs\":{},\"startMs\":{},\"summary\":{},\"title\":{}}}", topics[i].end_ms,
                           topics[i].start_ms, Json(topics[i].summary).dump(), Json(topics[i].title).dump());
    }
    return out + "]";
}

std::vector<Topic> as_topics(std::vector<TopicReply>&& replies) { return writing::model::topics_from(std::move(replies)); }

}  // namespace

// A duration of 1,050,000 ms first gives 0–540000, 480000–1020000 and 960000–1050000. The last is
// only 90000 long, so it is dropped and the one before it is stretched to 480000–1050000. A window
// can therefore be longer than kWindow.
std::vector<Span> windows(std::int64_t d) {
    if (d <= kSingleWindow) return {{0, d}};
    std::vector<Span> out;
    for (std::int64_t s = 0;; s += kStep) {
        out.emplace_back(s, std::min(s + kWindow, d));
        if (s + kWindow >= d) break;
    }
    if (out.size() >= 2 && out.back().second - out.back().first < kShortestLast) {
        out.pop_back();
        out.back().second = d;
    }
    return out;
}

std::string transcript_lines(std::span<const writing::transcript::Segment> segments, std::int64_t start, std::int64_t end,
                             std::uint64_t word_limit) {
    std::vector<const writing::transcript::Segment*> taken;
    std::uint64_t words = 0;
    for (const auto& s : segments) {
        // A segment belongs to the window in which it starts, even if it runs past the end. One
        // that starts in an overlap is listed in both windows.
        if (s.start_ms < start || s.start_ms >= end) continue;
        taken.push_back(&s);
        words += unicode::count_words(s.text);
    }
    // Thinning keeps every k-th segment rather than cutting off the end, so the whole span stays
    // represented. With 8000 words and a limit of 3500, k is ceil(2.29) = 3. A limit of 0 turns
    // thinning off.
    std::size_t k = 1;
    if (word_limit > 0 && words > word_limit)
        k = static_cast<std::size_t>(std::ceil(static_cast<double>(words) / static_cast<double>(word_limit)));
    std::string out;
    for (std::size_t i = 0; i < taken.size(); i += k) {
        if (!out.empty()) out += '\n';
        out += fmt::format("[{}] {}", taken[i]->start_ms, unicode::trim(taken[i]->text));
    }
    return out;
}

// These texts are handed to the model call as the result of its check, so they are worded for the
// model to act on. An empty reply returns at once, as the other tests have nothing to look at.
std::vector<std::string> check_topics(std::span<const TopicReply> topics, std::int64_t start, std::int64_t end) {
    if (topics.empty()) return {"no topics were returned"};
    std::vector<std::string> problems;
    if (std::any_of(topics.begin(), topics.end(), [](const TopicReply& t) { return t.end_ms <= t.start_ms; }))
        problems.emplace_back("some topics end before they start");
    if (std::any_of(topics.begin(), topics.end(), [&](const TopicReply& t) {
            return t.start_ms < start - kTolerance || t.end_ms > end + kTolerance;
        }))
        problems.push_back(fmt::format(
            "some topics fall outside the range {}\u2013{} ms; use only timestamps from the transcript", start, end));
    return problems;
}

Topic fallback_topic(std::span<const writing::transcript::Segment> segments, std::int64_t start, std::int64_t end,
                     std::uint64_t index) {
    Topic t;
    t.start_ms = start;
    t.end_ms = end;
    // Takes the first match in list order, so the segments are expected in order of time.
    auto first = std::find_if(segments.begin(), segments.end(),
                              [&](const writing::transcript::Segment& s) { return s.start_ms >= start; });
    const std::string_view text = first == segments.end() ? std::string_view() : unicode::trim(first->text);
    // Without text the topic still gets a title, since normalize_topics drops untitled ones. The
    // index counts from 0, so index 0 gives "Part 1".
    if (text.empty()) {
        t.title = fmt::format("Part {}", index + 1);
        return t;
    }
    t.title = unicode::collapse_white_space(unicode::first_words(text, 8));
    t.summary = std::string(unicode::take_chars(text, 200));
    return t;
}

std::vector<Topic> normalize_topics(std::vector<Topic> topics, std::int64_t lo, std::int64_t hi) {
    // std::clamp is undefined when the lower bound exceeds the upper one, so this must come before
    // the loop.
    if (hi < lo) return {};
    std::vector<Topic> kept;
    for (auto& t : topics) {
        // Clamping comes before the length test on purpose: a topic wholly outside the range
        // shrinks to zero length and is dropped. With a range of 0–600000, 610000–650000 becomes
        // 600000–600000.
        t.start_ms = std::clamp(t.start_ms, lo, hi);
        t.end_ms = std::clamp(t.end_ms, lo, hi);
        if (t.start_ms < t.end_ms && !unicode::trim(t.title).empty()) kept.push_back(std::move(t));
    }
    // The loop below compares each topic only with the last one kept, which works only on a list
    // sorted by start. The stable sort keeps the given order where starts are equal.
    std::stable_sort(kept.begin(), kept.end(), [](const Topic& a, const Topic& b) { return a.start_ms < b.start_ms; });
    std::vector<Topic> out;
    for (auto& t : kept) {
        if (out.empty()) {
            out.push_back(std::move(t));
            continue;
        }
        Topic& p = out.back();
        // Tested before the overlap, so that one topic reported by two windows becomes a single
        // entry. It also joins neighbours with a gap between them, and the longer summary wins.
        if (writing::validate::normalize(p.title) == writing::validate::normalize(t.title)) {
            p.end_ms = std::max(p.end_ms, t.end_ms);
            if (t.summary.size() > p.summary.size()) p.summary = std::move(t.summary);
        } else if (t.start_ms >= p.end_ms) {
            out.push_back(std::move(t));
        } else if (t.end_ms > p.end_ms) {
            t.start_ms = p.end_ms;
            out.push_back(std::move(t));
        }
    }
    return out;
}

std::vector<Topic> cover_whole_video(std::span<const writing::transcript::Segment> segments,
                                     std::span<const ingest::probe::Chapter> chapters, std::int64_t d) {
    std::vector<Topic> from_chapters;
    for (const auto& c : chapters) {
        const auto title = unicode::trim(c.title);
        if (c.start_ms >= c.end_ms || title.empty()) continue;
        from_chapters.push_back(Topic{std::string(title), std::string(title), c.start_ms, c.end_ms});
    }
    // The chapters still go through normalize_topics, because they may overlap or run past d.
    if (from_chapters.size() > 2) return normalize_topics(std::move(from_chapters), 0, d);
    // Rounding picks the count whose slices come closest to 90 seconds, and the minimum of 1
    // avoids a division by zero for short videos. For d = 1,000,000, n is 11 and a slice is 90909.
    const auto n = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::round(static_cast<double>(d) / kSlice)));
    const std::int64_t slice = d / n;
    std::vector<Topic> out;
    for (std::int64_t i = 0; i < n; ++i) {
        // The last slice ends at d itself, to take in what the integer division left over: 11 ×
        // 90909 is 999999, one short of 1,000,000.
        const std::int64_t end = i == n - 1 ? d : (i + 1) * slice;
        out.push_back(fallback_topic(segments, i * slice, end, static_cast<std::uint64_t>(i)));
    }
    return out;
}

Result<void, StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx) {
    auto bytes = files::read_bytes(ctx.dir / "transcript.json");
    if (!bytes.ok()) return err(StageError::fatal(bytes.error()));
    auto transcript = writing::transcript::Transcript::read_json(bytes.value());
    if (!transcript.ok()) return err(StageError::fatal(transcript.error()));
    const auto& segments = transcript.value().segments;
    // Segments that hold only white space do not count as speech. This runs before the branch for
    // fast jobs, so those fail on a silent video too.
    const bool speech = std::any_of(segments.begin(), segments.end(),
                                    [](const auto& s) { return !unicode::trim(s.text).empty(); });
    if (!speech) return err(StageError::fatal(std::string(kNoSpeech)));

    const auto path = ctx.dir / "topics.json";
    if (ctx.job.options.depth == jobs::model::Depth::fast) {
        // The fast writer plans from the facts; an empty list keeps the file's shape.
        if (auto wrote = files::write_bytes(path, "[]"); !wrote.ok()) return err(StageError::fatal(wrote.error()));
        ctx.skip();
        return {};
    }
    if (!runner.router()) return err(StageError::fatal("no model router is set up for this job"));
    // Named as written by this model, so that a retry after a refusal plans afresh.
    CW_TRY(llm::claim(*runner.router(), ctx, "topics.json", ai::router::Role::Segment));

    const auto source = ingest::probe::read_source(ctx.dir);
    std::int64_t d = 0;
    // The probed duration is preferred, as the video may go on after the last words. Without it,
    // the latest segment end is used.
    if (source && source->duration_ms > 0) d = source->duration_ms;
    else
        for (const auto& s : segments) d = std::max(d, s.end_ms);
    const std::vector<ingest::probe::Chapter> chapters = source ? source->chapters : std::vector<ingest::probe::Chapter>{};

    CW_TRY_ASSIGN(std::string system, llm::system_prompt(ctx, 300, 2500));
    const Json schema = writing::schema::topics_schema();
    const auto target = llm::target_of(*runner.router(), ctx);
    // Both prompts go through this one path, with the same system text, schema and role. A
    // template that fails to render is returned as a stage failure, not as a bad reply from the
    // model.
    auto call = [&](std::string_view name, const Json& context, std::uint32_t budget, float temperature,
                    const std::function<std::vector<std::string>(const TopicsReply&)>& check)
        -> Result<llm::Reply<TopicsReply>, llm::CallError> {
        auto prompt = prompts::render(name, context);
        if (!prompt.ok()) return err(llm::CallError{llm::CallError::Kind::stage_failure, StageError::fatal(prompt.error()), {}});
        llm::Call c{system, std::move(prompt).value(), schema, "topics", budget, temperature, ai::router::Role::Segment};
        return llm::json_call<TopicsReply>(target, c, llm::record_reader<TopicsReply>(), check);
    };

    const auto spans = windows(d);
    const std::size_t n = spans.size();
    std::vector<std::vector<Topic>> per_window;
    for (std::size_t i = 0; i < n; ++i) {
        // Checked before each window, so a stop request takes effect between model calls.
        if (ctx.stop_requested()) return err(StageError::interrupted());
        const auto [start, end] = spans[i];
        Json window_chapters = Json::array();
        for (const auto& c : chapters)
            if (c.end_ms > start && c.start_ms < end)
                window_chapters.push_back({{"title", c.title}, {"start_ms", c.start_ms}, {"end_ms", c.end_ms}});
        Json context{{"window_start_ms", start},
                     {"window_end_ms", end},
                     {"chapters", std::move(window_chapters)},
                     {"transcript", transcript_lines(segments, start, end, kWordLimit)}};
        auto reply = call("topics_window", context, 1500, 0.2f,
                          [&](const TopicsReply& r) { return check_topics(r.topics, start, end); });
        std::vector<Topic> list;
        if (!reply.ok()) {
            // Ends the stage only if the error is a stage error. Otherwise the list stays empty
            // and the fallback topic below fills this window.
            CW_TRY(llm::stage_failure(reply.error(), kLog,
                                      fmt::format("topic segmentation gave no usable result for window {}", i),
                                      "using a fallback topic"));
        } else {
            list = normalize_topics(as_topics(std::move(reply.value().value.topics)), start, end);
        }
        if (list.empty()) list.push_back(fallback_topic(segments, start, end, i));
        per_window.push_back(std::move(list));
        // Dividing by n + 1 keeps the last step for the work after the loop: three windows report
        // 0.25, 0.5 and 0.75.
        ctx.report(static_cast<double>(i + 1) / static_cast<double>(n + 1), fmt::format("window {}/{}", i + 1, n));
    }

    std::vector<Topic> final_list;
    if (n == 1) {
        final_list = std::move(per_window.front());
    } else {
        std::vector<Topic> flat;
        for (auto& w : per_window)
            for (auto& t : w) flat.push_back(std::move(t));
        // Passes a copy, because flat is still needed unchanged for the bounds and the prompt.
        std::vector<Topic> merged = normalize_topics(flat, 0, d);
        std::set<std::int64_t> bounds;
        for (const auto& t : flat) {
            bounds.insert(t.start_ms);
            bounds.insert(t.end_ms);
        }
        Json context{{"duration_ms", d}, {"topics_json", compact(flat)}};
        auto reply = call("topics_reduce", context, 2500, 0.1f, [&](const TopicsReply& r) {
            auto problems = check_topics(r.topics, 0, d);
            // A topic is off only if neither its start nor its end is a known boundary; one match
            // is enough.
            const bool off = std::any_of(r.topics.begin(), r.topics.end(), [&](const TopicReply& t) {
                return !bounds.contains(t.start_ms) && !bounds.contains(t.end_ms);
            });
            if (off) problems.emplace_back("boundaries must be timestamps from the topics you were given");
            return problems;
        });
        if (!reply.ok()) CW_TRY(llm::stage_failure(reply.error()));
        // Stricter than for a window: a reply with any problem left is discarded in favour of the
        // list merged in code. That list also steps in when normalizing leaves nothing.
        if (reply.ok() && reply.value().problems.empty())
            final_list = normalize_topics(as_topics(std::move(reply.value().value.topics)), 0, d);
        if (final_list.empty()) final_list = std::move(merged);
    }

    if (d >= kShortestLast) {
        std::int64_t covered = 0;
        // A plain sum of lengths is enough, since the topics no longer overlap. With 350000 of
        // 600000 ms covered, the share is 0.583, under the limit, and the log says 58%.
        for (const auto& t : final_list) covered += std::max<std::int64_t>(0, t.end_ms - t.start_ms);
        const double share = static_cast<double>(covered) / static_cast<double>(d);
        if (share < 0.6) {
            log::warn(kLog, "topics cover only {}% of the video; building them from the chapters or even slices instead",
                      std::llround(share * 100.0));
            final_list = cover_whole_video(segments, chapters, d);
        }
    }
    // Reached, for example, when cover_whole_video chose chapters that all start at or after d, so
    // that clamping removed them.
    if (final_list.empty()) final_list.push_back(Topic{source ? source->title : "Full video", "", 0, d});

    if (auto wrote = files::write_bytes(path, writing::model::write_topics_json(final_list)); !wrote.ok())
        return err(StageError::fatal(wrote.error()));
    ctx.report(1.0, fmt::format("{} topics", final_list.size()));
    return {};
}

}  // namespace clipwren::pipeline::planning::topics

#pragma once
// The topics stage: the video's transcript split into topics, stored as
// topics.json for the outline. A fast job only checks that there is speech.
// Long videos are cut into overlapping windows, one model call each, and a
// second call merges their topics; every failure short of a stage error ends
// in topics made without a model.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/stage_fwd.hpp"
#include "util/result.hpp"

namespace clipwren::writing::transcript {
struct Segment;
}
namespace clipwren::pipeline::ingest::probe {
struct Chapter;
}
namespace clipwren::writing::model {
struct Topic;
struct TopicReply;
}

namespace clipwren::pipeline::planning::topics {

inline constexpr std::string_view kNoSpeech =
    "No speech was found in this video, so there is nothing to write an article from.";

using Span = std::pair<std::int64_t, std::int64_t>;

// Windows of 9 minutes that overlap by one; a video of up to 12 minutes is one window.
std::vector<Span> windows(std::int64_t duration_ms);
// "[{start_ms}] {text}" for the segments starting inside the span, every k-th
// one kept so that about `word_limit` words remain.
std::string transcript_lines(std::span<const writing::transcript::Segment> segments, std::int64_t start, std::int64_t end,
                             std::uint64_t word_limit);
// What is wrong with a reply's topics for the span; empty when acceptable.
std::vector<std::string> check_topics(std::span<const writing::model::TopicReply> topics, std::int64_t start,
                                      std::int64_t end);
// A topic for the span from the transcript alone.
writing::model::Topic fallback_topic(std::span<const writing::transcript::Segment> segments, std::int64_t start,
                                     std::int64_t end, std::uint64_t index);
// Clamped into [lo, hi], empty and untitled ones dropped, sorted, overlaps cut
// and neighbours with the same title merged.
std::vector<writing::model::Topic> normalize_topics(std::vector<writing::model::Topic> topics, std::int64_t lo,
                                                    std::int64_t hi);
// The chapters (more than two usable ones) or even slices of about 90 seconds.
std::vector<writing::model::Topic> cover_whole_video(std::span<const writing::transcript::Segment> segments,
                                                     std::span<const ingest::probe::Chapter> chapters,
                                                     std::int64_t duration_ms);

Result<void, jobs::runner::StageError> run(PipelineRunner& runner, jobs::runner::StageCtx& ctx);

}  // namespace clipwren::pipeline::planning::topics

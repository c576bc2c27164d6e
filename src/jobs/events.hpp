#pragma once
// The six job events and the sink through which producers send them. The
// sink never tells a producer whether an event arrived.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/model.hpp"

namespace clipwren::jobs::events {

class Emitter;

// Overall progress of a job while a stage runs, from 0.0 to 1.0 across all
// fourteen stages.
struct JobProgress {
    std::string job_id;
    model::Stage stage = model::Stage::probe;
    double progress = 0.0;
    std::optional<std::string> message;
};

// The job entered a stage; no stage when the worker cleared it. The stages
// before it that had nothing to do, and those that fell short, come along.
struct JobStageChanged {
    std::string job_id;
    std::optional<model::Stage> stage;
    std::vector<model::Stage> skipped_stages;
    std::vector<model::Stage> fell_short_stages;
};

// The job's new status and the error stored with it; also sent, its status
// unchanged, when a pause or cancel is asked of a running job, with that
// request, which stands until the worker ends the job.
struct JobStatusChanged {
    std::string job_id;
    model::JobStatus status = model::JobStatus::queued;
    std::optional<std::string> error;
    std::optional<std::string> stop_request;
};

// One segment of a job's transcript, times in milliseconds.
struct TranscriptSegment {
    std::string job_id;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string text;
};

// One screenshot has been described by the vision model.
struct FrameDescribed {
    std::string job_id;
    std::string frame_id;
    std::string caption;
    std::string frame_type;
    double usefulness = 0.0;
};

// One article section has been written; sent in section order.
struct ArticleSectionWritten {
    std::string job_id;
    std::uint32_t index = 0;
    std::uint32_t total = 0;
    std::string heading;
};

inline constexpr std::string_view kJobProgress = "job-progress";
inline constexpr std::string_view kJobStageChanged = "job-stage-changed";
inline constexpr std::string_view kJobStatusChanged = "job-status-changed";
inline constexpr std::string_view kTranscriptSegment = "transcript-segment";
inline constexpr std::string_view kFrameDescribed = "frame-described";
inline constexpr std::string_view kArticleSectionWritten = "article-section-written";

// The payloads as JSON objects, keys in field order.
nlohmann::ordered_json to_json(const JobProgress& e);
nlohmann::ordered_json to_json(const JobStageChanged& e);
nlohmann::ordered_json to_json(const JobStatusChanged& e);
nlohmann::ordered_json to_json(const TranscriptSegment& e);
nlohmann::ordered_json to_json(const FrameDescribed& e);
nlohmann::ordered_json to_json(const ArticleSectionWritten& e);

// The event sink. Any thread may call it at any time; nothing is returned.
class JobEvents {
public:
    virtual ~JobEvents() = default;
    virtual void progress(JobProgress e) = 0;
    virtual void stage_changed(JobStageChanged e) = 0;
    virtual void status_changed(JobStatusChanged e) = 0;
    virtual void transcript_segment(TranscriptSegment e) = 0;
    virtual void frame_described(FrameDescribed e) = 0;
    virtual void article_section_written(ArticleSectionWritten e) = 0;
};

// A sink that hands every event on as its name and JSON payload.
class NamedEvents : public JobEvents {
public:
    void progress(JobProgress e) override;
    void stage_changed(JobStageChanged e) override;
    void status_changed(JobStatusChanged e) override;
    void transcript_segment(TranscriptSegment e) override;
    void frame_described(FrameDescribed e) override;
    void article_section_written(ArticleSectionWritten e) override;

protected:
    virtual void deliver(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

// Forwards every event to the page as a named event with its JSON payload.
// Whatever goes wrong on the way is dropped.
class UiEvents : public NamedEvents {
public:
    explicit UiEvents(std::shared_ptr<Emitter> shell) : shell_(std::move(shell)) {}

protected:
    void deliver(std::string_view name, const nlohmann::ordered_json& payload) override;

private:
    std::shared_ptr<Emitter> shell_;
};

// Keeps every event in memory, in the order sent: the sink of tests and of
// tools that watch a job without a window.
class RecordingEvents : public NamedEvents {
public:
    struct Event {
        std::string name;
        std::string payload;  // compact JSON text
        bool operator==(const Event&) const = default;
    };

    std::vector<Event> events() const;
    // Only the events of one name, as payload texts.
    std::vector<std::string> payloads(std::string_view name) const;
    std::vector<std::string> names() const;
    void clear();

protected:
    void deliver(std::string_view name, const nlohmann::ordered_json& payload) override;

private:
    mutable std::mutex mu_;
    std::vector<Event> events_;
};

}  // namespace clipwren::jobs::events

#include "jobs/events.hpp"

#include <nlohmann/json.hpp>

#include "shell/emitter.hpp"
#include "util/json.hpp"

namespace clipwren::jobs::events {

namespace {

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const JobProgress& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["job_id"] = e.job_id;
    j["stage"] = std::string(model::as_str(e.stage));
    j["progress"] = e.progress;
    j["message"] = opt(e.message);
    return j;
}

nlohmann::ordered_json to_json(const JobStageChanged& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["job_id"] = e.job_id;
    j["stage"] = e.stage ? nlohmann::ordered_json(std::string(model::as_str(*e.stage))) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json to_json(const JobStatusChanged& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["job_id"] = e.job_id;
    j["status"] = std::string(model::as_str(e.status));
    j["error"] = opt(e.error);
    return j;
}

nlohmann::ordered_json to_json(const TranscriptSegment& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["job_id"] = e.job_id;
    j["start_ms"] = e.start_ms;
    j["end_ms"] = e.end_ms;
    j["text"] = e.text;
    return j;
}

nlohmann::ordered_json to_json(const FrameDescribed& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["job_id"] = e.job_id;
    j["frame_id"] = e.frame_id;
    j["caption"] = e.caption;
    j["frame_type"] = e.frame_type;
    j["usefulness"] = e.usefulness;
    return j;
}

nlohmann::ordered_json to_json(const ArticleSectionWritten& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["job_id"] = e.job_id;
    j["index"] = e.index;
    j["total"] = e.total;
    j["heading"] = e.heading;
    return j;
}

// --- the page -------------------------------------------------------------------

void UiEvents::send(std::string_view name, const nlohmann::ordered_json& payload) {
    if (!shell_) return;
    try {
        shell_->emit(name, json::dump(payload));
    } catch (...) {
        // Sending is fire-and-forget: the job goes on whatever happens here.
    }
}

void UiEvents::progress(JobProgress e) { send(kJobProgress, to_json(e)); }
void UiEvents::stage_changed(JobStageChanged e) { send(kJobStageChanged, to_json(e)); }
void UiEvents::status_changed(JobStatusChanged e) { send(kJobStatusChanged, to_json(e)); }
void UiEvents::transcript_segment(TranscriptSegment e) { send(kTranscriptSegment, to_json(e)); }
void UiEvents::frame_described(FrameDescribed e) { send(kFrameDescribed, to_json(e)); }
void UiEvents::article_section_written(ArticleSectionWritten e) { send(kArticleSectionWritten, to_json(e)); }

// --- recording ------------------------------------------------------------------

void RecordingEvents::add(std::string_view name, const nlohmann::ordered_json& payload) {
    std::lock_guard lk(mu_);
    events_.push_back(Event{std::string(name), json::dump(payload)});
}

void RecordingEvents::progress(JobProgress e) { add(kJobProgress, to_json(e)); }
void RecordingEvents::stage_changed(JobStageChanged e) { add(kJobStageChanged, to_json(e)); }
void RecordingEvents::status_changed(JobStatusChanged e) { add(kJobStatusChanged, to_json(e)); }
void RecordingEvents::transcript_segment(TranscriptSegment e) { add(kTranscriptSegment, to_json(e)); }
void RecordingEvents::frame_described(FrameDescribed e) { add(kFrameDescribed, to_json(e)); }
void RecordingEvents::article_section_written(ArticleSectionWritten e) { add(kArticleSectionWritten, to_json(e)); }

std::vector<RecordingEvents::Event> RecordingEvents::events() const {
    std::lock_guard lk(mu_);
    return events_;
}

std::vector<std::string> RecordingEvents::payloads(std::string_view name) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
        if (e.name == name) out.push_back(e.payload);
    }
    return out;
}

std::vector<std::string> RecordingEvents::names() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
}

void RecordingEvents::clear() {
    std::lock_guard lk(mu_);
    events_.clear();
}

}  // namespace clipwren::jobs::events

/*
 * Turns typed job events into JSON objects and sends each under its event name. The NamedEvents
 * methods tidy the texts that need it, build the payload with to_json() and pass it to deliver().
 * UiEvents hands the payload as text to the page's emitter and swallows failures, while
 * RecordingEvents stores it in a list behind a mutex, to be read back later.
 */
#include "jobs/events.hpp"

#include <nlohmann/json.hpp>

#include "jobs/emitter.hpp"
#include "util/json.hpp"
#include "util/shown.hpp"

namespace clipwren::jobs::events {

namespace {

// A missing text becomes an explicit null, so the key is present in the payload either way.
nlohmann::ordered_json opt(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json(const JobProgress& e) {
    // The ordered JSON type keeps keys in the order they are set, so the text of a payload follows
    // the order of these lines.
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
    // Set to an empty array before the loop, so an event without skipped stages carries [] rather
    // than lacking the key. The list below works the same way.
    j["skipped_stages"] = nlohmann::ordered_json::array();
    for (auto s : e.skipped_stages) j["skipped_stages"].push_back(std::string(model::as_str(s)));
    j["fell_short_stages"] = nlohmann::ordered_json::array();
    for (auto s : e.fell_short_stages) j["fell_short_stages"].push_back(std::string(model::as_str(s)));
    return j;
}

nlohmann::ordered_json to_json(const JobStatusChanged& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["job_id"] = e.job_id;
    j["status"] = std::string(model::as_str(e.status));
    j["error"] = opt(e.error);
    j["stop_request"] = opt(e.stop_request);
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

// --- named delivery ------------------------------------------------------------

// Every event passes here on its way out: a progress message or an error
// often quotes a provider, a site or a file, and the page shows it as one line.
void NamedEvents::progress(JobProgress e) {
    // The event was taken by value, so the shortened message changes this copy and not the
    // caller's event. An absent message stays absent and goes out as null.
    if (e.message) e.message = shown::message(*e.message);
    deliver(kJobProgress, to_json(e));
}
void NamedEvents::stage_changed(JobStageChanged e) { deliver(kJobStageChanged, to_json(e)); }
void NamedEvents::status_changed(JobStatusChanged e) {
    // Only the error goes through shown::message(); `stop_request` is sent as it came.
    if (e.error) e.error = shown::message(*e.error);
    deliver(kJobStatusChanged, to_json(e));
}
void NamedEvents::transcript_segment(TranscriptSegment e) { deliver(kTranscriptSegment, to_json(e)); }
void NamedEvents::frame_described(FrameDescribed e) { deliver(kFrameDescribed, to_json(e)); }
void NamedEvents::article_section_written(ArticleSectionWritten e) { deliver(kArticleSectionWritten, to_json(e)); }

void UiEvents::deliver(std::string_view name, const nlohmann::ordered_json& payload) {
    // Without a shell there is nobody to tell, and the event is dropped before its payload is
    // turned into text.
    if (!shell_) return;
    try {
        // Both the conversion to text and the emit are inside the try, so a failure of either
        // loses this one event and does not reach the stage that reported it.
        shell_->emit(name, json::dump(payload));
    } catch (...) {
        // Sending is fire-and-forget: the job goes on whatever happens here.
    }
}

void RecordingEvents::deliver(std::string_view name, const nlohmann::ordered_json& payload) {
    std::lock_guard lk(mu_);
    // The name is copied into a string because the view may not outlive this call. Events are
    // appended, so the list keeps the order in which deliveries got the lock.
    events_.push_back(Event{std::string(name), json::dump(payload)});
}

std::vector<RecordingEvents::Event> RecordingEvents::events() const {
    std::lock_guard lk(mu_);
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // delivering.
    return events_;
}

std::vector<std::string> RecordingEvents::payloads(std::string_view name) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
        // Matches the exact event name and keeps delivery order; a name that was not delivered
        // gives an empty list.
        if (e.name == name) out.push_back(e.payload);
    }
    return out;
}

std::vector<std::string> RecordingEvents::names() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    // Repeats are kept: two progress events and then a status change give three names, so a caller
    // can check the sequence as well as the set.
    for (const auto& e : events_) out.push_back(e.name);
    return out;
}

void RecordingEvents::clear() {
    std::lock_guard lk(mu_);
    events_.clear();
}

}  // namespace clipwren::jobs::events

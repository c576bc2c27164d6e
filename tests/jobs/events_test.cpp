/*
 * Sends one fixed series of job events through two sinks and compares the event names and JSON
 * texts that come out. The sink for the page hands its events to an emitter, played here by one
 * that stores what it gets and one that throws; the recording sink keeps the events itself. Both
 * sinks are held to the same expected list, so names and payloads cannot drift apart.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobs/events.hpp"
#include "jobs/emitter.hpp"

using namespace clipwren;
using namespace clipwren::jobs::events;
using jobs::model::JobStatus;
using jobs::model::Stage;

namespace {

struct Page : jobs::events::Emitter {
    std::vector<std::pair<std::string, std::string>> got;
    void emit(std::string_view event, std::string payload_json) override { got.emplace_back(event, payload_json); }
};

// Throws out of emit, which the sink has to swallow rather than pass on to whoever reported the
// event.
struct BrokenPage : jobs::events::Emitter {
    void emit(std::string_view, std::string) override { throw std::runtime_error("no window"); }
};

// Order counts, since the expected list is compared by position. The two status events fill error
// and stop_request in turn, so each is seen as text and as null. Section indexes start at zero, so
// 5 of 6 is the last.
void send_all(JobEvents& sink) {
    sink.progress({"j", Stage::transcribe, 0.5, std::nullopt});
    sink.stage_changed({"j", std::nullopt, {Stage::subtitles, Stage::transcribe}, {Stage::illustrate}});
    sink.status_changed({"j", JobStatus::failed, "write: no facts", std::nullopt});
    sink.status_changed({"j", JobStatus::running, std::nullopt, "cancel"});
    sink.transcript_segment({"j", 1200, 3400, "Hello \"there\""});
    sink.frame_described({"j", "f00012000", "A chart", "chart", 0.75});
    sink.article_section_written({"j", 0, 6, "Why it matters"});
    sink.article_section_written({"j", 5, 6, "Wrap-up"});
}

}  // namespace

TEST(JobEventsSink, NamesAndPayloads) {
    // Shared with the sink, so the test can still read what was emitted.
    auto page = std::make_shared<Page>();
    UiEvents sink(page);
    send_all(sink);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"job-progress", R"({"job_id":"j","stage":"transcribe","progress":0.5,"message":null})"},
        {"job-stage-changed", R"({"job_id":"j","stage":null,"skipped_stages":["subtitles","transcribe"],"fell_short_stages":["illustrate"]})"},
        {"job-status-changed", R"({"job_id":"j","status":"failed","error":"write: no facts","stop_request":null})"},
        {"job-status-changed", R"({"job_id":"j","status":"running","error":null,"stop_request":"cancel"})"},
        {"transcript-segment", R"({"job_id":"j","start_ms":1200,"end_ms":3400,"text":"Hello \"there\""})"},
        {"frame-described",
         R"({"job_id":"j","frame_id":"f00012000","caption":"A chart","frame_type":"chart","usefulness":0.75})"},
        {"article-section-written", R"({"job_id":"j","index":0,"total":6,"heading":"Why it matters"})"},
        {"article-section-written", R"({"job_id":"j","index":5,"total":6,"heading":"Wrap-up"})"},
    };
    EXPECT_EQ(page->got, want);

    // The recording sink keeps the same names and texts.
    RecordingEvents recorded;
    send_all(recorded);
    // A recording of another length must end the test here, before the loop indexes past its end.
    ASSERT_EQ(recorded.events().size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(recorded.events()[i].name, want[i].first);
        EXPECT_EQ(recorded.events()[i].payload, want[i].second);
    }
}

TEST(JobEventsSink, NoWindowOrAFailingOneDisturbsNothing) {
    UiEvents without(nullptr);
    EXPECT_NO_THROW(send_all(without));
    UiEvents broken(std::make_shared<BrokenPage>());
    EXPECT_NO_THROW(send_all(broken));
}

/*
 * Sets up everything a pass over one section needs and plays the model's side of the conversation.
 * SetUp fills segments, frames and outline and then builds source and screen from them; context()
 * bundles these with the stage and fixed prompt texts into the argument of a pass. A test queues
 * its replies with answer() before it runs the pass, in the order the pass will ask, and
 * afterwards reads the recorded requests through prompt(). The free functions above the class
 * build the JSON of those replies.
 */
#pragma once
// One thorough section with its material (transcript, screenshots, outline
// entry) and the loopback model its passes talk to, for the tests of writing,
// finalising, reviewing and editing one section.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "checks/fixture.hpp"
#include "pipeline/write/passes.hpp"
#include "pipeline/write/section.hpp"
#include "write/fixture.hpp"
#include "writing/model.hpp"
#include "writing/validate.hpp"

namespace clipwren::testing {

using Json = nlohmann::json;
using writing::frames::FrameRecord;
using writing::transcript::Segment;
using writing::article::ArticleSection;
using writing::article::Block;
using writing::article::SectionOutput;
using namespace testing::write;

// nlohmann::json makes an object of a braced list when each element is a pair that starts with a
// string, as here.
inline Json para_json(const std::string& text) { return {{"kind", "paragraph"}, {"text", text}}; }
inline Json figure_json(const std::string& id, const std::string& caption = "The export dialog") {
    return {{"kind", "figure"}, {"frameId", id}, {"caption", caption}, {"alt", caption}};
}
// Without a quote the key is still sent, with the value null.
inline Json section_json(const std::string& heading, Json blocks, Json quote = nullptr) {
    return {{"heading", heading}, {"blocks", std::move(blocks)}, {"quote", std::move(quote)}};
}
// Gives the reply text of the grounding check; grounding({}) has two empty lists, so it objects to
// nothing.
inline std::string grounding(std::vector<int> unsupported, std::vector<int> repeated = {}) {
    return Json({{"unsupported", unsupported}, {"repeated", repeated}}).dump();
}

// The transcript says what the editor does and what it costs; two
// screenshots show the export dialog and the price.
class SectionPasses : public CheckingTest {
protected:
    // Spoken from 4000 to 9000 ms as the second segment; context() repeats it behind its start
    // time as "[4000] ...".
    static constexpr const char* kQuote = "The editor exports MP4 files in just two clicks from the main menu.";

    void SetUp() override {
        CheckingTest::SetUp();
        segments = {
            {0, 4000, "Welcome back, today we look at the Acme editor.", {}},
            {4000, 9000, kQuote, {}},
            {9000, 14000, "The pro plan costs 12 dollars a month.", {}},
            {14000, 19000, "Sharing a link takes one more click.", {}},
        };
        // The times fall into the segments that speak of the same thing: 5000 into the export,
        // 13000 into the price. The second frame has no caption.
        frames = {frame(5000, "Export MP4", "The export dialog"), frame(13000, "Pro plan 12 per month")};
        outline.title = "Acme editor review";
        outline.focus_keyword = "Acme editor";
        outline.angle = "what it does and costs";
        writing::model::OutlineSection os;
        os.id = "s1";
        os.heading = "Exporting from the editor";
        os.key_points = {"exports MP4 files", "the pro plan costs 12 dollars"};
        os.start_ms = 0;
        os.end_ms = 19000;
        // Needs the frames from above, since their ids are made from their times.
        os.frame_ids = {frames[0].id, frames[1].id};
        outline.sections = {os};
        std::vector<std::string> shown;
        // The dereference relies on both frames having visible text; a frame added without one
        // would need a check here.
        for (const auto& f : frames) shown.push_back(*f.visible_text);
        // Built last, because the source text and the screen are made from the segments and frames
        // as they stand now.
        source.emplace(writing::validate::SourceText::make(segments, "en").with_screen(shown));
        screen.emplace(frames, segments, pipeline::checks::ground::Subject{"en", "", ""});
    }

    jobs::runner::StageCtx& stage() {
        // Built on the first call and then reused, so each context() of a test works on the same
        // stage.
        if (!stage_) {
            stage_.emplace(job, tmp / "project", std::make_shared<jobs::runner::Control>(0), db, nullptr,
                           jobs::model::Stage::write);
        }
        return *stage_;
    }

    const writing::model::OutlineSection& outline_section() const { return outline.sections[0]; }

    pipeline::write::SectionContext context(std::uint32_t budget = 300, bool translating = false) {
        // The ids are collected before chosen is moved into the context below; after the move it
        // could no longer be read.
        auto chosen = pipeline::write::section_frames(outline_section(), frames);
        std::unordered_set<std::string> ids;
        for (const auto& f : chosen) ids.insert(f.id);
        // The screen text, notes and transcript are literals, so a test that changes frames or
        // segments does not change them.
        return pipeline::write::SectionContext{.router = *router,
                                               .ctx = stage(),
                                               .section = outline_section(),
                                               .frame_ids = std::move(ids),
                                               .source = *source,
                                               .screen = *screen,
                                               .frames = frames,
                                               .segments = segments,
                                               .screen_text = "Export MP4 | Pro plan 12 per month",
                                               .frame_notes = "- The export dialog [text on screen: Export MP4]",
                                               .transcript = std::string("[4000] ") + kQuote,
                                               .section_frames = std::move(chosen),
                                               .earlier = "",
                                               .budget = budget,
                                               .translating = translating};
    }

    // Strings go out as they are, which lets a test send broken JSON. The const char* overload is
    // needed because a literal converts equally well to std::string and to Json, which would make
    // the call ambiguous.
    void answer(const std::string& text) { server.push(reply(text)); }
    void answer(const char* text) { answer(std::string(text)); }
    void answer(const Json& j) { server.push(reply(j.dump())); }
    // The template a recorded request rendered, told by its opening words.
    std::string prompt(std::size_t i) { return prompt_of(server.seen().at(i)); }

    std::vector<Segment> segments;
    std::vector<FrameRecord> frames;
    writing::model::Outline outline;
    // Optional because they can be built only once SetUp has filled the data; context()
    // dereferences both.
    std::optional<writing::validate::SourceText> source;
    std::optional<pipeline::write::Screen> screen;

private:
    std::optional<jobs::runner::StageCtx> stage_;
};

}  // namespace clipwren::testing

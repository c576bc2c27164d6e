// One outline section written against a loopback model: its prompt, its
// sizes, the screenshots it may show, the problems that travel on and the
// key-point fallback.
#include "pipeline/planning/verdicts.hpp"
#include "write/passes_fixture.hpp"

namespace clipwren::testing {
namespace {

namespace pw = pipeline::write;

// Extends the shared fixture by a second outline section with its own time span, key point and
// screenshots. Section 1 is the one mostly written here, with section 0 as the one before it.
class WriteOne : public SectionPasses {
protected:
    void SetUp() override {
        // Must run first: the lines below add to the frames and the outline section that the base
        // sets up, and frames[2] exists only after the push that follows.
        SectionPasses::SetUp();
        frames.push_back(frame(125400));  // no caption, no text
        writing::model::OutlineSection second;
        second.id = "s2";
        second.heading = "What the pro plan costs";
        second.key_points = {"12 dollars a month"};
        second.start_ms = 9000;
        second.end_ms = 19000;
        // An id with no screenshot record goes everywhere.
        second.frame_ids = {"f00099000", frames[2].id, frames[1].id};
        // The first section is cut to end where the second begins, so that the outline agrees with
        // the two spans and no moment belongs to both.
        outline.sections[0].end_ms = 9000;
        outline.sections.push_back(second);
        outline.secondary_keywords = {"video editor", "export"};
        spans = {{0, 9000}, {9000, 19000}};
        // One verdict falls into each span: the price at 10000 belongs to section 1, the stalling
        // exports at 2000 to section 0. This is what sorts them into the section's own points and
        // those covered elsewhere.
        points = {{"price", "The pro plan costs 12 dollars a month", "costs 12 dollars a month", 10000},
                  {"negative", "Exports stall on long clips", "stall on long clips", 2000}};
    }

    // Gathers the fixture's current state into a request. Changes to the outline should be made
    // before calling it, as the tests do.
    pw::WriteRequest request(std::size_t index = 1) {
        return pw::WriteRequest{.router = *router,
                                .ctx = stage(),
                                .outline = outline,
                                .index = index,
                                .frames = frames,
                                .segments = segments,
                                .source = *source,
                                .screen = *screen,
                                .points = points,
                                .spans = spans,
                                .done = done,
                                .words_per_section = 300,
                                .target_words = 1000,
                                .context_budget = 4500,
                                .translating = false,
                                .video_title = "Acme Editor 2 review"};
    }

    // Start and end in milliseconds for each outline section, at the same index as the section. It
    // has to grow along with outline.sections.
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    std::vector<pipeline::planning::verdicts::Verdict> points;
    // Stays empty, so nothing written earlier feeds the prompt and "previous" can be filled only
    // from the plan.
    std::vector<ArticleSection> done;
};

TEST_F(WriteOne, ThePromptContextHasItsThirteenKeys) {
    auto r = request(1);
    // The outline names three ids, one of them without a record. Two frames remain, with frames[2]
    // first because the outline order is kept.
    auto chosen = pw::section_frames(outline.sections[1], frames);
    const Json c = pw::write_context(r, chosen, "[9000] lines", "Export MP4");
    EXPECT_EQ(c.size(), 13u);
    EXPECT_EQ(c["video_title"], "Acme Editor 2 review");
    EXPECT_EQ(c["previous"], "Exporting from the editor — exports MP4 files; the pro plan costs 12 dollars");
    EXPECT_EQ(c["secondary_keywords"], "video editor, export");
    ASSERT_EQ(c["frames"].size(), 2u);
    // A frame without a caption or text still gets all four fields: the time stands in for the
    // caption and the visible text is an empty string, not null.
    EXPECT_EQ(c["frames"][0], Json({{"id", frames[2].id},
                                    {"timestamp_ms", 125400},
                                    {"caption", "video frame at 2:05"},
                                    {"visible_text", ""}}));
    EXPECT_EQ(c["frames"][1]["visible_text"], "Pro plan 12 per month");
    // The quote and the time of a verdict are left out; the prompt receives its kind and
    // statement. A verdict from another section is reduced to its statement alone under
    // "elsewhere".
    EXPECT_EQ(c["verdicts"], Json::array({{{"kind", "price"}, {"statement", "The pro plan costs 12 dollars a month"}}}));
    EXPECT_EQ(c["elsewhere"], Json::array({"Exports stall on long clips"}));

    outline.secondary_keywords.clear();
    // The first section has nothing before it. Its keys stay present with empty values, so the
    // template never meets a missing one.
    const Json first = pw::write_context(request(0), {}, "", "");
    EXPECT_EQ(first["previous"], "");
    EXPECT_EQ(first["secondary_keywords"], "");
    EXPECT_EQ(first["frames"], Json::array());
}

TEST_F(WriteOne, ASectionIsWrittenFromItsOwnMaterial) {
    // The model is called three times in a fixed order: transcript correction, section, grounding
    // check. The queued answers must follow that order, or a step would read the reply meant for
    // another.
    answer(R"({"text": "one line"})");  // the transcript correction: nothing it may change
    answer(section_json("What Pro costs", {para_json("Pro costs 12 dollars each month for one seat."),
                                           para_json(words(30, "c")), figure_json(frames[2].id, "The pricing page")}));
    answer(grounding({}));
    auto r = pw::write_one_section(request(1));
    ASSERT_TRUE(r.ok()) << r.error().message;

    EXPECT_EQ(r->section.id, "s2");
    EXPECT_EQ(r->section.heading, "What Pro costs");
    // The model wrote paragraphs of 9 and 30 words and one figure. The last "F" is the second
    // chosen screenshot, which the model left out and which was added at the end.
    EXPECT_EQ(shape(r->section.blocks), (std::vector<std::string>{"9", "30", "F", "F"}));
    EXPECT_TRUE(r->section.warnings.empty());
    // 15 words spoken in the span: max(90, 30) words.
    EXPECT_EQ(r->input.budget, 90u);
    EXPECT_EQ(r->input.frame_ids, (std::vector<std::string>{frames[2].id, frames[1].id}));
    // The text comes from the frames in the widened window and not just from those chosen: "Export
    // MP4" appears though the section does not name its frame, while the chosen frame at 125400
    // has no text to give.
    EXPECT_EQ(r->input.screen_text, "Export MP4 | Pro plan 12 per month");
    EXPECT_NE(r->input.transcript.find("[0] Welcome back"), std::string::npos);  // the window starts at 0

    ASSERT_EQ(server.count(), 3u);
    const Json body = server.seen()[1].json();
    EXPECT_EQ(body["messages"][0]["role"], "system");
    // 960 tokens: four for each word of the budget and 600 on top.
    EXPECT_EQ(body["max_tokens"], 4 * 90 + 600);
    EXPECT_NEAR(body["temperature"].get<double>(), 0.4, 1e-6);
    const std::string dumped = body.dump();
    // The reply schema limits the number of blocks. Integer division makes 90 / 60 one, so the sum
    // is 2 + 1 + 3 = 6.
    EXPECT_NE(dumped.find("\"maxItems\":6"), std::string::npos);  // 2 screenshots + 90 / 60 + 3
    // The id without a record must not appear anywhere in the request, or the model could choose a
    // screenshot that does not exist.
    EXPECT_EQ(dumped.find("f00099000"), std::string::npos);
    const std::string p = prompt(1);
    for (const std::string want : {"Write one section of the article \"Acme editor review\"",
                                   "The previous section covered: Exporting from the editor",
                                   "f00125400 at 125400 ms: video frame at 2:05", "- [price] The pro plan costs 12",
                                   "- Exports stall on long clips", "[9000] The pro plan costs 12 dollars a month."}) {
        EXPECT_NE(p.find(want), std::string::npos) << want;
    }
}

TEST_F(WriteOne, ProblemsLeftAfterTheRepairTravelIntoTheNotes) {
    // The transcript never mentions 250. The same answer is queued twice, for the first attempt
    // and for the repair, so the problem outlasts the one repair turn.
    const Json invented = section_json("What Pro costs", {para_json(words(30, "c") + " It ships 250 presets.")});
    answer(R"({"text": "one line"})");
    answer(invented);
    answer(invented);
    answer(grounding({}));
    auto r = pw::write_one_section(request(1));
    ASSERT_TRUE(r.ok()) << r.error().message;
    // A remaining problem does not fail the section. It is kept with its text, and the message
    // goes into the warnings behind "Check this section: ".
    EXPECT_EQ(r->section.warnings,
              (std::vector<std::string>{"Check this section: these numbers do not appear in the transcript: 250. "
                                        "Only use numbers that were actually said"}));
    EXPECT_NE(prompt(2).find("250"), std::string::npos);  // the repair turn named it
}

TEST_F(WriteOne, NoUsableAnswerGivesTheKeyPoints) {
    answer(R"({"text": "one line"})");
    // Two answers fail in different ways, first as no JSON and then as an object without the
    // required parts. The warning below names the second reason, the one from the last attempt.
    answer("not json");
    answer(R"({"heading": "x"})");
    auto r = pw::write_one_section(request(1));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(server.count(), 3u);  // no finalisation calls
    EXPECT_TRUE(pw::is_fallback(r->section));
    ASSERT_EQ(r->section.warnings.size(), 1u);
    EXPECT_NE(r->section.warnings[0].find("the answer did not match the required structure"), std::string::npos);
    // The input is returned along with the fallback section, with the same frames and budget as
    // for a written one.
    EXPECT_EQ(r->input.frame_ids, (std::vector<std::string>{frames[2].id, frames[1].id}));
    EXPECT_EQ(r->input.budget, 90u);
}

TEST_F(WriteOne, ProviderFailuresEndIt) {
    // A refusal in the first, auxiliary call already ends the section; the section call is not
    // tried.
    server.push(refused());  // the transcript correction
    auto a = pw::write_one_section(request(1));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().kind, jobs::runner::StageError::Kind::fatal);

    answer(R"({"text": "one line"})");
    server.push(refused());  // the section call
    auto b = pw::write_one_section(request(1));
    ASSERT_FALSE(b.ok());
    // One request from the first run and two from the second, which also shows that nothing was
    // sent again after either refusal.
    EXPECT_EQ(server.count(), 3u);
}

}  // namespace
}  // namespace clipwren::testing

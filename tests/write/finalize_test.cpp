// A section answer finalised against a loopback model: the order of its
// steps and notes, the ground check's three outcomes, quotes, headings and
// the problems still open.
#include "pipeline/checks/ground.hpp"
#include "write/passes_fixture.hpp"

namespace clipwren::testing {
namespace {

namespace pw = pipeline::write;

// A malformed answer marks the test as failed and yields an empty SectionOutput, so the caller
// runs on without reading a value that a failed result doesn't hold.
SectionOutput output(const Json& j) {
    auto r = SectionOutput::from_json_value(j);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? std::move(r).value() : SectionOutput{};
}

class Finalize : public SectionPasses {
protected:
    // Goes through the real entry point with a context from the fixture. The defaults mean no open
    // problems and no translation, so a test passes only what differs. The result carries either
    // the finished section or the stage error, and callers must check ok() before using it.
    Result<ArticleSection, jobs::runner::StageError> run(const Json& answer, std::vector<std::string> problems = {},
                                                         bool translating = false) {
        return pw::finalize_section(output(answer), std::move(problems), context(300, translating));
    }
};

TEST_F(Finalize, StepsInOrderWithTheirNotes) {
    // Sentences are numbered from one across the paragraphs: 1 is the 12 words of b, 2 the 8 words
    // of c, 3 the 9 words of d. The reply {2} below therefore cuts only the first half of the
    // second paragraph, which leaves "9". The quote takes no number, or 2 would have hit it.
    const Json blocks = {para_json(words(12, "b")), para_json(words(8, "c") + " " + words(9, "d")),
                         figure_json("f99999999")};
    // Replies are served in the order they are queued, so this order has to match the calls: the
    // quote check asks first, the ground check second. Swapped, each check would get a reply in
    // the other's form.
    answer(R"({"complete": true})");
    answer(grounding({2}));
    auto r = run(section_json("Exporting MP4 files", blocks, {{"text", kQuote}, {"timestampMs", 4000}}));
    ASSERT_TRUE(r.ok()) << r.error().message;

    EXPECT_EQ(r->id, "s1");
    EXPECT_EQ(r->heading, "Exporting MP4 files");
    EXPECT_EQ(r->start_ms, 0);
    EXPECT_EQ(r->end_ms, 19000);
    // The unknown figure went; the quote sits after the first paragraph; the
    // flagged sentence went; both chosen screenshots are shown.
    EXPECT_EQ(shape(r->blocks), (std::vector<std::string>{"12", "Q", "9", "F", "F"}));
    ASSERT_EQ(r->blocks.size(), 5u);
    // Block 4 is the second of the two figures, so this also fixes their order: the screenshots
    // come in the order of the fixture's frames.
    EXPECT_EQ(r->blocks[4].as<Block::Figure>()->frame_id, frames[1].id);
    // The notes come in the order of the steps: unknown figures are dropped before the ground
    // check removes sentences.
    EXPECT_EQ(r->warnings, (std::vector<std::string>{
                               "removed a figure that referenced an unknown frame (f99999999)",
                               "1 sentence was removed because the video does not say it."}));

    // One call for the quote and one for the ground check. Dropping the unknown figure and adding
    // the chosen ones costs no request.
    ASSERT_EQ(server.count(), 2u);
    EXPECT_NE(prompt(0).find(kQuote), std::string::npos);
    // The quote check wants only a yes or no in a tiny JSON object, so its reply is kept to 30
    // tokens.
    EXPECT_EQ(server.seen()[0].json()["max_tokens"], 30);
    // The match covers the transcript line with its time in milliseconds, the blank line and the
    // screen text as one unbroken string, so a change to any heading or spacing in between fails
    // here.
    const std::string ground = prompt(1);
    EXPECT_NE(ground.find(std::string("Transcript of this part of the video:\n[4000] ") + kQuote +
                          "\n\nWhat the screen showed:\nExport MP4 | Pro plan 12 per month"),
              std::string::npos);
}

TEST_F(Finalize, TheGroundCheckDecides) {
    struct Case {
        // Both lists hold sentence numbers counted from one, as the model would send them back.
        std::vector<int> unsupported, repeated;
        std::vector<std::string> shape;
        std::vector<std::string> warnings;
    };
    // The note changes its wording with the count: one sentence "was removed", and does not "say
    // it"; nine "were removed", and "say them".
    const std::string removed9 = "9 sentences were removed because the video does not say them.";
    const Case cases[] = {
        // 9 of 10: not above 90 %, so they go.
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, {"6", "F", "F"}, {removed9}},
        // 10 of 10: the check is not trusted and nothing goes.
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}, {"6", "6", "6", "6", "6", "6", "6", "6", "6", "6", "F", "F"},
         {"This section could not be checked against the video reliably. Read it before publishing."}},
        // Repeats go too, each told by its own count.
        {{1}, {2}, {"6", "6", "6", "6", "6", "6", "6", "6", "F", "F"},
         {"1 sentence was removed because the video does not say it.",
          "1 sentence was removed because it repeats earlier text."}},
        {{}, {}, {"6", "6", "6", "6", "6", "6", "6", "6", "6", "6", "F", "F"}, {}},
    };
    // Ten paragraphs of one six-word sentence each, on the letters e to n. One flagged sentence
    // empties its whole paragraph and the block goes with it, so nine flags leave a single "6".
    // The letters differ so that no paragraph is a copy of another.
    Json blocks = Json::array();
    for (char t = 'e'; t < 'e' + 10; ++t) blocks.push_back(para_json(words(6, std::string(1, t))));
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.unsupported));
        // One reply per case is enough: these sections carry no quote, so the ground check makes
        // the only call.
        answer(grounding(c.unsupported, c.repeated));
        auto r = run(section_json("Exporting MP4 files", blocks));
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(shape(r->blocks), c.shape);
        EXPECT_EQ(r->warnings, c.warnings);
    }
}

TEST_F(Finalize, AnUncheckedSectionKeepsItsTextAndSaysSo) {
    // Two unreadable replies are queued, enough for a first try and a repeat. After them the stage
    // still succeeds: a model that answers badly costs the section its check, not its text.
    answer("this is not JSON");
    answer("nor is this");
    auto r = run(section_json("Exporting MP4 files", {para_json(words(12, "b"))}));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(shape(r->blocks), (std::vector<std::string>{"12", "F", "F"}));
    EXPECT_EQ(r->warnings, (std::vector<std::string>{std::string(pipeline::checks::ground::kUncheckedNote)}));
}

TEST_F(Finalize, QuotesNotSaidGoAndTranslationsHaveNone) {
    // A quote the transcript does not hold goes before any model sees it.
    answer(grounding({}));
    auto r = run(section_json("Exporting MP4 files", {para_json(words(12, "b"))},
                              {{"text", "Nobody ever said these words in the talk."}, {"timestampMs", 4000}}));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(shape(r->blocks), (std::vector<std::string>{"12", "F", "F"}));
    // The note repeats the removed quote in full, in curly quotation marks, so the reader of the
    // warning can see what was lost.
    EXPECT_EQ(r->warnings,
              (std::vector<std::string>{"removed a quote that is not in the transcript: \u201CNobody ever said these "
                                        "words in the talk.\u201D"}));
    // A single call shows that the transcript search alone rejected the quote; the only reply
    // queued was the ground check's.
    EXPECT_EQ(server.count(), 1u);

    // Translated: the real quote is dropped too, with no quote check.
    answer(grounding({}));
    auto t = run(section_json("Exporting MP4 files", {para_json(words(12, "b"))},
                              {{"text", kQuote}, {"timestampMs", 4000}}),
                 {}, true);
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_EQ(shape(t->blocks), (std::vector<std::string>{"12", "F", "F"}));
    // The server's count runs on through the whole test: one call from the first run plus one from
    // this run, so the translated section went straight to the ground check.
    EXPECT_EQ(server.count(), 2u);

    // The quote model's "no" removes it and puts nothing in its place.
    answer(R"({"complete": false})");
    answer(grounding({}));
    auto n = run(section_json("Exporting MP4 files", {para_json(words(12, "b")), para_json(words(7, "c"))},
                              {{"text", kQuote}, {"timestampMs", 4000}}));
    ASSERT_TRUE(n.ok()) << n.error().message;
    // No "Q" stands between the paragraphs. With a yes it would have followed the first one, as in
    // the test of the steps.
    EXPECT_EQ(shape(n->blocks), (std::vector<std::string>{"12", "7", "F", "F"}));
}

TEST_F(Finalize, TheHeadingIsMended) {
    struct Case {
        std::string answer_heading, outline_heading, expected;
    };
    // The answer's heading wins when it is good, even if the outline offers another. A blank one
    // and a bare "export" both give way to the outline's.
    const Case cases[] = {
        {"Exporting MP4 files", "Exporting from the editor", "Exporting MP4 files"},
        {"  ", "Exporting from the editor", "Exporting from the editor"},
        {"export", "Exporting from the editor", "Exporting from the editor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer_heading);
        // The outline belongs to the fixture and keeps its last value, so each round sets it
        // before the run.
        outline.sections[0].heading = c.outline_heading;
        answer(grounding({}));
        auto r = run(section_json(c.answer_heading, {para_json(words(12, "b"))}));
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->heading, c.expected);
    }
    // Both bad: a heading from the text.
    outline.sections[0].heading = "list";
    answer(grounding({}));
    auto r = run(section_json("export", {para_json("Exports take two clicks in the new dialog window.")}));
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The expected heading is computed from the finished blocks by the same helper. If it finds
    // none, "?" takes its place, so the comparison fails instead of reading an empty optional.
    EXPECT_EQ(r->heading, pipeline::checks::ground::heading_from_content(r->blocks, "en").value_or("?"));
    EXPECT_FALSE(pipeline::checks::ground::heading_is_bad(r->heading));
}

TEST_F(Finalize, OpenProblemsAreToldByTheirKind) {
    const std::string number = "these numbers do not appear in the transcript: 99. Only use numbers that were "
                               "actually said";
    // A brand problem whose never-use word is "numbers" is not the number problem.
    const std::string brand = "these words are on the brand's never-use list, so rewrite without them: numbers";
    struct Case {
        std::vector<Block> blocks;
        std::vector<std::string> notes;
    };
    // The number problem is told only while 99 still stands in the blocks, in a paragraph or in a
    // list item. The brand problem is told in all three cases, and notes keep the order in which
    // the problems were given.
    const Case cases[] = {
        {{para("The plan costs 12 dollars.")}, {"Check this section: " + brand}},
        {{para("The plan costs 99 dollars.")}, {"Check this section: " + number, "Check this section: " + brand}},
        {{list({"It has 99 presets."})}, {"Check this section: " + number, "Check this section: " + brand}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pw::open_problem_notes({number, brand}, c.blocks, *source), c.notes);
    }
    // The function only sorts the problems handed to it: with none given, a 99 in the text raises
    // nothing new.
    EXPECT_TRUE(pw::open_problem_notes({}, {para("It costs 99.")}, *source).empty());

    // Through finalisation: the check removed the sentence with the number, so
    // only the brand problem stays open, after the removal note.
    answer(grounding({2}));
    auto r = run(section_json("Exporting MP4 files", {para_json(words(12, "b") + " It has 99 presets.")}),
                 {number, brand});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->warnings,
              (std::vector<std::string>{"1 sentence was removed because the video does not say it.",
                                        "Check this section: " + brand}));
}

TEST_F(Finalize, AProviderFailureEndsIt) {
    // Without a quote the refusal meets the ground check. Unlike an unreadable reply, it fails the
    // stage instead of leaving the section unchecked.
    server.push(refused());
    auto r = run(section_json("Exporting MP4 files", {para_json(words(12, "b"))}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::fatal);

    server.push(refused());
    auto q = run(section_json("Exporting MP4 files", {para_json(words(12, "b"))},
                              {{"text", kQuote}, {"timestampMs", 4000}}));
    ASSERT_FALSE(q.ok());
    // One call from each run: with a quote the refusal meets the quote check, and the ground check
    // is not asked afterwards.
    EXPECT_EQ(server.count(), 2u);
}

}  // namespace
}  // namespace clipwren::testing

// The points of the thorough writer: the listing calls against a scripted
// model, the repeats and caps, and where each point is said in the article.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "jobs/calls.hpp"
#include "jobs/runner.hpp"
#include "pipeline/frames/frames.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "pipeline/planning/verdicts_internal.hpp"
#include "writing/article.hpp"
#include "writing/schema.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace v = pipeline::planning::verdicts;
using Json = nlohmann::json;
using writing::transcript::Segment;
using v::Verdict;
using writing::article::ArticleSection;
using writing::article::Block;

namespace {

// Checks how the points of a video are listed, thinned out and placed in an article. The fixture
// runs extract, which cuts the transcript into chunks, asks the scripted model up to twice for
// each and saves the outcome as verdicts.json in the job's folder. The plain tests then take the
// steps one by one: thin_points drops repeats, make_chunks assigns text on screen, and the placing
// functions tie a point to its nearest section, add it there if it is absent and remove it from
// the others.
class Points : public PlanningTest {
protected:
    Result<std::vector<Verdict>, jobs::runner::StageError> extract(const model::Job& job, const std::vector<Segment>& segs,
                                                                   const std::vector<writing::frames::FrameRecord>& frames = {},
                                                                   std::uint64_t budget = 4500) {
        auto ctx = ctx_of(job);
        // Stays null unless a test sets calls first; in that case the context has no store of
        // earlier replies.
        ctx.calls = calls;
        return v::extract(*router, ctx, segs, frames, budget);
    }
    // The model calls of the run; the write stage's keep their replies.
    std::shared_ptr<jobs::calls::StageCalls> calls;
    std::vector<Segment> talk{line_at(0, "The export to MP4 crashes every single time on my laptop"),
                              line_at(3000, "The Pro plan costs 29 dollars a month after the trial"),
                              line_at(6000, "Colour grading looks great and renders really quickly")};
};

TEST_F(Points, ACachedListEvenAnEmptyOneIsUsedWithoutACall) {
    auto job = job_of(model::Depth::thorough);
    // An empty list is a valid result and not a sign that the work is still to be done. With
    // nothing scripted, a call would make the run fail.
    media::write_file(dir(job) / "verdicts.json", "[]");
    auto r = extract(job, talk);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(local->requests().empty());
}

TEST_F(Points, TwoPassesPerChunkEachCheckedAgainstItsOwnChunk) {
    auto job = job_of(model::Depth::thorough);
    // A saved list that cannot be parsed is ignored and later overwritten with the new one.
    media::write_file(dir(job) / "verdicts.json", "{broken");
    // The three lines hold 11 + 11 + 8 = 30 words, and the fourth has 14. Together they come to
    // 44, over the budget of 35, so the fourth line opens a new chunk.
    std::vector<Segment> segs = talk;
    // A second chunk (a budget of 35 words cuts after the first three lines).
    segs.push_back(line_at(9000, "Sharing a project link needs a paid account first and cannot be undone later"));
    writing::frames::FrameRecord shot;
    // At 3000 the screenshot falls inside the first chunk, so its text belongs in that prompt and
    // not in the second chunk's.
    shot.timestamp_ms = 3000;
    shot.visible_text = "Pro $29/month";
    // Chunk 1, pass 1: a crash, a price and a quote from the other chunk (rejected).
    local->push(done(verdicts_reply({{"negative", "Export to MP4 crashes", "export to MP4 crashes every single time", 0},
                               {"price", "The Pro plan costs 29 dollars a month", "Pro plan costs 29 dollars", 0},
                               {"limitation", "Sharing needs a paid account", "needs a paid account first", 0}})));
    // Chunk 1, pass 2: a repeat by comparison form, and a strength.
    local->push(done(verdicts_reply({{"negative", "export to mp4 crashes!", "crashes every single time on my laptop", 0},
                               {"positive", "Colour grading renders quickly", "colour grading looks great", 0}})));
    // Chunk 2: pass 1 keeps nothing (its point quotes the other chunk), so
    // pass 2 would send the same request again: the first reply answers it
    // and nothing is sent.
    local->push(done(verdicts_reply({{"price", "The Pro plan costs 29 dollars a month", "Pro plan costs 29 dollars", 0}})));
    // The write stage keeps its replies, as the stage dispatcher runs it.
    calls = std::make_shared<jobs::calls::StageCalls>(dir(job) / "replies.json");
    auto r = extract(job, segs, {shot}, 35);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].statement, "Export to MP4 crashes");
    EXPECT_EQ((*r)[1].kind, "price");
    // The scripted point carried a time of 0. The 3000 comes from the transcript line that holds
    // its quote.
    EXPECT_EQ((*r)[1].timestamp_ms, 3000);
    EXPECT_EQ((*r)[2].kind, "positive");
    // The saved list equals the returned one, so a later run that reads it gets the same points.
    EXPECT_EQ(v::read_list(read(job, "verdicts.json")).value(), *r);

    auto reqs = local->requests();
    // Two chunks with two passes would make four calls; the fourth is answered from the kept
    // replies.
    ASSERT_EQ(reqs.size(), 3u);
    const std::string p1 = prompt_of(reqs[0]), p2 = prompt_of(reqs[1]);
    EXPECT_NE(p1.find("[3000] Pro $29/month"), std::string::npos) << p1;
    EXPECT_EQ(p1.find("Already found:"), std::string::npos);
    // The second pass lists the found points of every kind.
    EXPECT_NE(p2.find("- [negative] Export to MP4 crashes"), std::string::npos) << p2;
    EXPECT_NE(p2.find("- [price] The Pro plan costs 29 dollars a month"), std::string::npos) << p2;
    EXPECT_NE(prompt_of(reqs[2]).find("(nothing readable)"), std::string::npos);
    // What was found in the first chunk is not carried over into the prompt for the second.
    EXPECT_EQ(prompt_of(reqs[2]).find("Already found:"), std::string::npos);
    for (const auto& q : reqs) {
        EXPECT_FALSE(q.system.has_value());
        EXPECT_EQ(q.max_tokens, 2000u);
        EXPECT_EQ(q.temperature, 0.0f);
        ASSERT_TRUE(q.schema.has_value());
        EXPECT_EQ(*q.schema->value, writing::schema::verdicts_schema());
    }
}

TEST_F(Points, NoUsableAnswerOrAProviderErrorCachesNothing) {
    auto job = job_of(model::Depth::thorough);
    local->push(done("not json"));
    // This one is valid JSON but its point lacks most of its fields, so it is as useless as the
    // reply before it. Two such replies make the run fail as transient, and nothing is saved that
    // a later run could mistake for an empty list.
    local->push(done(R"({"verdicts":[{"kind":"fact"}]})"));
    auto r = extract(job, talk);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::transient);
    EXPECT_NE(r.error().message.find("Try again"), std::string::npos) << r.error().message;
    EXPECT_EQ(read(job, "verdicts.json"), "<missing>");

    r = extract(job, talk);  // nothing scripted: the provider fails
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(read(job, "verdicts.json"), "<missing>");

    // No transcript lines means there is nothing to ask: the run succeeds without a scripted reply
    // and, unlike the failures above, does save an empty list.
    r = extract(job, {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(read(job, "verdicts.json"), "[]");
}

TEST(PointsThinning, RepeatsNearRepeatsAndCaps) {
    // Of the six, the first, the fourth and the last remain. A repeat loses to the entry that came
    // earlier in the list, not to the earlier time: the statement at 10 stays and its repeat at 5
    // goes.
    std::vector<Verdict> merged{
        {"negative", "Export fails.", "the export fails at the end", 10},
        {"negative", "export fails", "something else entirely here", 5},      // same statement form
        {"negative", "Render stops", "the export fails at the end", 20},       // evidence repeats
        {"negative", "Uploads to the cloud stall", "uploads stall", 30},
        {"negative", "Cloud uploads stall often", "they stall often", 40},     // near repeat, same kind
        {"limitation", "Cloud uploads stall quite often", "upload limits apply", 40}, // other kind: kept
    };
    // The words differ so that the entries are not taken for near repeats of each other. Only the
    // cap then lowers the number, from 6 prices to 4 and from 9 strengths to 7.
    const char* words[] = {"basic", "studio", "agency", "teams", "school", "enterprise", "student", "family", "creator"};
    for (int i = 0; i < 6; ++i)
        merged.push_back({"price", std::string(words[i]) + " licence pricing " + std::to_string(10 + i),
                          "price line " + std::to_string(i), 100 + i});
    const char* strong[] = {"timeline", "captions", "colours", "keyframes", "stabiliser",
                               "transitions", "exporter", "library", "templates"};
    for (int i = 0; i < 9; ++i)
        merged.push_back({"positive", std::string(strong[i]) + " impress greatly", "strength evidence " + std::to_string(i), 50});
    auto kept = v::thin_points(std::move(merged));
    std::size_t prices = 0, strengths = 0, problems = 0;
    // Whatever is neither a price nor a strength is counted as a problem, so the limitation is
    // among the three.
    for (const auto& p : kept) (p.kind == "price" ? prices : p.kind == "positive" ? strengths : problems)++;
    EXPECT_EQ(prices, 4u);
    EXPECT_EQ(strengths, 7u);
    EXPECT_EQ(problems, 3u);
    EXPECT_EQ(kept[0].statement, "Export fails.");
    // Sorted by time; equal times keep their merged order.
    for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_LE(kept[i - 1].timestamp_ms, kept[i].timestamp_ms);
    // The three problems at 10, 30 and 40 fill the first places, and the strengths at 50 follow in
    // the order they were added.
    EXPECT_EQ(kept[3].statement, "timeline impress greatly");
    EXPECT_EQ(kept[4].statement, "captions impress greatly");
}

TEST(PointsChunks, TextOnScreenBetweenTwoChunksGoesToTheNearerOne) {
    // Two chunks of two words each: [0, 2000] and [20000, 21000]; the gap's
    // middle is 11000. Text shown before the first or after the last chunk
    // still reaches one.
    const std::vector<Segment> segs{line_at(0, "one two"), {1000, 2000, "three four", {}}, line_at(20000, "five six")};
    std::vector<writing::frames::FrameRecord> shots;
    // The times sit on and around the edges: 10999 is nearer to the first chunk and 11001 to the
    // second, while 11000 is equally far from both and goes to both.
    for (std::int64_t t : {-500, 2000, 10999, 11000, 11001, 20500, 90000}) {
        writing::frames::FrameRecord f;
        f.timestamp_ms = t;
        f.visible_text = "shown at " + std::to_string(t);
        shots.push_back(f);
    }
    auto blank = shots.back();
    // Text made only of spaces is left out; otherwise 90000 would appear twice in the second
    // chunk.
    blank.visible_text = "   ";
    shots.push_back(blank);
    const auto chunks = v::detail::make_chunks(segs, 4, shots);
    ASSERT_EQ(chunks.size(), 2u);
    auto times = [](const v::detail::Chunk& c) {
        std::vector<std::int64_t> out;
        for (const auto& [t, text] : c.screen) out.push_back(t);
        return out;
    };
    EXPECT_EQ(times(chunks[0]), (std::vector<std::int64_t>{-500, 2000, 10999, 11000}));
    EXPECT_EQ(times(chunks[1]), (std::vector<std::int64_t>{11000, 11001, 20500, 90000}));
    EXPECT_EQ(chunks[0].words, 4u);
    // Without transcript lines there are no chunks, even though there is text on screen.
    EXPECT_TRUE(v::detail::make_chunks({}, 4, shots).empty());
}

// Derives the id and the heading from the start time, so sections with different starts can be
// told apart in the expected texts.
ArticleSection section(std::int64_t start, std::int64_t end, std::vector<Block> blocks) {
    return ArticleSection{"s" + std::to_string(start), "Heading " + std::to_string(start), start, end, std::move(blocks), {}};
}

TEST(PointsPlacing, NearestSection) {
    // In the first list the sections touch at 60000; in the second there is a hole between 60000
    // and 70000.
    const std::vector<v::Range> two{{0, 60000}, {60000, 120000}};
    const std::vector<v::Range> gap{{0, 60000}, {70000, 90000}};
    // A start belongs to its section and an end does not, so 60000 falls in the second. 65000 is
    // 5000 away from both sides of the hole and goes to the earlier one. The two extreme times
    // check that measuring the distance does not overflow.
    struct Case {
        std::int64_t t;
        const std::vector<v::Range>* ranges;
        std::size_t want;
    } cases[] = {{60000, &two, 1}, {59999, &two, 0}, {65000, &gap, 0}, {-5, &two, 0},
                 {500000, &gap, 1}, {INT64_MAX, &gap, 1}, {INT64_MIN, &gap, 0}};
    for (const auto& c : cases) EXPECT_EQ(v::nearest_section(c.t, *c.ranges), c.want) << c.t;
    // With no sections the answer is still 0, so a caller has to check for an empty list before
    // using it as an index.
    EXPECT_EQ(v::nearest_section(5, {}), 0u);

    const std::vector<Verdict> pts{{"positive", "Fast renders", "", 1000}, {"negative", "Crashes on export", "", 70000}};
    EXPECT_EQ(v::for_prompt(pts, two, 0), Json::parse(R"([{"kind":"positive","statement":"Fast renders"}])"));
    // A single section is the nearest one for every time, so it gets both points, even the one at
    // 70000. An index past the last section gets none.
    EXPECT_EQ(v::for_prompt(pts, std::vector<v::Range>{{0, 1}}, 0).size(), 2u);
    EXPECT_TRUE(v::for_prompt(pts, std::vector<v::Range>{{0, 1}}, 1).empty());
    // The crash at 70000 belongs to the second section, so the writer of the first is told to
    // leave it to that one.
    EXPECT_EQ(v::elsewhere_for_prompt(pts, two, 0), std::vector<std::string>{"Crashes on export"});
    EXPECT_TRUE(v::elsewhere_for_prompt(pts, two, 1).empty());  // a strength is never "elsewhere"
}

TEST(PointsPlacing, TextsOfSectionsAndArticle) {
    std::vector<ArticleSection> s{
        section(0, 10, {Block(Block::Paragraph{"One."}), Block(Block::Figure{"f1", "A caption", "alt text"}),
                        Block(Block::List{{"a", "b"}}), Block(Block::Heading{3, "Sub"}), Block(Block::Quote{"Q", 0})}),
        section(10, 20, {})};
    // The heading comes first and each list item has a line of its own. Of a figure only the
    // caption counts, not its id or its alt text.
    EXPECT_EQ(v::section_text(s[0]), "Heading 0\nOne.\nA caption\na\nb\nSub\nQ");
    // A section without blocks still adds its heading.
    EXPECT_EQ(v::article_text(s), "Heading 0\nOne.\nA caption\na\nb\nSub\nQ\nHeading 10");
}

TEST(PointsPlacing, MissingAppendedOnceAndRemovedElsewhere) {
    // By time, the points at 1000 to 3000 belong to the first section and the price at 70000 to
    // the second. The third section owns none, so whatever it says about them is a repeat.
    const std::vector<Verdict> pts{
        {"negative", "Exporting to MP4 crashes the editor", "", 1000},
        {"limitation", "Sharing requires a paid account", "", 2000},
        {"price", "The Pro plan costs 29 dollars", "", 70000},
        {"positive", "Rendering finishes very quickly", "", 1500},
        {"negative", "It is so", "", 3000},  // no stems: never appended, never removed
    };
    std::vector<ArticleSection> s{
        section(0, 60000, {Block(Block::Paragraph{"The editor opens projects."}), Block(Block::List{{"Open", "Save"}}),
                           Block(Block::Figure{"f1", "The window", ""})}),
        section(60000, 120000, {Block(Block::Figure{"f2", "Plans", ""})}),
        section(120000, 180000,
                {Block(Block::Paragraph{"Exporting to MP4 crashes the editor badly. The Pro plan costs 29 dollars."}),
                 Block(Block::Paragraph{"Sharing requires a paid account."}),
                 Block(Block::List{{"Sharing requires a paid account", "Costs 29 dollars, the Pro plan"}}),
                 Block(Block::Paragraph{"   "}), Block(Block::Heading{3, "Sharing requires a paid account"})})};

    auto missing = v::missing_for_section(pts, s, 0, "en");
    // The strength at 1500 is absent from the section too, but it is not reported: only the
    // problem and the limit are.
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[0], "it leaves out a problem the video shows or says; report it plainly, as it is, and never "
                          "soften it or turn it into advice for the reader: \"Exporting to MP4 crashes the editor\"");
    EXPECT_EQ(missing[1].substr(0, 37), "it leaves out a limit the video names");
    EXPECT_EQ(v::missing_for_section(pts, s, 1, "en").at(0).substr(0, 45), "it leaves out a price the video shows or says");
    EXPECT_TRUE(v::missing_for_section(pts, s, 2, "en").empty());

    // Two points go into the first section and one into the second. The two share one new
    // paragraph, so the first section grows by a single block.
    EXPECT_EQ(v::append_missing(s, pts, "en"), 3u);
    // Between the last paragraph and the list; after the figure when there is no paragraph.
    ASSERT_EQ(s[0].blocks.size(), 4u);
    EXPECT_EQ(s[0].blocks[1].as<Block::Paragraph>()->text,
              "Exporting to MP4 crashes the editor Sharing requires a paid account");
    ASSERT_EQ(s[1].blocks.size(), 2u);
    EXPECT_EQ(s[1].blocks[1].as<Block::Paragraph>()->text, "The Pro plan costs 29 dollars");
    // Appended statements are recognised as said, which keeps a second pass from adding them
    // again.
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_TRUE(v::missing_for_section(pts, s, i, "en").empty()) << i;

    // Five repeats go: two sentences of the first paragraph, the whole second paragraph and both
    // list items. The added word badly and the changed word order in the last item do not hide a
    // repeat. The blank paragraph also disappears but is not counted.
    EXPECT_EQ(v::remove_elsewhere(s, pts, "en"), 5u);
    // The third section keeps its figure-less heading and loses every repeat.
    ASSERT_EQ(s[2].blocks.size(), 1u);
    // A heading is left alone even when it says the same as a point.
    EXPECT_EQ(s[2].blocks[0].as<Block::Heading>()->text, "Sharing requires a paid account");
    // Their own sections keep them.
    EXPECT_EQ(s[0].blocks[1].as<Block::Paragraph>()->text,
              "Exporting to MP4 crashes the editor Sharing requires a paid account");
    EXPECT_EQ(s[1].blocks.size(), 2u);
}

}  // namespace

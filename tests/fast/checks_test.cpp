// The fast article bound to its facts: the stem test, the facts put back,
// the model's sentence check in batches, and the screenshots placed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/fast/fast.hpp"
#include "pipeline/frames/frames.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "planning/fixture.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace fast = clipwren::pipeline::fast;
using writing::frames::FrameRecord;
using pipeline::planning::verdicts::Verdict;
using writing::article::ArticleSection;
using writing::article::Block;

namespace {

ArticleSection sec(std::int64_t start, std::int64_t end, std::vector<Block> blocks) {
    ArticleSection s;
    s.start_ms = start;
    s.end_ms = end;
    s.blocks = std::move(blocks);
    return s;
}

// Turns a list of blocks into one short string, so that a test can compare order, kind and content
// at once. A paragraph "a", a figure "f1" and a list of two items give "p(a) f(f1) l2"; other
// kinds show only their name.
std::string kinds(const std::vector<Block>& blocks) {
    std::string out;
    for (const auto& b : blocks) {
        out += out.empty() ? "" : " ";
        if (const auto* p = b.as<Block::Paragraph>()) out += "p(" + p->text + ")";
        else if (const auto* f = b.as<Block::Figure>()) out += "f(" + f->frame_id + ")";
        else if (const auto* l = b.as<Block::List>()) out += "l" + std::to_string(l->items.size());
        else out += std::string(b.kind());
    }
    return out;
}

// The source words for the grounding tests. A sentence counts as covered by how many of its stems
// also occur here, so changing a word here shifts the ratios worked out in the cases below.
const std::string kFacts = "The timeline editor trims clips instantly\nExporting large projects takes minutes";

}  // namespace

TEST(FastGround, TheStemTestKeepsShortCoveredAndStemlessSentences) {
    struct Case {
        const char* text;
        const char* kept;
    };
    const Case cases[] = {
        {"Bananas grow tall trees.", "Bananas grow tall trees."},  // four words
        // five words, stems: banan, clips, grow, trees, tall: 1 of 5 covered.
        {"Bananas grow clips tall trees.", ""},
        // stems: clips, edito, timel, banan, grow: 3 of 5.
        {"Timeline editor clips bananas grow.", "Timeline editor clips bananas grow."},
        // stems: clips, edito, banan, grow, trees: 2 of 5 is 0.4.
        {"The editor clips bananas grow trees.", "The editor clips bananas grow trees."},
        // stems: clips, banan, grow, trees, tall, green: 1 of 6 is below 0.4.
        {"Clips bananas grow tall green trees.", ""},
        {"It is not a big one at all.", "It is not a big one at all."},  // no stems
        {"Exporting large projects takes minutes. Bananas grow clips tall trees. Yes it is.",
         "Exporting large projects takes minutes. Yes it is."},
    };
    for (const auto& c : cases) EXPECT_EQ(fast::grounded_sentences(c.text, kFacts, "en"), c.kept) << c.text;

    // The same unsupported sentence goes into every kind of block, to show which kinds are
    // filtered. Paragraphs and list items are; headings, quotes and figure captions are left as
    // they are.
    auto blocks = fast::ground_blocks({Block::Paragraph{"Bananas grow clips tall trees."},
                                       Block::List{{"Bananas grow clips tall trees.", "trims clips"}},
                                       Block::List{{"Bananas grow clips tall trees."}},
                                       Block::Heading{3, "Bananas grow clips tall trees."},
                                       Block::Quote{"Bananas grow clips tall trees.", 10},
                                       Block::Figure{"f1", "Bananas grow clips tall trees.", ""}},
                                      kFacts, nullptr, "en");
    // The paragraph and the second list are gone because nothing was left in them. The first list
    // keeps "trims clips", which is too short to be tested.
    EXPECT_EQ(kinds(blocks), "l1 heading quote f(f1)");
    EXPECT_EQ(blocks[0].as<Block::List>()->items[0], "trims clips");
}

TEST(FastGround, RequiredFactsGoWhereTheyBelong) {
    // The times are chosen against the sections built in the loop below, 0-10000, 20000-22000 and
    // 22000-60000. This one lies in section 3, so finding it in section 2 proves that a citation
    // outranks the time.
    const Verdict neg{"negative", "Rendering crashes with subtitles enabled", "", 50000};
    const Verdict lim{"limitation", "Uploads stop at two gigabytes maximum", "", 25000};
    // 5000 ms after section 1 ends and 5000 ms before section 2 starts, which makes the tie that
    // the earlier section must win.
    const Verdict between{"negative", "Autosave loses unsaved colour grades", "", 15000};
    struct Case {
        const char* what;
        std::vector<Verdict> facts;
        // One entry per section, holding the indexes into facts that the section cites: {{}, {0},
        // {0}} means that sections 2 and 3 both cite facts[0].
        std::vector<fast::CitedFacts> cited;
        std::uint64_t added;
        std::vector<std::string> layout;  // one per section
    };
    // In the covered price case the statement shares only the number 12 with the article, in
    // "three 12", and that is enough for the fact to count as present. The "Price" case shows that
    // the kind is compared with its exact spelling.
    const std::vector<Case> cases = {
        {"cited by sections 2 and 3: section 2, after its last paragraph",
         {neg},
         {{}, {0}, {0}},
         1,
         {"p(one)", "p(two) p(Rendering crashes with subtitles enabled) l1", "p(three 12)"}},
        {"uncited, inside section 3's range", {lim}, {{}, {}, {}}, 1,
         {"p(one)", "p(two) l1", "p(three 12) p(Uploads stop at two gigabytes maximum)"}},
        {"exactly between sections 1 and 2: the earlier", {between}, {{}, {}, {}}, 1,
         {"p(one) p(Autosave loses unsaved colour grades)", "p(two) l1", "p(three 12)"}},
        {"other kinds and other spellings are never added",
         {{"Price", "The plan costs 9 dollars", "", 0}, {"positive", "Everything renders quickly now", "", 0}},
         {{}, {}, {}},
         0,
         {"p(one)", "p(two) l1", "p(three 12)"}},
        {"a covered price adds nothing", {{"price", "It costs 12 dollars", "", 0}}, {{}, {}, {}}, 0,
         {"p(one)", "p(two) l1", "p(three 12)"}},
        {"the same statement twice is added once",
         {lim, lim},
         {{}, {}, {}},
         1,
         {"p(one)", "p(two) l1", "p(three 12) p(Uploads stop at two gigabytes maximum)"}},
    };
    for (const auto& c : cases) {
        // Built afresh for each case, because ensure_required inserts into the sections it is
        // given.
        std::vector<ArticleSection> sections = {sec(0, 10000, {Block::Paragraph{"one"}}),
                                                sec(20000, 22000, {Block::Paragraph{"two"}, Block::List{{"x"}}}),
                                                sec(22000, 60000, {Block::Paragraph{"three 12"}})};
        EXPECT_EQ(fast::ensure_required(sections, c.facts, c.cited, "en"), c.added) << c.what;
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(kinds(sections[i].blocks), c.layout[i]) << c.what << " " << i + 1;
    }
    // A section of only a list and a figure gets it at the end; no sections, nothing.
    std::vector<ArticleSection> bare = {sec(0, 1000, {Block::List{{"x"}}, Block::Figure{"f1", "", ""}})};
    // The fact's time, 50000, is far outside this section's 0-1000, yet the only section still
    // takes it. Having no paragraph to follow, it goes after the figure.
    EXPECT_EQ(fast::ensure_required(bare, {neg}, {{}}, "en"), 1u);
    EXPECT_EQ(kinds(bare[0].blocks), "l1 f(f1) p(Rendering crashes with subtitles enabled)");
    std::vector<ArticleSection> none;
    EXPECT_EQ(fast::ensure_required(none, {neg}, {}, "en"), 0u);
}

// Most cases use one section from 10000 to 50000, so its middle is 30000 and its reach begins at
// 5000. Each case gives the frame that should lose some other advantage, such as more usefulness
// or a nearer time, so that only the rule under test can decide.
TEST(FastFrames, TheMostUsefulNearbyDescribedScreenshotsEachOnce) {
    auto fr = [](std::string id, std::int64_t ms, std::optional<std::string> caption, std::optional<double> use = {},
                 std::optional<std::string> type = {}) {
        FrameRecord f;
        f.id = std::move(id);
        f.timestamp_ms = ms;
        f.caption = std::move(caption);
        f.usefulness = use;
        f.frame_type = std::move(type);
        return f;
    };
    // Each "word " counts as one word, so the two texts sit on either side of the 120 words at
    // which a section takes a second screenshot.
    std::string long_text;
    for (int i = 0; i < 120; ++i) long_text += "word ";
    std::string short_text;
    for (int i = 0; i < 119; ++i) short_text += "word ";

    struct Case {
        const char* what;
        std::vector<Block> blocks;
        std::vector<FrameRecord> frames;
        // Null where the paragraph is too long to spell out in a layout; the loop then checks the
        // figures' ids or their number instead.
        const char* layout;
    };
    // In the two-screenshot case f40 and f10 win by usefulness, 0.9 and 0.7 against 0.1, although
    // f30 is exactly in the middle. They are then placed by time, not by rank. In the caption case
    // "ok" has an empty caption and is still placed: only an absent caption rules a frame out. For
    // equal usefulness, "edge" counts as 0.5 and is 19000 ms from the middle, "mid" only 1000.
    const std::vector<Case> cases = {
        {"119 words take one",
         {Block::Paragraph{short_text}},
         {fr("a", 20000, "A"), fr("b", 21000, "B")},
         nullptr},
        {"120 words take two, in time order after the first paragraph",
         {Block::Paragraph{long_text}, Block::Paragraph{"tail"}},
         {fr("f40", 40000, "C", 0.9), fr("f10", 10000, "D", 0.7), fr("f30", 30000, "E", 0.1)},
         nullptr},
        {"5000 ms before the start reaches, 5001 does not",
         {Block::Paragraph{"x"}},
         {fr("far", 4999, "A", 1.0), fr("near", 5000, "B", 0.1)},
         "p(x) f(near)"},
        {"no caption and person_talking are never placed, an absent type is",
         {Block::Paragraph{"x"}},
         {fr("none", 20000, std::nullopt, 1.0), fr("talk", 20000, "T", 1.0, "person_talking"), fr("ok", 20000, "")},
         "p(x) f(ok)"},
        {"higher usefulness wins over nearness; absent counts as 0.5",
         {Block::Paragraph{"x"}},
         {fr("mid", 30000, "A", 0.8), fr("edge", 11000, "B", 0.9)},
         "p(x) f(edge)"},
        {"equal usefulness: the nearer to the middle",
         {Block::Paragraph{"x"}},
         {fr("edge", 11000, "A"), fr("mid", 29000, "B", 0.5)},
         "p(x) f(mid)"},
        {"absent usefulness ranks below 0.6",
         {Block::Paragraph{"x"}},
         {fr("none", 30000, "A"), fr("six", 12000, "B", 0.6)},
         "p(x) f(six)"},
        {"a heading and a list: at the end", {Block::Heading{3, "h"}, Block::List{{"a"}}}, {fr("a", 20000, "A")},
         "heading l1 f(a)"},
    };
    for (const auto& c : cases) {
        std::vector<ArticleSection> s = {sec(10000, 50000, c.blocks)};
        fast::place_frames(s, c.frames, "en");
        if (c.layout) {
            EXPECT_EQ(kinds(s[0].blocks), c.layout) << c.what;
            continue;
        }
        std::vector<std::string> figures;
        for (const auto& b : s[0].blocks) {
            if (const auto* f = b.as<Block::Figure>()) figures.push_back(f->frame_id);
        }
        // The prefix of the case's name picks the check, so renaming that case would send it to
        // the wrong branch. Only the number of figures is tested here, not which frame was taken.
        if (std::string(c.what).starts_with("119")) EXPECT_EQ(figures.size(), 1u) << c.what;
        else {
            EXPECT_EQ(figures, (std::vector<std::string>{"f10", "f40"})) << c.what;
            // Block 0 is the long paragraph, so a figure at 1 and a paragraph at 3 mean that both
            // figures stand together before "tail".
            EXPECT_TRUE(s[0].blocks[1].is<Block::Figure>() && s[0].blocks[3].is<Block::Paragraph>()) << c.what;
        }
    }

    // One frame best for two sections goes to the first; captions are cleaned.
    std::vector<ArticleSection> two = {sec(0, 20000, {Block::Paragraph{"a"}}), sec(10000, 30000, {Block::Paragraph{"b"}})};
    fast::place_frames(two, {fr("best", 15000, "The screenshot shows the export dialog", 1.0),
                             fr("next", 25000, "In this video we talk.", 0.2)}, "en");
    EXPECT_EQ(kinds(two[0].blocks), "p(a) f(best)");
    EXPECT_EQ(kinds(two[1].blocks), "p(b) f(next)");
    const auto* best = two[0].blocks[1].as<Block::Figure>();
    EXPECT_EQ(best->caption, best->alt);
    EXPECT_EQ(best->caption.find("screenshot shows"), std::string::npos) << best->caption;
    // Cleaning removes this whole caption, but the figure itself stays, since the choice of frames
    // does not depend on what the cleaning leaves.
    EXPECT_EQ(two[1].blocks[1].as<Block::Figure>()->caption, "");
}

namespace {

// Adds to the planning fixture a builder for the model's answer to a sentence check. The numbers
// in it are positions within one batch, counted from 1.
class FastCheck : public PlanningTest {
protected:
    std::string grounding(std::vector<int> unsupported, std::vector<int> repeated = {}) {
        return nlohmann::json({{"unsupported", unsupported}, {"repeated", repeated}}).dump();
    }
};

}  // namespace

// Shows that the numbers in each answer are mapped back to the right section and block when the
// sentences span two requests. Headings are not numbered: 100 items, "first" and 40 items make
// 141, so the second batch holds a single sentence.
TEST_F(FastCheck, SentencesAreCheckedInBatchesOf140) {
    auto job = job_of(model::Depth::fast);
    auto ctx = ctx_of(job);
    // 141 sentences: 100 items in the first section; "first" and 40 items in the second.
    std::vector<std::string> items1, items2;
    for (int i = 1; i <= 100; ++i) items1.push_back("item " + std::to_string(i));
    // Starts at 102 because "first" is sentence 101, which keeps each item's text equal to its
    // number in the whole article.
    for (int i = 102; i <= 141; ++i) items2.push_back("item " + std::to_string(i));
    std::vector<ArticleSection> sections = {
        sec(0, 1, {Block::List{items1}}),
        sec(0, 1, {Block::List{{"first"}}, Block::Heading{3, "Sub"}, Block::List{items2}})};
    // Answers are used in the order they are pushed, one per batch. Unsupported and repeated
    // sentences are both removed, so this one takes two items from the first section and leaves
    // 98.
    local->push(done(grounding({5}, {6})));
    local->push(done(grounding({1})));  // global 141: the last item of section 2
    auto removed = pipeline::fast::check_all(*router, ctx, sections, kFacts, "en");
    ASSERT_TRUE(removed.ok()) << removed.error().message;
    // Two from the first batch and one from the second.
    EXPECT_EQ(removed.value(), 3u);
    auto requests = local->requests();
    // Must stop the test on failure, since the next line reads requests[0].
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(prompt_of(requests[0]).find("The video's own words:\n" + kFacts), std::string::npos);
    EXPECT_EQ(sections[0].blocks[0].as<Block::List>()->items.size(), 98u);
    // "first" stays; the sub-heading stays above its list.
    EXPECT_EQ(kinds(sections[1].blocks), "l1 heading l39");
}

// The opening paragraph and 99 items make 100 sentences, so the counts below are also percentages.
// At 91 the answer is disregarded and the article stays whole; at 90 it is still applied.
TEST_F(FastCheck, NearlyAllUnsupportedRemovesNothingAndAFirstHeadingGoes) {
    auto job = job_of(model::Depth::fast);
    auto ctx = ctx_of(job);
    std::vector<std::string> items;
    for (int i = 1; i <= 99; ++i) items.push_back("item " + std::to_string(i));
    // Gives each check its own copy, because check_all edits the sections in place.
    auto make = [&] {
        return std::vector<ArticleSection>{sec(0, 1, {Block::Paragraph{"Opening words here."}, Block::Heading{3, "Sub"},
                                                      Block::List{items}})};
    };
    std::vector<int> ninety_one, ninety;
    for (int i = 1; i <= 91; ++i) ninety_one.push_back(i);
    for (int i = 1; i <= 90; ++i) ninety.push_back(i);

    auto all = make();
    local->push(done(grounding(ninety_one)));
    auto r = pipeline::fast::check_all(*router, ctx, all, kFacts, "en");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 0u);
    EXPECT_EQ(kinds(all[0].blocks), "p(Opening words here.) heading l99");

    auto some = make();
    local->push(done(grounding(ninety)));
    r = pipeline::fast::check_all(*router, ctx, some, kFacts, "en");
    ASSERT_TRUE(r.ok());
    // Only sentences are counted: the heading that goes along with them is not part of the 90.
    EXPECT_EQ(r.value(), 90u);
    // The paragraph went, so the sub-heading that now leads goes too.
    EXPECT_EQ(kinds(some[0].blocks), "l10");

    // No sentences: no call.
    std::vector<ArticleSection> empty = {sec(0, 1, {Block::Figure{"f1", "caption", ""}})};
    // Earlier checks in this test have already made requests, so the number is compared with this
    // one and not with zero.
    const auto before = local->requests().size();
    EXPECT_EQ(pipeline::fast::check_all(*router, ctx, empty, kFacts, "en").value(), 0u);
    EXPECT_EQ(local->requests().size(), before);

    // A provider failure ends the check with a stage error.
    auto failing = make();
    local->push(ai::types::ProviderError::auth("bad key"));
    EXPECT_FALSE(pipeline::fast::check_all(*router, ctx, failing, kFacts, "en").ok());
}

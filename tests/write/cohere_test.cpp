// The last edit of one section against a loopback model: what it sends, and
// the guards that keep the section as it was (too short, a point lost,
// something new, nothing checked).
#include "pipeline/planning/verdicts.hpp"
#include "write/passes_fixture.hpp"

namespace clipwren::testing {
namespace {

namespace pw = pipeline::write;

// Nine words, a number the tests below count on. It also carries the price that the point in
// SetUp() asks for, so leaving this sentence out of an answer loses that point.
const std::string kPrice = "Pro costs 12 dollars each month for one seat.";

// Each test queues the model's replies in the order they will be asked for, the edit first and
// then the check of it, and calls edit(). A reply queued too few or in the wrong order would reach
// the wrong request.
class Cohere : public SectionPasses {
protected:
    // The section is 91 + 9 = 100 words long, so a word count in an edit is also its percentage of
    // the old length. The warning is there to see that notes survive an edit the model knows
    // nothing about.
    void SetUp() override {
        SectionPasses::SetUp();
        current = section("s1", {para(91, "b"), para(kPrice)}, 0, 19000);
        current.heading = "Exporting from the editor";
        current.warnings = {"removed a duplicate figure for frame f00005000"};
        points = {{"price", "The pro plan costs 12 dollars a month", "costs 12 dollars a month", 10000}};
    }

    // Three outcomes: an error when the provider fails, an empty optional when the section stays
    // as it was, and a section when the edit is taken. The second fact has a number for its
    // statement, so every call also runs over a fact without usable text.
    Result<std::optional<ArticleSection>, jobs::runner::StageError> edit() {
        const Json facts = Json::array({{{"kind", "price"}, {"statement", "The pro plan costs 12 dollars a month"}},
                                        {{"kind", "negative"}, {"statement", 7}}});
        // Built anew on each call, so a test may change current beforehand and the list still
        // holds the same section at index 0.
        std::vector<ArticleSection> all = {current};
        return pw::cohere_section("Acme editor review", "You write for the Acme blog.", facts, all, 0, points,
                                  context(), current);
    }

    ArticleSection current;
    std::vector<pipeline::planning::verdicts::Verdict> points;
};

TEST_F(Cohere, AnEditThatPassesEveryGuardIsTakenWithTheOldHeadingAndNotes) {
    // 9 + 80 = 89 words against 100, with the price kept, so the length and point guards let it
    // through and the second reply, the check, is used.
    answer(section_json("A heading the model made up", {para_json(kPrice), para_json(words(80, "c"))}));
    answer(grounding({}, {2}));  // only repeated: not new
    auto r = edit();
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->heading, "Exporting from the editor");
    EXPECT_EQ((*r)->warnings, current.warnings);
    EXPECT_EQ((*r)->id, "s1");
    // The reply held two paragraphs and nothing else, so the two F entries after them were added
    // by the code under test.
    EXPECT_EQ(shape((*r)->blocks), (std::vector<std::string>{"9", "80", "F", "F"}));

    ASSERT_EQ(server.count(), 2u);
    const Json body = server.seen()[0].json();
    EXPECT_NEAR(body["temperature"].get<double>(), 0.1, 1e-6);
    EXPECT_EQ(body["max_tokens"], 1800);
    const std::string p = prompt(0);
    EXPECT_NE(p.find("- The pro plan costs 12 dollars a month"), std::string::npos);
    EXPECT_NE(p.find(frames[0].id + ", " + frames[1].id), std::string::npos);
    EXPECT_NE(p.find("Heading: Exporting from the editor\nParagraph: Baaa"), std::string::npos);
    // The second request is the check, and it carries the old section for comparison.
    EXPECT_NE(prompt(1).find("The section as it stood:\nHeading: Exporting from the editor"), std::string::npos);
}

// These guards count words and look for the points without the model, so a refused edit costs one
// request, the edit itself.
TEST_F(Cohere, TheDeterministicGuardsCostNoCheck) {
    struct Case {
        const char* name;
        Json blocks;
    };
    // The second case has 30 + 9 = 39 words. The third has 90, well over the length limits, and
    // fails on the missing price alone.
    const Case cases[] = {
        // 44 of 100 words: under 45 %.
        {"drops half", {para_json(words(35, "c")), para_json(kPrice)}},
        {"under 40 words", {para_json(words(30, "c")), para_json(kPrice)}},
        // Long enough, but the price is gone.
        {"loses the price", {para_json(words(90, "c"))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = server.count();
        answer(section_json("Exporting from the editor", c.blocks));
        auto r = edit();
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_FALSE(r->has_value());
        EXPECT_EQ(server.count(), before + 1);
    }
    // 45 of 100 passes the length test.
    answer(section_json("Exporting from the editor", {para_json(words(36, "c")), para_json(kPrice)}));
    // 36 + 9 = 45 words sits exactly on the limit and is accepted, so this time the check is asked
    // for and needs a reply in the queue.
    answer(grounding({}));
    auto r = edit();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->has_value());
}

// Three ways to end with the section kept, none of them an error: the check reports something new,
// the check gives no usable answer in two attempts, or the edit itself gives none.
TEST_F(Cohere, SomethingNewOrNothingCheckedKeepsTheSection) {
    answer(section_json("Exporting from the editor", {para_json(words(80, "c")), para_json(kPrice)}));
    answer(grounding({1}));
    auto added = edit();
    ASSERT_TRUE(added.ok());
    EXPECT_FALSE(added->has_value());

    answer(section_json("Exporting from the editor", {para_json(words(80, "c")), para_json(kPrice)}));
    answer("not json");
    answer("still not json");
    auto unchecked = edit();
    ASSERT_TRUE(unchecked.ok());
    EXPECT_FALSE(unchecked->has_value());

    const auto before = server.count();
    // The second reply is valid JSON but not a section, and is refused like the first.
    answer("not json");
    answer("[]");
    auto unusable = edit();
    ASSERT_TRUE(unusable.ok());
    EXPECT_FALSE(unusable->has_value());
    EXPECT_EQ(server.count(), before + 2);  // two attempts, no check
}

// The model's reply leaves the quote out. It is put back at index 1, behind the 60-word paragraph,
// with its old text and its time of 4000, rather than costing the whole edit.
TEST_F(Cohere, ALostQuoteComesBackAfterTheFirstParagraph) {
    current.blocks = {para(60, "b"), quote(kQuote, 4000), para(kPrice)};
    answer(section_json("Exporting from the editor", {para_json(words(60, "c")), para_json(kPrice)}));
    answer(grounding({}));
    auto r = edit();
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(shape((*r)->blocks), (std::vector<std::string>{"60", "Q", "9", "F", "F"}));
    EXPECT_EQ(*(*r)->blocks[1].as<Block::Quote>(), (Block::Quote{kQuote, 4000}));
}

// Unlike a reply that cannot be used, a refused request is passed on as an error and does not
// count as "keep the section".
TEST_F(Cohere, AProviderFailureIsTheError) {
    server.push(refused());
    auto r = edit();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::fatal);
}

}  // namespace
}  // namespace clipwren::testing

// The review of one section against a loopback model: the request it makes,
// when the reviewed version replaces the section, and the reviews it refuses.
#include "write/passes_fixture.hpp"

namespace clipwren::testing {
namespace {

namespace pw = pipeline::write;

// review_replaces gets its findings as plain strings, so it can tell this one only by its wording.
// If that wording changes there, it has to change here too, or the cases that rely on it fail.
const std::string kNotBacked =
    "most of its sentences are not backed by the transcript or the screen: rewrite it from what they show, and "
    "write less rather than fill it up";

// Pins two limits. A review needs at least 40 words, and at least 60 % of the old length unless
// the section is a fallback or the findings hold kNotBacked. The exceptions lift the second limit,
// not the first.
TEST(ReviewDecision, LengthAndItsExceptions) {
    struct Case {
        std::uint64_t old_words, new_words;
        std::vector<std::string> findings;
        bool fallback, replaces;
    };
    // For 500 old words the 60 % floor is 300, so 45 words pass only with kNotBacked; the finding
    // about the heading does not help. With 0 old words the floor is 0 and the 40 words alone
    // decide.
    const Case cases[] = {
        {200, 119, {}, false, false},  // 1190 < 1200
        {200, 120, {}, false, true},
        {200, 39, {kNotBacked}, true, false},  // under 40 words always stays
        {200, 40, {kNotBacked}, false, true},
        {300, 60, {}, true, true},  // a key-point section has no 60 % floor
        {500, 45, {kNotBacked}, false, true},
        {500, 45, {"the heading is a label"}, false, false},
        {0, 40, {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.old_words << " -> " << c.new_words);
        EXPECT_EQ(pw::review_replaces(c.old_words, c.new_words, c.findings, c.fallback), c.replaces);
    }
}

// Reviews one section, current, within the material of SectionPasses. A review that goes through
// takes two replies in this order: the new section, then the grounding verdict.
class Review : public SectionPasses {
protected:
    void SetUp() override {
        SectionPasses::SetUp();
        // 100 words put the 60 % floor at 60, which is why the tests below answer with 80 words to
        // pass and 59 to fail.
        current = section("s1", {para(100, "b")}, 0, 19000);
        current.heading = "Exporting from the editor";
        // A note on the first version, there so that a test can see whether it leaks into the
        // reviewed one.
        current.warnings = {"removed a duplicate figure for frame f00005000"};
    }

    // An error means that the stage has failed; success with an empty optional means that the
    // first version stays. Each call builds a new context with the default budget of 300.
    Result<std::optional<ArticleSection>, jobs::runner::StageError> review(
        const std::vector<std::string>& findings = {}, Json points = Json::array(),
        std::vector<std::string> elsewhere = {}) {
        return pw::review_section("Acme editor review", "You write for the Acme blog.", findings, points, elsewhere,
                                  context(), current);
    }

    ArticleSection current;
};

// Covers the whole path: the reviewed section that comes back, the two calls made for it, and how
// each input shows up in the first request.
TEST_F(Review, AGoodReviewReplacesTheSectionWithItsOwnNotesOnly) {
    answer(section_json("Exporting MP4 files", {para_json(words(80, "c")), figure_json(frames[0].id)}));
    answer(grounding({}));
    auto r = review({"the heading is a label"}, Json::array({{{"kind", "price"}, {"statement", "Pro costs 12."}}}),
                    {"Sharing takes one click."});
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->heading, "Exporting MP4 files");
    // The answer holds one figure but the result has two, so the pass adds one itself; the outline
    // entry lists two screenshots.
    EXPECT_EQ(shape((*r)->blocks), (std::vector<std::string>{"80", "F", "F"}));
    EXPECT_TRUE((*r)->warnings.empty());  // the notes of the first version are not carried over

    ASSERT_EQ(server.count(), 2u);
    const Json body = server.seen()[0].json();
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], "You write for the Acme blog.");
    // Four tokens for each word of the budget plus 600, so 1800 here.
    EXPECT_EQ(body["max_tokens"], 4 * 300 + 600);
    // Compared with a tolerance because 0.2 has no exact binary form and may have passed through a
    // float.
    EXPECT_NEAR(body["temperature"].get<double>(), 0.2, 1e-6);
    const std::string p = prompt(0);
    // "Baaa" is the first word of words(100, "b"), so it shows that the old text is in the prompt.
    // The point arrives as its kind in brackets followed by its statement.
    for (const std::string want : {"Acme editor review", "Heading: Exporting from the editor\nParagraph: Baaa",
                                   "- the heading is a label", "- [price] Pro costs 12.", "- Sharing takes one click.",
                                   "The export dialog [text on the image: Export MP4]",
                                   "[4000] The editor exports MP4 files in just two", "300 words"}) {
        EXPECT_NE(p.find(want), std::string::npos) << want;
    }
    // The old section has no figure block, yet the prompt must not say this, as there are
    // screenshots to use.
    EXPECT_EQ(p.find("has no figures"), std::string::npos);
}

TEST_F(Review, TheBlockCeilingFollowsTheBudget) {
    answer(section_json("Exporting MP4 files", {para_json(words(80, "c"))}));
    answer(grounding({}));
    ASSERT_TRUE(review().ok());
    const Json body = server.seen()[0].json();
    // 300 / 60 + 2 screenshots + 3.
    EXPECT_EQ(body.dump().find("\"maxItems\":10") != std::string::npos, true) << body.dump();
}

// With 80 words and one more sentence the length is well above the floor of 60, so the refusal
// comes from the number: 250 is neither spoken nor on screen. The three calls are the review, the
// repair turn and the grounding check.
TEST_F(Review, AReviewThatInventsANumberIsRefused) {
    const Json invented = section_json("Exporting MP4 files", {para_json(words(80, "c") + " It ships 250 presets.")});
    answer(invented);
    answer(invented);  // the repair turn changes nothing
    answer(grounding({}));
    auto r = review();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_FALSE(r->has_value());
    ASSERT_EQ(server.count(), 3u);
    EXPECT_NE(prompt(1).find("these numbers do not appear in the transcript: 250"), std::string::npos);
}

TEST_F(Review, ThinOrUnusableReviewsLeaveTheFirstVersion) {
    // 39 words, even with the audit's "not backed" finding.
    answer(section_json("Exporting MP4 files", {para_json(words(39, "c"))}));
    answer(grounding({}));
    auto thin = review({kNotBacked});
    ASSERT_TRUE(thin.ok());
    EXPECT_FALSE(thin->has_value());

    // 59 of 100 words without that finding.
    answer(section_json("Exporting MP4 files", {para_json(words(59, "c"))}));
    // 59 is one word under the floor of 60 and above the minimum of 40, so here the share alone
    // decides.
    answer(grounding({}));
    auto short_one = review();
    ASSERT_TRUE(short_one.ok());
    EXPECT_FALSE(short_one->has_value());

    // Two unusable answers: no finalisation, no further call.
    const auto before = server.count();
    // The first answer is no JSON and the second has a number as heading. The count rises by two
    // and not three, because there is no section left to send to the grounding check.
    answer("not json");
    answer(R"({"heading": 3})");
    auto none = review();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(server.count(), before + 2);
}

TEST_F(Review, AKeyPointSectionTakesAShortReview) {
    current = section("s1", {list({"exports MP4 files", "the pro plan costs 12 dollars"}), para(300, "b")}, 0, 19000);
    current.warnings = {"This section could not be written automatically (no usable answer). The key points are "
                        "shown instead — rewrite it in the editor."};
    // Checks the premise of the test: 60 words are far below 60 % of this section, so without the
    // fallback exception the review would be refused.
    ASSERT_TRUE(pw::is_fallback(current));
    answer(section_json("Exporting MP4 files", {para_json(words(60, "c"))}));
    answer(grounding({}));
    auto r = review();
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->has_value());
    EXPECT_FALSE(pw::is_fallback(**r));
}

// Template syntax goes in through a block, the heading and a finding. Each must reach the prompt
// letter for letter; a second round of rendering would use up the braces and the searches would
// fail.
TEST_F(Review, TemplateAndMarkupInTheSectionStayText) {
    const std::string hostile = "Type {{ budget }} and {% endif %} or <script>alert(1)</script> into the box.";
    current.blocks.push_back(para(hostile));
    current.heading = "{% for x in findings %}{{ x }}{% endfor %}";
    answer(section_json("Exporting MP4 files", {para_json(words(80, "c"))}));
    answer(grounding({}));
    auto r = review({"{{ article_title }}"});
    ASSERT_TRUE(r.ok()) << r.error().message;
    const std::string p = prompt(0);
    EXPECT_NE(p.find("Paragraph: " + hostile), std::string::npos);
    EXPECT_NE(p.find("Heading: {% for x in findings %}{{ x }}{% endfor %}"), std::string::npos);
    EXPECT_NE(p.find("- {{ article_title }}"), std::string::npos);
}

// Unlike an unusable answer, which leaves the first version and succeeds, a refused request ends
// the pass with a fatal error.
TEST_F(Review, AProviderFailureIsTheError) {
    server.push(refused());
    auto r = review();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::fatal);
}

}  // namespace
}  // namespace clipwren::testing

// The quote check against a loopback OpenAI-compatible server: quotes read
// off the screen go without a call, the model's verdict decides the rest,
// and no usable verdict keeps the quote.
#include <gtest/gtest.h>

#include "checks/fixture.hpp"
#include "pipeline/write/section.hpp"
#include "write/fixture.hpp"

namespace clipwren::pipeline::write {
namespace {

using namespace clipwren::testing::write;
using testing::expect_asked_again_shorter;
using testing::prompt_of;
using testing::refused;
using testing::reply;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// Ten different words make 10 - 2 = 8 different trigrams, the number the half-on-screen cases
// below count with.
const std::string kTen = "alpha beta gamma delta epsilon zeta eta theta iota kappa";

// Runs keep_real_quotes against the loopback server. Replies are queued before check() and used up
// in the order of the requests, so the first reply belongs to the first quote that reaches the
// model.
class QuoteCheck : public testing::CheckingTest {
protected:
    // Without a second argument nothing is on screen, so no quote can be dropped for its trigrams
    // and each one goes to the model.
    Result<std::vector<Block>, jobs::runner::StageError> check(std::vector<Block> blocks,
                                                               const checks::ground::Trigrams& screen = {}) {
        auto c = ctx();
        return keep_real_quotes(std::move(blocks), *router, c, screen, "Exporting the Timeline");
    }
};

// The screen is filled on purpose: the blocks come back unchanged even though there is text to
// compare with.
TEST_F(QuoteCheck, NoQuotesNoCall) {
    const std::vector<Block> blocks = {para("Text."), figure("f1"), list({"a"})};
    auto r = check(blocks, checks::ground::trigrams(kTen));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), blocks);
    EXPECT_EQ(server.count(), 0u);
}

// Six screen words give 4 trigrams, all of them in the quote: 4 of 8 is enough to drop it. No
// reply is queued, and the paragraphs around it stay as two blocks.
TEST_F(QuoteCheck, HalfOnScreenGoesWithoutACall) {
    // 8 trigrams; 4 on screen is exactly half.
    auto r = check({para("One."), quote(kTen, 1000), para("Two.")}, checks::ground::trigrams("alpha beta gamma delta epsilon zeta"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(shape(r.value()), (Strings{"1", "1"}));
    EXPECT_EQ(server.count(), 0u);

    // 3 of 8 goes to the model.
    server.push(reply(R"({"complete": true})"));
    // One screen word fewer leaves 3 trigrams, which is below half, so the verdict decides and
    // keeps the quote.
    r = check({quote(kTen, 1000)}, checks::ground::trigrams("alpha beta gamma delta epsilon"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(shape(r.value()), (Strings{"Q"}));
    EXPECT_EQ(server.count(), 1u);

    // Under three words there is nothing to compare: the model decides.
    server.push(reply(R"({"complete": true})"));
    // Both words are on screen, but two words form no trigram.
    r = check({quote("alpha beta", 1000)}, checks::ground::trigrams(kTen));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(shape(r.value()), (Strings{"Q"}));
    EXPECT_EQ(server.count(), 2u);
}

// The first verdict drops its quote and the second keeps the other, so the result is one block
// shorter than the input and the kept quote moves up to index 2.
TEST_F(QuoteCheck, TheVerdictDecidesAndNothingTakesAQuotesPlace) {
    server.push(reply(R"({"complete": false})"));
    server.push(reply(R"({"complete": true})"));
    auto r = check({para("One."), quote("so first we click here and", 1000), para("Two."),
                    quote("Good defaults save you an hour every week", 2000), figure("f1")});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(shape(r.value()), (Strings{"1", "1", "Q", "F"}));
    EXPECT_EQ(r.value()[2].as<Block::Quote>()->text, "Good defaults save you an hour every week");

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    const auto body = seen[0].json();
    EXPECT_EQ(body["messages"].size(), 1u) << "no system prompt";
    // The limit may be sent under either field name; the inner lookup is the fallback when
    // max_tokens is absent.
    EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", 0)), 30);
    const std::string prompt = prompt_of(seen[0]);
    // The prompt of the first request must hold the quote itself and the heading that check()
    // passes in.
    EXPECT_NE(prompt.find("Text: \"so first we click here and\""), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("Exporting the Timeline"), std::string::npos);
}

// The first answer is not JSON, the second is JSON with a string where a boolean belongs. After
// these two requests the check stops asking and the quote stays.
TEST_F(QuoteCheck, NoUsableVerdictKeepsTheQuote) {
    server.push(reply("yes"));
    server.push(reply("{\"complete\": \"perhaps\"}"));
    auto r = check({quote("Good defaults save you an hour", 1000)});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(shape(r.value()), (Strings{"Q"}));
    EXPECT_EQ(server.count(), 2u);
}

// "length" is the finish reason of an answer that ran into its token limit. A first answer cut off
// this way leads to a second request, whose verdict counts: here it is false, so the only block
// goes.
TEST_F(QuoteCheck, ACutOffVerdictIsAskedAgainAndTwiceCutOffIsNoVerdict) {
    server.push(reply("{\"comp", "length"));
    server.push(reply(R"({"complete": false})"));
    auto r = check({quote("Good defaults save you an hour", 1000)});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().empty());
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    expect_asked_again_shorter(seen[1], 800);

    // A reasoning model that spends both budgets thinking says nothing about the quote.
    server.push(reply("", "length"));
    server.push(reply("", "length"));
    r = check({quote("Good defaults save you an hour", 1000)});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(shape(r.value()), (Strings{"Q"}));
}

// The good verdict on the first quote does not save the result: the refusal turns the whole call
// into a fatal error, and no partly checked list of blocks comes back.
TEST_F(QuoteCheck, ARefusedKeyOnTheSecondQuoteStopsTheStage) {
    server.push(reply(R"({"complete": true})"));
    server.push(refused());
    auto r = check({quote("Good defaults save you an hour", 1000), quote("Exports finish in a minute or so", 2000)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::fatal);
}

// The search is for the exact text, so filling in the braces or escaping the quotation marks on
// the way into the prompt would fail the test. The block that comes back must be just as
// unchanged.
TEST_F(QuoteCheck, HostileQuoteTextIsSentAndKeptAsText) {
    const std::string evil = "{{ heading }} {% if true %}<img src=x onerror=alert(1)>\"'; DROP TABLE jobs;--";
    server.push(reply(R"({"complete": true})"));
    auto r = check({quote(evil, 1000)});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().size(), 1u);
    EXPECT_EQ(r.value()[0].as<Block::Quote>()->text, evil);
    EXPECT_NE(prompt_of(server.last()).find(evil), std::string::npos);
}

// Two shapes are read: an object with a boolean "complete", where further keys are ignored, and an
// array holding one boolean. The string "true", a missing key and a bare true are errors, not a
// verdict of false.
TEST(QuoteReplyReader, ObjectOrOneBoolean) {
    auto a = QuoteReply::from_json_value(Json::parse(R"({"complete": true, "why": "x"})"));
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a->complete);
    auto b = QuoteReply::from_json_value(Json::parse("[false]"));
    ASSERT_TRUE(b.ok());
    EXPECT_FALSE(b->complete);
    EXPECT_FALSE(QuoteReply::from_json_value(Json::parse(R"({"complete": "true"})")).ok());
    EXPECT_FALSE(QuoteReply::from_json_value(Json::parse("{}")).ok());
    EXPECT_FALSE(QuoteReply::from_json_value(Json::parse("true")).ok());
}

}  // namespace
}  // namespace clipwren::pipeline::write

// The sentence ground check against a model on loopback: the prompt it sends,
// how the numbers come back, and what an unusable answer or a refused key gives.
#include "fixture.hpp"
#include "pipeline/checks/ground.hpp"
#include "writing/schema.hpp"

namespace clipwren::testing {
namespace {

using Json = nlohmann::json;
namespace ground = pipeline::checks::ground;
using Set = std::set<std::size_t>;

// Replies name these sentences by position counted from 1, so 5 is the highest number a reply may
// use and 6 is the first one out of range. Changing the length of this list means changing the
// out-of-range rows below.
const std::vector<std::string> kFive = {"The editor exports MP4.", "It costs 9 dollars.", "It exports MP4 files.",
                                        "Import is quick.", "Sharing is built in."};

class GroundCheck : public CheckingTest {
protected:
    // Keeps the source text fixed, so a test varies just the sentences, the mode and the two
    // optional texts. The result separates a failed call (an error) from an answer that could not
    // be used (ok, with checked false).
    Result<ground::Grounding, jobs::runner::StageError> check(const std::vector<std::string>& sentences, bool framing,
                                                              std::string_view brief = "", std::string_view earlier = "") {
        auto c = ctx();
        return ground::unsupported(*router, c, "The editor exports MP4 files.", brief, earlier, sentences, framing);
    }
};

TEST_F(GroundCheck, NoSentencesNoCall) {
    // No reply is queued here. An empty list has to return before any request is made, and it
    // counts as checked because there was nothing to doubt.
    auto r = check({}, false);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->remove.empty());
    EXPECT_TRUE(r->unsupported.empty());
    EXPECT_TRUE(r->checked);
    EXPECT_EQ(server.count(), 0u);
}

TEST_F(GroundCheck, NumbersInRangeOnceAndRepeatsOnlyOutsideFraming) {
    struct Case {
        std::string reply;
        bool framing;
        // Outside framing, remove is the union of both lists: unsupported [1, 4] with repeated [4,
        // 1, 5] gives {1, 4, 5}, each number once. In framing mode the repeats are dropped, so [2]
        // and [3] give just {2}. The unsupported set is the same in both modes.
        Set remove, unsupported;
    };
    const Case cases[] = {
        {R"({"unsupported": [2], "repeated": [3]})", false, {2, 3}, {2}},
        {R"({"unsupported": [2], "repeated": [3]})", true, {2}, {2}},
        {R"({"unsupported": [1, 4], "repeated": [4, 1, 5]})", false, {1, 4, 5}, {1, 4}},
        {R"({"unsupported": [5], "repeated": []})", false, {5}, {5}},
        {R"({"unsupported": [3], "repeated": [2]})", true, {3}, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        server.push(reply(c.reply));
        auto r = check(kFive, c.framing);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_TRUE(r->checked);
        EXPECT_EQ(r->remove, c.remove);
        EXPECT_EQ(r->unsupported, c.unsupported);
    }
}

// A number that names no text sent, or one given twice, shows that the reply
// is not about these texts: the repair turn asks again, and a second such
// reply is no verdict at all. (A list shifted within range, 2 for 1, cannot
// be told from a true one.)
TEST_F(GroundCheck, AReplyNumberingWhatWasNotSentIsNoVerdict) {
    const struct {
        std::string reply;
        // A fragment of the message expected in the repair turn; it is searched for, so the rest
        // of the wording may change freely.
        std::string problem;
    } wrong[] = {
        {R"({"unsupported": [2, 3, 4, 5, 6], "repeated": []})", "\"unsupported\" holds 6, but the sentences are numbered 1 to 5"},
        // 0 is below the schema's own floor: the reader refuses it before the numbers are counted.
        {R"({"unsupported": [0], "repeated": []})", "0 is less than the minimum of 1"},
        {R"({"unsupported": [2, 2], "repeated": []})", "\"unsupported\" gives 2 twice"},
        {R"({"unsupported": [], "repeated": [6]})", "\"repeated\" holds 6"},
        {R"({"unsupported": [1], "repeated": [3, 3]})", "\"repeated\" gives 3 twice"},
    };
    // Both modes run every row because "repeated" is validated even in framing mode, where its
    // numbers have no effect on the result: a 6 there still spoils the whole reply.
    for (const bool framing : {false, true}) {
        for (const auto& w : wrong) {
            SCOPED_TRACE(w.reply + (framing ? " (framing)" : ""));
            // Wrong twice: unchecked, never passed off as checked.
            const std::size_t before = server.count();
            // The same bad reply is queued twice, once for the first request and once for the
            // repair turn.
            server.push(reply(w.reply));
            server.push(reply(w.reply));
            ::testing::internal::CaptureStdout();
            auto r = check(kFive, framing);
            // The capture is ended before the first assertion. An ASSERT that returned early would
            // otherwise leave stdout captured, and the next capture would abort the test program.
            const std::string log = ::testing::internal::GetCapturedStdout();
            // An unusable answer is not an error: the call succeeds with empty sets, and checked
            // alone tells it from a reply that found nothing.
            ASSERT_TRUE(r.ok()) << r.error().message;
            EXPECT_FALSE(r->checked);
            EXPECT_TRUE(r->remove.empty());
            EXPECT_TRUE(r->unsupported.empty());
            EXPECT_NE(log.find("fact check gave no usable answer"), std::string::npos) << log;
            // Counted from before, since the server's count runs on through the loop: a row makes
            // four requests, two here and two in the mended half. Exactly two here also shows that
            // no third attempt follows.
            ASSERT_EQ(server.count(), before + 2);
            const Json repair = server.last().json()["messages"];
            // The first request holds a single message and the repair grows to three, the last of
            // which names the problem. The size is asserted first because index 2 is read next.
            ASSERT_EQ(repair.size(), 3u);
            EXPECT_NE(repair[2]["content"].get<std::string>().find(w.problem), std::string::npos) << repair.dump();

            // Put right on the repair turn: believed as it then stands.
            server.push(reply(w.reply));
            server.push(reply(R"({"unsupported": [4], "repeated": []})"));
            auto mended = check(kFive, framing);
            ASSERT_TRUE(mended.ok());
            EXPECT_TRUE(mended->checked);
            // The repaired reply replaces the first one entirely: in the opening row the 2 and 3
            // of the rejected list do not turn up beside the 4.
            EXPECT_EQ(mended->unsupported, Set{4});
        }
    }
    // An in-range shift is a well-formed reply: it is read as given.
    server.push(reply(R"({"unsupported": [3], "repeated": []})"));
    auto shifted = check(kFive, true);
    ASSERT_TRUE(shifted.ok());
    EXPECT_TRUE(shifted->checked);
    EXPECT_EQ(shifted->unsupported, Set{3});
}

// Sentences: summary 1-2, intro 3, conclusion 4, FAQ question 5 and answer 6.
TEST_F(GroundCheck, TheFramingCheckSaysWhetherItWasBelieved) {
    struct Case {
        std::string reply;
        pipeline::checks::notes::Framing outcome;
        std::string summary;
        std::size_t faq;
    };
    // The first sentence has 5 words and the second 11, so flagging sentence 2 would cut 11 of 16
    // words. That is what makes the [2] row unreliable; evening out the lengths could change its
    // outcome.
    const std::string summary = "The editor exports MP4 files. It also paints every clip gold at night, all year long.";
    const Case cases[] = {
        {R"({"unsupported": [], "repeated": []})", pipeline::checks::notes::Framing::checked, summary, 1},
        // A flagged FAQ answer takes its item; the rest stays, checked.
        {R"({"unsupported": [6], "repeated": []})", pipeline::checks::notes::Framing::checked, summary, 0},
        // Every sentence flagged: nothing goes, and the check is not believed.
        {R"({"unsupported": [1, 2, 3, 4, 5, 6], "repeated": []})", pipeline::checks::notes::Framing::unreliable, summary, 1},
        // A cut that would take most of the summary's words leaves it whole, not believed.
        {R"({"unsupported": [2], "repeated": []})", pipeline::checks::notes::Framing::unreliable, summary, 1},
        {"no idea", pipeline::checks::notes::Framing::unchecked, summary, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        server.push(reply(c.reply));
        // A reply that cannot be parsed uses up the repair turn too and needs a second copy. The
        // other rows are well formed with numbers from 1 to 6, so one reply is enough.
        if (c.reply == "no idea") server.push(reply(c.reply));
        // The article is built anew for each case because check_framing edits it in place; a FAQ
        // item lost in one case would shorten the numbering in the next.
        writing::article::Article a;
        a.summary = summary;
        a.intro = "Exports come out as MP4.";
        a.conclusion = "MP4 is the format.";
        a.faq = {{"Which format?", "MP4 files."}};
        auto ctx_ = ctx();
        auto r = ground::check_framing(*router, ctx_, a, "The editor exports MP4 files.", "");
        ASSERT_TRUE(r.ok()) << r.error().message;
        // Unreliable and unchecked both leave the summary and the FAQ whole, so the returned
        // outcome is all that tells a caller which of the two happened.
        EXPECT_EQ(*r, c.outcome);
        EXPECT_EQ(a.summary, c.summary);
        // Flagging answer 6 also removes question 5, since a FAQ item goes as a pair: the count
        // drops from 1 to 0.
        EXPECT_EQ(a.faq.size(), c.faq);
    }
}

TEST_F(GroundCheck, TheReplyReaderItself) {
    // The reader also takes a bare array by position, unsupported first and repeated second. The
    // second may be left out, but a third element is refused.
    auto a = ground::GroundReply::from_json_value(Json::parse(R"([[1, 2], [3]])"));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->unsupported, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(a->repeated, (std::vector<std::uint64_t>{3}));
    EXPECT_TRUE(ground::GroundReply::from_json_value(Json::parse(R"([[1]])")).ok());
    EXPECT_FALSE(ground::GroundReply::from_json_value(Json::parse(R"([[1], [2], [3]])")).ok());
    // By name, "unsupported" is required while "repeated" may be missing and then reads as empty.
    // An unknown key such as "note" is ignored.
    EXPECT_FALSE(ground::GroundReply::from_json_value(Json::parse(R"({"repeated": [1]})")).ok());
    auto b = ground::GroundReply::from_json_value(Json::parse(R"({"unsupported": [4], "note": "x"})"));
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(b->repeated.empty());
}

TEST_F(GroundCheck, ThePromptAndTheRequest) {
    server.push(reply(R"({"unsupported": [], "repeated": []})"));
    ASSERT_TRUE(check(kFive, false, "Sell it hard", "Earlier text here.").ok());
    Seen seen = server.last();
    const Json body = seen.json();
    ASSERT_EQ(body["messages"].size(), 1u);  // no system prompt
    EXPECT_EQ(body["messages"][0]["role"], "user");
    EXPECT_EQ(body["max_tokens"], 300);
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["response_format"]["json_schema"]["name"], "grounding");
    // Compared with the schema function itself, so the schema sent and the one defined for writing
    // cannot drift apart unnoticed.
    EXPECT_EQ(body["response_format"]["json_schema"]["schema"], writing::schema::grounding_schema());
    const std::string p = prompt_of(seen);
    EXPECT_NE(p.find("SOURCE MATERIAL:\nThe editor exports MP4 files."), std::string::npos) << p;
    // Numbering starts at 1 with one sentence to a line; the numbers in a reply are read against
    // this list.
    EXPECT_NE(p.find("1. The editor exports MP4.\n2. It costs 9 dollars."), std::string::npos) << p;
    EXPECT_NE(p.find("5. Sharing is built in."), std::string::npos);
    EXPECT_NE(p.find("Sell it hard"), std::string::npos);
    EXPECT_NE(p.find("Earlier text here."), std::string::npos);
    EXPECT_NE(p.find("or the earlier sections"), std::string::npos);

    // Without a brief or earlier text their blocks are left out; framing mode asks for no repeats.
    server.push(reply(R"({"unsupported": [], "repeated": []})"));
    ASSERT_TRUE(check(kFive, false).ok());
    const std::string bare = prompt_of(server.last());
    EXPECT_EQ(bare.find("writer's instructions"), std::string::npos) << bare;
    EXPECT_EQ(bare.find("EARLIER SECTIONS"), std::string::npos);
    EXPECT_EQ(bare.find("or the earlier sections"), std::string::npos);
    // The repeat task stays without earlier text; only its mention of the earlier sections goes.
    EXPECT_NE(bare.find("Second task"), std::string::npos);
    server.push(reply(R"({"unsupported": [], "repeated": [1]})"));
    ASSERT_TRUE(check(kFive, true, "", "ignored in framing mode").ok());
    const std::string framing = prompt_of(server.last());
    EXPECT_EQ(framing.find("Second task"), std::string::npos);
    // Earlier text serves the repeat task alone, so framing mode leaves it out even when the
    // caller passes it.
    EXPECT_EQ(framing.find("ignored in framing mode"), std::string::npos);
    EXPECT_NE(framing.find("\"repeated\" always stays empty"), std::string::npos);
}

TEST_F(GroundCheck, NoUsableAnswerIsMarkedUncheckedAndLogged) {
    // Two different failures in a row: text that is not JSON, then JSON with a string where a list
    // belongs. Both end in the same unchecked result, with the reason in the log.
    server.push(reply("not json"));
    server.push(reply(R"({"unsupported": "two", "repeated": []})"));
    ::testing::internal::CaptureStdout();
    auto r = check(kFive, false);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->checked);
    EXPECT_TRUE(r->remove.empty());
    EXPECT_TRUE(r->unsupported.empty());
    EXPECT_NE(log.find("fact check gave no usable answer (the answer did not match the required structure"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("; keeping the text"), std::string::npos);
    ASSERT_EQ(server.count(), 2u);
    // The second attempt carries the repair turn.
    EXPECT_EQ(server.last().json()["messages"].size(), 3u);
}

TEST_F(GroundCheck, ACutOffAnswerIsAskedAgainWithMoreRoom) {
    // The "length" finish reason marks the reply as cut off, which leads to a larger token limit,
    // not the repair turn.
    server.push(reply(R"({"unsupported": [1, 2, 3, 4, )", "length"));
    server.push(reply(R"({"unsupported": [4], "repeated": []})"));
    auto r = check(kFive, false);
    ASSERT_TRUE(r.ok());
    // The numbers 1, 2 and 3 from the broken reply are discarded; the complete second reply alone
    // decides.
    EXPECT_EQ(r->remove, Set{4});
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].json()["max_tokens"], 300);
    // Four times the first limit of 300.
    EXPECT_EQ(seen[1].json()["max_tokens"], 1200);
    EXPECT_NE(prompt_of(seen[1]).find("be more concise"), std::string::npos);
}

TEST_F(GroundCheck, ProviderFailuresAreErrorsNotEmptySets) {
    // A refused key is fatal and ends the check after one request, as asking again would not help.
    server.push(refused());
    auto r = check(kFive, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::fatal);
    EXPECT_EQ(server.count(), 1u);

    server.push(Scripted::body(503, R"({"error":{"message":"overloaded"}})"));
    auto busy = check(kFive, false);
    ASSERT_FALSE(busy.ok());
    // An overloaded provider gives a transient error instead, so a caller can tell a call worth
    // repeating later from one that is not.
    EXPECT_EQ(busy.error().kind, jobs::runner::StageError::Kind::transient);
}

}  // namespace
}  // namespace clipwren::testing

// Proofreading: which texts it touches, the guards on the model's
// corrections, and the batches sent to a model on loopback.
#include "fixture.hpp"
#include "pipeline/checks/proofread.hpp"
#include "writing/schema.hpp"

namespace clipwren::testing {
namespace {

using Json = nlohmann::json;
namespace proofread = pipeline::checks::proofread;
using proofread::Correction;
using writing::article::Article;
using writing::article::ArticleSection;
using writing::article::Block;

// Gives exactly n words with single spaces between them, so the typography step has nothing to
// change in them. The words repeat after w6, and n = 0 gives an empty string.
std::string numbered_words(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i % 7);
    return out;
}

TEST(ProofreadGuards, EachGuard) {
    // A row whose out equals its text expects the correction to be refused.
    struct Case {
        std::string text;
        Correction c;
        std::string out;
    };
    // The length rows fit a change of at most a third of the found text or 8 characters, whichever
    // is more: 30 characters may become 20 to 40, and 12 may become 4 to 20. Editing either string
    // moves these limits and breaks the rows on both sides of them.
    const std::string thirty = "the quick brown fox jumps over";  // 30 characters
    const std::string twelve = "abcdefghijkl";
    // Digits must be the same before and after, so "five" may not become "5" even though the
    // meaning is equal, while "1,5 euro" may gain a letter. The text to find must occur exactly
    // once, as otherwise the place to change is unclear.
    const Case cases[] = {
        {"Teh tool works.", {0, "Teh", "The"}, "The tool works."},
        {"Teh tool works.", {0, "  ", "The"}, "Teh tool works."},
        {"Teh tool works.", {0, "Teh", " "}, "Teh tool works."},
        {"Teh tool works.", {0, "Teh", "Teh"}, "Teh tool works."},
        {"teh and teh", {0, "teh", "the"}, "teh and teh"},           // twice
        {"Nothing here", {0, "absent", "present"}, "Nothing here"},  // not there
        {"It costs 29 dollars", {0, "29 dollars", "39 dollars"}, "It costs 29 dollars"},
        {"It has five plans", {0, "five plans", "5 plans"}, "It has five plans"},
        {"Price 1,5 euro", {0, "1,5 euro", "1,5 euros"}, "Price 1,5 euros"},
        {thirty, {0, thirty, "the quick fox jumped"}, "the quick fox jumped"},  // 20
        {thirty, {0, thirty, "the quick fox jumps"}, thirty},                   // 19
        {thirty, {0, thirty, thirty + " at dawn x"}, thirty + " at dawn x"},    // 40
        {thirty, {0, thirty, thirty + " at dawn xy"}, thirty},                  // 41
        {twelve, {0, twelve, "abcd"}, "abcd"},                                             // 4
        {twelve, {0, twelve, "abc"}, twelve},                                              // 3
        {twelve, {0, twelve, twelve + "abcdefgh"}, twelve + "abcdefgh"},                   // 20
        {twelve, {0, twelve, twelve + "abcdefghi"}, twelve},                               // 21
        {"It works well", {0, "works well", "works well."}, "It works well"},              // adds a full stop
        {"It works well", {0, "works well", "works, well"}, "It works, well"},             // a comma is fine
        {"a b c d e f", {0, "a b c d e", "v w x y z"}, "a b c d e f"},                       // five words
        {"a b c d e f", {0, "a b c d e", "v w x y e"}, "v w x y e f"},                       // four
        // A model that drops a sentence or slips in a claim.
        {"It works. It is slow.", {0, "It works. It is slow.", "It works."}, "It works. It is slow."},
        {"It works well.", {0, "works well.", "works well and beats every rival."}, "It works well."},
    };
    for (const auto& c : cases) {
        auto r = proofread::apply(c.text, {c.c}, "en");
        EXPECT_EQ(r.text, c.out) << c.c.find << " -> " << c.c.replace;
        // The count must be 1 only where the text changed, so a refused correction may not be
        // counted.
        EXPECT_EQ(r.count, r.text == c.text ? 0u : 1u) << c.c.find;
    }
    // The second correction is checked against the text the first left.
    auto two = proofread::apply("teh cat and the dog", {{0, "teh cat", "the cat"}, {0, "the cat", "a cat"}}, "en");
    // "the cat" is not in the starting text and appears only through the first correction.
    // Checking both against the original would lose the second.
    EXPECT_EQ(two.text, "a cat and the dog");
    EXPECT_EQ(two.count, 2u);
}

// Tests below name these texts by their number in visiting order: 0 to 3 are title, summary, intro
// and conclusion, 4 the meta description, 5 and 6 the question and answer, 7 the section heading,
// 8 the paragraph, 9 and 10 the list items, 11 the subheading. Adding a text here shifts the
// numbers after it.
Article sample() {
    Article a;
    a.title = "Title";
    a.summary = "Summary";
    a.intro = "Intro";
    a.conclusion = "Conclusion";
    a.seo.meta_title = "Meta title";
    a.seo.meta_description = "Meta description";
    a.faq = {{"Q1", "A1"}};
    ArticleSection s;
    // Left empty on purpose: it must still take number 7, so the texts after it do not move up.
    s.heading = "";
    s.blocks = {Block::Paragraph{"Para"}, Block::Figure{"f1", "Caption", "Alt"}, Block::List{{"i1", "i2"}},
                Block::Heading{3, "Sub"}, Block::Quote{"Quote", 1}};
    a.sections = {s};
    return a;
}

TEST(ProofreadVisit, OrderAndWhatIsLeftAlone) {
    Article a = sample();
    std::vector<std::string> seen;
    // The order of these calls gives each text its id. The meta title, the figure's caption and
    // alt text and the quote are never passed on, so no correction can reach them.
    proofread::visit(a, [&](std::string& t) { seen.push_back(t); });
    EXPECT_EQ(seen, (std::vector<std::string>{"Title", "Summary", "Intro", "Conclusion", "Meta description", "Q1",
                                              "A1", "", "Para", "i1", "i2", "Sub"}));
}

// Runs the proofreading against scripted answers. A test queues the answers first, calls run, and
// then reads both the changed article and the requests the server recorded.
class Proofread : public CheckingTest {
protected:
    // The article is changed in place, also when the run fails. The number returned is that of the
    // changes made.
    Result<std::uint64_t, jobs::runner::StageError> run(Article& a) {
        auto c = ctx();
        return proofread::run(*router, c, a);
    }
    static Scripted corrections(const Json& list) { return reply(Json{{"corrections", list}}.dump()); }
    // The ids sent in a recorded request, from its "[id] text" lines.
    static std::vector<int> ids_of(const Seen& seen) {
        // An id is found only at the start of a line after a line break, and stoi stops at the
        // closing bracket. A test text with a line starting with "[" would be taken for an id, or
        // make stoi throw if no number follows.
        std::vector<int> out;
        const std::string p = prompt_of(seen);
        for (std::size_t at = p.find("\n["); at != std::string::npos; at = p.find("\n[", at + 1))
            out.push_back(std::stoi(p.substr(at + 2)));
        return out;
    }
};

TEST_F(Proofread, SkipReviewGivesTypographyOnly) {
    job.options.skip_review = true;
    Article a = sample();
    a.intro = "Too  many spaces";
    a.summary = "It works , really";
    a.seo.meta_title = "meta  title";
    auto r = run(a);
    ASSERT_TRUE(r.ok());
    // Two, for the intro and the summary. The meta title has a double space as well, but it is not
    // visited and so is neither changed nor counted.
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(a.intro, "Too many spaces");
    EXPECT_EQ(a.summary, "It works, really");
    EXPECT_EQ(a.seo.meta_title, "meta  title");
    EXPECT_EQ(server.count(), 0u);
}

TEST_F(Proofread, BatchesByWordsAndIdsRunOn) {
    // The sizes are word counts for the title, summary, intro and conclusion, in that order. Each
    // inner list of batches holds the ids that one request must carry.
    struct Case {
        std::vector<std::size_t> sizes;
        std::vector<std::vector<int>> batches;
    };
    // Texts 0-3 are title, summary, intro, conclusion; the rest of the article is empty.
    const Case cases[] = {
        {{1000, 900}, {{0}, {1}}},
        {{1000, 800}, {{0, 1}}},
        {{2500, 1}, {{0}, {1}}},
        {{1, 0, 2500, 3}, {{0}, {2}, {3}}},
    };
    for (const auto& c : cases) {
        Article a;
        std::string* texts[] = {&a.title, &a.summary, &a.intro, &a.conclusion};
        for (std::size_t i = 0; i < c.sizes.size(); ++i) *texts[i] = numbered_words(c.sizes[i]);
        // The server keeps its record over all rows, so the requests of this row start at this
        // index.
        const std::size_t before = server.count();
        // One empty answer is queued for each expected batch before the run starts.
        for (std::size_t i = 0; i < c.batches.size(); ++i) server.push(corrections(Json::array()));
        auto r = run(a);
        ASSERT_TRUE(r.ok()) << r.error().message;
        auto seen = server.seen();
        // This has to stop the test on a mismatch, because the next loop reads a request for every
        // expected batch.
        ASSERT_EQ(seen.size() - before, c.batches.size()) << c.sizes.size();
        for (std::size_t i = 0; i < c.batches.size(); ++i) EXPECT_EQ(ids_of(seen[before + i]), c.batches[i]);
    }
}

TEST_F(Proofread, CorrectionsFindTheirTextByIdAcrossBatches) {
    Article a = sample();
    a.language = "de";
    a.title = "Teh Title";
    // With 1901 words this text fits with neither its neighbours before nor those after it, so the
    // article goes out as ids 0 and 1, then 2, then the rest.
    a.intro = numbered_words(1900) + " recieve";  // a batch of its own
    a.conclusion = "Conclusoin";
    // An empty section heading keeps its number (7) without being sent.
    a.sections[0].blocks[0] = Block::Paragraph{"Paragraf text"};
    // The conclusion has id 3 and is sent only in the third request, yet this first answer
    // corrects it. Ids count through the whole article, not within a batch.
    server.push(corrections({{{"id", 0}, {"find", "Teh"}, {"replace", "The"}},
                             {{"id", 3}, {"find", "Conclusoin"}, {"replace", "Conclusion"}}}));
    server.push(corrections({{{"id", 2}, {"find", "recieve"}, {"replace", "receive"}}}));
    // No text has the number 99, so that correction is dropped without an error while those around
    // it apply.
    server.push(corrections({{{"id", 8}, {"find", "Paragraf"}, {"replace", "Paragraph"}},
                             {{"id", 99}, {"find", "Sub"}, {"replace", "Sup"}},
                             {{"id", 11}, {"find", "Sub"}, {"replace", "Sup"}}}));
    ::testing::internal::CaptureStdout();
    auto r = run(a);
    // The capture ends before the first assertion, since a failed ASSERT leaves the test at once
    // and would keep the output held back.
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Six corrections came back and five count, as the one for id 99 has no text.
    EXPECT_EQ(*r, 5u);
    EXPECT_EQ(a.title, "The Title");
    EXPECT_EQ(a.conclusion, "Conclusion");
    EXPECT_TRUE(a.intro.ends_with(" receive"));
    EXPECT_EQ(std::get<Block::Paragraph>(a.sections[0].blocks[0].v).text, "Paragraph text");
    EXPECT_EQ(std::get<Block::Heading>(a.sections[0].blocks[3].v).text, "Sup");
    EXPECT_NE(log.find("proofreading: 5 correction(s) applied"), std::string::npos) << log;

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(ids_of(seen[0]), (std::vector<int>{0, 1}));
    EXPECT_EQ(ids_of(seen[1]), (std::vector<int>{2}));
    // Number 7 is missing here because the empty heading is not sent, while the paragraph after it
    // is still 8.
    EXPECT_EQ(ids_of(seen[2]), (std::vector<int>{3, 4, 5, 6, 8, 9, 10, 11}));
    const Json body = seen[0].json();
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["max_tokens"], 2500);
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["response_format"]["json_schema"]["name"], "proofread");
    EXPECT_EQ(body["response_format"]["json_schema"]["schema"], writing::schema::proofread_schema());
    EXPECT_NE(prompt_of(seen[0]).find("written in German"), std::string::npos);
    // The request shows the title still misspelled, in the "[id] text" form that ids_of reads.
    EXPECT_NE(prompt_of(seen[0]).find("[0] Teh Title\n[1] Summary"), std::string::npos) << prompt_of(seen[0]);
}

TEST_F(Proofread, AnUnusableBatchIsSkippedAndTheOthersApply) {
    Article a;
    // Each text has 1001 words, so no two fit together and the three make three batches.
    a.title = numbered_words(1000) + " teh";
    a.summary = numbered_words(1000) + " teh";
    a.intro = numbered_words(1000) + " teh";
    server.push(corrections({{{"id", 0}, {"find", "teh"}, {"replace", "the"}}}));
    // The second batch uses up two answers: this one lacks the find and replace fields, and the
    // next is no JSON. Were it not asked again, the third batch would get the "Sorry" answer and
    // the intro would keep its "teh".
    server.push(reply("{\"corrections\": [{\"id\": 1}]}"));
    server.push(reply("Sorry, I cannot."));
    server.push(corrections({{{"id", 2}, {"find", "teh"}, {"replace", "the"}}}));
    ::testing::internal::CaptureStdout();
    auto r = run(a);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 2u);
    EXPECT_TRUE(a.title.ends_with(" the"));
    EXPECT_TRUE(a.summary.ends_with(" teh"));
    EXPECT_TRUE(a.intro.ends_with(" the"));
    // The log gives the reason of the last attempt, the text that was no JSON, and not the missing
    // fields of the attempt before.
    EXPECT_NE(log.find("the proofreading gave no usable answer (the answer was not valid JSON"), std::string::npos)
        << log;
    EXPECT_NE(log.find("); the text stays as it is"), std::string::npos);
}

TEST_F(Proofread, AProviderFailureStopsAndKeepsTheTypography) {
    Article a;
    a.title = "Two  spaces teh";
    a.summary = numbered_words(1900);
    // This answer is usable and belongs to the first batch, yet the title must keep its "teh":
    // corrections may reach the article only once every batch has been answered.
    server.push(corrections({{{"id", 0}, {"find", "teh"}, {"replace", "the"}}}));
    server.push(refused());
    auto r = run(a);
    ASSERT_FALSE(r.ok());
    // Unlike an unusable answer, which costs only its batch, a refusal by the provider ends the
    // whole run with an error.
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::fatal);
    EXPECT_EQ(a.title, "Two spaces teh");  // typography done, no correction applied
}

}  // namespace
}  // namespace clipwren::testing

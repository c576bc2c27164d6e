// Facts for the fast writer: the stem tests, the evidence check, and the
// listing calls against a scripted model that records every request.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "jobs/runner.hpp"
#include "pipeline/frames/frames.hpp"
#include "pipeline/planning/verdicts.hpp"
#include "support/script_phrases.hpp"
#include "util/unicode.hpp"
#include "pipeline/planning/verdicts_internal.hpp"
#include "writing/schema.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace v = pipeline::planning::verdicts;
using Json = nlohmann::json;
using writing::transcript::Segment;
using v::Verdict;

namespace {

Segment sg(std::int64_t start, std::string text) { return line_at(start, std::move(text)); }

TEST(Verdicts, StemsCoverageAndCovered) {
    // Stems come out sorted, with the, are and very dropped and longer words cut: pricing becomes
    // prici. The cut lets exporting below match export.
    EXPECT_EQ(v::stems("The pricing plans are very cheap"), (std::vector<std::string>{"cheap", "plans", "prici"}));
    EXPECT_DOUBLE_EQ(v::coverage("", "anything"), 1.0);
    EXPECT_DOUBLE_EQ(v::coverage("pricing plans", ""), 0.0);
    const Verdict price{"price", "The Pro plan costs 29 dollars", "", 0};
    // For a price the number decides: 29 alone is enough, while the same sentence with 39 is not,
    // although its words agree.
    EXPECT_TRUE(v::is_covered(price, "only 29", "en"));
    EXPECT_FALSE(v::is_covered(price, "The Pro plan costs 39 dollars", "en"));
    EXPECT_TRUE(v::is_covered(Verdict{"fact", "It is bad.", "", 0}, "", "en"));
    // This has four stems. The first text shares two of them, expor and large, which is enough;
    // the second shares only expor, one in four, which is not.
    const Verdict three{"fact", "exporting large projects quickly", "", 0};
    EXPECT_TRUE(v::is_covered(three, "we export large files", "en"));
    EXPECT_FALSE(v::is_covered(three, "we export things", "en"));
    EXPECT_TRUE(v::same_kind_family("fact", "step"));
    EXPECT_FALSE(v::same_kind_family("price", "limitation"));
    // Negative pairs even with a made-up kind, whereas price and limitation stay apart.
    EXPECT_TRUE(v::same_kind_family("negative", "whatever"));
    EXPECT_TRUE(v::about_the_reviewer("In My Review the export worked", "en"));
    EXPECT_TRUE(v::not_a_real_problem("It seems to lag", "en"));
}

// The phrases match whole words: a word or number that merely starts with one is a real problem.
TEST(Verdicts, ReviewerAndNoProblemPhrasesAreWholeWords) {
    // A number must end where the phrase ends: less than 100 rows is treated as no real problem,
    // while less than 1000 rows, which starts with the same characters, stays one.
    const std::pair<std::string, bool> no_problem[] = {
        {"The typography panel crashes on every export.", false},
        {"The import fails with less than 1000 rows.", false},
        {"Uploads stall for fewer than 1000 files.", false},
        {"The editor has a typo in its menu.", true},
        {"It fails with less than 100 rows.", true},
        {"It possibly drops frames.", true},
    };
    for (const auto& [text, want] : no_problem) EXPECT_EQ(v::not_a_real_problem(text, "en"), want) << text;
    const std::pair<std::string, bool> reviewer[] = {
        {"The export of the reviews page times out.", false},
        {"Sync of the reviewers list fails.", false},
        {"The export of the review stalls.", true},
        {"He has not tested the export.", true},
    };
    for (const auto& [text, want] : reviewer) EXPECT_EQ(v::about_the_reviewer(text, "en"), want) << text;
}

// Each language has its own phrases for a point about the reviewer and for
// a guessed problem; a true problem in the language stays.
TEST(Verdicts, ReviewerAndNoProblemPhrasesOfEachLanguage) {
    // The two flags belong to separate checks. A row with both false is a genuine problem that has
    // to pass both, which guards against phrases so broad that they drop real findings.
    struct Row {
        const char* language;
        const char* text;
        bool reviewer, no_problem;
    };
    const Row rows[] = {
        {"de", "Den Export hat der Tester nicht ausprobiert.", true, false},
        {"de", "In diesem Test st\u00FCrzt die App zweimal ab.", true, false},
        {"de", "Der Akku scheint schneller leer zu sein.", false, true},
        {"de", "M\u00F6glicherweise fehlt ein Treiber.", false, true},
        {"de", "Der Akku h\u00E4lt nur drei Stunden.", false, false},
        {"de-AT", "Die App st\u00FCrzt beim Export ab.", false, false},
        {"fr", "Il n'a pas test\u00E9 l'export.", true, false},
        {"fr", "La batterie semble faiblir vite.", false, true},
        {"fr", "La batterie tient trois heures seulement.", false, false},
        {"es", "El autor no ha probado la exportaci\u00F3n.", true, false},
        {"es", "Al parecer falla la conexi\u00F3n.", false, true},
        {"es", "La bater\u00EDa dura solo tres horas.", false, false},
        {"it", "Non ho provato l'esportazione.", true, false},
        {"it", "La batteria sembra scaricarsi presto.", false, true},
        {"it", "La batteria dura solo tre ore.", false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(v::about_the_reviewer(r.text, r.language), r.reviewer) << r.language << ": " << r.text;
        EXPECT_EQ(v::not_a_real_problem(r.text, r.language), r.no_problem) << r.language << ": " << r.text;
    }
    // A language with no table of ours reads the English phrases.
    EXPECT_TRUE(v::not_a_real_problem("It seems to lag", "nl"));
}

TEST(Verdicts, ChunksKeepRunsUnderTheBudget) {
    std::vector<Segment> segs{sg(0, "a b c d"), sg(1, "a b c d"), sg(2, "a b c d"),
                              sg(3, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20")};
    // Each of the first three segments has four words, the last has twenty. Two make 8, a third
    // would make 12, so it starts a new run; the twenty words exceed the budget alone and still
    // form a run, since segments are not split.
    auto runs = v::chunks(segs, 10);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].size(), 2u);
    EXPECT_EQ(runs[1].size(), 1u);
    EXPECT_EQ(runs[2].size(), 1u);
    // An oversized segment at the front gives one run, with no empty run before it.
    EXPECT_EQ(v::chunks(std::span(segs).subspan(3), 10).size(), 1u);
    EXPECT_TRUE(v::chunks({}, 10).empty());
}

TEST(Verdicts, ChunksHoldAsManyWordsInEveryScript) {
    // Japanese, Chinese and Thai write no spaces between words: their chunks
    // hold as many words as English ones, not a whole transcript.
    for (const auto& [language, phrase] : kScriptPhrases) {
        // The bounds make the sums below work. The loop stops when another phrase would pass 100
        // words, so with at most 25 words a phrase the segment has at least 76: three make 228 to
        // 300 words and four make at least 304.
        const std::size_t per = unicode::count_words(phrase);
        ASSERT_GE(per, 8u) << language;
        ASSERT_LE(per, 25u) << language;
        // Segments of 76 to 100 words: three fit a budget of 300, four do not.
        std::string segment;
        for (std::size_t w = 0; w + per <= 100; w += per) segment += phrase;
        std::vector<Segment> segs;
        for (int i = 0; i < 9; ++i) segs.push_back(sg(i * 1000, segment));
        const auto runs = v::chunks(segs, 300);
        ASSERT_EQ(runs.size(), 3u) << language;
        for (const auto& run : runs) EXPECT_EQ(run.size(), 3u) << language;
        // The inner function also reports the words of a chunk. The exact count is tested first,
        // then a floor of 225, which three segments of 76 words or more exceed.
        const auto chunks = v::detail::make_chunks(segs, 300, {});
        ASSERT_EQ(chunks.size(), 3u) << language;
        EXPECT_EQ(chunks[0].words, 3 * unicode::count_words(segment)) << language;
        EXPECT_GT(chunks[0].words, 225u) << language;
    }
}

TEST(Verdicts, GroundedFindsTheEvidenceOrRejects) {
    const std::vector<Segment> segs{sg(1000, "Here the export button is greyed"), sg(5000, "out after saving. It costs $49 a month")};
    const std::vector<v::ScreenLine> screen{{7000, "Error: upload limit reached for free plans"}};
    struct Case {
        Verdict in;
        std::optional<std::int64_t> time;  // nothing: rejected
    };
    // The incoming time is the model's guess and gives way to the place where the evidence is
    // found: 1 becomes 1000, 5000 or 7000. A quote across segments has no single place and keeps
    // its 42. Screen text supports a negative point but not a positive one, and a price of 59
    // fails against evidence of 49 even though the quote is real.
    const Case cases[] = {
        {{"fact", "  The export   button\tis greyed. ", "the EXPORT button is", 1}, 1000},
        {{"positive", "Uploads are limited", "upload limit reached", 1}, std::nullopt},  // screen only
        {{"negative", "Uploads are limited", "upload limit reached", 1}, 7000},
        {{"negative", "The export button stays disabled", "button is greyed out after", 42}, 42},  // across segments
        {{"fact", "Slow", "very slow", 1}, std::nullopt},
        {{"fact", "Dots", "... !!! ...", 1}, std::nullopt},
        {{"negative", "The presenter has not tried the export", "the export button is", 1}, std::nullopt},
        {{"negative", "It seems to lag", "the export button is", 1}, std::nullopt},
        {{"opinion", "The export is fine", "the export button is", 1}, std::nullopt},
        {{"fact", "The import works", "the import button is", 1}, std::nullopt},  // evidence nowhere
        {{"price", "It costs $49 a month", "it costs 49 a month", 1}, 5000},
        {{"price", "It costs $59 a month", "it costs 49 a month", 1}, std::nullopt},
        {{"fact", "   ", "the export button is", 1}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = v::grounded(c.in, segs, screen, "en");
        ASSERT_EQ(r.has_value(), c.time.has_value()) << c.in.statement;
        if (!r) continue;
        EXPECT_EQ(r->timestamp_ms, *c.time) << c.in.statement;
        EXPECT_EQ(r->evidence, c.in.evidence);
    }
    // Only the statement is tidied: blanks are squeezed and trimmed, while the evidence checked
    // above comes back as given.
    EXPECT_EQ(v::grounded(cases[0].in, segs, screen, "en")->statement, "The export button is greyed.");
}

// Scripts that write no spaces between words count their words too: a
// Japanese, Chinese or Thai fact is as long as it reads, a short one is still too short.
TEST(Verdicts, GroundedCountsWordsInEveryScript) {
    struct Row {
        std::string language;
        std::string said;
        std::string evidence;
        bool kept;
    };
    // The last row's evidence does occur in the speech, so its refusal rests on length alone.
    // Counting by spaces would see a single word in each of the other rows as well.
    const Row rows[] = {
        {"ja", "このプリンターは初めて起動したときにエラーが表示されました。", "初めて起動したときにエラーが表示されました", true},
        {"zh", "这台打印机第一次启动时显示了一个错误。", "第一次启动时显示了一个错误", true},
        {"th", "เครื่องพิมพ์นี้แสดงข้อผิดพลาดเมื่อเปิดครั้งแรก", "แสดงข้อผิดพลาดเมื่อเปิดครั้งแรก", true},
        {"ja", "はい。", "はい", false},
    };
    for (const auto& r : rows) {
        const std::vector<Segment> said{sg(1000, r.said)};
        const auto kept = v::grounded({"fact", r.said, r.evidence, 1}, said, {}, r.language);
        EXPECT_EQ(kept.has_value(), r.kept) << r.said;
    }
}

TEST(Verdicts, CacheFileFormat) {
    EXPECT_EQ(v::write_list({}), "[]");
    const std::vector<Verdict> list{{"fact", "A \"quoted\" name", "ev", -5}};
    const std::string text = v::write_list(list);
    // The bytes are fixed: two spaces of indent a level, keys in this order, no newline at the
    // end. A negative time and escaped quotes survive the round trip below.
    EXPECT_EQ(text,
              "[\n  {\n    \"kind\": \"fact\",\n    \"statement\": \"A \\\"quoted\\\" name\",\n    \"evidence\": \"ev\",\n"
              "    \"timestampMs\": -5\n  }\n]");
    EXPECT_EQ(v::read_list(text).value(), list);
    EXPECT_TRUE(v::read_list("[]").value().empty());
    // An entry may also be a plain array in the order of the fields. A missing field, a fractional
    // time or a repeated key refuses the whole list.
    EXPECT_TRUE(v::read_list(R"([["fact","s","e",3]])").ok());
    EXPECT_FALSE(v::read_list(R"([{"kind":"fact","statement":"s","evidence":"e"}])").ok());
    EXPECT_FALSE(v::read_list(R"([{"kind":"fact","statement":"s","evidence":"e","timestampMs":1.5}])").ok());
    EXPECT_FALSE(v::read_list(R"([{"kind":"fact","kind":"step","statement":"s","evidence":"e","timestampMs":1}])").ok());
}

TEST(Verdicts, FromPicksSkipsBadLinesAndRepeats) {
    const std::vector<Segment> segs{sg(0, "  the editor   exports video files quickly "), sg(2000, "in my review the export crashed twice"),
                                    sg(4000, "the timeline shows every clip in order")};
    // Holds pointers into segs, so segs must not grow or go away while this is used.
    std::vector<const Segment*> offered{&segs[0], &segs[1], &segs[2]};
    v::Picks picks{{{0, "fact"}, {4, "fact"}, {1, "fact"}, {1, "step"}, {2, "negative"}, {3, "opinion"}, {3, "fact"}}};
    const std::vector<Verdict> have{{"fact", "whatever", "", 4000}};
    auto made = v::from_picks(std::move(picks), offered, have, "en");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0], (Verdict{"fact", "the editor exports video files quickly", "the editor exports video files quickly", 0}));
}

// Runs extract_facts on a small talk whose three lines fit one chunk. The last line, with a single
// word, is too short to be offered for picking.
class Facts : public PlanningTest {
protected:
    Result<std::vector<Verdict>, jobs::runner::StageError> extract(const model::Job& job, const std::vector<Segment>& segs,
                                                                   const std::vector<writing::frames::FrameRecord>& frames = {}) {
        auto ctx = ctx_of(job);
        return v::extract_facts(*router, ctx, segs, frames, v::kFactsWordLimit);
    }
    std::vector<Segment> talk{sg(0, "The editor exports video files in four formats"),
                              sg(3000, "The Pro plan costs 29 dollars a month"),
                              sg(6000, "ok")};
};

TEST_F(Facts, ACachedListIsUsedWithoutACall) {
    auto job = job_of(model::Depth::fast);
    // An empty list is a finished result, not a missing one. With no reply scripted, a call to the
    // model would also fail.
    media::write_file(dir(job) / "facts.json", "[]");
    auto r = extract(job, talk);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(local->requests().empty());
}

TEST_F(Facts, ListsGroundsAsksForMissingProblemsAndPicksLinesOfAThinChunk) {
    auto job = job_of(model::Depth::fast);
    // An unreadable cache is not an error: the list is made anew and this text is replaced.
    media::write_file(dir(job) / "facts.json", "not a list");
    writing::frames::FrameRecord shot;
    shot.timestamp_ms = 5000;
    shot.visible_text = "Export failed: disk quota exceeded";
    writing::frames::FrameRecord blank;
    blank.timestamp_ms = 5500;
    blank.visible_text = "   ";
    // Pass 1: a quote that is not in the video, a grounded price, a fact.
    local->push(done(verdicts_reply({{"fact", "It renders in 8K", "renders everything in glorious 8K", 0},
                                  {"price", "The Pro plan costs 29 dollars a month", "pro plan costs 29 dollars", 0},
                                  {"fact", "The editor exports four formats", "exports video files in four", 0}})));
    // Pass 2: a problem read off the screen.
    local->push(done(verdicts_reply({{"negative", "Exports can fail when the disk quota is exceeded",
                                   "disk quota exceeded", 0}})));
    local->push(done(R"({"picks":[{"line":1,"kind":"fact"},{"line":9,"kind":"fact"}]})"));
    auto r = extract(job, talk, {shot, blank});
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->size(), 3u);
    // Ordered by time, not by reply: the price came before this fact in pass 1. The times sent as
    // 0 have become those of the evidence.
    EXPECT_EQ((*r)[0].statement, "The editor exports four formats");
    EXPECT_EQ((*r)[0].timestamp_ms, 0);
    EXPECT_EQ((*r)[1].kind, "price");
    EXPECT_EQ((*r)[1].timestamp_ms, 3000);
    EXPECT_EQ((*r)[2].kind, "negative");  // read off the screen
    EXPECT_EQ((*r)[2].timestamp_ms, 5000);
    EXPECT_EQ(v::read_list(read(job, "facts.json")).value(), *r);

    auto reqs = local->requests();
    ASSERT_EQ(reqs.size(), 3u);
    const std::string p1 = prompt_of(reqs[0]), p2 = prompt_of(reqs[1]), p3 = prompt_of(reqs[2]);
    EXPECT_NE(p1.find("[3000] The Pro plan costs 29 dollars a month"), std::string::npos) << p1;
    EXPECT_NE(p1.find("[5000] Export failed: disk quota exceeded"), std::string::npos);
    EXPECT_EQ(p1.find("[5500]"), std::string::npos);
    EXPECT_EQ(p1.find("Already found:"), std::string::npos);
    EXPECT_NE(p2.find("Already found:"), std::string::npos) << p2;
    EXPECT_NE(p2.find("[price] The Pro plan costs 29 dollars a month"), std::string::npos) << p2;
    // Only the lines of five words or more are offered, numbered from 1.
    EXPECT_NE(p3.find("1. The editor exports video files in four formats"), std::string::npos) << p3;
    EXPECT_NE(p3.find("2. The Pro plan costs"), std::string::npos);
    EXPECT_EQ(p3.find("3. ok"), std::string::npos);
    // The two listing calls share their settings; the pick call has its own schema and a smaller
    // token limit, checked below.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_FALSE(reqs[i].system.has_value());
        EXPECT_FALSE(reqs[i].light);
        EXPECT_EQ(reqs[i].temperature, 0.0f);
        ASSERT_TRUE(reqs[i].schema.has_value());
        EXPECT_EQ(*reqs[i].schema->value, writing::schema::facts_schema());
    }
    // The default local routing sends planning to the local server: the smaller budget.
    EXPECT_EQ(reqs[0].max_tokens, 3000u);
    EXPECT_EQ(reqs[2].max_tokens, 1200u);
    EXPECT_EQ(*reqs[2].schema->value, writing::schema::picks_schema());
}

TEST_F(Facts, NoUsableAnswerCachesNothingAndFailsTransiently) {
    auto job = job_of(model::Depth::fast);
    // The first reply is no JSON and the second lacks fields, so both attempts are spent. Nothing
    // may reach the cache, or a later run would take the failure for a result.
    local->push(done("not json at all"));
    local->push(done(R"({"verdicts":[{"kind":"fact"}]})"));
    auto r = extract(job, talk);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::transient);
    EXPECT_NE(r.error().message.find("Try again"), std::string::npos) << r.error().message;
    EXPECT_EQ(read(job, "facts.json"), "<missing>");
    EXPECT_EQ(local->requests().size(), 2u);

    // An unusable pick reply too: nothing is cached.
    local->push(done(verdicts_reply({})));
    local->push(done(R"({"picks":[{"line":-1,"kind":"fact"}]})"));
    local->push(done(R"({"picks":[{"line":-1,"kind":"fact"}]})"));
    // The same job can run again because the failure left no file; it asks the model afresh
    // instead of reading a cache.
    r = extract(job, talk);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::transient);
    EXPECT_EQ(read(job, "facts.json"), "<missing>");
}

TEST_F(Facts, ProviderFailureWritesNothing) {
    auto job = job_of(model::Depth::fast);
    auto r = extract(job, talk);  // nothing scripted: the provider fails
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(read(job, "facts.json"), "<missing>");
}

TEST_F(Facts, NoSegmentsNoCallsAndAnEmptyCache) {
    auto job = job_of(model::Depth::fast);
    auto r = extract(job, {});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(local->requests().empty());
    // Unlike a failure, having nothing to read is a valid outcome, so the empty list is stored and
    // a later run stops at the cache.
    EXPECT_EQ(read(job, "facts.json"), "[]");
}

}  // namespace

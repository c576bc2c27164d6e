// The topics of a thorough job: windows, prompt lines, checks, fallbacks and
// normalisation as tables, and the stage against a scripted model.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pipeline/ingest/probe.hpp"
#include "pipeline/planning/topics.hpp"
#include "support/script_phrases.hpp"
#include "util/unicode.hpp"
#include "writing/model.hpp"

using namespace clipwren;
using namespace clipwren::testing;
namespace t = pipeline::planning::topics;
using Json = nlohmann::json;
using jobs::model::Stage;
using writing::transcript::Segment;
using writing::model::Topic;
using writing::model::TopicReply;

namespace {

// Up to 720000 ms the video is one window; past that, windows of 540000 ms start every 480000 ms,
// so neighbours share 60000 ms. A third window opens only when at least 120000 ms are left from
// its start: at 1080000 it runs from 960000, while at 1079999 the second window is stretched to
// the end instead. A duration of zero still gives one empty window, not none.
TEST(TopicRules, Windows) {
    struct Case {
        std::int64_t d;
        std::vector<t::Span> want;
    } cases[] = {
        {0, {{0, 0}}},
        {720000, {{0, 720000}}},
        {720001, {{0, 540000}, {480000, 720001}}},
        {1070000, {{0, 540000}, {480000, 1070000}}},
        {1080000, {{0, 540000}, {480000, 1020000}, {960000, 1080000}}},
        {1079999, {{0, 540000}, {480000, 1079999}}},
    };
    for (const auto& c : cases) EXPECT_EQ(t::windows(c.d), c.want) << c.d;
}

// The step is the word count divided by the limit, rounded up: 7000 / 3500 gives 2, 7001 / 3500
// gives 3. Each kept segment is one line that opens with its start time in brackets, so counting
// '[' counts the lines.
TEST(TopicRules, TranscriptLinesKeepEveryKthSegmentOfTheSpan) {
    // 7000 words keep every second segment; 7001 every third.
    std::string thousand;
    for (int w = 0; w < 1000; ++w) thousand += "w ";
    std::vector<Segment> segs;
    for (int i = 0; i < 7; ++i) segs.push_back(line_at(i * 1000, thousand));
    auto count = [](const std::string& text) { return std::count(text.begin(), text.end(), '['); };
    EXPECT_EQ(count(t::transcript_lines(segs, 0, 7000, 7000)), 7);
    EXPECT_EQ(count(t::transcript_lines(segs, 0, 7000, 3500)), 4);  // 0, 2, 4, 6
    // The text ends in a space, so this adds a word of its own and brings the total to 7001.
    segs.back().text += "extra";
    EXPECT_EQ(count(t::transcript_lines(segs, 0, 7000, 3500)), 3);  // 0, 3, 6

    // The start of the span counts and its end does not: the line at 1000 is kept, the one at 3000
    // is left out. Text is trimmed, a blank segment still keeps its time stamp, and no newline
    // follows the last line.
    const std::vector<Segment> few{line_at(1000, "  first line \n"), line_at(2000, "   "), line_at(3000, "after")};
    EXPECT_EQ(t::transcript_lines(few, 1000, 3000, 3500), "[1000] first line\n[2000] ");
    EXPECT_EQ(t::transcript_lines(few, 5000, 9000, 3500), "");
}

TEST(TopicRules, EveryScriptIsThinnedAndTitledByItsWords) {
    auto count = [](const std::string& text) { return std::count(text.begin(), text.end(), '['); };
    for (const auto& r : kScriptPhrases) {
        // Words are counted by the same helper for every script, so a language written without
        // spaces has to be split by it as well.
        const std::size_t per = unicode::count_words(r.phrase);
        // Titles take eight words, so a shorter phrase could not show that anything was cut.
        ASSERT_GE(per, 8u) << r.language;
        // Seven segments of a little over 1000 words: over a 4000-word limit,
        // every second one is kept, as in English.
        std::string segment;
        // Whole phrases are added until 1000 words are reached. A phrase of 12 words goes in 84
        // times, 1008 words; seven such segments hold 7056, which a limit of 4000 thins by two and
        // a limit of 8000 leaves alone.
        for (std::size_t w = 0; w < 1000; w += per) segment += r.phrase;
        std::vector<Segment> segs;
        for (int i = 0; i < 7; ++i) segs.push_back(line_at(i * 1000, segment));
        EXPECT_EQ(count(t::transcript_lines(segs, 0, 7000, 4000)), 4) << r.language;  // 0, 2, 4, 6
        EXPECT_EQ(count(t::transcript_lines(segs, 0, 7000, 8000)), 7) << r.language;

        // A fallback title is the segment's first eight words, not the whole of it.
        const Topic topic = t::fallback_topic(segs, 0, 7000, 0);
        // The failure message shows 80 characters at most, since a title that was not cut could be
        // a segment of a thousand words.
        EXPECT_EQ(unicode::count_words(topic.title), 8u) << r.language << ": " << unicode::take_chars(topic.title, 80);
        EXPECT_TRUE(r.phrase.starts_with(topic.title)) << r.language << ": " << unicode::take_chars(topic.title, 80);
        EXPECT_LT(topic.title.size(), r.phrase.size()) << r.language;
    }
    EXPECT_EQ(t::fallback_topic(std::vector<Segment>{line_at(0, std::string(kScriptPhrases[0].phrase))}, 0, 1000, 0).title,
              "We set up the cloud backup step by");
}

// The allowed range has some slack at its start: with a range from 60000, a topic at 55000 passes
// and one at 54999 does not, yet the message names the plain range. Each kind of problem is
// reported once however many topics have it, and the order of the messages is fixed.
TEST(TopicRules, Checks) {
    struct Case {
        std::vector<TopicReply> topics;
        std::vector<std::string> want;
    } cases[] = {
        {{}, {"no topics were returned"}},
        {{{"a", "", 55000, 100000}}, {}},
        {{{"a", "", 54999, 100000}},
         {"some topics fall outside the range 60000\u2013120000 ms; use only timestamps from the transcript"}},
        {{{"a", "", 70000, 70000}, {"b", "", 80000, 70000}, {"c", "", 0, 200000}},
         {"some topics end before they start",
          "some topics fall outside the range 60000\u2013120000 ms; use only timestamps from the transcript"}},
    };
    for (const auto& c : cases) EXPECT_EQ(t::check_topics(c.topics, 60000, 120000), c.want);
}

TEST(TopicRules, FallbackTopicsAndTheWholeVideo) {
    const std::vector<Segment> segs{line_at(0, "one two three four five six seven eight nine ten"),
                                    line_at(70000, "   "), line_at(100000, "a later line")};
    // The title is the first eight words of the segment, the summary its whole text, and the times
    // are those of the span asked for, not of the segment.
    EXPECT_EQ(t::fallback_topic(segs, 0, 50000, 0),
              (Topic{"one two three four five six seven eight", "one two three four five six seven eight nine ten", 0, 50000}));
    // The first segment at or after 60000 is the blank one at 70000, and it alone decides: the
    // search does not go on to the line at 100000. The last argument counts from zero, so 2 gives
    // "Part 3".
    EXPECT_EQ(t::fallback_topic(segs, 60000, 90000, 2), (Topic{"Part 3", "", 60000, 90000}));
    // The first segment from the start on, even past the span's end.
    EXPECT_EQ(t::fallback_topic(segs, 80000, 90000, 0).title, "a later line");
    // No segment starts at or after 200000, so only the numbered title is left.
    EXPECT_EQ(t::fallback_topic(segs, 200000, 300000, 4).title, "Part 5");

    // Two chapters are not enough to be used: the first slice ends at 67500, half of 135000, and
    // not at the chapter's 60000. The number of slices fits the duration over 90000 ms rounded to
    // the nearest: 1.5 gives two, and 130000, about 1.44, gives one.
    std::vector<pipeline::ingest::probe::Chapter> two{{0, 60000, "Intro"}, {60000, 135000, "Main"}};
    auto slices = t::cover_whole_video(segs, two, 135000);
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(slices[0].end_ms, 67500);
    EXPECT_EQ(slices[1].end_ms, 135000);
    EXPECT_EQ(t::cover_whole_video(segs, two, 130000).size(), 1u);
    // Five chapters go in, out of time order, and three come out. The empty one is dropped, the
    // inner one is swallowed by Main, and Last loses its first 15000 ms to Main and its end to the
    // duration of 150000.
    auto three = two;
    three.push_back({135000, 135000, "Empty"});
    three.push_back({100000, 120000, "  Inner  "});
    three.push_back({120000, 200000, "Last"});
    auto chapters = t::cover_whole_video(segs, three, 150000);
    ASSERT_EQ(chapters.size(), 3u) << "the inner chapter lies within Main";
    EXPECT_EQ(chapters[2], (Topic{"Last", "Last", 135000, 150000}));
}

TEST(TopicRules, Normalisation) {
    // Titles are compared without case or punctuation, so "setup!" joins "Setup", which keeps the
    // first spelling, takes the longer summary and stretches to 50000. Overlap then starts at
    // 50000 instead of 45000. The blank title goes, the topic that starts past 120000 goes, and
    // Tail is cut back to 120000.
    std::vector<Topic> in{
        {"Setup", "short", 0, 30000},
        {"  ", "blank title", 5000, 9000},
        {"setup!", "the longer summary", 40000, 50000},  // same title: merged across the gap
        {"Inside", "", 10000, 20000},                       // within the merged one
        {"Overlap", "", 45000, 80000},
        {"Clamped", "", 150000, 160000},
        {"Tail", "", 90000, 130000},
    };
    auto out = t::normalize_topics(in, 0, 120000);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (Topic{"Setup", "the longer summary", 0, 50000}));
    EXPECT_EQ(out[1], (Topic{"Overlap", "", 50000, 80000}));
    EXPECT_EQ(out[2], (Topic{"Tail", "", 90000, 120000}));
    // A range that ends before it starts gives an empty list.
    EXPECT_TRUE(t::normalize_topics(in, 10, 5).empty());
}

std::string topics_reply(const std::vector<TopicReply>& list) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    Json a = Json::array();
    for (const auto& x : list) a.push_back({{"title", x.title}, {"summary", x.summary}, {"startMs", x.start_ms}, {"endMs", x.end_ms}});
    return Json{{"topics", a}}.dump();
}

class Topics : public PlanningTest {
protected:
    // Segment n starts at n * 30000 ms and says its own number, so a title or prompt line shows
    // which time it came from. The last segment is always a full 30 seconds: until = 800000 gives
    // a transcript that ends at 810000.
    void talk(const model::Job& job, std::int64_t until) {
        std::vector<Segment> segs;
        for (std::int64_t ms = 0; ms < until; ms += 30000) segs.push_back(seg(ms, ms + 30000, "we talk about part " + std::to_string(ms / 30000)));
        write_transcript(job, segs);
    }
    std::vector<Topic> topics(const model::Job& job) {
        // A job without the file fails here as well, and the empty list returned then lets the
        // caller's comparison fail instead of crashing.
        auto r = writing::model::read_topics_json(read(job, "topics.json"));
        EXPECT_TRUE(r.ok()) << read(job, "topics.json");
        return r.ok() ? r.value() : std::vector<Topic>{};
    }
};

TEST_F(Topics, OneWindowNoMergeAndTheDurationFromTheTranscript) {
    auto job = job_of(model::Depth::thorough);
    talk(job, 300000);
    // A single reply is queued because one window needs no merge request. No source.json is
    // written, so the 300000 ms in the prompt can only come from the end of the last segment.
    local->push(done(topics_reply({{" Setup ", "How to begin", 0, 150000}, {"Export", "Exporting", 150000, 300000}})));
    auto r = run(job, Stage::topics);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(topics(job), (std::vector<Topic>{{"Setup", "How to begin", 0, 150000}, {"Export", "Exporting", 150000, 300000}}));
    auto reqs = local->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].system.has_value());
    EXPECT_EQ(reqs[0].max_tokens, 1500u);
    EXPECT_EQ(reqs[0].temperature, 0.2f);
    EXPECT_NE(prompt_of(reqs[0]).find("from 0 ms to 300000 ms"), std::string::npos) << prompt_of(reqs[0]);
    EXPECT_NE(prompt_of(reqs[0]).find("[30000] we talk about part 1"), std::string::npos);
    // One report for the window and one for the finished list.
    EXPECT_EQ(reports().size(), 2u);
}

TEST_F(Topics, WindowsFallbacksAMergeAndProgress) {
    auto job = job_of(model::Depth::thorough);
    talk(job, 1080000);
    pipeline::ingest::probe::SourceInfo info;
    info.title = "Long video";
    info.duration_ms = 1080000;
    // The first chapter meets window 0, which ends at 540000, so it appears in that prompt with
    // its markup unchanged; the second starts at 990000 and must stay out of it.
    info.chapters = {{0, 500000, "First <b>chapter</b>"}, {990000, 1080000, "Last"}};
    media::write_file(dir(job) / "source.json", info.write_json());
    local->push(done(topics_reply({{"Start", "", 0, 540000}})));
    local->push(done("not json"));  // window 1 has no usable answer, twice
    local->push(done("still not json"));
    local->push(done(topics_reply({{"End", "", 960000, 1080000}})));
    // The merge keeps given boundaries.
    local->push(done(topics_reply({{"Beginning", "", 0, 540000}, {"Rest", "", 540000, 1080000}})));
    auto r = run(job, Stage::topics);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(topics(job), (std::vector<Topic>{{"Beginning", "", 0, 540000}, {"Rest", "", 540000, 1080000}}));
    auto reqs = local->requests();
    // One request for window 0, two for window 1, one for window 2 and one for the merge.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_NE(prompt_of(reqs[0]).find("First <b>chapter</b> (0\u2013500000 ms)"), std::string::npos) << prompt_of(reqs[0]);
    EXPECT_EQ(prompt_of(reqs[0]).find("Last ("), std::string::npos);
    // The flattened list, with the window fallback titled from its first line.
    const std::string merge = prompt_of(reqs[4]);
    // Window 1 starts at 480000, which is segment 16 (480000 / 30000). Overlaps between windows
    // are still in this list, and the object keys stand in alphabetical order, so the text has to
    // match to the letter.
    EXPECT_NE(merge.find(R"([{"endMs":540000,"startMs":0,"summary":"","title":"Start"},{"endMs":1020000,"startMs":480000,"summary":"we talk about part 16","title":"we talk about part 16"})"),
              std::string::npos)
        << merge;
    EXPECT_EQ(reqs[4].max_tokens, 2500u);
    auto progress = reports();
    // Three windows and the final count; the second try for window 1 adds no report.
    ASSERT_EQ(progress.size(), 4u);
    EXPECT_NE(progress[0].find("\"window 1/3\""), std::string::npos) << progress[0];
    EXPECT_NE(progress[2].find("\"window 3/3\""), std::string::npos) << progress[2];
    EXPECT_NE(progress[3].find("2 topics"), std::string::npos) << progress[3];
}

TEST_F(Topics, AMergeWithInventedBoundariesKeepsTheMergedList) {
    auto job = job_of(model::Depth::thorough);
    // The transcript ends at 810000, which makes two windows, from 0 and from 480000.
    talk(job, 800000);
    local->push(done(topics_reply({{"A", "", 0, 540000}})));
    local->push(done(topics_reply({{"B", "", 480000, 800000}})));
    local->push(done(topics_reply({{"A", "", 1, 399999}, {"B", "", 400001, 800001}})));
    local->push(done(topics_reply({{"A", "", 1, 399999}, {"B", "", 400001, 800001}})));
    ASSERT_TRUE(run(job, Stage::topics).ok());
    // Both merge answers are refused, so the windows' own topics are normalised instead: B began
    // at 480000 and is moved to 540000, where A ends.
    EXPECT_EQ(topics(job), (std::vector<Topic>{{"A", "", 0, 540000}, {"B", "", 540000, 800000}}));
    // The repair turn names the broken rule.
    const auto reqs = local->requests();
    ASSERT_EQ(reqs.size(), 4u);
    const auto& repair = reqs[3].messages.back();
    EXPECT_NE(std::get<ai::types::TextPart>(repair.parts.at(0)).text.find(
                  "boundaries must be timestamps from the topics you were given"),
              std::string::npos);
}

TEST_F(Topics, TooLittleCoverageIsRebuiltAndAProviderErrorStops) {
    auto job = job_of(model::Depth::thorough);
    talk(job, 270000);
    local->push(done(topics_reply({{"Tiny", "", 0, 100000}})));  // 37% of the video
    ASSERT_TRUE(run(job, Stage::topics).ok());
    auto list = topics(job);
    ASSERT_EQ(list.size(), 3u);  // even slices of 90 seconds
    // 270000 ms make three slices, and the second begins with segment 3 (90000 / 30000).
    EXPECT_EQ(list[1], (Topic{"we talk about part 3", "we talk about part 3", 90000, 180000}));

    auto other = job_of(model::Depth::thorough);
    talk(other, 60000);
    auto r = run(other, Stage::topics);  // nothing scripted: the provider fails
    ASSERT_FALSE(r.ok());
    // The text read gives for a file that is not there.
    EXPECT_EQ(read(other, "topics.json"), "<missing>");
    EXPECT_FALSE(run(other, Stage::topics, 1).ok());  // asked to pause: nothing written
    EXPECT_EQ(read(other, "topics.json"), "<missing>");
}

}  // namespace

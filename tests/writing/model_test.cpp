// Planning records and model replies: golden outline.json, reader rows, the
// conversions and the time order of sections.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "writing/fixture.hpp"
#include "writing/model.hpp"

namespace clipwren::writing::model {
namespace {

// Reads in binary mode, so line endings reach the byte comparison unchanged. A file that can't be
// opened yields an empty string rather than an error.
std::string fixture(const char* name) { return testing::writing_fixture(name); }

// Folds the result into one string, "ok" or the error text, so accepted and rejected inputs can
// share one table.
std::string outline_error(const std::string& text) {
    auto r = Outline::read_json(text);
    return r.ok() ? "ok" : r.error().text();
}

// Reading one section's heading first shows that the parse filled the record. The byte comparison
// then pins key order, indentation and the end of the file, so a change to the writer's layout
// fails here even if the data survives.
TEST(OutlineFile, GoldenFileRoundTrips) {
    std::string golden = fixture("outline.json");
    auto o = Outline::read_json(golden);
    ASSERT_TRUE(o.ok()) << o.error().text();
    EXPECT_EQ(o->sections[1].heading, "Ende");
    auto out = o->write_pretty_json();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, golden);
}

// The section row has five elements, leaving out the sixth, `frame_ids`, which then reads as
// empty. The unknown `extra` is accepted on reading but is gone after writing.
TEST(OutlineFile, DefaultsAndUnknownKeys) {
    auto o = Outline::read_json(
        R"({"title":"T","summary":"S","extra":{"a":[1]},"sections":[["s1","H",["k"],0,10]]})");
    ASSERT_TRUE(o.ok()) << o.error().text();
    EXPECT_TRUE(o->sections[0].frame_ids.empty());
    EXPECT_EQ(o->source, "");
    std::string out = *o->write_pretty_json();
    EXPECT_EQ(out.find("extra"), std::string::npos);
    // Defaults are written out, not omitted. The six leading spaces before `frame_ids` tie that
    // match to a key nested inside a section.
    for (const char* key : {"\"focus_keyword\": \"\"", "\"secondary_keywords\": []", "\"angle\": \"\"",
                            "\"source\": \"\"", "      \"frame_ids\": []"}) {
        EXPECT_NE(out.find(key), std::string::npos) << key;
    }
    // An empty list stays on one line as `[]`, and the comma shows that another key follows
    // `sections`.
    Outline empty{"T", "S", {}, "", {}, "", "fast"};
    EXPECT_NE(empty.write_pretty_json()->find("\"sections\": [],"), std::string::npos);
}

// Each row pins the exact message and position. For a repeated key the column is that of the key's
// closing quote: the second `title` spans columns 42 to 48, hence 48. A wrong value is reported at
// its last character, so `null` in columns 10 to 13 gives 13. Numbers are not coerced: `1500.0`
// and `"1500"` both fail as i64, while -20 passes. Trailing whitespace is fine, but a second value
// or a leading byte order mark is not.
TEST(OutlineReader, Rows) {
    const std::pair<std::string, std::string> rows[] = {
        {R"({"title":"T","summary":"S","sections":[],"title":"U"})", "duplicate field `title` at line 1 column 48"},
        {"{\n  \"title\": \"T\",\n  \"summary\": \"S\",\n  \"sections\": [],\n  \"angle\": \"a\",\n  \"angle\": \"b\"\n}",
         "duplicate field `angle` at line 6 column 9"},
        {R"({"title":null,"summary":"S","sections":[]})", "invalid type: null, expected a string at line 1 column 13"},
        {R"({"title":"","summary":"S","sections":[]})", "ok"},
        {R"({"title":"T","summary":"S","sections":[["s1","H",["k"],0]]})",
         "invalid length 4, expected struct OutlineSection with 6 elements at line 1 column 57"},
        {R"({"title":"T","summary":"S","sections":[["s1","H",["k"],0,1,[],"x"]]})", "trailing characters at line 1 column 65"},
        {R"({"title":"T","summary":"S","sections":[["s1","H",["k"],1500.0,1]]})",
         "invalid type: floating point `1500.0`, expected i64 at line 1 column 61"},
        {R"({"title":"T","summary":"S","sections":[["s1","H",["k"],"1500",1]]})",
         "invalid type: string \"1500\", expected i64 at line 1 column 61"},
        {R"({"title":"T","summary":"S","sections":[["s1","H",["k"],-20,1]]})", "ok"},
        {R"({"title":"T","summary":"S","sections":[["s1","H","k",0,1]]})",
         "invalid type: string \"k\", expected a sequence at line 1 column 52"},
        {R"({"title":"T","summary":"S","sections":[]})" "\n", "ok"},
        {R"({"title":"T","summary":"S","sections":[]} [])", "trailing characters at line 1 column 43"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"("T")", "invalid type: string \"T\", expected struct Outline at line 1 column 3"},
    };
    for (const auto& [text, want] : rows) EXPECT_EQ(outline_error(text), want) << text;
}

TEST(TopicsFile, ListsAndErrors) {
    EXPECT_EQ(write_topics_json({}), "[]");
    auto empty = read_topics_json("[]");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    auto obj = read_topics_json(R"({"title":"T"})");
    ASSERT_FALSE(obj.ok());
    EXPECT_EQ(obj.error().text(), "invalid type: map, expected a sequence at line 1 column 13");
    // The second topic ends before it starts, and the round trip must keep it that way.
    std::vector<Topic> topics{{"Ä title", "s", 0, 10}, {"B", "t", 10, 5}};
    std::string text = write_topics_json(topics);
    EXPECT_EQ(text.substr(0, 29), "[\n  {\n    \"title\": \"Ä title\"");
    EXPECT_EQ(*read_topics_json(text), topics);
}

TEST(OutlineSections, StableTimeOrder) {
    // A and C both start at 5000 and must keep their input order. C has the smaller end, so using
    // the end as a tie-breaker would give "BCA".
    std::vector<OutlineSection> s{{"A", "", {}, 5000, 1, {}}, {"B", "", {}, 0, 2, {}}, {"C", "", {}, 5000, 0, {}}};
    sort_by_start(s);
    EXPECT_EQ(s[0].id + s[1].id + s[2].id, "BAC");
}

// The text is parsed into a JSON value before `R` sees it, so these messages carry no line or
// column, unlike those of the outline reader.
template <class R>
std::string reply_error(const char* text) {
    auto r = R::from_json_value(nlohmann::json::parse(text));
    return r.ok() ? "ok" : r.error().text();
}

TEST(Replies, Rows) {
    EXPECT_EQ(reply_error<IntroConclusionReply>(R"({"title":"T","summary":"S","intro":"I","conclusion":"C"})"), "ok");
    EXPECT_EQ(reply_error<IntroConclusionReply>(R"({"title":"T","summary":"S","intro":"I"})"),
              "missing field `conclusion`");
    // Replies may also be arrays, read by position. Three elements stop short of the required
    // `conclusion`, and the message names the full count of nine.
    EXPECT_EQ(reply_error<IntroConclusionReply>(R"(["T","S","I"])"),
              "invalid length 3, expected struct IntroConclusionReply with 9 elements");
    EXPECT_EQ(reply_error<IntroConclusionReply>(R"({"title":"T","summary":"S","intro":"I","conclusion":"C","faq":[{"question":"q"}]})"),
              "missing field `answer`");
    // Three of the six elements are enough because the rest have defaults; two are too few, and a
    // seventh is rejected.
    EXPECT_EQ(reply_error<OutlineReply>(R"(["T","S",[]])"), "ok");
    EXPECT_EQ(reply_error<OutlineReply>(R"(["T","S"])"), "invalid length 2, expected struct OutlineReply with 6 elements");
    EXPECT_EQ(reply_error<OutlineReply>(R"(["T","S",[],"",[],"","x"])"), "invalid length 7, expected fewer elements in array");
    EXPECT_EQ(reply_error<OutlineReply>(R"({"title":"T","summary":"S","sections":[{"heading":"h","keyPoints":[],"startMs":1500.0,"endMs":1}]})"),
              "invalid type: floating point `1500.0`, expected i64");
    // An outer array stands for the reply itself, so its first element must be the list of topics.
    // A bare list of topics therefore fails, and the same list wrapped once more passes.
    EXPECT_EQ(reply_error<TopicsReply>(R"([{"title":"T","summary":"S","startMs":0,"endMs":1}])"),
              "invalid type: map, expected a sequence");
    EXPECT_EQ(reply_error<TopicsReply>(R"([[{"title":"T","summary":"S","startMs":0,"endMs":1}]])"), "ok");
    EXPECT_EQ(reply_error<TopicsReply>(R"({"topics":[{"title":"T","summary":"S","startMs":"0","endMs":1}]})"),
              "invalid type: string \"0\", expected i64");
    EXPECT_EQ(reply_error<TopicsReply>(R"({"topics":[7]})"), "invalid type: integer `7`, expected struct TopicReply");
    EXPECT_EQ(reply_error<FramePickReply>(R"({"frameIds":["f1"],"other":1})"), "ok");
    EXPECT_EQ(reply_error<FramePickReply>(R"(true)"), "invalid type: boolean `true`, expected struct FramePickReply");
    // Keys are visited in sorted order: of two wrong values the first key in byte order is reported.
    EXPECT_EQ(reply_error<IntroConclusionReply>(R"({"title":1,"summary":"S","intro":2,"conclusion":"C"})"),
              "invalid type: integer `2`, expected a string");

    auto ok = OutlineReply::from_json_value(nlohmann::json::parse(R"({"title":"T","summary":"S","sections":[]})"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->focus_keyword, "");
    EXPECT_TRUE(ok->secondary_keywords.empty());
}

TEST(Replies, TopicFromReplyTrims) {
    // The leading no-break space must go too, so trimming only ASCII whitespace would fail. The
    // times are copied as they are, even with the start after the end.
    Topic t = Topic::from(TopicReply{"  Title\n", "\u00a0sum ", 900, 100});
    // The parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(t, (Topic{"Title", "sum", 900, 100}));
    auto list = topics_from({TopicReply{"a", "b", 1, 2}, TopicReply{"c", "d", 3, 4}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].title, "c");
}

}  // namespace
}  // namespace clipwren::writing::model

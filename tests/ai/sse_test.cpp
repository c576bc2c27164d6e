#include "ai/sse.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using clipwren::text::lossy_utf8;
using clipwren::ai::sse::SseEvent;
using clipwren::ai::sse::SseParser;

namespace {

std::vector<SseEvent> parse_whole(std::string_view text) {
    SseParser p;
    auto out = p.push(text);
    auto tail = p.push("\n\n");
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

SseEvent ev(std::string data, std::optional<std::string> name = std::nullopt) { return SseEvent{std::move(name), std::move(data)}; }

// A stream with every feature: CRLF, comments, id/retry lines, a named event,
// multi-line data, a multi-byte character, and a last event without newline.
const std::string kStream =
    ": keep-alive comment\r\n"
    "id: 7\r\n"
    "retry: 100\r\n"
    "data: {\"a\":1}\r\n"
    "\r\n"
    "event:  message_start \n"
    "data:first\n"
    "data: second\n"
    "\n"
    "data: caf\xC3\xA9 \xE2\x82\xAC\n"
    "\n"
    "event: ping\n"
    "\n"
    "\n"
    "data: [DONE]";

const std::vector<SseEvent> kExpected = {
    ev("{\"a\":1}"),
    ev("first\nsecond", "message_start"),
    ev("caf\xC3\xA9 \xE2\x82\xAC"),
    ev("", "ping"),
    ev("[DONE]"),
};

}  // namespace

TEST(SseParser, WholeStream) { EXPECT_EQ(parse_whole(kStream), kExpected); }

TEST(SseParser, SameEventsWhateverTheChunkBoundaries) {
    for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
        SseParser p;
        auto out = p.push(std::string_view(kStream).substr(0, cut));
        auto b = p.push(std::string_view(kStream).substr(cut));
        auto c = p.push("\n\n");
        out.insert(out.end(), b.begin(), b.end());
        out.insert(out.end(), c.begin(), c.end());
        ASSERT_EQ(out, kExpected) << "split at byte " << cut;
    }
    // One byte at a time.
    SseParser p;
    std::vector<SseEvent> out;
    for (char c : kStream) p.push_into(std::string_view(&c, 1), out);
    p.push_into("\n\n", out);
    EXPECT_EQ(out, kExpected);
}

TEST(SseParser, LineRules) {
    struct Case {
        const char* text;
        std::vector<SseEvent> events;
    } cases[] = {
        {"\n\n\n", {}},                                        // nothing collected
        {"data:\n\n", {ev("")}},                               // empty data line
        {"data\n\n", {}},                                      // short line ignored
        {"Data: x\n\n", {}},                                   // case matters
        {"data :x\n\n", {}},                                   // no space before the colon
        {"data:  two spaces\n\n", {ev(" two spaces")}},        // only one space dropped
        {"event: a\nevent: b\ndata: x\n\n", {ev("x", "b")}},   // last name wins
        {"data: a\n\ndata: b\n\n", {ev("a"), ev("b")}},
        {"data: x\r\n\r\n", {ev("x")}},
        {"data: \xFF\xFE ok\n\n", {ev("\xFF\xFE ok")}},  // bytes as they came: a character may go on later
    };
    for (const auto& c : cases) EXPECT_EQ(parse_whole(c.text), c.events) << c.text;
}

TEST(SseParser, HoldsOnlyTheUnfinishedLine) {
    SseParser p;
    EXPECT_TRUE(p.push("data: abc").empty());
    EXPECT_EQ(p.pending(), 9u);
    auto out = p.push("def\n\ndata: x");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "abcdef");
    EXPECT_EQ(p.pending(), 7u);
}

TEST(LossyUtf8, ReplacesInvalidSequences) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\x80" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated sequence is one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate bytes
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

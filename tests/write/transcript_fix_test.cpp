// A section's transcript lines corrected towards the screen: the merge that
// takes only misheard on-screen words, and the model call against a
// loopback OpenAI-compatible server.
#include <gtest/gtest.h>

#include <limits>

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

// The merge walks the sent line and the model's line word by word and falls back to the sent word
// whenever a rule fails. A replacement has to stand on a frame within 15 seconds of the line's
// time, begin with the same letter, and lie within a number of edits that grows with the word's
// length. Very short words and ordinary words stay as they were spoken.
TEST(LineCorrections, OnlyMisheardOnScreenWordsAreTaken) {
    // Each row holds the line as sent, the model's version, the frames on screen and the line that
    // must result. The name is printed when a row fails.
    struct Case {
        const char* name;
        std::string sent, model;
        std::vector<FrameRecord> frames;
        std::string expected;
    };
    // At 70000 this frame lies 9 s from a line at 61000, exactly 15 s from one at 55000 and 15001
    // ms from one at 54999. The limit itself still counts and one millisecond more does not.
    const auto dash = std::vector<FrameRecord>{frame(70000, "Dashboard")};
    // Several rows sit on a limit. "timalinxx" needs three edits to become "timelines" and is
    // corrected; "tymalinxx" needs four and stays. The time rows cover the ends of the 64-bit
    // range: from the smallest value to a frame at 0 the distance is 2^63, which a signed 64-bit
    // integer can't hold, so the difference must not be taken naively. A time that is missing,
    // unreadable or out of range leaves its line uncorrected.
    const Case cases[] = {
        {"taken, in the line's case", "[61000] we open the dashbord", "[61000] we open the dashboard", dash,
         "[61000] we open the dashboard"},
        {"frame 15 s away counts", "[55000] the dashbord", "[55000] the dashboard", dash, "[55000] the dashboard"},
        {"frame 19 s away does not", "[61000] we open the dashbord", "[61000] we open the dashboard",
         {frame(80000, "Dashboard")}, "[61000] we open the dashbord"},
        {"15001 ms away does not", "[54999] the dashbord", "[54999] the dashboard", dash, "[54999] the dashbord"},
        {"ordinary word", "[1000] we stay here", "[1000] we Stage here", {frame(1000, "Stage")}, "[1000] we stay here"},
        {"the", "[1000] the end", "[1000] then end", {frame(1000, "then then")}, "[1000] the end"},
        {"short core", "[1000] use ai and UX", "[1000] use aim and UXD", {frame(1000, "aim UXD")},
         "[1000] use ai and UX"},
        {"other first letter", "[1000] the teams", "[1000] the steams", {frame(1000, "steams")}, "[1000] the teams"},
        {"colour to flavour", "[1000] the colour", "[1000] the flavour", {frame(1000, "flavour")}, "[1000] the colour"},
        {"too far", "[1000] the flow", "[1000] the floweriness", {frame(1000, "floweriness")}, "[1000] the flow"},
        {"inner capital kept", "[1000] ask ChatGTP now", "[1000] ask ChatGPT now", {frame(1000, "ChatGPT")},
         "[1000] ask ChatGPT now"},
        {"only case changed", "[1000] a nocode tool", "[1000] a Nocode tool", {frame(1000, "Nocode")},
         "[1000] a nocode tool"},
        {"punctuation comes along", "[1000] open dashbord now", "[1000] open dashboard, now", {frame(1000, "Dashboard")},
         "[1000] open dashboard, now"},
        {"not on screen", "[1000] open dashbord", "[1000] open dashboard", {frame(1000, "Settings")},
         "[1000] open dashbord"},
        {"no time", "we open the dashbord", "we open the dashboard", dash, "we open the dashbord"},
        {"unreadable time", "[abc] the dashbord", "[abc] the dashboard", {frame(0, "Dashboard")}, "[abc] the dashbord"},
        {"time too large", "[99999999999999999999] the dashbord", "[99999999999999999999] the dashboard",
         {frame(0, "Dashboard")}, "[99999999999999999999] the dashbord"},
        {"spacing survives", "\t[1000]  open   the\tdashbord ", "[1000] open the dashboard", {frame(1000, "Dashboard")},
         "\t[1000]  open   the\tdashboard "},
        {"word count differs", "[1000] open the dashbord", "[1000] open thedashboard", {frame(1000, "Dashboard")},
         "[1000] open the dashbord"},
        {"six letters take two edits", "[1000] the presat", "[1000] the preset", {frame(1000, "preset")},
         "[1000] the preset"},
        {"six letters, three edits refused", "[1000] the pxxxet", "[1000] the preset", {frame(1000, "preset")},
         "[1000] the pxxxet"},
        {"nine letters take three edits", "[1000] the timalinxx", "[1000] the timelines", {frame(1000, "timelines")},
         "[1000] the timelines"},
        {"nine letters, four edits refused", "[1000] the tymalinxx", "[1000] the timelines",
         {frame(1000, "timelines")}, "[1000] the tymalinxx"},
        {"a changed time needs its digits on screen", "[1000] go", "[1200] go", {frame(1000, "1200")}, "[1200] go"},
        {"largest time", "[9223372036854775807] the dashbord", "[9223372036854775807] the dashboard",
         {frame(std::numeric_limits<std::int64_t>::max(), "Dashboard")}, "[9223372036854775807] the dashboard"},
        {"smallest time", "[-9223372036854775808] the dashbord", "[-9223372036854775808] the dashboard",
         {frame(std::numeric_limits<std::int64_t>::min(), "Dashboard"), frame(0, "Other")},
         "[-9223372036854775808] the dashboard"},
        {"one past the largest", "[9223372036854775808] the dashbord", "[9223372036854775808] the dashboard",
         {frame(std::numeric_limits<std::int64_t>::max(), "Dashboard")}, "[9223372036854775808] the dashbord"},
        {"negative time reads", "[-5000] the dashbord", "[-5000] the dashboard", {frame(0, "Dashboard")},
         "[-5000] the dashboard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected text includes the sent line's own tabs and spaces, so the merge has to
        // replace words in place and not rebuild the line from its words.
        EXPECT_EQ(apply_line_corrections(c.sent, c.model, c.frames), c.expected);
    }
}

// Lines are matched by position. That is sound only if both texts have equally many lines, so a
// different count keeps the whole text, while a different word count keeps just that one line.
TEST(LineCorrections, LinesArePairedOrAllKept) {
    const std::vector<FrameRecord> frames = {frame(1000, "Dashboard Timeline")};
    const std::string sent = "[1000] open the dashbord\n[2000] and the timelne view\n[3000] done";
    // In the second line the model ran two words together, giving four words against five. That
    // line keeps "timelne" although the right word is on screen, and the first line is still
    // corrected.
    EXPECT_EQ(apply_line_corrections(sent, "[1000] open the dashboard\n[2000] and thetimeline view\n[3000] done",
                                     frames),
              "[1000] open the dashboard\n[2000] and the timelne view\n[3000] done");
    // Two lines against three: even the first line, which would merge well alone, stays
    // uncorrected.
    EXPECT_EQ(apply_line_corrections(sent, "[1000] open the dashboard\n[2000] and the timeline view", frames), sent);
    // The final newline makes an empty fourth line that the reply lacks, so the counts differ and
    // the text comes back with its newline.
    EXPECT_EQ(apply_line_corrections(sent + "\n", "[1000] open the dashboard\n[2000] and the timeline view\n[3000] done",
                                     frames),
              sent + "\n");
    // A carriage return belongs to its line.
    EXPECT_EQ(apply_line_corrections("[1000] the dashbord\r", "[1000] the dashboard\r", frames), "[1000] the dashboard\r");
}

// The reader takes an object with a string under "text" and ignores other keys, and it also
// unwraps an array holding one string. A number, a missing key or a bare string is an error, which
// leaves it to the caller to ask again or keep the lines.
TEST(LineCorrections, TheReplyReader) {
    auto a = TranscriptFix::from_json_value(Json::parse(R"({"text": "[1] a", "note": 1})"));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->text, "[1] a");
    auto b = TranscriptFix::from_json_value(Json::parse(R"(["[1] b"])"));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->text, "[1] b");
    EXPECT_FALSE(TranscriptFix::from_json_value(Json::parse(R"({"text": 3})")).ok());
    EXPECT_FALSE(TranscriptFix::from_json_value(Json::parse(R"({})")).ok());
    EXPECT_FALSE(TranscriptFix::from_json_value(Json::parse(R"("text")")).ok());
}

// Drives the whole step against the loopback server: decide whether a call is worthwhile, send it,
// read the answer and merge it. Replies are queued with push before the call and used up in that
// order.
class CorrectWithScreen : public testing::CheckingTest {
protected:
    // The default range covers the fixture's frames at 60000 and 63000; a test narrows it to put
    // them out of reach. The result carries either the text or a stage error, and unusable model
    // answers do not count as errors.
    Result<std::string, jobs::runner::StageError> correct(std::string_view lines, const std::vector<FrameRecord>& frames,
                                                          std::int64_t from = 0, std::int64_t to = 100000) {
        auto c = ctx();
        return correct_with_screen(*router, c, lines, frames, from, to);
    }
    const std::string lines = "[61000] we open the dashbord\n[62000] and pick the timelne";
    const std::vector<FrameRecord> frames = {frame(60000, "Dashboard"), frame(63000, "Timeline view")};
};

// Every early exit returns the input unchanged, blank lines and spaces included, and sends no
// request.
TEST_F(CorrectWithScreen, TooLittleOnScreenOrNothingToCorrectMakesNoCall) {
    EXPECT_EQ(correct(lines, {}).value(), lines);
    // Captions do not count as screen text, so two frames without any visible text offer nothing
    // to correct towards.
    EXPECT_EQ(correct(lines, {frame(60000), frame(61000, std::nullopt, "caption only")}).value(), lines);
    // A single word on screen is too little to justify a call, even though it is the very word
    // that was misheard.
    EXPECT_EQ(correct(lines, {frame(60000, "Dashboard")}).value(), lines);
    // Both frames lie before 70000, so the range leaves no screen text and the step ends as if
    // there were no frames.
    EXPECT_EQ(correct(lines, frames, 70000, 90000).value(), lines);
    EXPECT_EQ(correct("  \n \n", frames).value(), "  \n \n");
    EXPECT_EQ(correct("", frames).value(), "");
    EXPECT_EQ(server.count(), 0u);

    // Two frames of one word each are three words with the bar between them.
    server.push(reply(Json{{"text", "[61000] we open the Dashboard"}}.dump()));
    // The reply writes "Dashboard" with a capital, but the spoken line had the word in lower case
    // and that case is kept.
    EXPECT_EQ(correct("[61000] we open the dashbord", {frame(60000, "Dashboard"), frame(61000, "Menu")}).value(),
              "[61000] we open the dashboard");
    EXPECT_EQ(server.count(), 1u);
}

TEST_F(CorrectWithScreen, TheCallAndItsMergedAnswer) {
    server.push(reply(Json{{"text", "[61000] we open the dashboard\n[62000] and pick the timeline"}}.dump()));
    auto r = correct(lines, frames);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Both corrections are taken because each word is on a frame close to its line: the first is 1
    // s away from "Dashboard" and the second 1 s from "Timeline view".
    EXPECT_EQ(r.value(), "[61000] we open the dashboard\n[62000] and pick the timeline");

    ASSERT_EQ(server.count(), 1u);
    const auto body = server.last().json();
    EXPECT_EQ(body["messages"].size(), 1u) << "no system prompt";
    EXPECT_EQ(body["temperature"], 0.0);
    // 3 x 10 words + 200.
    EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", 0)), 230);
    const std::string prompt = prompt_of(server.last());
    // The texts of the frames are joined by a bar in the order given.
    EXPECT_NE(prompt.find("Dashboard | Timeline view"), std::string::npos);
    EXPECT_NE(prompt.find("Transcript fragment:\n" + lines), std::string::npos);
}

// The merge and not the prompt holds the model back, so these replies are valid JSON and still go
// beyond what was asked.
TEST_F(CorrectWithScreen, AModelThatRewritesMoreGetsOnlyTheSpellings) {
    // Another line count: nothing is taken, not even the good line.
    server.push(reply(Json{{"text", "[61000] we open the dashboard"}}.dump()));
    EXPECT_EQ(correct(lines, frames).value(), lines);
    // Rewording is refused word by word.
    server.push(reply(Json{{"text", "[61000] you launch the dashboard\n[62000] then choose a timeline"}}.dump()));
    // Word counts match, so the lines are compared word by word. "you", "launch" and "choose" are
    // not on screen and fall away, while "dashboard" and "timeline" pass, so the speaker's wording
    // stays with two spellings mended.
    EXPECT_EQ(correct(lines, frames).value(), "[61000] we open the dashboard\n[62000] and pick the timeline");
}

TEST_F(CorrectWithScreen, UnusableAnswersKeepTheLinesARefusedKeyStopsTheStage) {
    // Two different failures in a row: text that is no JSON, then JSON without the wanted key.
    // After the second the step gives up, so exactly two requests are seen and the result is still
    // a success.
    server.push(reply("not json"));
    server.push(reply(R"({"lines": "x"})"));
    EXPECT_EQ(correct(lines, frames).value(), lines);
    EXPECT_EQ(server.count(), 2u);

    // A refused key is not a bad answer. Later calls would meet the same refusal, so the error
    // goes up as fatal instead of being hidden behind the unchanged lines.
    server.push(refused());
    auto r = correct(lines, frames);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, jobs::runner::StageError::Kind::fatal);
}

TEST_F(CorrectWithScreen, ACutOffAnswerIsAskedAgainWithMoreRoom) {
    // The finish reason "length" marks an answer that ran into its token limit, here in the middle
    // of a JSON string.
    server.push(reply(R"({"text": "[61000] we open)", "length"));
    server.push(reply(R"({"text": "[61000] we open the dashboard\n[62000] and pick the timeline"})"));
    auto r = correct(lines, frames);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "[61000] we open the dashboard\n[62000] and pick the timeline");
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The second request has to allow 920 tokens, four times the 230 of the first.
    expect_asked_again_shorter(seen[1], 920);

    // Cut off twice (a reasoning model spending the budget): no answer, the lines stay.
    server.push(reply("", "length"));
    server.push(reply("", "length"));
    EXPECT_EQ(correct(lines, frames).value(), lines);
}

TEST_F(CorrectWithScreen, HostileScreenAndSpeechTextIsSentAsText) {
    // The model echoes this line unchanged, so any difference in the result would come from the
    // prompt or the merge altering the text.
    const std::string evil = "[1000] {{ terms }} {% for x in y %}<b>\"x\"</b>";
    const std::vector<FrameRecord> shown = {frame(1000, "{{ text }} <script>alert(1)</script>"), frame(2000, "{% endfor %}")};
    server.push(reply(Json{{"text", evil}}.dump()));
    auto r = correct(evil, shown);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), evil);
    const std::string prompt = prompt_of(server.last());
    // Both texts enter the prompt as plain values. Template marks inside them must come out as
    // written and not be evaluated by the template that holds them.
    EXPECT_NE(prompt.find(evil), std::string::npos);
    EXPECT_NE(prompt.find("{{ text }} <script>alert(1)</script> | {% endfor %}"), std::string::npos);
}

}  // namespace
}  // namespace clipwren::pipeline::write

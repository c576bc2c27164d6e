/*
 * Pins the exact behaviour of the job model: which option and job JSON the readers accept, the
 * wording of their errors, the text the writers produce, and how a stored row becomes a Job.
 * Options go through two readers, one taking an already parsed JSON value and one taking stored
 * text; both give the same messages, but the text reader adds a line and column. The small helpers
 * build inputs from one minimal valid object, so a case differs from it only in the member under
 * test. Most checks compare whole strings, so a change of wording, member order or number format
 * shows up here.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "jobs/model.hpp"

using namespace clipwren::jobs::model;
namespace json = clipwren::json;

namespace {

// Holds just the four members that have no default. Its length matters: the text is 73 characters
// long, and RepeatedFieldIsRefused expects a column counted from it.
const char* kMinimal = R"({"ai_mode":"local","format":"summary","style":"tutorial","density":"low"})";

// Gives "ok" or the error text, so one string comparison covers both outcomes. The text must be
// well-formed JSON, since nlohmann::json::parse throws before the reader runs. That parse also
// keeps one value for a repeated member, so duplicates can't be observed this way.
std::string options_error_from_argument(const std::string& text) {
    auto r = read_options(json::Reader::for_argument(), json::from_nlohmann(nlohmann::json::parse(text)));
    return r.ok() ? "ok" : r.error().text();
}

// Same result form as above, but the reader sees the raw text, so its messages carry a position
// and repeated members are still visible to it.
std::string options_error_from_text(const std::string& text) {
    auto r = options_from_text(text);
    return r.ok() ? "ok" : r.error().text();
}

// The minimal object with one member replaced or added.
std::string with(const std::string& member) {
    // The closing brace is dropped, then a comma, the member and a new brace are appended. Naming
    // a member that kMinimal already holds leaves both in the text, which RepeatedFieldIsRefused
    // relies on.
    std::string s = kMinimal;
    return s.substr(0, s.size() - 1) + "," + member + "}";
}

// The routing is valid and the default status is too, so a conversion that fails does so because
// of what the caller passed. Fields not set here, such as the stage and the stop request, stay as
// JobRow initialises them.
JobRow row_with(std::string options_json, std::string status = "queued") {
    JobRow row;
    row.id = "j1";
    row.options_json = std::move(options_json);
    row.status = std::move(status);
    row.routing_json = R"({"write":"local"})";
    row.created_at = 5;
    row.updated_at = 6;
    return row;
}

}  // namespace

TEST(JobEnumerations, StringsAndOrder) {
    // Positions count from zero, so 7 is the eighth stage.
    EXPECT_EQ(as_str(stage_at(7)), "frame_understanding");
    const char* stages[] = {"probe",  "download", "subtitles",      "audio", "transcribe", "scenes",     "frames",
                            "frame_understanding", "topics", "outline", "frame_matching", "write", "illustrate", "assemble"};
    // The list above must hold kStageCount names in stage order, because the loop indexes it up to
    // that count. Each name is checked both ways, from stage to text and back.
    for (std::size_t i = 0; i < kStageCount; ++i) {
        EXPECT_EQ(as_str(stage_at(i)), stages[i]);
        EXPECT_EQ(parse<Stage>(stages[i]), stage_at(i));
    }
    EXPECT_EQ(as_str(JobStatus::cancelled), "cancelled");
    EXPECT_EQ(as_str(ContentType::how_to), "how_to");
    EXPECT_EQ(as_str(ArticleFormat::long_form), "long_form");
    // Parsing is exact: a capital letter or a trailing space gives no value instead of a near
    // match.
    EXPECT_EQ(parse<JobStatus>("Queued"), std::nullopt);
    EXPECT_EQ(parse<JobStatus>("queued "), std::nullopt);
    EXPECT_EQ(parse<SourceKind>("file"), SourceKind::file);
}

TEST(JobEnumerations, DetectUrl) {
    // The service name is found anywhere in the link, whatever its case, even in the query:
    // "?ref=vimeo.com" on another host counts as vimeo. YouTube wins over Loom when both occur, as
    // in the loom.com link with "from=youtube.com". Whatever matches no service is direct, local
    // paths included. The last case puts a two-byte character before the name, which must not
    // upset the case-insensitive search.
    const std::pair<const char*, SourceKind> cases[] = {
        {"https://www.youtube.com/watch?v=abc", SourceKind::youtube},
        {"HTTPS://WWW.YOUTUBE.COM/watch?v=abc", SourceKind::youtube},
        {"https://youtu.be/abc", SourceKind::youtube},
        {"https://m.youtube.com/shorts/x", SourceKind::youtube},
        {"https://vimeo.com/123", SourceKind::vimeo},
        {"https://player.vimeo.com/video/1", SourceKind::vimeo},
        {"https://example.org/?ref=vimeo.com", SourceKind::vimeo},
        {"https://www.loom.com/share/x", SourceKind::loom},
        {"https://www.loom.com/share/x?from=youtube.com", SourceKind::youtube},
        {"https://example.org/video.mp4", SourceKind::direct},
        {"/home/me/video.mp4", SourceKind::direct},
        {"https://example.org/\xc3\x9cYOUTUBE.COM", SourceKind::youtube},
    };
    for (auto [link, want] : cases) EXPECT_EQ(detect_url(link), want) << link;
}

TEST(JobEnumerations, DefaultRouting) {
    // The names come out in alphabetical order, not in the order the stages run. Hybrid keeps
    // transcribe and describe_frames local and sends the other three to the cloud.
    EXPECT_EQ(to_text(default_routing(AiMode::hybrid)),
              R"({"describe_frames":"local","outline":"cloud","segment":"cloud","transcribe":"local","write":"cloud"})");
    EXPECT_EQ(to_text(default_routing(AiMode::local)),
              R"({"describe_frames":"local","outline":"local","segment":"local","transcribe":"local","write":"local"})");
    EXPECT_EQ(to_text(default_routing(AiMode::cloud)),
              R"({"describe_frames":"cloud","outline":"cloud","segment":"cloud","transcribe":"cloud","write":"cloud"})");
}

// The routing map keeps its names sorted and one value a name, however the
// entries come; what it gives back is what a std::map would.
TEST(JobRouting, BehavesAsASortedMap) {
    // Covers empty, single, sorted, unsorted and repeated input. In the fifth list the later
    // values win, leaving a=4 and b=3. In the last, names sort by unsigned bytes: the empty name,
    // "Z", "z", then the accented letter, whose first byte is 0xc3.
    const std::vector<std::vector<std::pair<std::string, std::string>>> orders = {
        {},
        {{"write", "cloud"}},
        {{"a", "1"}, {"b", "2"}, {"c", "3"}},
        {{"c", "3"}, {"a", "1"}, {"b", "2"}},
        {{"b", "1"}, {"a", "2"}, {"b", "3"}, {"a", "4"}},
        {{"\xc3\xa9", "x"}, {"z", "y"}, {"", "empty"}, {"Z", "upper"}},
    };
    for (const auto& entries : orders) {
        Routing routing;
        std::map<std::string, std::string> want;
        for (const auto& [name, value] : entries) {
            routing.insert_or_assign(name, value);
            want.insert_or_assign(name, value);
        }
        // Fatal on purpose: if the sizes differ, the comparisons below would only repeat the same
        // failure.
        ASSERT_EQ(routing.size(), want.size());
        // Both sides are copied into vectors of one element type, because std::map's pairs have a
        // const key and the check is on iteration order as well as content.
        EXPECT_EQ(std::vector<Routing::value_type>(routing.begin(), routing.end()),
                  std::vector<Routing::value_type>(want.begin(), want.end()));
        for (const auto& [name, value] : want) {
            ASSERT_NE(routing.find(name), routing.end()) << name;
            EXPECT_EQ(routing.find(name)->second, value);
            EXPECT_EQ(routing.at(name), value);
        }
        EXPECT_EQ(routing.find("missing"), routing.end());
        EXPECT_THROW((void)routing.at("missing"), std::out_of_range);
    }
    // In a braced list the last "write" wins, giving "local". A std::map built from the same list
    // would keep the first, so the two differ here.
    Routing listed{{"write", "cloud"}, {"outline", "local"}, {"write", "local"}};
    EXPECT_EQ(to_text(listed), R"({"outline":"local","write":"local"})");
    // Indexing with a name not yet present adds it. The comparison that follows lists the entries
    // in another order, since equality depends on the content alone.
    listed["segment"] = "cloud";
    EXPECT_EQ(listed, (Routing{{"segment", "cloud"}, {"write", "local"}, {"outline", "local"}}));
    EXPECT_NE(listed, default_routing(AiMode::cloud));
}

TEST(JobOptionsReader, MinimalObjectTakesTheDefaults) {
    auto r = options_from_text(kMinimal);
    ASSERT_TRUE(r.ok()) << r.error().text();
    JobOptions want;
    want.ai_mode = AiMode::local;
    want.format = ArticleFormat::summary;
    want.style = ArticleStyle::tutorial;
    want.density = FrameDensity::low;
    // Comparing with a default-built JobOptions shows that absent members are left at their
    // defaults. It would still pass if a default changed, so the checks below name the expected
    // values themselves.
    EXPECT_EQ(r.value(), want);
    EXPECT_EQ(r.value().depth, Depth::fast);
    EXPECT_EQ(r.value().content_type, ContentType::seo);
    EXPECT_EQ(r.value().hide_faces, HideFaces::off);
    EXPECT_FALSE(r.value().own_video.has_value());
    EXPECT_TRUE(r.value().brand_voice_avoid.empty());
}

TEST(JobOptionsReader, ErrorTexts) {
    // When several members are missing, the first in declaration order is reported: without format
    // and density, the message names format. An explicit null is not the same as an absent member,
    // so depth, skip_review and brand_voice_avoid refuse it although they have defaults. For
    // target_words, 4294967296 is one above the u32 maximum. In array form six elements are too
    // few, though the last three required positions may be null.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"ai_mode":"local","format":"summary","style":"tutorial"})", "missing field `density`"},
        {R"({"ai_mode":"local","style":"tutorial"})", "missing field `format`"},
        {"{}", "missing field `ai_mode`"},
        {with(R"("depth":null)"), "invalid type: null, expected string or map"},
        {with(R"("depth":"Fast")"), "unknown variant `Fast`, expected `thorough` or `fast`"},
        {with(R"("hide_faces":"none")"), "unknown variant `none`, expected one of `off`, `blur`, `logo`"},
        {with(R"("depth":{"thorough":null,"x":1})"), "invalid value: map, expected map with a single key"},
        {with(R"("depth":{"fast":true})"), "invalid type: boolean `true`, expected unit"},
        {with(R"("depth":3)"), "invalid type: integer `3`, expected string or map"},
        {with(R"("skip_review":null)"), "invalid type: null, expected a boolean"},
        {with(R"("content_type":null)"), "invalid type: null, expected string or map"},
        {with(R"("brand_voice_avoid":null)"), "invalid type: null, expected a sequence"},
        {with(R"("brand_voice_avoid":["a",1])"), "invalid type: integer `1`, expected a string"},
        {with(R"("target_words":-1)"), "invalid value: integer `-1`, expected u32"},
        {with(R"("target_words":2.5)"), "invalid type: floating point `2.5`, expected u32"},
        {with(R"("target_words":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {with(R"("target_words":"5")"), "invalid type: string \"5\", expected u32"},
        {with(R"("own_video":"yes")"), "invalid type: string \"yes\", expected a boolean"},
        {R"(["local","summary","tutorial","low",null,null])",
         "invalid length 6, expected struct JobOptions with 22 elements"},
        {"[]", "invalid length 0, expected struct JobOptions with 22 elements"},
        {"\"local\"", "invalid type: string \"local\", expected struct JobOptions"},
        {"null", "invalid type: null, expected struct JobOptions"},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(options_error_from_argument(text), want) << text;
        // Stored text gives the same message with its position.
        std::string stored = options_error_from_text(text);
        // The nine extra characters are the length of " at line ". Comparing only up to there pins
        // the message and the presence of a position, but not the numbers.
        EXPECT_EQ(stored.substr(0, want.size() + 9), want + " at line ") << text;
    }
}

TEST(JobOptionsReader, AcceptedForms) {
    // A variant may be written as a map with a single key and a null value. Unknown members are
    // skipped whatever their value, and member order is free. Seven array elements are the
    // shortest accepted form, one more than the refused six in ErrorTexts; 0 and 4294967295 are
    // the two ends of target_words.
    const std::string accepted[] = {
        with(R"("depth":{"thorough":null})"),
        with(R"("language":null,"model":null,"output_language":null)"),
        with(R"("no_such_member":[1,2,{"x":null}])"),
        with(R"("target_words":4294967295)"),
        with(R"("target_words":0)"),
        R"(["local","summary","tutorial","low",null,null,null])",
        R"({"density":"low","style":"tutorial","format":"summary","ai_mode":"local"})",
    };
    // Both readers must accept the same forms, so each text goes through the two of them.
    for (const auto& text : accepted) {
        EXPECT_EQ(options_error_from_argument(text), "ok") << text;
        EXPECT_EQ(options_error_from_text(text), "ok") << text;
    }
    // Acceptance alone would not show that the value was kept, so the map form and the u32 maximum
    // are read back.
    auto thorough = options_from_text(with(R"("depth":{"thorough":null})"));
    EXPECT_EQ(thorough.value().depth, Depth::thorough);
    auto max = options_from_text(with(R"("target_words":4294967295)"));
    EXPECT_EQ(max.value().target_words, 4294967295u);
}

TEST(JobOptionsReader, RepeatedFieldIsRefused) {
    // The first 72 characters of kMinimal and the comma take columns 1 to 73, so the second
    // "style" with its quotes spans 74 to 80. The error is raised at the end of the repeated name,
    // before its value is read.
    std::string text = with(R"("style":"opinion")");
    EXPECT_EQ(options_error_from_text(text), "duplicate field `style` at line 1 column 80");
}

TEST(JobOptionsReader, ArrayLengthsAtTheBounds) {
    // All 22 positions, in declaration order.
    const std::string full =
        R"(["cloud","bullets","opinion","high","de","en","m",1200,"x","kw","de",true,"how_to","thorough",true,"blur",true,true,"hide","v1","voice",["a"]])";
    auto r = options_from_text(full);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const JobOptions& o = r.value();
    EXPECT_EQ(o.ai_mode, AiMode::cloud);
    EXPECT_EQ(o.target_words, 1200u);
    EXPECT_EQ(o.content_type, ContentType::how_to);
    EXPECT_EQ(o.depth, Depth::thorough);
    EXPECT_EQ(o.hide_faces, HideFaces::blur);
    EXPECT_EQ(o.own_video, true);
    EXPECT_EQ(o.brand_voice, "voice");
    EXPECT_EQ(o.brand_voice_avoid, std::vector<std::string>{"a"});
    // Writing and reading again gives the same options.
    EXPECT_EQ(options_from_text(to_text(o)).value(), o);

    // Cut after position 13: the rest takes the defaults.
    auto cut = options_from_text(R"(["cloud","bullets","opinion","high",null,null,null,null,null,null,null,true,"news"])");
    ASSERT_TRUE(cut.ok()) << cut.error().text();
    EXPECT_EQ(cut.value().content_type, ContentType::news);
    EXPECT_EQ(cut.value().depth, Depth::fast);

    // Adds a 23rd element. The parsed value has a known length, so that reader can report 23; the
    // text reader stops after the 22nd element and finds more where the closing bracket should be,
    // hence the different message.
    std::string longer = full.substr(0, full.size() - 1) + ",1]";
    EXPECT_EQ(options_error_from_argument(longer), "invalid length 23, expected fewer elements in array");
    EXPECT_EQ(options_error_from_text(longer).rfind("trailing characters at line 1 column ", 0), 0u);
}

TEST(NewJobReader, FormsAndErrors) {
    // Here the error is the message string itself, with no text() call as for options. The input
    // is a parsed value, so the messages carry no position.
    auto arg = [](const std::string& text) {
        auto r = new_job_from_argument(nlohmann::json::parse(text));
        return r.ok() ? "ok" : r.error();
    };
    EXPECT_EQ(arg(std::string(R"({"source":"https://x","options":)") + kMinimal + "}"), "ok");
    EXPECT_EQ(arg(std::string(R"(["https://x",)") + kMinimal + "]"), "ok");
    EXPECT_EQ(arg("{}"), "missing field `source`");
    EXPECT_EQ(arg(R"({"source":"x"})"), "missing field `options`");
    // The source is missing too, but options are read as they are met, so their error comes before
    // the check for absent members.
    EXPECT_EQ(arg(R"({"options":{}})"), "missing field `ai_mode`");
    // The array form needs both elements; neither source nor options has a default to fall back
    // on.
    EXPECT_EQ(arg(R"(["x"])"), "invalid length 1, expected struct NewJob with 2 elements");
    EXPECT_EQ(arg(std::string(R"(["x",)") + kMinimal + ",1]"), "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(arg(std::string(R"({"source":1,"options":)") + kMinimal + "}"), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(arg("5"), "invalid type: integer `5`, expected struct NewJob");

    auto r = new_job_from_argument(nlohmann::json::parse(std::string(R"({"source":" a ","options":)") + kMinimal + "}"));
    ASSERT_TRUE(r.ok());
    // The reader keeps the spaces around the source, so trimming is not part of reading.
    EXPECT_EQ(r.value().source, " a ");
    EXPECT_EQ(r.value().options.format, ArticleFormat::summary);

    EXPECT_EQ(ai_mode_from_argument(nlohmann::json("hybrid")).value(), AiMode::hybrid);
    EXPECT_EQ(ai_mode_from_argument(nlohmann::json("Local")).error(),
              "unknown variant `Local`, expected one of `local`, `hybrid`, `cloud`");
}

TEST(JobWriter, OptionsAndJobForms) {
    JobOptions o;
    // All 22 members are written in declaration order, with null for unset ones instead of leaving
    // them out. That is the same order the array form is read in.
    EXPECT_EQ(to_text(o),
              R"({"ai_mode":"local","format":"long_form","style":"tutorial","density":"low","language":null,)"
              R"("output_language":null,"model":null,"target_words":null,"extra_instructions":null,"focus_keyword":null,)"
              R"("keyword_language":null,"skip_review":false,"content_type":"seo","depth":"fast","first_person":false,)"
              R"("hide_faces":"off","own_video":null,"ai_images":false,"screenshot_prompt":null,"brand_voice_id":null,)"
              R"("brand_voice":null,"brand_voice_avoid":[]})");

    Job job;
    job.id = "id-1";
    job.options = o;
    job.routing = default_routing(AiMode::hybrid);
    job.progress = 0.1;
    job.created_at = 1700000000000;
    job.updated_at = 1700000000001;
    std::string text = to_text(job);
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(text.rfind(R"({"id":"id-1","source_url":null,"source_kind":null,"title":null,"duration_ms":null,"options":{"ai_mode")", 0), 0u);
    EXPECT_NE(text.find(R"("status":"queued","stage":null,"progress":0.1,"error":null,"routing":{"describe_frames":"local","outline":"cloud","segment")"),
              std::string::npos);
    EXPECT_NE(text.find(R"("prompt_version":null,"created_at":1700000000000,"updated_at":1700000000001,)"
                        R"("stop_request":null,"skipped_stages":[],"fell_short_stages":[]})"),
              std::string::npos);

    job.stage = Stage::frame_matching;
    job.source_kind = SourceKind::file;
    job.progress = 1.0;
    job.title = "Caf\xc3\xa9 \"x\"\n";
    text = to_text(job);
    // A whole number keeps its fraction, 1.0 and not 1, so the member stays a floating point value
    // for whoever reads it.
    EXPECT_NE(text.find(R"("stage":"frame_matching","progress":1.0,)"), std::string::npos);
    EXPECT_NE(text.find(R"("source_kind":"file")"), std::string::npos);
    EXPECT_NE(text.find("\"title\":\"Caf\xc3\xa9 \\\"x\\\"\\n\""), std::string::npos);

    job.progress = std::nan("");
    // JSON has no form for NaN, so null is written to keep the text valid.
    EXPECT_NE(to_text(job).find(R"("progress":null)"), std::string::npos);

    EXPECT_EQ(to_text(std::vector<Job>{}), "[]");
    // A list is the single forms joined by commas, without spaces. The texts are compared because
    // progress is still NaN here, and NaN never equals itself.
    EXPECT_EQ(to_text(std::vector<Job>{job, job}), "[" + to_text(job) + "," + to_text(job) + "]");
}

TEST(JobOptionsSanitised, CleansThreeFields) {
    JobOptions o;
    o.extra_instructions = " \n\t \u3000";
    // Works on a copy so that o keeps its raw values. Text made up only of whitespace, the wide
    // U+3000 space included, becomes unset instead of an empty string.
    EXPECT_FALSE(JobOptions(o).sanitised().extra_instructions.has_value());
    o.extra_instructions = "  " + std::string(2500, 'a') + "  ";
    // Trimming comes before the cut at 2000 characters. Cut first, the two leading spaces would
    // use up part of the limit and only 1998 letters would be left.
    EXPECT_EQ(JobOptions(o).sanitised().extra_instructions, std::string(2000, 'a'));
    o.extra_instructions = "  first\n\nsecond  ";
    // Only the ends are trimmed; the blank line between paragraphs stays, unlike in the focus
    // keyword below, where each run of whitespace becomes one space.
    EXPECT_EQ(JobOptions(o).sanitised().extra_instructions, "first\n\nsecond");

    o.focus_keyword = " best \t\t coffee\n\ngrinder ";
    EXPECT_EQ(JobOptions(o).sanitised().focus_keyword, "best coffee grinder");
    o.focus_keyword = " \n ";
    EXPECT_FALSE(JobOptions(o).sanitised().focus_keyword.has_value());
    // Cut right after a space: the space stays.
    o.focus_keyword = std::string(99, 'k') + " tail";
    // The limit is 100 characters: 99 letters and the space fill it. No second trim follows the
    // cut.
    EXPECT_EQ(JobOptions(o).sanitised().focus_keyword, std::string(99, 'k') + " ");

    std::string letters;
    for (int i = 0; i < 500; ++i) letters += "\xc3\xa9";  // é, two bytes each
    o.screenshot_prompt = letters;
    auto cut = JobOptions(o).sanitised().screenshot_prompt;
    ASSERT_TRUE(cut.has_value());
    // The limit counts characters, not bytes: 400 letters of two bytes each make the 800 bytes
    // expected here. A limit of 400 bytes would leave 200 letters, and an odd byte limit could
    // split one.
    EXPECT_EQ(*cut, letters.substr(0, 800));

    // Other texts are left exactly as they are.
    o.language = " de ";
    o.output_language = " en\n";
    o.keyword_language = " fr";
    o.model = " m ";
    o.brand_voice_id = " v ";
    o.brand_voice = " text ";
    JobOptions s = JobOptions(o).sanitised();
    EXPECT_EQ(s.language, o.language);
    EXPECT_EQ(s.output_language, o.output_language);
    EXPECT_EQ(s.keyword_language, o.keyword_language);
    EXPECT_EQ(s.model, o.model);
    EXPECT_EQ(s.brand_voice_id, o.brand_voice_id);
    EXPECT_EQ(s.brand_voice, o.brand_voice);
}

TEST(JobRowConversion, OrderOfChecksAndDroppedNames) {
    // Options are read first: a missing ai_mode wins over a bad status.
    auto r = Job::try_from(row_with(R"({"format":"summary","style":"tutorial","density":"low"})", "Queued"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), clipwren::AppError::Kind::Internal);
    // Column 55 is the closing brace, the point at which the reader knows the member is absent.
    EXPECT_EQ(r.error().message(), "missing field `ai_mode` at line 1 column 55");

    r = Job::try_from(row_with(kMinimal, "Queued"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "bad status 'Queued'");

    auto bad_json = Job::try_from(row_with("{not json"));
    ASSERT_FALSE(bad_json.ok());
    EXPECT_EQ(bad_json.error().kind(), clipwren::AppError::Kind::Internal);

    // Status must be valid, since a bad one fails the whole row. An unknown stage or source kind
    // is only dropped, so the job still loads without it.
    JobRow row = row_with(kMinimal, "failed");
    row.routing_json = R"({"write":"local","write":"cloud"})";
    row.stage = "Write";
    row.source_kind = "tiktok";
    row.error = "write: no";
    auto ok = Job::try_from(row);
    ASSERT_TRUE(ok.ok()) << ok.error().debug();
    EXPECT_EQ(ok.value().status, JobStatus::failed);
    EXPECT_FALSE(ok.value().stage.has_value());
    EXPECT_FALSE(ok.value().source_kind.has_value());
    // For a name repeated in the stored routing the last value wins. Repeated option members are
    // refused instead.
    EXPECT_EQ(ok.value().routing.at("write"), "cloud");
    EXPECT_EQ(ok.value().error, "write: no");

    EXPECT_FALSE(ok.value().stop_request.has_value());
    EXPECT_TRUE(ok.value().skipped_stages.empty());

    // The stored stop request and skipped stages; names that mean nothing are passed over.
    const std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
                     std::vector<Stage>>
        stops[] = {
            {"cancel", "subtitles,transcribe", "cancel", {Stage::subtitles, Stage::transcribe}},
            {"pause", "topics,Outline,,nonsense,frame_matching", "pause", {Stage::topics, Stage::frame_matching}},
            {"stop", "", std::nullopt, {}},
            {std::nullopt, "illustrate", std::nullopt, {Stage::illustrate}},
        };
    for (const auto& [stored, skipped, request, stages] : stops) {
        SCOPED_TRACE(stored.value_or("none"));
        row.stop_request = stored;
        row.skipped_stages = skipped;
        // The stages that fell short are read by the same rule.
        row.fell_short_stages = skipped;
        auto read = Job::try_from(row);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read.value().stop_request, request);
        EXPECT_EQ(read.value().skipped_stages, stages);
        EXPECT_EQ(read.value().fell_short_stages, stages);
        // Being const, this value can only be indexed by members that exist, so the lookups below
        // rely on to_json writing stop_request even when it is null.
        const auto j = to_json(read.value());
        EXPECT_EQ(j["stop_request"], request ? nlohmann::ordered_json(*request) : nlohmann::ordered_json());
        EXPECT_EQ(j["skipped_stages"].size(), stages.size());
        EXPECT_EQ(j["fell_short_stages"].size(), stages.size());
        // The text is written by a separate path from to_json, so it is parsed back to check that
        // it holds the same number of stages.
        EXPECT_EQ(nlohmann::json::parse(to_text(read.value()))["fell_short_stages"].size(), stages.size());
    }
    row.fell_short_stages.reset();

    // The rest of the row converted above, so the routing is what fails here. Unlike an unknown
    // stage name, a routing value of the wrong type is an error. Column 10 is the digit 1.
    row.routing_json = R"({"write":1})";
    auto bad_routing = Job::try_from(row);
    ASSERT_FALSE(bad_routing.ok());
    EXPECT_EQ(bad_routing.error().message(), "invalid type: integer `1`, expected a string at line 1 column 10");
}

TEST(JobWriter, DirectTextMatchesTheJsonForm) {
    // Fills the job with values that are hard to write: quotes, backslashes, control characters, a
    // four-byte character, a negative duration and both ends of the 64-bit range.
    Job job;
    job.id = "9b2e";
    job.source_url = "https://example.org/v?x=\"1\"&y=\\";
    job.source_kind = SourceKind::direct;
    job.title = "Tab\there, bell\x07, caf\xc3\xa9, \xf0\x9f\x98\x80";
    job.duration_ms = -5;
    job.stop_request = "cancel";
    job.skipped_stages = {Stage::subtitles, Stage::illustrate};
    job.options.focus_keyword = "\x1f";
    job.options.target_words = 4294967295u;
    job.options.own_video = false;
    job.options.brand_voice_avoid = {"a", "b\"c"};
    job.stage = Stage::write;
    job.error = "write: \r\n";
    job.routing = default_routing(AiMode::cloud);
    job.prompt_version = "2025-09-z";
    job.created_at = INT64_MIN;
    job.updated_at = INT64_MAX;
    // Covers whole numbers, a fraction with no short decimal form (4.0 / 14), one small enough for
    // an exponent, and NaN and infinity, which JSON can't express. The direct writer must format
    // each just as the JSON library path does.
    for (double p : {0.0, 1.0, 0.1, 4.0 / 14, 1e-7, 0.5, std::nan(""), double(INFINITY)}) {
        job.progress = p;
        EXPECT_EQ(to_text(job), json::dump(to_json(job))) << p;
    }
    EXPECT_EQ(to_text(job.options), json::dump(to_json(job.options)));
    // Invalid UTF-8 is replaced, never thrown on.
    job.title = std::string("a\xff\xc3");
    std::string text = to_text(job);
    // Each bad byte gives its own U+FFFD: 0xff can't occur in UTF-8, and 0xc3 opens a two-byte
    // character that the text ends before completing.
    EXPECT_NE(text.find("\"title\":\"a\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos);
}

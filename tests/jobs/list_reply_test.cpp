// The job list's reply, byte for byte, over stored rows of many shapes: the
// canonical form, the loose forms the reader accepts, rows that cannot be
// read, and hostile text that must come out as inert JSON.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "commands/mod.hpp"
#include "jobs/fixture.hpp"
#include "lib.hpp"

using namespace clipwren;
using namespace clipwren::testing;

namespace {

using Text = std::optional<std::string>;

// One case of the table: the column values to store and, last, the exact JSON object the list must
// give for them. An empty optional is stored as NULL. The fields stand in the order of the INSERT
// in store(), and the rows fill them by position, so a new field has to be added in the same place
// in every row.
struct StoredRow {
    // Returned as stored, with quotes escaped; one row has quotes in its id to show it.
    std::string id;
    // Not checked for being a link: a file path is listed just as it is, and NULL becomes null.
    Text source_url;
    // An unknown name is dropped without harm: "tiktok" is listed as null and the row stays
    // readable, unlike an unknown status.
    Text source_kind;
    // An empty title stays "" and is kept apart from NULL, which gives null. Bytes that are not
    // UTF-8 are replaced on the way out: the hostile title's \xff\xfe becomes two replacement
    // characters.
    Text title;
    // Passed through without clamping, so both -5 and the largest 64-bit value come back
    // unchanged.
    std::optional<std::int64_t> duration_ms;
    // Either an object or an array by position. The array with eight elements ends at
    // target_words, and the remaining options take their defaults. A text that cannot be read
    // turns the whole row into a failed one with default options. In the row with 23 elements the
    // 22 options are used up, and the error is at column 138, the closing quote of "extra". The
    // deep row opens one object and then arrays from column 78, so its 128th level is at column
    // 204.
    std::string options_json;
    // Matched exactly: "Queued" with a capital is a bad status and makes the row a failed one,
    // although its options are fine.
    std::string status;
    // An unknown stage such as "polish" gives null and nothing worse. A row that cannot be read
    // shows null even where a valid stage is stored, as the damaged row with "write" does.
    Text stage;
    // Kept even when the row cannot be read. The values try the number format: 1e-7 is listed as
    // 1e-07, 1e21 as 1e+21, infinity as null, and a stored -0.0 as 0.0.
    double progress;
    // Replaced by the reading error when the row cannot be read, so "old error" in the damaged row
    // does not show.
    Text error;
    // Listed with its keys sorted, and the last of a repeated key wins: write, outline, write,
    // segment comes out as outline, segment, write with the second value of write. A value that is
    // not a string fails the whole row, so {"write":1} reports column 10 and the row also loses
    // its good options.
    std::string routing_json;
    // Free text that is escaped but not interpreted; it survives in a row that cannot be read.
    Text prompt_version;
    // The list's sort key, largest first. The table must stay in this order, because both the
    // expected text and the pairs test rely on it.
    std::int64_t created_at;
    // Shown as stored, for rows that cannot be read as well.
    std::int64_t updated_at;
    // The row's element of the reply.
    std::string listed;
};

// The keys are in alphabetical order, the order the reply uses, so this text goes in and comes out
// the same.
const std::string kDefaultRouting =
    R"({"describe_frames":"cloud","outline":"cloud","segment":"cloud","transcribe":"cloud","write":"cloud"})";

// Has all 22 options in the order of the reply. Several values differ from the defaults below,
// such as density medium against low, so a row that wrongly fell back to the defaults could not
// pass for a row that was read. It has to be defined before the table, which copies it while the
// globals of this file are set up in order.
const std::string kPlainOptions =
    R"({"ai_mode":"cloud","format":"long_form","style":"tutorial","density":"medium","language":"en",)"
    R"("output_language":null,"model":null,"target_words":1500,"extra_instructions":null,)"
    R"("focus_keyword":"coffee grinder","keyword_language":null,"skip_review":false,"content_type":"review",)"
    R"("depth":"fast","first_person":true,"hide_faces":"blur","own_video":false,"ai_images":false,)"
    R"("screenshot_prompt":null,"brand_voice_id":null,"brand_voice":null,"brand_voice_avoid":["synergy","leverage"]})";

// What the list shows for the options of a row that cannot be read.
const std::string kDefaultOptions =
    R"j({"ai_mode":"local","format":"long_form","style":"tutorial","density":"low","language":null,)j"
    R"j("output_language":null,"model":null,"target_words":null,"extra_instructions":null,"focus_keyword":null,)j"
    R"j("keyword_language":null,"skip_review":false,"content_type":"seo","depth":"fast","first_person":false,)j"
    R"j("hide_faces":"off","own_video":null,"ai_images":false,"screenshot_prompt":null,"brand_voice_id":null,)j"
    R"j("brand_voice":null,"brand_voice_avoid":[]})j";

// Listed newest first: created_at descending, equal times by insertion, later first.
const StoredRow kRows[] = {
    // The form the program itself stores.
    {"job-plain", "https://www.youtube.com/watch?v=abc", "youtube", "How to grind coffee", 600000, kPlainOptions,
     "running", "write", 0.42, std::nullopt, kDefaultRouting, "2025-09-z", 1700000000900, 1700000000950,
     R"j({"id":"job-plain","source_url":"https://www.youtube.com/watch?v=abc","source_kind":"youtube",)j"
     R"j("title":"How to grind coffee","duration_ms":600000,"options":{"ai_mode":"cloud",)j"
     R"j("format":"long_form","style":"tutorial","density":"medium","language":"en","output_language":null,)j"
     R"j("model":null,"target_words":1500,"extra_instructions":null,"focus_keyword":"coffee grinder",)j"
     R"j("keyword_language":null,"skip_review":false,"content_type":"review","depth":"fast",)j"
     R"j("first_person":true,"hide_faces":"blur","own_video":false,"ai_images":false,)j"
     R"j("screenshot_prompt":null,"brand_voice_id":null,"brand_voice":null,"brand_voice_avoid":["synergy",)j"
     R"j("leverage"]},"status":"running","stage":"write","progress":0.42,"error":null,)j"
     R"j("routing":{"describe_frames":"cloud","outline":"cloud","segment":"cloud","transcribe":"cloud",)j"
     R"j("write":"cloud"},"prompt_version":"2025-09-z","created_at":1700000000900,"updated_at":1700000000950,"stop_request":null,"skipped_stages":[],"fell_short_stages":[]})j"},
    // The positional form cut short, a repeated routing key, names that mean nothing.
    {"job-array", "https://vimeo.com/1", "tiktok", "", -5, R"(["hybrid","bullets","opinion","high",null,"de","gpt-x",0])",
     "paused", "polish", 1e-7, "paused by you", R"({"write":"cloud","outline":"local","write":"local","segment":"cloud"})",
     std::nullopt, 1700000000800, 1700000000801,
     R"j({"id":"job-array","source_url":"https://vimeo.com/1","source_kind":null,"title":"","duration_ms":-5,)j"
     R"j("options":{"ai_mode":"hybrid","format":"bullets","style":"opinion","density":"high","language":null,)j"
     R"j("output_language":"de","model":"gpt-x","target_words":0,"extra_instructions":null,)j"
     R"j("focus_keyword":null,"keyword_language":null,"skip_review":false,"content_type":"seo",)j"
     R"j("depth":"fast","first_person":false,"hide_faces":"off","own_video":null,"ai_images":false,)j"
     R"j("screenshot_prompt":null,"brand_voice_id":null,"brand_voice":null,"brand_voice_avoid":[]},)j"
     R"j("status":"paused","stage":null,"progress":1e-07,"error":"paused by you",)j"
     R"j("routing":{"outline":"local","segment":"cloud","write":"local"},"prompt_version":null,)j"
     R"j("created_at":1700000000800,"updated_at":1700000000801,"stop_request":null,"skipped_stages":[],"fell_short_stages":[]})j"},
    // Hostile text in every free column (same time as the row below, stored after it).
    {"job-\"hostile\"", "https://example.com/?q=\"x\"&r=<b>", "direct",
     "</script><img src=x onerror=alert(1)>\"'\\\n\t\x01\x7f Ω \xff\xfe end", std::numeric_limits<std::int64_t>::max(),
     R"({"ai_mode":"cloud","format":"long_form","style":"tutorial","density":"low","language":null,)"
     R"j("output_language":null,"model":"../../etc/passwd","target_words":null,)j"
     R"j("extra_instructions":"$(rm -rf /)",)j"
     R"("focus_keyword":"{{title}} <b>bold</b>","keyword_language":null,"skip_review":true,"content_type":"how_to",)"
     R"("depth":"thorough","first_person":false,"hide_faces":"off","own_video":null,"ai_images":true,)"
     R"("screenshot_prompt":"`id`; SELECT * FROM settings","brand_voice_id":"'; DROP TABLE jobs; --",)"
     R"("brand_voice":"<script>alert(1)</script>","brand_voice_avoid":["\"","\\","\u2028"]})",
     "failed", "transcribe", 0.1 + 0.2, "'; DROP TABLE jobs; --", kDefaultRouting, "{{template}} ${HOME}",
     1700000000700, 1700000000702,
     R"j({"id":"job-\"hostile\"","source_url":"https://example.com/?q=\"x\"&r=<b>","source_kind":"direct",)j"
     R"j("title":"</script><img src=x onerror=alert(1)>\"'\\\n\t\u0001)j" "\x7f" R"j( Ω �� end",)j"
     R"j("duration_ms":9223372036854775807,"options":{"ai_mode":"cloud","format":"long_form",)j"
     R"j("style":"tutorial","density":"low","language":null,"output_language":null,)j"
     R"j("model":"../../etc/passwd","target_words":null,"extra_instructions":"$(rm -rf /)",)j"
     R"j("focus_keyword":"{{title}} <b>bold</b>","keyword_language":null,"skip_review":true,)j"
     R"j("content_type":"how_to","depth":"thorough","first_person":false,"hide_faces":"off","own_video":null,)j"
     R"j("ai_images":true,"screenshot_prompt":"`id`; SELECT * FROM settings",)j"
     R"j("brand_voice_id":"'; DROP TABLE jobs; --","brand_voice":"<script>alert(1)</script>",)j"
     R"j("brand_voice_avoid":["\"","\\",")j" "\u2028" R"j("]},"status":"failed","stage":"transcribe",)j"
     R"j("progress":0.30000000000000004,"error":"'; DROP TABLE jobs; --",)j"
     R"j("routing":{"describe_frames":"cloud","outline":"cloud","segment":"cloud","transcribe":"cloud",)j"
     R"j("write":"cloud"},"prompt_version":"{{template}} ${HOME}","created_at":1700000000700,)j"
     R"j("updated_at":1700000000702,"stop_request":null,"skipped_stages":[],"fell_short_stages":[]})j"},
    // Members out of order, unknown ones, escapes, blanks, one-member objects for names.
    {"job-loose", "/home/user/Videos/clip (1).mp4", "file", "Überblick 日本語 🎬", 1, R"(
      { "zzz": {"nested": [1, 2, {"a": null}]}, "density" : "low", "style":"listicle", "format":"summary",
        "ai_mode":"local", "depth": {"thorough": null}, "hide_faces": {"logo": null},
        "extra_instructions": "line1\nline2\t\"quoted\" \\ back \u0001 \u00e9 \ud83d\ude00 \u0000 end",
        "own_video": true, "target_words": 4294967295, "brand_voice_avoid": ["日本語", "e\u0301"],
        "brand_voice": "", "language": null, "keyword_language": "fr", "unknown": 1.5e300 }
    )",
     "done", "assemble", 1.0, std::nullopt, R"( { "transcribe" : "local" } )", "v1", 1700000000700, 1700000000701,
     R"j({"id":"job-loose","source_url":"/home/user/Videos/clip (1).mp4","source_kind":"file",)j"
     R"j("title":"Überblick 日本語 🎬","duration_ms":1,"options":{"ai_mode":"local","format":"summary",)j"
     R"j("style":"listicle","density":"low","language":null,"output_language":null,"model":null,)j"
     R"j("target_words":4294967295,)j"
     R"j("extra_instructions":"line1\nline2\t\"quoted\" \\ back \u0001 é 😀 \u0000 end","focus_keyword":null,)j"
     R"j("keyword_language":"fr","skip_review":false,"content_type":"seo","depth":"thorough",)j"
     R"j("first_person":false,"hide_faces":"logo","own_video":true,"ai_images":false,)j"
     R"j("screenshot_prompt":null,"brand_voice_id":null,"brand_voice":"","brand_voice_avoid":["日本語",)j"
     R"j("e)j" "\u0301" R"j("]},"status":"done","stage":"assemble","progress":1.0,"error":null,)j"
     R"j("routing":{"transcribe":"local"},"prompt_version":"v1","created_at":1700000000700,)j"
     R"j("updated_at":1700000000701,"stop_request":null,"skipped_stages":[],"fell_short_stages":[]})j"},
    // The least a stored row can hold.
    {"job-minimal", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     R"({"ai_mode":"local","format":"summary","style":"tutorial","density":"low"})", "queued", std::nullopt, -0.0,
     std::nullopt, "{}", std::nullopt, 1700000000600, 1700000000600,
     R"j({"id":"job-minimal","source_url":null,"source_kind":null,"title":null,"duration_ms":null,)j"
     R"j("options":{"ai_mode":"local","format":"summary","style":"tutorial","density":"low","language":null,)j"
     R"j("output_language":null,"model":null,"target_words":null,"extra_instructions":null,)j"
     R"j("focus_keyword":null,"keyword_language":null,"skip_review":false,"content_type":"seo",)j"
     R"j("depth":"fast","first_person":false,"hide_faces":"off","own_video":null,"ai_images":false,)j"
     R"j("screenshot_prompt":null,"brand_voice_id":null,"brand_voice":null,"brand_voice_avoid":[]},)j"
     R"j("status":"queued","stage":null,"progress":0.0,"error":null,"routing":{},"prompt_version":null,)j"
     R"j("created_at":1700000000600,"updated_at":1700000000600,"stop_request":null,"skipped_stages":[],"fell_short_stages":[]})j"},
    // Rows that cannot be read: listed as failed with the reading error.
    {"job-broken", "https://loom.com/share/x", "loom", "Damaged", 1000, "{broken", "running", "write", 0.5, "old error",
     kDefaultRouting, "v2", 1700000000500, 1700000000501,
     R"j({"id":"job-broken","source_url":"https://loom.com/share/x","source_kind":"loom","title":"Damaged",)j"
     R"j("duration_ms":1000,"options":)j" +
         kDefaultOptions +
         R"j(,"status":"failed","stage":null,"progress":0.5,)j"
         R"j("error":"syntax error while parsing object key - invalid literal; last read: '{b'; expected string literal at line 1 column 2",)j"
         R"j("routing":{},"prompt_version":"v2","created_at":1700000000500,"updated_at":1700000000501,"stop_request":null,"skipped_stages":[],"fell_short_stages":[]})j"},
    {"job-bad-status", "https://youtu.be/x", "youtube", "Status", 2000, kPlainOptions, "Queued", "probe", 0.0,
     std::nullopt, kDefaultRouting, std::nullopt, 1700000000400, 1700000000401,
     R"j({"id":"job-bad-status","source_url":"https://youtu.be/x","source_kind":"youtube","title":"Status",)j"
     R"j("duration_ms":2000,"options":)j" +
         kDefaultOptions +
         R"j(,"status":"failed","stage":null,"progress":0.0,"error":"bad status 'Queued'","routing":{},)j"
         R"j("prompt_version":null,"created_at":1700000000400,"updated_at":1700000000401,"stop_request":null,"skipped_stages":[],"fell_short_stages":[]})j"},
    {"job-bad-routing", std::nullopt, "file", "Routing", std::nullopt, kPlainOptions, "done", std::nullopt, 1.0,
     std::nullopt, R"({"write":1})", std::nullopt, 1700000000300, 1700000000301,
     R"j({"id":"job-bad-routing","source_url":null,"source_kind":"file","title":"Routing",)j"
     R"j("duration_ms":null,"options":)j" +
         kDefaultOptions +
         R"j(,"status":"failed","stage":null,"progress":1.0,"error":"invalid type: integer `1`,)j"
         R"j( expected a string at line 1 column 10","routing":{},"prompt_version":null,)j"
         R"j("created_at":1700000000300,"updated_at":1700000000301,"stop_request":null,"skipped_stages":[],"fell_short_stages":[]})j"},
    {"job-duplicate", std::nullopt, std::nullopt, "Twice",
     std::nullopt, R"({"ai_mode":"local","format":"summary","style":"tutorial",
"style":"opinion","density":"low"})",
     "queued", std::nullopt, 1e21, std::nullopt, "{}", std::nullopt, 1700000000200, 1700000000201,
     R"j({"id":"job-duplicate","source_url":null,"source_kind":null,"title":"Twice","duration_ms":null,)j"
     R"j("options":)j" +
         kDefaultOptions +
         R"j(,"status":"failed","stage":null,"progress":1e+21,)j"
         R"j("error":"duplicate field `style` at line 2 column 7","routing":{},"prompt_version":null,)j"
         R"j("created_at":1700000000200,"updated_at":1700000000201,"stop_request":null,"skipped_stages":[],"fell_short_stages":[]})j"},
    {"job-long-array", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     R"(["local","summary","tutorial","low",null,null,null,null,null,null,null,false,"seo","fast",false,"off",null,false,null,null,null,[],"extra"])",
     "queued", std::nullopt, 5e-324, std::nullopt, "{}", std::nullopt, 1700000000100, 1700000000101,
     R"j({"id":"job-long-array","source_url":null,"source_kind":null,"title":null,"duration_ms":null,)j"
     R"j("options":)j" +
         kDefaultOptions +
         R"j(,"status":"failed","stage":null,"progress":5e-324,)j"
         R"j("error":"trailing characters at line 1 column 138","routing":{},"prompt_version":null,)j"
         R"j("created_at":1700000000100,"updated_at":1700000000101,"stop_request":null,"skipped_stages":[],"fell_short_stages":[]})j"},
    {"job-big-number", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     R"({"ai_mode":"local","format":"summary","style":"tutorial","density":"low","target_words":99999999999999999999})",
     "queued", std::nullopt, std::numeric_limits<double>::infinity(), std::nullopt, "{}", std::nullopt, 1700000000090,
     1700000000091,
     R"j({"id":"job-big-number","source_url":null,"source_kind":null,"title":null,"duration_ms":null,)j"
     R"j("options":)j" +
         kDefaultOptions +
         R"j(,"status":"failed","stage":null,"progress":null,"error":"invalid type: floating point `1e+20`,)j"
         R"j( expected u32 at line 1 column 108","routing":{},"prompt_version":null,"created_at":1700000000090,)j"
         R"j("updated_at":1700000000091,"stop_request":null,"skipped_stages":[],"fell_short_stages":[]})j"},
    {"job-lone-surrogate", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     R"({"ai_mode":"local","format":"summary","style":"tutorial","density":"low","model":"\udc00"})", "queued",
     std::nullopt, 0.0, std::nullopt, "{}", std::nullopt, 1700000000080, 1700000000081,
     R"j({"id":"job-lone-surrogate","source_url":null,"source_kind":null,"title":null,"duration_ms":null,)j"
     R"j("options":{"ai_mode":"local","format":"long_form","style":"tutorial","density":"low",)j"
     R"j("language":null,"output_language":null,"model":null,"target_words":null,"extra_instructions":null,)j"
     R"j("focus_keyword":null,"keyword_language":null,"skip_review":false,"content_type":"seo",)j"
     R"j("depth":"fast","first_person":false,"hide_faces":"off","own_video":null,"ai_images":false,)j"
     R"j("screenshot_prompt":null,"brand_voice_id":null,"brand_voice":null,"brand_voice_avoid":[]},)j"
     R"j("status":"failed","stage":null,"progress":0.0,)j"
     R"j("error":"syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: '\"\\udc00' at line 1 column 88",)j"
     R"j("routing":{},"prompt_version":null,"created_at":1700000000080,"updated_at":1700000000081,"stop_request":null,"skipped_stages":[],"fell_short_stages":[]})j"},
    {"job-empty-options", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "{}", "queued", std::nullopt, 0.0,
     std::nullopt, "{}", std::nullopt, 1700000000070, 1700000000071,
     R"j({"id":"job-empty-options","source_url":null,"source_kind":null,"title":null,"duration_ms":null,)j"
     R"j("options":)j" +
         kDefaultOptions +
         R"j(,"status":"failed","stage":null,"progress":0.0,)j"
         R"j("error":"missing field `ai_mode` at line 1 column 2","routing":{},"prompt_version":null,)j"
         R"j("created_at":1700000000070,"updated_at":1700000000071,"stop_request":null,"skipped_stages":[],"fell_short_stages":[]})j"},
    {"job-bad-enum", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     R"({"ai_mode":"local","format":"summary","style":"tutorial","density":"low","depth":"Fast"})", "queued",
     std::nullopt, 0.0, std::nullopt, "{}", std::nullopt, 1700000000060, 1700000000061,
     R"j({"id":"job-bad-enum","source_url":null,"source_kind":null,"title":null,"duration_ms":null,)j"
     R"j("options":)j" +
         kDefaultOptions +
         R"j(,"status":"failed","stage":null,"progress":0.0,"error":"unknown variant `Fast`,)j"
         R"j( expected `thorough` or `fast` at line 1 column 87","routing":{},"prompt_version":null,)j"
         R"j("created_at":1700000000060,"updated_at":1700000000061,"stop_request":null,"skipped_stages":[],"fell_short_stages":[]})j"},
    {"job-deep", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     R"({"ai_mode":"local","format":"summary","style":"tutorial","density":"low","x":)" + std::string(200, '[') +
         std::string(200, ']') + "}",
     "queued", std::nullopt, 0.0, std::nullopt, "{}", std::nullopt, 1700000000050, 1700000000051,
     R"j({"id":"job-deep","source_url":null,"source_kind":null,"title":null,"duration_ms":null,"options":)j" +
         kDefaultOptions +
         R"j(,"status":"failed","stage":null,"progress":0.0,)j"
         R"j("error":"recursion limit exceeded at line 1 column 204","routing":{},"prompt_version":null,)j"
         R"j("created_at":1700000000050,"updated_at":1700000000051,"stop_request":null,"skipped_stages":[],"fell_short_stages":[]})j"},
};

// Joins the temporary database to the command layer: rows go in by SQL, around the queue, because
// many of them hold text the typed calls could not produce, and come out through the same named
// command a caller would use.
class ListReply : public JobsTest {
protected:
    void SetUp() override {
        // Has to run first, since the base creates the queue that the state shares below.
        JobsTest::SetUp();
        state.queue = queue;
        state.data_dir = dir.path();
    }

    // Writes one row as it is, with no check of its content. An assertion that fails in here
    // leaves this helper but not the calling test, which then goes on and also fails on the reply.
    void store(const StoredRow& r) {
        auto conn = db.connect();
        ASSERT_TRUE(conn.ok()) << conn.error().debug();
        // Names just the columns a case controls. The stop request and the two stage lists are
        // left to the table's defaults, which is why every expected object ends with null and two
        // empty arrays.
        auto st = conn.value().prepare(
            "INSERT INTO jobs (id, source_url, source_kind, title, duration_ms, options_json, status, stage, "
            "progress, error, routing_json, prompt_version, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
        ASSERT_TRUE(st.ok()) << st.error().debug();
        // The numbers follow the placeholders and the column list above. An empty optional must
        // bind as NULL and not as empty text, or the least row would list "" where null is
        // expected.
        st.value()
            .bind(1, r.id)
            .bind(2, r.source_url)
            .bind(3, r.source_kind)
            .bind(4, r.title)
            .bind(5, r.duration_ms)
            .bind(6, r.options_json)
            .bind(7, r.status)
            .bind(8, r.stage)
            .bind(9, r.progress)
            .bind(10, r.error)
            .bind(11, r.routing_json)
            .bind(12, r.prompt_version)
            .bind(13, r.created_at)
            .bind(14, r.updated_at);
        // Binding alone stores nothing; the row exists once the statement has run, and insertion
        // order then settles ties in created_at.
        auto ran = st.value().run();
        ASSERT_TRUE(ran.ok()) << ran.error().debug();
    }

    // Empties the table so that one test can try many small lists on the same database without
    // opening a new one each time.
    void remove_all() {
        auto conn = db.connect();
        ASSERT_TRUE(conn.ok()) << conn.error().debug();
        auto gone = conn.value().exec("DELETE FROM jobs");
        ASSERT_TRUE(gone.ok()) << gone.error().debug();
    }

    // Runs the command by name with an empty argument object, so lookup, reading and writing are
    // covered together. It checks nothing itself: the caller gets the reply, whose body holds the
    // text and whose kind tells success from failure.
    commands::Reply list() {
        return commands::dispatch_sync(registry, &state, "list_jobs", "{}");
    }

    // Built once for each test and used again by repeated calls to list().
    commands::Registry registry = commands::build_registry();
    AppState state;
};

}  // namespace

// Builds the whole expected reply from the table, stores the rows, and then checks two ways of
// getting at them: the command's text as one piece, and the typed jobs written out one at a time.
TEST_F(ListReply, EveryShapeOfRowGivesItsExactText) {
    // Stored in the table's order but for the tie, whose later row must come first.
    std::string expected = "[";
    for (const StoredRow& r : kRows) {
        // The opening bracket alone has size 1, so the comma goes in front of every element but
        // the first.
        if (expected.size() > 1) expected += ',';
        expected += r.listed;
    }
    expected += ']';
    store(kRows[0]);
    store(kRows[1]);
    // Rows 2 and 3 share created_at 1700000000700. Row 3 is stored before row 2, so row 2 is the
    // later insertion and must be listed first, as the table has it.
    store(kRows[3]);
    store(kRows[2]);
    // The remaining rows go in newest first, so simply listing the latest insertion first would
    // turn them round; the reply must really follow created_at.
    for (std::size_t i = 4; i < std::size(kRows); ++i) store(kRows[i]);

    auto reply = list();
    // A failed command ends the test here and shows its body instead of a long text difference.
    ASSERT_EQ(reply.kind, commands::Reply::Kind::ok) << reply.body;
    // One comparison covers the order, the separators and the absence of stray blanks as well as
    // the rows themselves.
    EXPECT_EQ(reply.body, expected);

    // The same rows by the typed route. Rows that cannot be read must appear here too, as failed
    // jobs and not as gaps or as an error of the whole call.
    auto jobs = db.list_jobs();
    ASSERT_TRUE(jobs.ok());
    // Guards the loop below, which indexes the jobs by the table's places.
    ASSERT_EQ(jobs.value().size(), std::size(kRows));
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        // Both routes have to give the same bytes for a job, so a change to the format must be
        // made in each of them. The id tells which row differs.
        EXPECT_EQ(model::to_text(jobs.value()[i]), kRows[i].listed) << kRows[i].id;
    }
}

TEST_F(ListReply, NoJobsAndOneJob) {
    // An empty table gives an empty array, not null and not an error.
    EXPECT_EQ(list().body, "[]");
    store(kRows[0]);
    // A single row must come without a comma on either side.
    EXPECT_EQ(list().body, "[" + kRows[0].listed + "]");
}

// The list reads each row into the room of the row before: every row must
// show as itself whatever row came before it, both when the table is read
// in its stored order and when it has to be read again sorted.
TEST_F(ListReply, EachRowShowsAsItselfWhateverRowCameBefore) {
    // The 15 rows make 105 pairs. Each is tried in both storing orders except the one tie, which
    // gives 209 lists of two.
    const std::size_t n = std::size(kRows);
    for (std::size_t i = 0; i < n; ++i) {
        // Starting behind i makes row i the newer of the two, or the first of a tie, so it is the
        // one expected first. A value left over from it would show in row j: after the plain job,
        // the least row would carry a title where null belongs.
        for (std::size_t j = i + 1; j < n; ++j) {
            // True for one pair, rows 2 and 3. There insertion order decides the listing, so just
            // one storing order fits the expected text.
            const bool tie = kRows[i].created_at == kRows[j].created_at;
            // False stores the older row first, so insertion order and created_at agree; true
            // makes them disagree, and the list has to be sorted.
            for (bool newer_stored_first : {false, true}) {
                // On a tie the later row is listed first.
                if (tie && newer_stored_first) continue;
                // Without this the rows of the pair before would still be listed.
                remove_all();
                store(newer_stored_first ? kRows[i] : kRows[j]);
                store(newer_stored_first ? kRows[j] : kRows[i]);
                // An expectation and not an assertion, so one bad pair does not hide the others;
                // the message gives both ids and the storing order.
                EXPECT_EQ(list().body, "[" + kRows[i].listed + "," + kRows[j].listed + "]")
                    << kRows[i].id << " then " << kRows[j].id << (newer_stored_first ? ", stored in that order" : "");
            }
        }
    }
}

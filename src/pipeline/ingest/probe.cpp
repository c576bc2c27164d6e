/*
 * Finds out what a job's source is and records it for the later stages. run picks ffprobe for a
 * file or yt-dlp for a link, and the matching parser reduces the program's JSON to a SourceInfo,
 * filling gaps with defaults where it can. Titles are then cleaned, live streams refused,
 * source.json written and the job's title and duration stored in the database, in that order.
 * write_json and read_json are two halves of one format, so their keys must change together.
 * Failures carry a kind: fatal ones end the job's attempt for good, transient ones may be tried
 * again.
 */
#include "pipeline/ingest/probe.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <map>

#include "jobs/runner.hpp"
#include "pipeline/mod.hpp"
#include "proc/mod.hpp"
#include "pipeline/ingest/transcript.hpp"
#include "pipeline/ingest/transcript_json.hpp"
#include "util/json.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/shown.hpp"

namespace clipwren::pipeline {

// With --ignore-config a yt-dlp configuration on the machine cannot change what is printed or
// written. With --no-playlist a link that names both a video and a playlist yields the video
// alone, which parse_ytdlp_json relies on when it reads the root object as one video.
std::vector<std::string> ytdlp_base_args() { return {"--ignore-config", "--no-exec", "--no-playlist", "--no-warnings"}; }

bool is_web_link(std::string_view link) { return link.starts_with("http://") || link.starts_with("https://"); }

namespace {

// One group of phrases that share an answer. The phrases must be lower case, because they are
// searched for in text that has already been lowered. The views point at string literals, so they
// stay valid for the whole run.
struct ErrorRow {
    std::vector<std::string_view> phrases;
    bool transient;
    std::string_view message;
};

// The order of the rows matters, as the first match wins. "Unable to download webpage: HTTP Error
// 429" matches both the fourth and the fifth row and must get the rate-limit message, so the broad
// network phrases stay last.
const std::vector<ErrorRow>& error_rows() {
    static const std::vector<ErrorRow> rows = {
        {{"private video", "sign in to confirm your age", "members-only", "login required"},
         false,
         "This video is private or needs you to be signed in, so Clipwren can't access it."},
        {{"video unavailable", "this video is not available", "has been removed"},
         false,
         "This video is unavailable or has been removed."},
        {{"unsupported url"}, false, "This link isn't a video page Clipwren can read. Try the direct video URL."},
        {{"http error 429", "too many requests"}, true, "The site is rate-limiting requests. Retrying shortly."},
        {{"unable to download", "timed out", "temporary failure", "connection"},
         true,
         "Couldn't reach the video site. Check your internet connection."},
    };
    return rows;
}

}  // namespace

// Searches the whole error text for a known phrase, and otherwise quotes its last line. An
// unrecognised failure counts as transient, so it may be tried again.
YtdlpFailure classify_ytdlp_error(std::string_view stderr_text) {
    const std::string lower = unicode::to_lower(stderr_text);
    for (const auto& row : error_rows()) {
        for (auto phrase : row.phrases) {
            if (lower.find(phrase) != std::string::npos) return {row.transient, std::string(row.message)};
        }
    }
    // The last line of the text as given: a final line ending starts no new line.
    std::string_view text = stderr_text;
    std::string_view line;
    if (text.empty()) {
        line = "unknown error";
    } else {
        // back() needs a non-empty view, which the branch above ensures. For "a\nb\r\n" the line
        // feed and then the carriage return are cut, leaving "a\nb", and the line shown is "b".
        std::string_view body = text;
        if (body.back() == '\n') {
            body.remove_suffix(1);
            if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
        }
        // Without a line feed the whole text is the last line. A text that is just "\n" has become
        // empty by now, so the message ends after its colon.
        std::size_t nl = body.rfind('\n');
        line = nl == std::string_view::npos ? body : body.substr(nl + 1);
    }
    return {true, "The video downloader failed: " + std::string(line)};
}

// Keeps the sentence and turns the transient flag into the kind of stage error.
StageError friendly_ytdlp_error(std::string_view stderr_text) {
    auto f = classify_ytdlp_error(stderr_text);
    return f.transient ? StageError::transient(std::move(f.message)) : StageError::fatal(std::move(f.message));
}

}  // namespace clipwren::pipeline

namespace clipwren::pipeline::ingest::probe {

namespace tx = pipeline::ingest::transcript;

// -J makes yt-dlp print one JSON document describing the video instead of downloading it.
std::vector<std::string> probe_args(std::string_view link) {
    auto args = ytdlp_base_args();
    args.emplace_back("-J");
    // Whatever the link says, it is never read as an option.
    args.emplace_back("--");
    // The link has to stay last: an option placed after "--" would be taken for another link.
    args.emplace_back(link);
    return args;
}

// --- source.json ---------------------------------------------------------------

std::string SourceInfo::write_json() const {
    using oj = nlohmann::ordered_json;
    // An absent value is written as null, so every key is present in the file whatever was found.
    auto opt = [](const std::optional<std::string>& s) { return s ? oj(*s) : oj(nullptr); };
    // ordered_json keeps the keys in the order they are assigned; the plain json type would sort
    // them by name.
    oj root;
    root["title"] = title;
    root["duration_ms"] = duration_ms;
    root["uploader"] = opt(uploader);
    root["language"] = opt(language);
    oj chs = oj::array();
    for (const auto& c : chapters) {
        oj jc;
        jc["start_ms"] = c.start_ms;
        jc["end_ms"] = c.end_ms;
        jc["title"] = c.title;
        chs.push_back(std::move(jc));
    }
    root["chapters"] = std::move(chs);
    root["subtitle_langs"] = subtitle_langs;
    root["auto_caption_langs"] = auto_caption_langs;
    root["webpage_url"] = opt(webpage_url);
    root["is_live"] = is_live;
    // Text that is not valid UTF-8 would make dump throw by default; with this handler the bad
    // bytes become U+FFFD. The false argument leaves letters outside ASCII as they are instead of
    // escaping them.
    return root.dump(2, ' ', false, oj::error_handler_t::replace);
}

namespace {

using json::Error;
using json::Reader;
using json::Value;


// Shared by the three text fields that write_json may write as null.
Result<void, Error> read_opt_string(const Reader& r, const Value& v, std::optional<std::string>& out) {
    CW_TRY_ASSIGN(out, json::read_optional<std::string>(r, v, json::read_string));
    return ok_v;
}

// Ties each key of a chapter object to the code that fills its member. The names must match those
// that write_json puts in the "chapters" list.
const json::Field<Chapter> kChapterFields[] = {
    {{"start_ms", true, true},
     [](const Reader& r, const Value& v, Chapter& c) -> Result<void, Error> {
         CW_TRY_ASSIGN(c.start_ms, json::read_i64(r, v));
         return ok_v;
     }},
    {{"end_ms", true, true},
     [](const Reader& r, const Value& v, Chapter& c) -> Result<void, Error> {
         CW_TRY_ASSIGN(c.end_ms, json::read_i64(r, v));
         return ok_v;
     }},
    {{"title", true, true},
     [](const Reader& r, const Value& v, Chapter& c) -> Result<void, Error> {
         CW_TRY_ASSIGN(c.title, json::read_string(r, v));
         return ok_v;
     }},
};

Result<void, Error> read_chapter(const Reader& r, const Value& v, Chapter& c) {
    return json::read_record(r, v, "Chapter", kChapterFields, c);
}

// The reading side of write_json: a field added there needs an entry here to survive being stored
// and loaded. The chapters entry hands each list item to read_chapter.
const json::Field<SourceInfo> kSourceFields[] = {
    {{"title", true, true},
     [](const Reader& r, const Value& v, SourceInfo& s) -> Result<void, Error> {
         CW_TRY_ASSIGN(s.title, json::read_string(r, v));
         return ok_v;
     }},
    {{"duration_ms", true, true},
     [](const Reader& r, const Value& v, SourceInfo& s) -> Result<void, Error> {
         CW_TRY_ASSIGN(s.duration_ms, json::read_i64(r, v));
         return ok_v;
     }},
    {{"uploader", false, true},
     [](const Reader& r, const Value& v, SourceInfo& s) { return read_opt_string(r, v, s.uploader); }},
    {{"language", false, true},
     [](const Reader& r, const Value& v, SourceInfo& s) { return read_opt_string(r, v, s.language); }},
    {{"chapters", true, true},
     [](const Reader& r, const Value& v, SourceInfo& s) -> Result<void, Error> {
         CW_TRY_ASSIGN(s.chapters, tx::read_list<Chapter>(r, v, read_chapter));
         return ok_v;
     }},
    {{"subtitle_langs", true, true},
     [](const Reader& r, const Value& v, SourceInfo& s) -> Result<void, Error> {
         CW_TRY_ASSIGN(s.subtitle_langs, json::read_string_list(r, v));
         return ok_v;
     }},
    {{"auto_caption_langs", false, false},
     [](const Reader& r, const Value& v, SourceInfo& s) -> Result<void, Error> {
         CW_TRY_ASSIGN(s.auto_caption_langs, json::read_string_list(r, v));
         return ok_v;
     }},
    {{"webpage_url", false, true},
     [](const Reader& r, const Value& v, SourceInfo& s) { return read_opt_string(r, v, s.webpage_url); }},
    {{"is_live", true, true},
     [](const Reader& r, const Value& v, SourceInfo& s) -> Result<void, Error> {
         CW_TRY_ASSIGN(s.is_live, json::read_bool(r, v));
         return ok_v;
     }},
};

}  // namespace

// The record is built in a local and returned only once each field has been read, so a failure
// gives the problem text and never a half-filled SourceInfo.
Result<SourceInfo, std::string> SourceInfo::read_json(std::string_view bytes) {
    auto r = json::read_text<SourceInfo>(bytes, [](const Reader& rd, const Value& v) -> json::JsonResult<SourceInfo> {
        SourceInfo s;
        CW_TRY(json::read_record(rd, v, "SourceInfo", kSourceFields, s));
        return s;
    });
    if (!r.ok()) return err(r.error().text());
    return std::move(r).value();
}

// --- program output --------------------------------------------------------------

namespace {

// The last member of that name in an object (later members win, as in a map).
const Value* member(const Value& obj, std::string_view key) {
    // A value that is not an object simply has no members, so callers can look up keys in a list
    // item or the root without checking its kind first. The pointer returned refers into obj and
    // must not outlive it.
    if (!obj.is_object()) return nullptr;
    const Value* found = nullptr;
    for (const auto& m : obj.members()) {
        if (m.key == key) found = &m.value;
    }
    return found;
}

// Accepts any JSON number, since a time may be printed as 12 or as 12.5. A missing value, null or
// a number inside a string gives none.
std::optional<double> number(const Value* v) {
    if (v == nullptr) return std::nullopt;
    switch (v->kind()) {
        case Value::Kind::integer: return static_cast<double>(v->as_int());
        case Value::Kind::unsigned_integer: return static_cast<double>(v->as_uint());
        case Value::Kind::floating: return v->as_double();
        default: return std::nullopt;
    }
}

// A missing member and one of another kind both give none, so callers need a single default for
// either case.
std::optional<std::string> string(const Value* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
}

// 12.5 seconds become 12500 ms.
int64_t seconds_to_ms(double s) { return text::round_ms(s * 1000.0); }

// Keys of an object whose values are non-empty lists, sorted by bytes.
std::vector<std::string> caption_langs(const Value* v, bool skip_live_chat) {
    // Going through a map settles repeated keys before the lists are looked at: with "en" given
    // first with tracks and then with an empty list, the last one counts and "en" is left out.
    std::vector<std::string> out;
    if (v == nullptr || !v->is_object()) return out;
    std::map<std::string, const Value*> last;
    for (const auto& m : v->members()) last[m.key] = &m.value;
    for (const auto& [key, value] : last) {
        // yt-dlp lists a stream's chat replay among the subtitles under this key, and it is not a
        // caption track.
        if (skip_live_chat && key == "live_chat") continue;
        if (value->is_array() && !value->items().empty()) out.push_back(key);
    }
    return out;  // std::map keeps byte order
}

// yt-dlp's reader of plain web pages numbers the videos it finds on a page,
// in the title (" (1)") and in the id ("watch-1"); the page's own title is
// the video's. Titles from any other site stay as they are.
std::string without_entry_number(std::string title, std::string_view extractor, std::string_view id) {
    // The number goes only when title and id agree on it: "Talk (2)" with the id "page-2" becomes
    // "Talk", while "Talk (2024)" with the id "page-1" is kept.
    if (extractor != "HTML5MediaEmbed" && extractor != "Generic") return title;
    std::size_t open = title.rfind(" (");
    if (open == std::string::npos || !title.ends_with(")")) return title;
    // The text between the brackets. In "Talk (2)" the title has 8 characters and open is 4, so
    // one character is taken from position 6. The closing bracket checked above keeps the length
    // from going below zero.
    std::string_view n = std::string_view(title).substr(open + 2, title.size() - open - 3);
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return title;
    if (!id.ends_with("-" + std::string(n))) return title;
    title.resize(open);
    // A title that was nothing but the number gets the same name as a video without a title.
    return title.empty() ? "Untitled video" : title;
}

}  // namespace

// Fails only when the text is not JSON. A missing field or one of an unexpected kind falls back to
// a default, so a site that reports little still gives a usable SourceInfo.
Result<SourceInfo, std::string> parse_ytdlp_json(std::string_view stdout_text) {
    auto parsed = json::parse(stdout_text);
    if (!parsed.ok()) return err("unexpected yt-dlp output: " + parsed.error().text());
    const Value& root = parsed.value();
    SourceInfo info;
    info.title = without_entry_number(string(member(root, "title")).value_or("Untitled video"),
                                      string(member(root, "extractor_key")).value_or(""),
                                      string(member(root, "id")).value_or(""));
    // A video without a stated duration gets 0, which stands for unknown.
    info.duration_ms = seconds_to_ms(number(member(root, "duration")).value_or(0.0));
    if (const Value* chapters = member(root, "chapters"); chapters != nullptr && chapters->is_array()) {
        for (const auto& c : chapters->items()) {
            auto start = number(member(c, "start_time"));
            auto end = number(member(c, "end_time"));
            auto title = string(member(c, "title"));
            // A chapter that lacks its start, end or title is left out and the others are kept in
            // their order.
            if (start && end && title) info.chapters.push_back({seconds_to_ms(*start), seconds_to_ms(*end), *title});
        }
    }
    info.subtitle_langs = caption_langs(member(root, "subtitles"), true);
    info.auto_caption_langs = caption_langs(member(root, "automatic_captions"), false);
    info.uploader = string(member(root, "uploader"));
    info.language = string(member(root, "language"));
    info.webpage_url = string(member(root, "webpage_url"));
    // Only a JSON true counts. A missing member or null, which yt-dlp prints when it does not
    // know, means not live.
    const Value* live = member(root, "is_live");
    info.is_live = live != nullptr && live->kind() == Value::Kind::boolean && live->as_bool();
    return info;
}

// Here the lack of a video stream is an error, while a missing duration or title is not.
Result<SourceInfo, std::string> parse_ffprobe_json(std::string_view stdout_text, std::string_view fallback) {
    auto parsed = json::parse(stdout_text);
    if (!parsed.ok()) return err("unexpected ffprobe output: " + parsed.error().text());
    const Value& root = parsed.value();
    const Value* streams = member(root, "streams");
    bool has_video = false;
    if (streams != nullptr && streams->is_array()) {
        has_video = std::any_of(streams->items().begin(), streams->items().end(), [](const Value& s) {
            return string(member(s, "codec_type")) == std::optional<std::string>("video");
        });
    }
    // Refuses sound-only files here, before later stages look for pictures in them.
    if (!has_video) return err(std::string("this file has no video track"));
    SourceInfo info;
    const Value* format = member(root, "format");
    if (format != nullptr) {
        // ffprobe prints the duration as text, such as "12.345000", so it is parsed from a string;
        // that example gives 12345 ms. If it is missing or unreadable, duration_ms stays 0.
        if (auto d = string(member(*format, "duration"))) {
            if (auto secs = text::parse_decimal(*d)) info.duration_ms = seconds_to_ms(*secs);
        }
    }
    const Value* tags = format == nullptr ? nullptr : member(*format, "tags");
    // A title stored in the file's own tags comes before the one made from the file name.
    info.title = string(tags == nullptr ? nullptr : member(*tags, "title")).value_or(std::string(fallback));
    return info;
}

// "/videos/clip.final.mp4" gives "clip.final": trailing slashes go first, then the folders, then
// the last extension.
std::string fallback_title(std::string_view path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    std::size_t slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // The path "/" ends up here with an empty name, because the loop above leaves its single slash
    // in place.
    if (name.empty() || name == "." || name == ".." || name == "/") return "Video";
    std::size_t dot = name.rfind('.');
    // A dot in first place belongs to the name, so ".clip" stays whole instead of turning into an
    // empty title.
    std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    // A name that is not UTF-8 (a camera's, a stick's in another character set) shows its odd bytes as U+FFFD.
    return text::lossy_utf8(stem);
}

std::optional<SourceInfo> read_source(const std::filesystem::path& dir) {
    auto bytes = files::read_bytes(dir / "source.json");
    if (!bytes.ok()) return std::nullopt;
    auto info = SourceInfo::read_json(bytes.value());
    if (!info.ok()) return std::nullopt;
    return std::move(info).value();
}

// The whole file must be readable, so a bad field elsewhere hides the duration too. An unknown
// duration comes back as 0 and not as none, and callers have to check for both.
std::optional<int64_t> stored_duration_ms(const std::filesystem::path& dir) {
    auto info = read_source(dir);
    if (!info) return std::nullopt;
    return info->duration_ms;
}

// "-v error" limits ffprobe's messages to real errors, which run quotes when the file cannot be
// read.
std::vector<std::string> ffprobe_args(const std::filesystem::path& file) {
    return {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", proc::ffmpeg_file_arg(file)};
}

// Each early return before the write leaves the project folder and the database as they were.
Result<void, StageError> run(PipelineRunner& runner, StageCtx& ctx) {
    const auto& job = ctx.job;
    if (!job.source_url) return err(StageError::fatal("job has no source"));
    const std::string& source = *job.source_url;
    const bool file = job.source_kind == jobs::model::SourceKind::file;
    // Checked before any program is looked up or started, so nothing but a web link reaches
    // yt-dlp.
    if (!file && !is_web_link(source)) return err(StageError::fatal(std::string(kNotAWebLink)));

    CW_TRY_ASSIGN(auto program, runner.require(file ? sidecar::Sidecar::ffprobe : sidecar::Sidecar::yt_dlp));
    proc::RunOpts opts{program, {}, true};
    if (file) {
        opts.args = ffprobe_args(source);
    } else {
        opts.args = probe_args(source);
    }
    // The lines are ignored as they arrive, because the JSON can be parsed only as a whole once
    // the program has ended.
    CW_TRY_ASSIGN(auto out, proc::run(ctx, opts, [](std::string_view) {}));
    // A file that ffprobe rejects will not improve by waiting, so that is fatal. For a link the
    // error text decides whether another attempt makes sense.
    if (!out.success) {
        if (file) return err(StageError::fatal("could not read this file as a video: " + out.stderr));
        return err(friendly_ytdlp_error(out.stderr));
    }
    auto parsed = file ? parse_ffprobe_json(out.stdout, fallback_title(source)) : parse_ytdlp_json(out.stdout);
    if (!parsed.ok()) return err(StageError::fatal(parsed.error()));
    SourceInfo info = std::move(parsed).value();
    // The titles are shown and published from here on.
    info.title = shown::title(info.title);
    for (auto& c : info.chapters) c.title = shown::title(c.title);
    // Stands before the write, so a stream that is still running leaves no source.json from this
    // attempt.
    if (info.is_live) return err(StageError::fatal("live streams can't be processed until they have ended"));

    auto written = files::write_bytes(ctx.dir / "source.json", info.write_json());
    if (!written.ok()) return err(StageError::fatal(written.error()));
    // The file is written first. If the database then fails, the error is transient and the next
    // attempt probes again and writes source.json anew.
    auto stored = ctx.db.set_job_metadata(job.id, info.title, info.duration_ms);
    if (!stored.ok()) return err(StageError::transient(stored.error().text()));
    ctx.report(1.0, info.title);
    return ok_v;
}

}  // namespace clipwren::pipeline::ingest::probe

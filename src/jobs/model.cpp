/*
 * Turns jobs, their options and their routing into JSON and back, and holds small rules beside
 * that: which status changes are allowed, which kind of source a link is, where a new job's tasks
 * run. Writing has two paths that must agree in members and order: to_json builds a tree, while
 * append streams text for to_text. Reading stored text tries a strict scanner first and falls back
 * to the full reader, which takes more forms and words the errors. Job::assign runs both readings
 * for a stored row, reusing the job it fills; Job::try_from wraps it for a row that must be sound.
 */
#include "jobs/model.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "util/json_scan.hpp"
#include "util/unicode.hpp"

namespace clipwren::jobs::model {


// --- enumerations and routing ------------------------------------------------

bool transition_allowed(JobStatus from, JobStatus to) {
    using S = JobStatus;
    // Done and cancelled are final, and no status may change to itself. A running job may go to
    // any other status, back to queued included, while a paused or failed one has to be queued
    // again before it can run.
    switch (from) {
        case S::queued: return to == S::running || to == S::paused || to == S::cancelled;
        case S::running: return to != S::running;
        case S::paused:
        case S::failed: return to == S::queued || to == S::cancelled;
        case S::done:
        case S::cancelled: return false;
    }
    // Reached only when `from` holds a value that is none of the enumerators above; such a change
    // is refused.
    return false;
}

// The domains are looked for anywhere in the link, so subdomains and links without a scheme are
// recognised too. The first match in the order below wins, and a link with none of them, the empty
// one included, counts as direct.
SourceKind detect_url(std::string_view link) {
    std::string lower(link);
    // Only A to Z are lowered, whatever the locale; other bytes stay as they are.
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto has = [&](std::string_view domain) { return lower.find(domain) != std::string::npos; };
    if (has("youtube.com") || has("youtu.be")) return SourceKind::youtube;
    if (has("vimeo.com")) return SourceKind::vimeo;
    if (has("loom.com")) return SourceKind::loom;
    return SourceKind::direct;
}

// Entries go in one by one because find relies on entries_ being in name order with each name held
// once. The list may therefore come in any order, and a repeated name keeps its last value.
Routing::Routing(std::initializer_list<value_type> entries) {
    entries_.reserve(entries.size());
    for (const auto& [name, value] : entries) insert_or_assign(name, value);
}

// Gives the first entry whose name is not less than `name`, or the end. That entry may carry a
// different name, so callers compare before they use it. Being a template, it serves both const
// and mutable entries.
template <class Entries>
auto Routing::lower_bound(Entries& entries, std::string_view name) {
    // Stored maps come in name order: a new last entry is the common case.
    if (entries.empty() || std::string_view(entries.back().first) < name) return entries.end();
    return std::lower_bound(entries.begin(), entries.end(), name,
                            [](const value_type& e, std::string_view n) { return std::string_view(e.first) < n; });
}

// With only "outline" and "write" stored, a search for "segment" lands on "write"; the name
// comparison turns that into end().
Routing::const_iterator Routing::find(std::string_view name) const {
    auto it = lower_bound(entries_, name);
    return it != end() && it->first == name ? it : end();
}

// Unlike operator[], this throws std::out_of_range for a missing name and leaves the map as it is.
const std::string& Routing::at(std::string_view name) const {
    auto it = find(name);
    if (it == end()) throw std::out_of_range("no route for " + std::string(name));
    return it->second;
}

// A missing name is added with an empty value. The reference points into a vector, so a later
// insertion can leave it dangling: use it before adding another name.
std::string& Routing::operator[](std::string_view name) {
    if (entries_.empty() || std::string_view(entries_.back().first) < name) {
        return entries_.emplace_back(std::string(name), std::string()).second;
    }
    auto it = lower_bound(entries_, name);
    // Inserting at the lower bound keeps the name order; the comparison prevents a second entry
    // for a name already there.
    if (it == entries_.end() || it->first != name) it = entries_.emplace(it, std::string(name), std::string());
    return it->second;
}

// The tasks a new job's map routes: the usual size of a stored one.
constexpr std::size_t kRoutedTasks = 5;

// Cloud mode sends all five tasks out. Hybrid keeps transcribe and describe_frames local and sends
// the three others to the cloud; in any other mode everything is local.
Routing default_routing(AiMode mode) {
    const bool cloud = mode == AiMode::cloud;
    const bool hybrid = mode == AiMode::hybrid;
    auto where = [](bool remote) { return std::string(remote ? "cloud" : "local"); };
    Routing r;
    r.reserve(kRoutedTasks);
    // The order of these lines does not show in the result: each name is put in its sorted place,
    // so the map runs describe_frames, outline, segment, transcribe, write.
    r["transcribe"] = where(cloud);
    r["describe_frames"] = where(cloud);
    r["segment"] = where(cloud || hybrid);
    r["outline"] = where(cloud || hybrid);
    r["write"] = where(cloud || hybrid);
    return r;
}

// --- sanitising -------------------------------------------------------------

namespace {

// Folds empty text into "no value", so that later code has one case to test for instead of two.
std::optional<std::string> non_empty(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

// White space runs become one space, the ends are trimmed, then the text is
// cut to `limit` code points.
std::optional<std::string> clean(const std::optional<std::string>& text, std::size_t limit) {
    // The cut comes after the joining, so `limit` counts the collapsed text: two words "red" and
    // "car" with any spacing between them and a limit of 5 give "red c". Text of nothing but white
    // space ends as no value.
    if (!text) return std::nullopt;
    std::string joined;
    for (std::string_view piece : unicode::split_white_space(*text)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return non_empty(unicode::take_chars(joined, limit));
}

}  // namespace

// Consumes the object it is called on; only the returned options may be used afterwards.
JobOptions JobOptions::sanitised() && {
    JobOptions o = std::move(*this);
    if (o.extra_instructions) {
        // Instructions are only trimmed at the ends and cut to 2000 code points, so their inner
        // line breaks survive; the two fields below have theirs collapsed to single spaces by
        // clean().
        o.extra_instructions = non_empty(unicode::take_chars(unicode::trim(*o.extra_instructions), 2000));
    }
    o.focus_keyword = clean(o.focus_keyword, 100);
    o.screenshot_prompt = clean(o.screenshot_prompt, 400);
    return o;
}

// --- writing ----------------------------------------------------------------

namespace {

// A missing value is written as null and not left out, so the object has the same members whatever
// is set.
nlohmann::ordered_json opt(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

template <class E>
nlohmann::ordered_json name_of(E e) {
    return nlohmann::ordered_json(std::string(as_str(e)));
}

template <class E>
nlohmann::ordered_json opt_name(const std::optional<E>& e) {
    return e ? name_of(*e) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// An ordered_json keeps the order of insertion, so the order of these lines is the order of the
// output. Keep it the same as in append and in kOptionMembers.
nlohmann::ordered_json to_json(const JobOptions& o) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["ai_mode"] = name_of(o.ai_mode);
    j["format"] = name_of(o.format);
    j["style"] = name_of(o.style);
    j["density"] = name_of(o.density);
    j["language"] = opt(o.language);
    j["output_language"] = opt(o.output_language);
    j["model"] = opt(o.model);
    j["target_words"] = o.target_words ? nlohmann::ordered_json(*o.target_words) : nlohmann::ordered_json(nullptr);
    j["extra_instructions"] = opt(o.extra_instructions);
    j["focus_keyword"] = opt(o.focus_keyword);
    j["keyword_language"] = opt(o.keyword_language);
    j["skip_review"] = o.skip_review;
    j["content_type"] = name_of(o.content_type);
    j["depth"] = name_of(o.depth);
    j["first_person"] = o.first_person;
    j["hide_faces"] = name_of(o.hide_faces);
    j["own_video"] = o.own_video ? nlohmann::ordered_json(*o.own_video) : nlohmann::ordered_json(nullptr);
    j["ai_images"] = o.ai_images;
    j["screenshot_prompt"] = opt(o.screenshot_prompt);
    j["brand_voice_id"] = opt(o.brand_voice_id);
    j["brand_voice"] = opt(o.brand_voice);
    // Set to an array before the loop, so that an empty list comes out as [] even though nothing
    // is pushed.
    j["brand_voice_avoid"] = nlohmann::ordered_json::array();
    for (const auto& w : o.brand_voice_avoid) j["brand_voice_avoid"].push_back(w);
    return j;
}

nlohmann::ordered_json to_json(const Job& job) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = job.id;
    j["source_url"] = opt(job.source_url);
    j["source_kind"] = opt_name(job.source_kind);
    j["title"] = opt(job.title);
    j["duration_ms"] = job.duration_ms ? nlohmann::ordered_json(*job.duration_ms) : nlohmann::ordered_json(nullptr);
    j["options"] = to_json(job.options);
    j["status"] = name_of(job.status);
    j["stage"] = opt_name(job.stage);
    // JSON has no form for NaN or infinity, so such a progress becomes null.
    j["progress"] = std::isfinite(job.progress) ? nlohmann::ordered_json(job.progress) : nlohmann::ordered_json(nullptr);
    j["error"] = opt(job.error);
    // Starts as an object, so a job without routes gives {} and not null.
    nlohmann::ordered_json routing = nlohmann::ordered_json::object();
    for (const auto& [k, v] : job.routing) routing[k] = v;
    j["routing"] = std::move(routing);
    j["prompt_version"] = opt(job.prompt_version);
    j["created_at"] = job.created_at;
    j["updated_at"] = job.updated_at;
    j["stop_request"] = opt(job.stop_request);
    j["skipped_stages"] = nlohmann::ordered_json::array();
    for (Stage s : job.skipped_stages) j["skipped_stages"].push_back(name_of(s));
    j["fell_short_stages"] = nlohmann::ordered_json::array();
    for (Stage s : job.fell_short_stages) j["fell_short_stages"].push_back(name_of(s));
    return j;
}

namespace {

// Writes one object member after another, compactly.
class ObjectWriter {
public:
    explicit ObjectWriter(json::TextOut& out) : out_(out) {}
    // Call once, after the last member. If no member was written, the opening brace is still owed
    // and is written here, which gives {}.
    void end() {
        if (first_) out_.raw('{');
        out_.raw('}');
    }

    // The brace or separator, the quoted name and the colon in one piece of
    // a length known here: the list writes some forty a job. Member names
    // are plain ASCII literals.
    template <std::size_t N>
    json::TextOut& key(const char (&k)[N]) {
        // N counts the literal's closing zero, so the name itself has N - 1 bytes and the piece N
        // + 3: the brace or comma, a quote, the name, a quote, a colon. For "id", N is 3 and the
        // piece is the six bytes {"id": with the second quote at index 4 and the colon at 5.
        char piece[N + 3] = {first_ ? '{' : ',', '"'};
        std::memcpy(piece + 2, k, N - 1);
        piece[N + 1] = '"';
        piece[N + 2] = ':';
        first_ = false;
        out_.template raw_fixed<N + 3>(piece);
        return out_;
    }
    template <std::size_t N>
    void null(const char (&k)[N]) { key(k).template raw_fixed<4>("null"); }
    template <std::size_t N>
    void text(const char (&k)[N], std::string_view v) { key(k).string(v); }
    template <std::size_t N>
    void opt_text(const char (&k)[N], const std::optional<std::string>& v) {
        if (v) {
            text(k, *v);
        } else {
            null(k);
        }
    }
    template <std::size_t N>
    void boolean(const char (&k)[N], bool b) {
        // The number given to raw_fixed has to equal the length of the word, 4 for true and 5 for
        // false.
        if (b) {
            key(k).template raw_fixed<4>("true");
        } else {
            key(k).template raw_fixed<5>("false");
        }
    }
    template <std::size_t N, class E>
    void name(const char (&k)[N], E e) {
        // Only for enumeration names, which come from as_str; free text goes through text() and
        // its string() call.
        key(k).plain_string(as_str(e));
    }
    template <std::size_t N, class E>
    void opt_name(const char (&k)[N], const std::optional<E>& e) {
        if (e) {
            name(k, *e);
        } else {
            null(k);
        }
    }
    template <std::size_t N, class I>
    void opt_integer(const char (&k)[N], const std::optional<I>& i) {
        if (i) {
            // Widened to the signed 64-bit type that integer() is given here; a 32-bit unsigned
            // value such as target_words fits without loss.
            key(k).integer(static_cast<std::int64_t>(*i));
        } else {
            null(k);
        }
    }

private:
    // Borrowed, so the output must outlive the writer. A nested object gets its own ObjectWriter
    // on the same output, which keeps the separators of the two levels apart.
    json::TextOut& out_;
    // True until the first member is written; decides between the opening brace and a comma.
    bool first_ = true;
};

// Must give the same members in the same order as to_json for JobOptions, nulls included.
void append(json::TextOut& out, const JobOptions& o) {
    ObjectWriter w(out);
    w.name("ai_mode", o.ai_mode);
    w.name("format", o.format);
    w.name("style", o.style);
    w.name("density", o.density);
    w.opt_text("language", o.language);
    w.opt_text("output_language", o.output_language);
    w.opt_text("model", o.model);
    w.opt_integer("target_words", o.target_words);
    w.opt_text("extra_instructions", o.extra_instructions);
    w.opt_text("focus_keyword", o.focus_keyword);
    w.opt_text("keyword_language", o.keyword_language);
    w.boolean("skip_review", o.skip_review);
    w.name("content_type", o.content_type);
    w.name("depth", o.depth);
    w.boolean("first_person", o.first_person);
    w.name("hide_faces", o.hide_faces);
    // Three states have to stay apart here: yes, no and not stated, the last written as null.
    if (o.own_video) {
        w.boolean("own_video", *o.own_video);
    } else {
        w.null("own_video");
    }
    w.boolean("ai_images", o.ai_images);
    w.opt_text("screenshot_prompt", o.screenshot_prompt);
    w.opt_text("brand_voice_id", o.brand_voice_id);
    w.opt_text("brand_voice", o.brand_voice);
    // key() has already written the separator, the name and the colon, so the array follows
    // directly as the value. The writer tracks members only, hence the commas between elements are
    // placed by hand.
    w.key("brand_voice_avoid").raw('[');
    for (std::size_t i = 0; i < o.brand_voice_avoid.size(); ++i) {
        if (i > 0) out.raw(',');
        out.string(o.brand_voice_avoid[i]);
    }
    out.raw(']');
    w.end();
}

}  // namespace

void append(json::TextOut& out, const Job& job) {
    ObjectWriter w(out);
    w.text("id", job.id);
    w.opt_text("source_url", job.source_url);
    w.opt_name("source_kind", job.source_kind);
    w.opt_text("title", job.title);
    w.opt_integer("duration_ms", job.duration_ms);
    // key() returns the output itself, so the options write their whole object as this member's
    // value through a writer of their own. This writer then goes on with a comma, as its first_ is
    // already false.
    append(w.key("options"), job.options);
    w.name("status", job.status);
    w.opt_name("stage", job.stage);
    w.key("progress").number(job.progress);
    w.opt_text("error", job.error);
    // Written by hand because key() takes only literals whose length is known when compiling,
    // while these names are run-time text. They follow in name order, the order in which Routing
    // holds them.
    w.key("routing").raw('{');
    bool first = true;
    for (const auto& [k, v] : job.routing) {
        if (!first) out.raw(',');
        first = false;
        out.string(k);
        out.raw(':');
        out.string(v);
    }
    out.raw('}');
    w.opt_text("prompt_version", job.prompt_version);
    w.key("created_at").integer(job.created_at);
    w.key("updated_at").integer(job.updated_at);
    w.opt_text("stop_request", job.stop_request);
    // Writes the array alone, so each call has to come straight after the key() it belongs to.
    auto stage_list = [&out](const std::vector<Stage>& list) {
        out.raw('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out.raw(',');
            out.plain_string(as_str(list[i]));
        }
        out.raw(']');
    };
    w.key("skipped_stages");
    stage_list(job.skipped_stages);
    w.key("fell_short_stages");
    stage_list(job.fell_short_stages);
    w.end();
}

namespace {

// The text of one value, in room for `expected` bytes.
template <class T>
std::string text_of(const T& value, std::size_t expected) {
    std::string out;
    // Space set aside in advance, not a limit: a longer text makes the string grow.
    out.reserve(expected);
    {
        json::TextOut writer(out);
        append(writer, value);
    }
    return out;
}

}  // namespace

std::string to_text(const JobOptions& o) { return text_of(o, 640); }

std::string to_text(const Job& j) { return text_of(j, 1024); }

std::string to_text(const std::vector<Job>& jobs) {
    std::string out;
    {
        // All jobs share one writer, and the block ends it before the string is returned. An empty
        // list gives [].
        json::TextOut writer(out);
        writer.raw('[');
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (i > 0) writer.raw(',');
            append(writer, jobs[i]);
        }
        writer.raw(']');
    }
    return out;
}

// The names go out sorted, since that is how Routing iterates and ordered_json keeps the order.
// Reading such a text back hits the quick case in which each name belongs at the end.
std::string to_text(const Routing& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [k, v] : r) j[k] = v;
    return json::dump(j);
}

// --- reading ----------------------------------------------------------------

namespace {

using json::Error;
using json::Reader;
using json::Value;
using Store = Result<void, Error>;

// Each member is read two ways: from the parsed tree (`read`, every input
// form, with the reader's messages) and straight from stored text (`scan`,
// the plain object form only; false sends the whole text to `read`).

template <class E>
bool scan_name(json::Scanner& s, E& out) {
    std::string_view text;
    if (!s.plain_string(text)) return false;
    // An unknown name leaves `out` untouched and is reported as false, so that the full reader can
    // word the error.
    auto e = parse<E>(text);
    if (!e) return false;
    out = *e;
    return true;
}

// Into the room the text already has.
bool scan_text(json::Scanner& s, std::optional<std::string>& out) {
    if (s.null()) {
        out.reset();
        return true;
    }
    // On a failed scan `out` can hold part of a text; the caller must replace or drop it then.
    if (out) {
        out->clear();
    } else {
        out.emplace();
    }
    return s.string(*out);
}

// Members that a stored text leaves out take these.
const JobOptions kDefaultOptions{};

// Serves every enumeration member through its member pointer M. The kinds below share this shape:
// read takes a parsed value, scan takes stored text in place, and reset applies when the text
// leaves the member out.
template <auto M>
struct Name {
    static Store read(const Reader& r, const Value& v, JobOptions& o) {
        using E = std::remove_reference_t<decltype(o.*M)>;
        CW_TRY_ASSIGN(o.*M, read_enum<E>(r, v));
        return ok_v;
    }
    static bool scan(json::Scanner& s, JobOptions& o) { return scan_name(s, o.*M); }
    static void reset(JobOptions& o) { o.*M = kDefaultOptions.*M; }
};

// Null and a left-out member both end as no value, so reset has no need of kDefaultOptions.
template <auto M>
struct Text {
    static Store read(const Reader& r, const Value& v, JobOptions& o) {
        CW_TRY_ASSIGN(o.*M, json::read_optional<std::string>(r, v, json::read_string));
        return ok_v;
    }
    static bool scan(json::Scanner& s, JobOptions& o) { return scan_text(s, o.*M); }
    static void reset(JobOptions& o) { (o.*M).reset(); }
};

// A plain bool has no unset state: left out, it takes the default from kDefaultOptions.
template <auto M>
struct Flag {
    static Store read(const Reader& r, const Value& v, JobOptions& o) {
        CW_TRY_ASSIGN(o.*M, json::read_bool(r, v));
        return ok_v;
    }
    static bool scan(json::Scanner& s, JobOptions& o) { return s.boolean(o.*M); }
    static void reset(JobOptions& o) { o.*M = kDefaultOptions.*M; }
};

struct OwnVideo {
    static Store read(const Reader& r, const Value& v, JobOptions& o) {
        CW_TRY_ASSIGN(o.own_video, json::read_optional<bool>(r, v, json::read_bool));
        return ok_v;
    }
    static bool scan(json::Scanner& s, JobOptions& o) {
        if (s.null()) {
            o.own_video.reset();
            return true;
        }
        // Scanned into a local first, so own_video changes only once a real boolean has been read.
        bool b = false;
        if (!s.boolean(b)) return false;
        o.own_video = b;
        return true;
    }
    static void reset(JobOptions& o) { o.own_video.reset(); }
};

struct TargetWords {
    static Store read(const Reader& r, const Value& v, JobOptions& o) {
        CW_TRY_ASSIGN(o.target_words, json::read_optional<std::uint32_t>(r, v, json::read_u32));
        return ok_v;
    }
    static bool scan(json::Scanner& s, JobOptions& o) {
        if (s.null()) {
            o.target_words.reset();
            return true;
        }
        json::Scanner::Number n;
        // Takes whole numbers from 0 to 4294967295 and must check the range before the narrowing
        // cast below. 800 is stored; -1, 800.5 and 4294967296 give false and send the whole text
        // to the full reader.
        if (!s.number(n) || !n.integral || n.integer < 0 || n.integer > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
        o.target_words = static_cast<std::uint32_t>(n.integer);
        return true;
    }
    static void reset(JobOptions& o) { o.target_words.reset(); }
};

struct Avoid {
    static Store read(const Reader& r, const Value& v, JobOptions& o) {
        CW_TRY_ASSIGN(o.brand_voice_avoid, json::read_string_list(r, v));
        return ok_v;
    }
    static bool scan(json::Scanner& s, JobOptions& o) {
        // The struct may still hold another job's words, and the loop only appends.
        o.brand_voice_avoid.clear();
        if (!s.take('[')) return false;
        // The empty array needs its own test, because the loop expects a string first. For the
        // same reason a comma right before the closing bracket fails.
        if (s.take(']')) return true;
        do {
            if (!s.string(o.brand_voice_avoid.emplace_back())) return false;
        } while (s.take(','));
        return s.take(']');
    }
    static void reset(JobOptions& o) { o.brand_voice_avoid.clear(); }
};

// One row of the member table: the rule for name, presence and position, and the three functions
// of its kind. Plain function pointers let members of different types stand in one array.
struct OptionMember {
    json::FieldRule rule;
    Store (*read)(const Reader&, const Value&, JobOptions&);
    bool (*scan)(json::Scanner&, JobOptions&);
    void (*reset)(JobOptions&);
};

template <class Kind>
constexpr OptionMember member(std::string_view name, bool required, bool positional) {
    return {{name, required, positional}, Kind::read, Kind::scan, Kind::reset};
}

// Declaration order: the object's member order and the array form's positions.
constexpr OptionMember kOptionMembers[] = {
    member<Name<&JobOptions::ai_mode>>("ai_mode", true, true),
    member<Name<&JobOptions::format>>("format", true, true),
    member<Name<&JobOptions::style>>("style", true, true),
    member<Name<&JobOptions::density>>("density", true, true),
    member<Text<&JobOptions::language>>("language", false, true),
    member<Text<&JobOptions::output_language>>("output_language", false, true),
    member<Text<&JobOptions::model>>("model", false, true),
    member<TargetWords>("target_words", false, false),
    member<Text<&JobOptions::extra_instructions>>("extra_instructions", false, false),
    member<Text<&JobOptions::focus_keyword>>("focus_keyword", false, false),
    member<Text<&JobOptions::keyword_language>>("keyword_language", false, false),
    member<Flag<&JobOptions::skip_review>>("skip_review", false, false),
    member<Name<&JobOptions::content_type>>("content_type", false, false),
    member<Name<&JobOptions::depth>>("depth", false, false),
    member<Flag<&JobOptions::first_person>>("first_person", false, false),
    member<Name<&JobOptions::hide_faces>>("hide_faces", false, false),
    member<OwnVideo>("own_video", false, false),
    member<Flag<&JobOptions::ai_images>>("ai_images", false, false),
    member<Text<&JobOptions::screenshot_prompt>>("screenshot_prompt", false, false),
    member<Text<&JobOptions::brand_voice_id>>("brand_voice_id", false, false),
    member<Text<&JobOptions::brand_voice>>("brand_voice", false, false),
    member<Avoid>("brand_voice_avoid", false, false),
};
constexpr std::size_t kOptionCount = std::size(kOptionMembers);
// Stops the build when a member is added or removed, at which point to_json and append need the
// same change. scan_options also keeps one bit per member in a 32-bit mask, so the table cannot
// grow past 32 entries without a wider one.
static_assert(kOptionCount == 22);

// The same table in the form read_record takes, built at compile time, so the scanner and the full
// reader share names, order and rules.
constexpr auto kOptionFields = [] {
    std::array<json::Field<JobOptions>, kOptionCount> fields{};
    for (std::size_t i = 0; i < kOptionCount; ++i) fields[i] = {kOptionMembers[i].rule, kOptionMembers[i].read};
    return fields;
}();

// The plain object form of stored options, read straight into the struct,
// which may hold another job's options: members left out are set to their
// defaults. False at anything else (the positional form, a repeated or
// unknown member, a name given as an object, a value of another type, text
// that is not well-formed): the full reader then reads it or says what is
// wrong.
bool scan_options(std::string_view text, JobOptions& o) {
    json::Scanner s(text);
    if (!s.take('{')) return false;
    // Bit i is set once member i has been read; it catches repeats and later shows what was left
    // out.
    std::uint32_t seen = 0;
    std::size_t next = 0;
    if (!s.take('}')) {
        do {
            // Stored texts list the members in declaration order: look for the next one first.
            std::size_t i = next;
            // After the last member `next` is 22 and there is no entry to compare with. When the
            // guess misses, the name is looked up: if "model" follows "density", the guess was
            // "language" at index 4, the loop finds index 6 and the next guess is index 7.
            if (i >= kOptionCount || !s.take_string(kOptionMembers[i].rule.name)) {
                std::string_view key;
                if (!s.plain_string(key)) return false;
                i = 0;
                while (i < kOptionCount && kOptionMembers[i].rule.name != key) ++i;
            }
            // The test for an unknown name has to stand first: it keeps i below 22 before it is
            // used in the shift and as an index.
            if (i == kOptionCount || ((seen >> i) & 1u) != 0 || !s.take(':')) return false;
            seen |= 1u << i;
            next = i + 1;
            // Values go straight into `o`, so a failure from here on leaves it partly overwritten.
            if (!kOptionMembers[i].scan(s, o)) return false;
        } while (s.take(','));
        if (!s.take('}')) return false;
    }
    // Anything after the closing brace makes the text unfit for this path.
    if (!s.at_end()) return false;
    // Needed because `o` may carry values of another job. A text with just the four required names
    // sets bits 0 to 3, so seen is 15 and the other 18 members are reset.
    for (std::size_t i = 0; i < kOptionCount; ++i) {
        if (((seen >> i) & 1u) != 0) continue;
        if (kOptionMembers[i].rule.required) return false;
        kOptionMembers[i].reset(o);
    }
    return true;
}

// A stored routing map of plain strings, read straight into the map, which
// may hold another job's; false at anything else (escapes included), for the
// full reader.
bool scan_routing(std::string_view text, Routing& out) {
    json::Scanner s(text);
    if (!s.take('{')) return false;
    // Entries of another job must go first, since the loop only adds or replaces. A later failure
    // leaves the map partly filled.
    out.clear();
    out.reserve(kRoutedTasks);
    if (!s.take('}')) {
        do {
            std::string_view key;
            std::string_view value;
            if (!s.plain_string(key) || !s.take(':') || !s.plain_string(value)) return false;
            // A repeated key keeps its last value, as with the full reader.
            out.insert_or_assign(key, value);
        } while (s.take(','));
        if (!s.take('}')) return false;
    }
    return s.at_end();
}

Store new_job_source(const Reader& r, const Value& v, NewJob& j) {
    CW_TRY_ASSIGN(j.source, json::read_string(r, v));
    return ok_v;
}

Store new_job_options(const Reader& r, const Value& v, NewJob& j) {
    // Goes through the same reader as stored options, so both obey one set of rules.
    CW_TRY_ASSIGN(j.options, read_options(r, v));
    return ok_v;
}

// Both members are required and both have a place in the array form: the source first, then the
// options.
constexpr json::Field<NewJob> kNewJobFields[] = {
    {{"source", true, true}, new_job_source},
    {{"options", true, true}, new_job_options},
};

}  // namespace

json::JsonResult<JobOptions> read_options(const Reader& r, const Value& v) {
    // Starts from the defaults, which stay for every optional member the value leaves out.
    JobOptions o;
    CW_TRY(json::read_record<JobOptions>(r, v, "JobOptions", std::span<const json::Field<JobOptions>>(kOptionFields),
                                         o));
    return o;
}

json::JsonResult<NewJob> read_new_job(const Reader& r, const Value& v) {
    NewJob j;
    CW_TRY(json::read_record(r, v, "NewJob", kNewJobFields, j));
    return j;
}

namespace {

// Into a struct or map that may hold another job's.
Result<void, json::Error> options_into(std::string_view text, JobOptions& o) {
    // After a failed scan the text is read again from its start and the result replaces `o` whole,
    // so nothing half scanned survives a success. If that fails too, `o` is unspecified:
    // options_from_text drops it and Job::assign resets it.
    if (scan_options(text, o)) return ok_v;
    CW_TRY_ASSIGN(o, json::read_text<JobOptions>(text, read_options));
    return ok_v;
}

Result<void, json::Error> routing_into(std::string_view text, Routing& r) {
    // Same two steps as options_into, with the same state after an error: the map may hold some of
    // the entries.
    if (scan_routing(text, r)) return ok_v;
    CW_TRY_ASSIGN(r, json::read_text<Routing>(text, read_routing));
    return ok_v;
}

}  // namespace

json::JsonResult<JobOptions> options_from_text(std::string_view text) {
    JobOptions o;
    CW_TRY(options_into(text, o));
    return o;
}

json::JsonResult<Routing> read_routing(const Reader& r, const Value& v) {
    CW_TRY_ASSIGN(auto map, json::read_string_map(r, v));
    Routing routing;
    routing.reserve(map.size());
    // Inserted by name so that the order Routing searches by holds, however the map is ordered.
    for (auto& [name, value] : map) routing.insert_or_assign(name, value);
    return routing;
}

json::JsonResult<Routing> routing_from_text(std::string_view text) {
    Routing r;
    CW_TRY(routing_into(text, r));
    return r;
}

// Takes a value that is already parsed, so there is no scanner path here. The options come back as
// given; sanitised() is a separate step. On failure the reader's message is the error.
Result<NewJob, std::string> new_job_from_argument(const nlohmann::json& v) {
    auto r = read_new_job(Reader::for_argument(), json::from_nlohmann(v));
    if (!r.ok()) return err(r.error().text());
    return std::move(r).value();
}

Result<AiMode, std::string> ai_mode_from_argument(const nlohmann::json& v) {
    auto r = read_enum<AiMode>(Reader::for_argument(), json::from_nlohmann(v));
    if (!r.ok()) return err(r.error().text());
    return r.value();
}

// --- rows -------------------------------------------------------------------

namespace {

// Assigning into the existing string lets a job that is filled again and again reuse its memory.
// The bytes are copied, so the job does not depend on the row afterwards.
void put(std::string& out, std::string_view text) { out.assign(text.data(), text.size()); }

void put(std::optional<std::string>& out, std::optional<std::string_view> text) {
    if (!text) {
        out.reset();
    } else if (out) {
        out->assign(text->data(), text->size());
    } else {
        out.emplace(*text);
    }
}

template <class E>
std::optional<E> parse_opt(std::optional<std::string_view> text) {
    // A null column and an unknown name both come back as no value; callers cannot tell them
    // apart.
    return text ? parse<E>(*text) : std::nullopt;
}

// Names that are no stage are passed over.
std::vector<Stage> parse_stage_list(std::optional<std::string_view> text) {
    std::vector<Stage> out;
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        // "a,b" gives the piece "a", then two characters are removed and "b" remains. With no
        // comma left, substr up to npos takes the whole rest and the loop ends. Order and repeats
        // are kept, and pieces are not trimmed.
        const auto comma = rest.find(',');
        if (auto s = parse<Stage>(rest.substr(0, comma))) out.push_back(*s);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

// The view borrows the row's strings, so the row must stay alive and unchanged while it is used.
// The values are matched by position: keep this list in step with the fields of JobRowView.
JobRowView view_of(const JobRow& row) {
    // Takes its argument by reference, because a copy would die on return and leave the view
    // dangling.
    auto opt = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    return {row.id,
            opt(row.source_url),
            opt(row.source_kind),
            opt(row.title),
            row.duration_ms,
            row.options_json,
            row.status,
            opt(row.stage),
            row.progress,
            opt(row.error),
            row.routing_json,
            opt(row.prompt_version),
            row.created_at,
            row.updated_at,
            opt(row.stop_request),
            opt(row.skipped_stages),
            opt(row.fell_short_stages)};
}

}  // namespace

// Fills this job from a row, whatever it held before, so every field has to be set on both ways
// out. A row that cannot be read returns the error and still leaves a complete job, marked as
// failed.
std::optional<AppError> Job::assign(const JobRowView& row) {
    // The columns every reading of a row takes as they stand.
    put(id, row.id);
    put(source_url, row.source_url);
    // An unknown kind reads as none and does not fail the row.
    source_kind = parse_opt<SourceKind>(row.source_kind);
    put(title, row.title);
    duration_ms = row.duration_ms;
    progress = row.progress;
    put(prompt_version, row.prompt_version);
    created_at = row.created_at;
    updated_at = row.updated_at;
    // Only the two requests the queue writes; anything else asks for nothing.
    if (row.stop_request && (*row.stop_request == "pause" || *row.stop_request == "cancel")) {
        put(stop_request, row.stop_request);
    } else {
        stop_request.reset();
    }
    skipped_stages = parse_stage_list(row.skipped_stages);
    fell_short_stages = parse_stage_list(row.fell_short_stages);

    // Options first, then routing, then status.
    std::optional<AppError> failure;
    // Kept aside so that `status` is set only after all three checks have passed.
    std::optional<JobStatus> read_status;
    // The chain stops at the first failure: with bad options the routing and the status are not
    // looked at, and only the options error is reported.
    if (auto o = options_into(row.options_json, options); !o.ok()) {
        failure = AppError::from_json_error(o.error().text());
    } else if (auto r = routing_into(row.routing_json, routing); !r.ok()) {
        failure = AppError::from_json_error(r.error().text());
    } else if (read_status = parse<JobStatus>(row.status); !read_status) {
        failure = AppError::internal("bad status '" + std::string(row.status) + "'");
    }
    if (failure) {
        // The options may be half read and the routing may still be the previous job's, so both
        // are emptied. The id, title, times and other plain columns stay, and the failure's
        // message takes the place of the row's own error.
        options = JobOptions{};
        routing.clear();
        status = JobStatus::failed;
        stage.reset();
        error = failure->message();
        return failure;
    }
    status = *read_status;
    // Unlike the status, an unknown stage is no failure; it reads as no stage.
    stage = parse_opt<Stage>(row.stage);
    put(error, row.error);
    return std::nullopt;
}

AppResult<Job> Job::try_from(const JobRow& row) {
    Job job;
    // Here an unreadable row gives only the error, and the job marked as failed is dropped.
    // Callers who want to keep such a job use assign directly.
    if (auto failure = job.assign(view_of(row))) return std::move(*failure);
    return job;
}

}  // namespace clipwren::jobs::model

#pragma once
// The job record, the request that creates one, the job's options, the ten
// enumerations that name stages, statuses, sources and option values, and
// their JSON forms.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "util/json.hpp"

namespace clipwren::jobs::model {

// --- enumerations -----------------------------------------------------------
// Each value's text is its wire string, used alike in JSON, in database
// columns and in file names; the declaration order gives the index.

// The pipeline stages in execution order.
enum class Stage : std::uint8_t {
    probe,
    download,
    subtitles,
    audio,
    transcribe,
    scenes,
    frames,
    frame_understanding,
    topics,
    outline,
    frame_matching,
    write,
    // Pictures made by an AI for an article whose video was not downloaded.
    illustrate,
    assemble,
};

// `queued → running(stage) → paused | failed | done`, plus `cancelled`.
enum class JobStatus : std::uint8_t { queued, running, paused, failed, done, cancelled };
enum class SourceKind : std::uint8_t { youtube, vimeo, loom, file, direct };
enum class AiMode : std::uint8_t { local, hybrid, cloud };
enum class ArticleFormat : std::uint8_t { long_form, summary, bullets };
// The tone and structure of the article.
enum class ArticleStyle : std::uint8_t { tutorial, summary, opinion, listicle };
enum class FrameDensity : std::uint8_t { low, medium, high };
enum class Depth : std::uint8_t { thorough, fast };
enum class HideFaces : std::uint8_t { off, blur, logo };
enum class ContentType : std::uint8_t { seo, review, how_to, listicle, course, podcast, interview, news };

template <class E>
struct Names;
template <>
struct Names<Stage> {
    static constexpr std::array<std::string_view, 14> values = {
        "probe",  "download", "subtitles",      "audio", "transcribe", "scenes",     "frames",
        "frame_understanding", "topics", "outline", "frame_matching", "write", "illustrate", "assemble"};
};
template <>
struct Names<JobStatus> {
    static constexpr std::array<std::string_view, 6> values = {"queued", "running", "paused",
                                                               "failed", "done",    "cancelled"};
};
template <>
struct Names<SourceKind> {
    static constexpr std::array<std::string_view, 5> values = {"youtube", "vimeo", "loom", "file", "direct"};
};
template <>
struct Names<AiMode> {
    static constexpr std::array<std::string_view, 3> values = {"local", "hybrid", "cloud"};
};
template <>
struct Names<ArticleFormat> {
    static constexpr std::array<std::string_view, 3> values = {"long_form", "summary", "bullets"};
};
template <>
struct Names<ArticleStyle> {
    static constexpr std::array<std::string_view, 4> values = {"tutorial", "summary", "opinion", "listicle"};
};
template <>
struct Names<FrameDensity> {
    static constexpr std::array<std::string_view, 3> values = {"low", "medium", "high"};
};
template <>
struct Names<Depth> {
    static constexpr std::array<std::string_view, 2> values = {"thorough", "fast"};
};
template <>
struct Names<HideFaces> {
    static constexpr std::array<std::string_view, 3> values = {"off", "blur", "logo"};
};
template <>
struct Names<ContentType> {
    static constexpr std::array<std::string_view, 8> values = {"seo",    "review",  "how_to",    "listicle",
                                                               "course", "podcast", "interview", "news"};
};

template <class E>
constexpr std::string_view as_str(E e) {
    return Names<E>::values[static_cast<std::size_t>(e)];
}

// The value whose wire string equals `text` exactly; none for any other text.
template <class E>
constexpr std::optional<E> parse(std::string_view text) {
    const auto& names = Names<E>::values;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

inline constexpr std::size_t kStageCount = 14;

constexpr std::size_t index_of(Stage s) { return static_cast<std::size_t>(s); }
constexpr Stage stage_at(std::size_t i) { return static_cast<Stage>(i); }

// Whether a job may change from one status to another: never to the status
// it has; done and cancelled are final; paused and failed only go back to
// the queue or are cancelled.
bool transition_allowed(JobStatus from, JobStatus to);

// The kind of a video link; never `file`.
SourceKind detect_url(std::string_view link);

// --- options ----------------------------------------------------------------

// The model task map of a job: task name to "local" or "cloud", by key.
// The few entries are kept sorted by name in one block, not one node each:
// the job list reads thousands of these maps at a time.
class Routing {
public:
    using value_type = std::pair<std::string, std::string>;
    using const_iterator = std::vector<value_type>::const_iterator;
    using iterator = const_iterator;

    Routing() = default;
    Routing(std::initializer_list<value_type> entries);

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    const_iterator find(std::string_view name) const;
    // The value of `name`; throws std::out_of_range when there is none.
    const std::string& at(std::string_view name) const;
    // The value of `name`, an empty one added when there is none.
    std::string& operator[](std::string_view name);
    void insert_or_assign(std::string_view name, std::string_view value) { (*this)[name].assign(value); }
    void reserve(std::size_t n) { entries_.reserve(n); }
    // No entries, the block's room kept.
    void clear() { entries_.clear(); }

    bool operator==(const Routing&) const = default;

private:
    // The first entry not before `name`, in either constness.
    template <class Entries>
    static auto lower_bound(Entries& entries, std::string_view name);

    std::vector<value_type> entries_;
};

// The routing map of a new job in the given mode.
Routing default_routing(AiMode mode);

struct JobOptions {
    AiMode ai_mode = AiMode::local;
    ArticleFormat format = ArticleFormat::long_form;
    ArticleStyle style = ArticleStyle::tutorial;
    FrameDensity density = FrameDensity::low;
    std::optional<std::string> language;
    std::optional<std::string> output_language;
    std::optional<std::string> model;
    std::optional<std::uint32_t> target_words;
    std::optional<std::string> extra_instructions;
    std::optional<std::string> focus_keyword;
    std::optional<std::string> keyword_language;
    bool skip_review = false;
    ContentType content_type = ContentType::seo;
    Depth depth = Depth::fast;
    bool first_person = false;
    HideFaces hide_faces = HideFaces::off;
    std::optional<bool> own_video;
    bool ai_images = false;
    std::optional<std::string> screenshot_prompt;
    std::optional<std::string> brand_voice_id;
    std::optional<std::string> brand_voice;
    std::vector<std::string> brand_voice_avoid;

    // Trims and cuts the free texts once, before the job is stored.
    JobOptions sanitised() &&;

    bool operator==(const JobOptions&) const = default;
};

// --- job --------------------------------------------------------------------

// The raw row of the `jobs` table, one member per column: its own texts
// (`JobRow`), or views of them where the statement holds them, until its
// next step (`JobRowView`).
template <class Text>
struct StoredJob {
    Text id;
    std::optional<Text> source_url;
    std::optional<Text> source_kind;
    std::optional<Text> title;
    std::optional<std::int64_t> duration_ms;
    Text options_json;
    Text status;
    std::optional<Text> stage;
    double progress = 0.0;
    std::optional<Text> error;
    Text routing_json;
    std::optional<Text> prompt_version;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<Text> stop_request;
    std::optional<Text> skipped_stages;
    std::optional<Text> fell_short_stages;
};
using JobRow = StoredJob<std::string>;
using JobRowView = StoredJob<std::string_view>;

struct Job {
    std::string id;
    std::optional<std::string> source_url;
    std::optional<SourceKind> source_kind;
    std::optional<std::string> title;
    std::optional<std::int64_t> duration_ms;
    JobOptions options;
    JobStatus status = JobStatus::queued;
    std::optional<Stage> stage;
    double progress = 0.0;
    std::optional<std::string> error;
    Routing routing;
    std::optional<std::string> prompt_version;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    // A pause or cancel asked for while the job runs, kept until the worker
    // ends the job: "pause" or "cancel".
    std::optional<std::string> stop_request;
    // The stages that ran and had nothing of their own to do, in stage order.
    std::vector<Stage> skipped_stages;
    // The stages that ran, could not do what they were for and let the job
    // go on (every picture request failed), in stage order.
    std::vector<Stage> fell_short_stages;

    // Options first, then routing, then status; stage and source kind texts
    // that name no value are dropped.
    static AppResult<Job> try_from(const JobRow& row);
    // Fills this job from `row` the way `try_from` reads it, keeping the room
    // its texts already have: the list reads every row into one job. A row
    // that cannot be read gives what the list shows of it, failed with the
    // reading error and its options and routing at their defaults; the
    // error is returned.
    std::optional<AppError> assign(const JobRowView& row);

    bool operator==(const Job&) const = default;
};

// The `create_job` request.
struct NewJob {
    std::string source;
    JobOptions options;
};

// --- JSON forms -------------------------------------------------------------

nlohmann::ordered_json to_json(const JobOptions& o);
nlohmann::ordered_json to_json(const Job& j);
// Compact texts: the stored `options_json`, a command reply, the job list.
std::string to_text(const JobOptions& o);
std::string to_text(const Job& j);
std::string to_text(const std::vector<Job>& jobs);
std::string to_text(const Routing& r);
// One job's text written after what `out` holds.
void append(json::TextOut& out, const Job& j);

// A value of one of the enumerations that are read (a string, or an object
// whose one member is the name with the value null).
template <class E>
json::JsonResult<E> read_enum(const json::Reader& r, const json::Value& v) {
    auto i = json::read_variant(r, v, std::span<const std::string_view>(Names<E>::values));
    if (!i.ok()) return err(std::move(i).error());
    return static_cast<E>(i.value());
}

json::JsonResult<JobOptions> read_options(const json::Reader& r, const json::Value& v);
json::JsonResult<Routing> read_routing(const json::Reader& r, const json::Value& v);
json::JsonResult<NewJob> read_new_job(const json::Reader& r, const json::Value& v);

// Stored `options_json` and `routing_json`; errors carry their position.
json::JsonResult<JobOptions> options_from_text(std::string_view text);
json::JsonResult<Routing> routing_from_text(std::string_view text);

// Command arguments (`input` of create_job, `ai_mode` of translate_keyword),
// with the reader's message on failure, as the command layer's decoders want.
Result<NewJob, std::string> new_job_from_argument(const nlohmann::json& v);
Result<AiMode, std::string> ai_mode_from_argument(const nlohmann::json& v);

}  // namespace clipwren::jobs::model

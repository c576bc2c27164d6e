/*
 * Runs the pipeline's language model calls and keeps the rules for what may be reused between
 * runs. `detail::run` looks for a kept reply to the same request, else asks the router up to
 * twice, and takes each answer through parsing, schema validation and the caller's own `accept`.
 * Ahead of it, the job's options and files settle the languages and the system prompt. Beside it,
 * writers.json in the job folder ties written files to the model, provider and route behind them,
 * so a stage claims a name before it adopts or writes that file. The framing check at the end
 * yields problem texts of the kind a repair request carries.
 */
#include "pipeline/llm.hpp"

#include <nlohmann/json.hpp>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "util/unicode.hpp"
#include "brand/mod.hpp"
#include "jobs/calls.hpp"
#include "jobs/worker.hpp"
#include "prompts/mod.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/log.hpp"
#include "util/secrets.hpp"
#include "writing/model.hpp"
#include "writing/schema.hpp"
#include "writing/validate.hpp"

namespace clipwren::pipeline::llm {

using Json = nlohmann::json;

namespace {

constexpr std::string_view kLog = "pipeline::llm";

struct Language {
    std::string_view code;
    std::string_view name;
};

// The count must match the list: a spare entry would have an empty code, and an empty text would
// then match it as a language.
constexpr std::array<Language, 33> kLanguages = {{
    {"en", "English"},   {"nl", "Dutch"},     {"de", "German"},     {"fr", "French"},    {"es", "Spanish"},
    {"it", "Italian"},   {"pt", "Portuguese"}, {"sv", "Swedish"},   {"da", "Danish"},    {"no", "Norwegian"},
    {"fi", "Finnish"},   {"pl", "Polish"},    {"cs", "Czech"},      {"tr", "Turkish"},   {"ru", "Russian"},
    {"uk", "Ukrainian"}, {"ar", "Arabic"},    {"he", "Hebrew"},     {"hi", "Hindi"},     {"id", "Indonesian"},
    {"ja", "Japanese"},  {"ko", "Korean"},    {"zh", "Chinese"},    {"vi", "Vietnamese"}, {"th", "Thai"},
    {"el", "Greek"},     {"ro", "Romanian"},  {"hu", "Hungarian"},  {"bg", "Bulgarian"}, {"hr", "Croatian"},
    {"sk", "Slovak"},    {"sl", "Slovenian"}, {"ca", "Catalan"},
}};

// The text up to the first "_" or "-".
std::string_view language_tag(std::string_view text) { return text.substr(0, text.find_first_of("_-")); }

// The "language" member of a job file, when the file reads and it is a text.
std::optional<std::string> file_language(const std::filesystem::path& path) {
    auto bytes = files::read_bytes(path);
    if (!bytes.ok()) return std::nullopt;
    auto v = json::parse(bytes.value());
    if (!v.ok() || !v.value().is_object()) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& m : v.value().members()) {
        // The loop runs on after a match, so with a repeated key the last one decides, and a last
        // value that is not a text clears an earlier one.
        if (m.key == "language") found = m.value.is_string() ? std::optional(m.value.as_string()) : std::nullopt;
    }
    return found;
}

}  // namespace

// --- languages ------------------------------------------------------------------

std::optional<std::string> language_code(std::string_view text) {
    std::string lowered = unicode::to_lower(unicode::trim(text));
    // Codes are compared by the tag alone, so "en-US" and "en_GB" both give "en". Names further
    // down are compared with the whole lowered text instead.
    std::string_view tag = language_tag(lowered);
    for (const auto& l : kLanguages) {
        if (l.code == tag) return std::string(l.code);
    }
    // The table lists Norwegian only as "no", so its two written forms are folded into that code
    // here.
    if (tag == "nb" || tag == "nn" || tag == "norwegian") return std::string("no");
    for (const auto& l : kLanguages) {
        if (text::lower_ascii(l.name) == lowered) return std::string(l.code);
    }
    return std::nullopt;
}

std::string language_name(std::string_view code) {
    std::string tag = unicode::to_lower(language_tag(code));
    if (tag.size() == 2) {
        // "nb" has no entry of its own in the table. A tag that is not two characters long, or not
        // listed, falls through and the code comes back unchanged.
        if (tag == "nb") return "Norwegian";
        for (const auto& l : kLanguages) {
            if (l.code == tag) return std::string(l.name);
        }
    }
    return std::string(code);
}

bool is_automatic(const std::optional<std::string>& output_language) {
    if (!output_language) return true;
    std::string t = unicode::to_lower(unicode::trim(*output_language));
    return t.empty() || t == "auto";
}

std::optional<std::string> video_language(const jobs::model::JobOptions& options, const std::filesystem::path& dir) {
    // The sources are tried in order: the job's own option, the transcript, then the source data.
    // A text that names no known language does not end the search but passes it to the next
    // source, so the answer can change once transcript.json is written.
    if (options.language) {
        if (auto code = language_code(*options.language)) return code;
    }
    if (auto l = file_language(dir / "transcript.json")) {
        if (auto code = language_code(*l)) return code;
    }
    if (auto l = file_language(dir / "source.json")) return language_code(*l);
    return std::nullopt;
}

std::optional<std::string> video_language(const StageCtx& ctx) { return video_language(ctx.job.options, ctx.dir); }

bool is_translating(const jobs::model::JobOptions& options, const std::filesystem::path& dir) {
    if (!options.output_language) return false;
    auto out = language_code(*options.output_language);
    // An unknown language on either side counts as not translating, and "auto" is such a case.
    // Both sides are reduced to codes first, so "English" and "en-US" do not look like a
    // translation.
    if (!out) return false;
    auto video = video_language(options, dir);
    return video && *video != *out;
}

bool is_translating(const StageCtx& ctx) { return is_translating(ctx.job.options, ctx.dir); }

std::string_view content_type_prompt_name(jobs::model::ContentType type) {
    if (type == jobs::model::ContentType::how_to) return "howto";
    return jobs::model::as_str(type);
}

Json system_context(const jobs::model::JobOptions& o, bool translating, std::uint32_t words_per_section,
                    std::uint32_t target_words) {
    // Reading `*o.output_language` in the second branch relies on is_automatic being true for an
    // option that is not set.
    std::string instruction =
        is_automatic(o.output_language)
            ? std::string("Write in the same language as the transcript.")
            : "Write the article in " + language_name(*o.output_language) +
                  ". The transcript may be in another language: translate faithfully, keeping names and numbers exact.";
    Json c = Json::object();
    c["language_instruction"] = std::move(instruction);
    c["style"] = std::string(jobs::model::as_str(o.style));
    c["format"] = std::string(jobs::model::as_str(o.format));
    c["words_per_section"] = words_per_section;
    // One paragraph per 75 words, rounded to the nearest, with a floor of two: 300 words give 337
    // / 75 = 4, while 100 words give 1 and are raised to 2.
    c["paragraphs"] = std::max<std::uint32_t>(2, (words_per_section + 37) / 75);
    c["target_words"] = target_words;
    c["extra_instructions"] = o.extra_instructions.value_or("");
    c["translating"] = translating;
    c["brand_voice"] = o.brand_voice.value_or("");
    c["content_type"] = std::string(content_type_prompt_name(o.content_type));
    c["first_person"] = o.first_person;
    return c;
}

Result<std::string, StageError> system_prompt(const StageCtx& ctx, std::uint32_t words_per_section,
                                              std::uint32_t target_words) {
    auto text = prompts::render("system", system_context(ctx.job.options, is_translating(ctx), words_per_section,
                                                         target_words));
    if (!text.ok()) return err(StageError::fatal(std::move(text).error()));
    return std::move(text).value();
}

// --- repair and salvage -----------------------------------------------------------

namespace {

// Parses a whole text with the program's JSON limits (depth, no trailing
// text) into a value whose objects keep one member per key, the last one.
Result<Json, std::string> parse_reply(std::string_view text) {
    // Checked before parsing, so an oversized answer costs no tree.
    if (text.size() > kMaxReplyBytes) {
        return err("the answer is longer than " + std::to_string(kMaxReplyBytes) + " bytes");
    }
    auto tree = json::parse(text);
    if (!tree.ok()) return err(tree.error().text());
    // The tree is at most as deep as the reader allows, so this recursion is bounded.
    std::function<Json(const json::Value&)> convert = [&](const json::Value& v) -> Json {
        switch (v.kind()) {
            case json::Value::Kind::null: return nullptr;
            case json::Value::Kind::boolean: return v.as_bool();
            case json::Value::Kind::integer: return v.as_int();
            case json::Value::Kind::unsigned_integer: return v.as_uint();
            case json::Value::Kind::floating: return v.as_double();
            case json::Value::Kind::string: return v.as_string();
            case json::Value::Kind::array: {
                Json a = Json::array();
                for (const auto& item : v.items()) a.push_back(convert(item));
                return a;
            }
            case json::Value::Kind::object: {
                Json o = Json::object();
                for (const auto& m : v.members()) o[m.key] = convert(m.value);
                return o;
            }
        }
        return nullptr;
    };
    return convert(tree.value());
}

// The text up to and including the "}" that closed the last element object
// of the array held by the top-level object.
std::optional<std::string_view> complete_items(std::string_view text) {
    // Braces and brackets inside texts must not count towards the depth, and an escaped quote must
    // not end a text, so both states are followed character by character.
    bool in_string = false;
    bool escaped = false;
    int depth = 0;
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{': ++depth; break;
            case ']': --depth; break;
            case '}':
                // In {"facts":[{...}]} the outer object is depth 1, the array 2 and an element 3,
                // so a "}" met at 3 completes an element. Objects nested inside an element close
                // at a greater depth and leave the mark alone. The closing "]" and "}" are not
                // part of the result; callers append them.
                if (depth == 3) {
                    last = i;
                    depth = 2;
                } else {
                    --depth;
                }
                break;
            default: break;
        }
    }
    if (!last) return std::nullopt;
    return text.substr(0, *last + 1);
}

}  // namespace

Json unstringify(Json value, const Json& schema) {
    if (schema.is_object()) {
        auto type = schema.find("type");
        if (type != schema.end() && type->is_string() && value.is_string()) {
            const std::string& t = type->get_ref<const std::string&>();
            if (t == "object" || t == "array") {
                auto parsed = parse_reply(unicode::trim(value.get_ref<const std::string&>()));
                // A text is replaced only when it parses to the very kind the schema names.
                // Otherwise it stays as it was, and validation reports the mismatch.
                if (parsed.ok() && (t == "object" ? parsed.value().is_object() : parsed.value().is_array())) {
                    value = std::move(parsed).value();
                }
            }
        }
        // Looks at the value after a possible replacement, so structures written as text inside
        // other such texts are opened as well. With {"blocks":"[...]"} the text becomes an array
        // and its elements are then walked by the schema's `items`.
        if (value.is_array()) {
            if (auto items = schema.find("items"); items != schema.end()) {
                for (auto& element : value) element = unstringify(std::move(element), *items);
            }
        } else if (value.is_object()) {
            if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
                for (auto it = value.begin(); it != value.end(); ++it) {
                    if (auto p = props->find(it.key()); p != props->end()) {
                        it.value() = unstringify(std::move(it.value()), *p);
                    }
                }
            }
        }
    }
    return value;
}

std::optional<std::string> salvage_items(std::string_view text) {
    auto kept = complete_items(text);
    if (!kept) return std::nullopt;
    // Closes the array and the outer object by hand: {"facts":[{"a":1},{"a" becomes
    // {"facts":[{"a":1}]}. It is parsed again because the depth count alone does not prove that
    // the text had this shape.
    std::string candidate = std::string(*kept) + "]}";
    auto v = parse_reply(candidate);
    if (!v.ok() || !v.value().is_object() || v.value().empty()) return std::nullopt;
    const Json& first = v.value().begin().value();
    if (!first.is_array() || first.empty()) return std::nullopt;
    return candidate;
}

std::optional<std::string> salvage_section(std::string_view text) {
    auto kept = complete_items(text);
    if (!kept) return std::nullopt;
    // The cut comes after the last whole block, so whatever followed is lost and `quote` is filled
    // in as null. A heading that would have come after the blocks is lost too, and then the checks
    // below refuse the salvage.
    std::string candidate = std::string(*kept) + R"(],"quote":null})";
    auto v = parse_reply(candidate);
    if (!v.ok() || !v.value().is_object()) return std::nullopt;
    auto heading = v.value().find("heading");
    auto blocks = v.value().find("blocks");
    if (heading == v.value().end() || !heading->is_string()) return std::nullopt;
    if (blocks == v.value().end() || !blocks->is_array() || blocks->empty()) return std::nullopt;
    return candidate;
}

Json without_ceiling(const Json& schema) {
    // Works on a copy, because the request still carries the original with its `maxItems`. The
    // model is asked to keep to the ceiling, but an answer with more blocks is not refused for
    // that alone.
    Json copy = schema;
    if (copy.is_object()) {
        auto props = copy.find("properties");
        if (props != copy.end() && props->is_object()) {
            auto blocks = props->find("blocks");
            if (blocks != props->end() && blocks->is_object()) blocks->erase("maxItems");
        }
    }
    return copy;
}

StageError provider_error_to_stage(const ai::types::ProviderError& error) {
    using K = ai::types::ProviderError::Kind;
    std::string message = secrets::scrub(error.user_message());
    // Transient kinds are those where the same request may succeed later, unusable output among
    // them. The rest end as fatal, as would a kind not listed here.
    switch (error.kind()) {
        case K::RateLimited:
        case K::Server:
        case K::Network:
        case K::BadOutput: return StageError::transient(std::move(message));
        case K::Auth:
        case K::Rejected:
        case K::Privacy:
        case K::Other: break;
    }
    return StageError::fatal(std::move(message));
}

// --- the structured call ------------------------------------------------------------

Target target_of(ai::router::Router& router, const StageCtx& ctx) {
    // The call record is passed as a plain pointer that may be null, so the context has to outlive
    // the target.
    return Target{router, ctx.job.routing, ctx.job.options.ai_mode, ctx.calls.get(), ctx.control};
}

namespace {

// Who answers a role: the route, the provider, model and server behind it
// and the AI mode.
Json answerer_json(const Target& target, ai::router::Role role, const ai::router::Answerer& answerer) {
    // This object serves both as the writer's identity in writers.json and as the first part of
    // the reply key. Adding or renaming a member therefore makes recorded writers differ and kept
    // replies go unfound.
    const std::string name(ai::router::role_name(role));
    auto route = target.routing.find(name);
    return Json{{"route", route == target.routing.end() ? std::string("local") : route->second},
                {"provider", answerer.provider},
                {"model", answerer.model},
                {"address", answerer.address},
                {"mode", std::string(jobs::model::as_str(target.mode))},
                {"role", name}};
}

// Whether the writer named is the one who answers now. One named before
// writers had an address is judged by the rest.
bool same_writer(const Json& named, const Json& now) {
    // Null stands for a route without a working answerer, which matches nobody. Otherwise all
    // members are compared, so a change of AI mode alone already makes another writer.
    if (now.is_null() || !named.is_object()) return false;
    if (named.contains("address")) return named == now;
    Json without = now;
    without.erase("address");
    return named == without;
}

// Where the writers of what a run left to adopt are named.
constexpr std::string_view kWritersFile = "writers.json";

// The names and writers recorded. `present` is false when the file is
// missing; an unreadable file is present and names nobody.
struct Writers {
    bool present = false;
    bool readable = false;
    Json names = Json::object();
};

Writers read_writers(const std::filesystem::path& dir) {
    Writers out;
    auto bytes = files::read_bytes(dir / kWritersFile);
    if (!bytes.ok()) return out;
    out.present = true;
    // Parsing with exceptions off gives a discarded value for broken text. That is no object, so
    // it ends as unreadable, as does valid JSON of another kind.
    Json j = Json::parse(bytes.value(), nullptr, false);
    if (!j.is_object()) return out;
    out.readable = true;
    out.names = std::move(j);
    return out;
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    // remove_all also takes folders and treats a missing path as no error, so callers need not
    // check first. A failure is logged and the run goes on.
    std::filesystem::remove_all(path, ec);
    if (ec) log::warn("pipeline::llm", "could not remove {}: {}", path.filename().string(), ec.message());
}

// The plan's files, named as their stages claim them.
constexpr std::string_view kTopicsFile = "topics.json";
constexpr std::string_view kOutlineFile = "outline.json";

// Every file the writers named goes, and the list with them.
void forget_written(const std::filesystem::path& dir, const Writers& writers) {
    // The names come from a file and each becomes a path removed with all it holds. An empty name
    // or "." would mean the job folder itself and ".." its parent, so these are passed over, as
    // are names with a slash.
    for (const auto& [name, who] : writers.names.items())
        if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..")
            remove_quietly(dir / name);
    // The screenshots placed in a planned outline are placed again in the new one.
    if (writers.names.contains(std::string(kOutlineFile)))
        remove_quietly(jobs::worker::marker(dir, jobs::model::Stage::frame_matching));
    // The list goes last: if the run breaks off midway, the next one still finds the names of what
    // remains.
    remove_quietly(dir / kWritersFile);
}

}  // namespace

void spend_replies(const StageCtx& ctx) {
    if (ctx.calls) ctx.calls->spend();
    // What the run left for the next one to adopt goes too: the retry writes afresh.
    forget_written(ctx.dir, read_writers(ctx.dir));
}

void forget_other_plan(ai::router::Router& router, const StageCtx& ctx) {
    const Writers writers = read_writers(ctx.dir);
    // Without a list there is nobody to compare with, so an existing plan is left as it is.
    if (!writers.present) return;
    const Target target = target_of(router, ctx);
    bool other = false;
    // Each file is held against whoever answers its own role now. Files that do not exist, and
    // roles for which the router names no answerer, have no say; a single mismatch is enough to
    // drop the whole plan.
    for (const auto& [name, role] : {std::pair{kTopicsFile, ai::router::Role::Segment},
                                     std::pair{kOutlineFile, ai::router::Role::Outline}}) {
        const std::string key(name);
        std::error_code ec;
        if (!std::filesystem::exists(ctx.dir / key, ec)) continue;
        auto who = router.answerer(ctx.job.routing, role);
        if (!who.ok()) continue;
        const Json now = answerer_json(target, role, who.value());
        // An unreadable list names nobody: nothing it covered is trusted.
        const bool known = writers.names.contains(key) ? same_writer(writers.names[key], now) : writers.readable;
        other = other || !known;
    }
    if (!other) return;
    log::info("pipeline::llm", "the plan was written by another model or provider; it is made afresh");
    forget_written(ctx.dir, writers);
    // Removed by name as well, because forget_written knows only the files in the list, and an
    // unreadable list has none.
    remove_quietly(ctx.dir / std::string(kTopicsFile));
    remove_quietly(ctx.dir / std::string(kOutlineFile));
    remove_quietly(jobs::worker::marker(ctx.dir, jobs::model::Stage::frame_matching));
}

Result<void, StageError> claim(ai::router::Router& router, const StageCtx& ctx, std::string_view name,
                               ai::router::Role role) {
    const Target target = target_of(router, ctx);
    // Stays null when the router names no answerer. A file with a recorded writer is then not
    // adopted, and the null stored below will not match a later writer either.
    Json now = nullptr;
    if (auto who = router.answerer(ctx.job.routing, role); who.ok()) now = answerer_json(target, role, who.value());
    const std::string key(name);
    Writers writers = read_writers(ctx.dir);
    const std::filesystem::path path = ctx.dir / key;
    // Left before writers were named: adopted, and named from now on. An
    // unreadable list names nobody, so nothing it covered is trusted.
    const bool known = writers.names.contains(key)
                           ? same_writer(writers.names[key], now)
                           : !writers.present || writers.readable;
    std::error_code ec;
    // The old file is removed before the new writer is recorded. In the other order, a run broken
    // off in between would leave the old text under the new writer's name.
    if (!known && std::filesystem::exists(path, ec)) {
        log::info("pipeline::llm", "{} was written by another model or provider; it is written afresh", key);
        remove_quietly(path);
    }
    // The list is read whole and written back whole, so entries of other stages stay. Recording
    // comes before the caller writes its file.
    writers.names[key] = now;
    if (auto saved = files::write_bytes(ctx.dir / kWritersFile, writers.names.dump(2)); !saved.ok())
        return err(StageError::fatal(saved.error()));
    return ok_v;
}

namespace {

// What makes two calls the same request: who answers it and all it sends.
std::string reply_key(const Target& target, const Call& call, const ai::router::Answerer& answerer) {
    std::uint32_t temperature_bits = 0;
    static_assert(sizeof temperature_bits == sizeof call.temperature);
    // The exact bits go into the key as an integer, so it does not depend on how a floating-point
    // number is printed.
    std::memcpy(&temperature_bits, &call.temperature, sizeof temperature_bits);
    Json whole = answerer_json(target, call.role, answerer);
    whole.update(Json{{"step", call.step},
                      {"system", call.system ? Json(*call.system) : Json(nullptr)},
                      {"prompt", call.prompt},
                      {"schema", call.schema},
                      {"budget", call.budget},
                      {"temperature", temperature_bits}});
    // The library keeps object members sorted by key, so equal requests give equal text whatever
    // order the members were added in.
    const std::string text = whole.dump();
    std::array<unsigned char, 32> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       nullptr, 0);
    // 32 bytes make 64 hex digits, plus one place for the terminating zero that sodium writes.
    std::array<char, 65> hex{};
    sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
    return std::string(hex.data());
}

}  // namespace

namespace {

constexpr std::array<std::string_view, 6> kLightSteps = {"topics",      "grounding",      "proofread",
                                                         "frame_pick",  "quote_check",    "transcript_fix"};
// Steps whose answer is one object holding a list of objects, the shape salvage_items can close. A
// step that answers in another form does not belong here.
constexpr std::array<std::string_view, 3> kItemSteps = {"facts", "picks", "verdicts"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_cut_off(const std::optional<std::string>& reason) {
    // Services spell the same stop differently. A missing reason counts as a complete answer.
    return reason && (*reason == "length" || *reason == "max_tokens" || *reason == "MAX_TOKENS");
}

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

// The last `n` characters with line feeds as spaces, for the log.
std::string tail_of(std::string_view text, std::size_t n) {
    std::size_t count = unicode::char_count(text);
    // Counted in characters rather than bytes, so a multi-byte character is not split. With 10
    // characters and `n` = 3, the first 7 are skipped.
    std::size_t skip = count > n ? count - n : 0;
    std::string_view head = unicode::take_chars(text, skip);
    std::string out(text.substr(head.size()));
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

}  // namespace

namespace detail {

// The result is the list of problems still open in an accepted answer, empty when there are none;
// the answer itself reaches the caller through `accept`. That function may be called up to three
// times, for a kept reply and for each attempt, so it has to replace what an earlier call stored
// rather than add to it. Failures come in two kinds: a stage failure is to be passed on, while an
// unusable answer leaves the caller free to do without.
Result<std::vector<std::string>, CallError> run(const Target& target, const Call& call, const Accept& accept) {
    using ai::types::Message;
    std::vector<Message> messages{Message::user(call.prompt)};
    std::vector<std::string> problems;
    std::uint32_t limit = call.budget;
    const Json checked_schema = without_ceiling(call.schema);
    const bool light = one_of(call.step, kLightSteps);
    const auto control = target.control;
    // Holds its own copy of `control`, because the lambda is also handed to the request as its
    // cancel check.
    const auto stopping = [control] { return control && control->load() != jobs::runner::kRun; };
    const auto interrupted = [] {
        return err(CallError{CallError::Kind::stage_failure, StageError::interrupted(), {}});
    };
    if (stopping()) return interrupted();

    // The same request answered before in this job: its reply again, when
    // it still reads. A reply that no longer does is asked for afresh.
    // A route that names no working provider keys nothing: the request
    // fails below with the router's own error.
    std::string key;
    if (target.calls != nullptr && target.calls->keeps_replies()) {
        if (auto who = target.router.answerer(target.routing, call.role); who.ok()) {
            // Calling this again after the first time is harmless; only a negative result means
            // that the library cannot be used.
            if (sodium_init() < 0) std::abort();
            key = reply_key(target, call, who.value());
        }
    }
    if (!key.empty()) {
        if (auto text = target.calls->reply(key)) {
            auto parsed = parse_reply(*text);
            // The schema and `accept` are applied again, since a kept reply counts only while it
            // still passes both. Problems it still has are handed back without asking for a
            // repair.
            if (parsed.ok() && !writing::schema::validate(checked_schema, parsed.value())) {
                Outcome o = accept(parsed.value());
                if (o.read) {
                    target.calls->record_reused();
                    return std::move(o.problems);
                }
            }
        }
    }
    auto accepted = [&](const Json& value, std::vector<std::string> left) {
        // Stores the value after unstringify, which is why the reuse path above can validate it
        // directly. The key was made from the original request, so an answer won by a repair is
        // found again by the first question.
        if (!key.empty()) target.calls->keep(key, value.dump());
        return left;
    };

    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (stopping()) return interrupted();
        ai::types::CompletionRequest request;
        // Copied, not moved: a second attempt extends the same conversation.
        request.messages = messages;
        request.system = call.system;
        request.schema = ai::types::ReplySchema::make(call.step, call.schema);
        request.temperature = call.temperature;
        request.max_tokens = limit;
        request.light = light;
        if (control) request.cancelled = stopping;
        auto reply = target.router.complete(target.routing, call.role, target.mode, std::move(request), {});
        // A reply cut off by a stop is neither read nor kept.
        if (!reply.ok() && stopping()) return interrupted();
        if (!reply.ok()) {
            return err(CallError{CallError::Kind::stage_failure, provider_error_to_stage(reply.error()), {}});
        }
        // Counted before the answer is examined, so refused answers show up in the usage too.
        if (target.calls != nullptr) {
            const auto& u = reply.value().usage;
            target.calls->record(u.input_tokens, u.cache_read_tokens, u.cache_write_tokens, u.output_tokens);
        }
        std::string text = std::move(reply.value().text);
        // Reasons from the first attempt are dropped, so the final error speaks of the last answer
        // only.
        problems.clear();

        bool examine = true;
        if (is_cut_off(reply.value().finish_reason)) {
            std::optional<std::string> salvaged;
            if (one_of(call.step, kItemSteps)) {
                salvaged = salvage_items(text);
                if (salvaged) {
                    log::warn(kLog, "{} answer was cut off at {} tokens; the complete items are kept", call.step,
                              call.budget);
                }
            } else if (call.step == "section") {
                salvaged = salvage_section(text);
                if (salvaged) {
                    log::warn(kLog, "section answer was cut off at {} tokens; the complete blocks are kept",
                              call.budget);
                }
            }
            if (salvaged) {
                // A salvaged text takes the normal path from here: it is parsed, validated and
                // offered to `accept` like a complete one.
                text = std::move(*salvaged);
            } else {
                // The second attempt gets four times the budget, at least 800: a budget of 150
                // gives 800, one of 1000 gives 4000. A section keeps its limit and is told to
                // write less instead.
                if (call.step != "section") limit = std::max<std::uint32_t>(800, 4 * call.budget);
                log::warn(kLog, "{} answer was cut off at {} tokens ({} chars). Ends with: {}", call.step,
                          call.budget, unicode::char_count(text), tail_of(text, 300));
                if (call.step == "section") {
                    // Subtracting only from 600 upwards keeps the unsigned value from wrapping. A
                    // budget of 1800 leaves 1200, which asks for at most 4 paragraphs and about
                    // 300 words.
                    std::uint32_t d = call.budget >= 600 ? call.budget - 600 : 0;
                    problems.push_back("the answer was cut off because it was far too long; write at most " +
                                       std::to_string(std::max<std::uint32_t>(2, d / 300)) + " paragraphs (about " +
                                       std::to_string(d / 4) + " words in total) and stop");
                } else {
                    problems.push_back("the answer was cut off because it was too long; be more concise");
                }
                // The reason is already noted; parsing the broken text would only add a misleading
                // complaint about invalid JSON.
                examine = false;
            }
        }

        if (examine) {
            auto parsed = parse_reply(text);
            if (!parsed.ok()) {
                problems.push_back("the answer was not valid JSON (" + parsed.error() + ")");
            } else {
                // Has to come before validation, which would refuse a list or object that the
                // model wrote as a text.
                Json value = unstringify(std::move(parsed).value(), call.schema);
                if (auto bad = writing::schema::validate(checked_schema, value)) {
                    problems.push_back("the answer did not match the required structure: " + *bad);
                } else {
                    Outcome o = accept(value);
                    // An unreadable answer is not accepted on either attempt. A readable one with
                    // problems is sent back for repair the first time, and on the second it is
                    // accepted with its problems returned to the caller.
                    if (!o.read) {
                        problems.push_back("the answer could not be read: " + o.unreadable);
                    } else if (o.problems.empty()) {
                        return accepted(value, {});
                    } else if (attempt == 2) {
                        return accepted(value, std::move(o.problems));
                    } else {
                        problems = std::move(o.problems);
                    }
                }
            }
        }

        // The model sees its own answer followed by the reasons against it. A blank answer gives
        // nothing to show, so the second attempt then repeats the original messages.
        if (attempt == 1 && !blank(text)) {
            auto repair = prompts::render("repair", Json{{"reasons", problems}});
            if (!repair.ok()) {
                return err(CallError{CallError::Kind::stage_failure, StageError::fatal(std::move(repair).error()), {}});
            }
            messages.push_back(Message::assistant(text));
            messages.push_back(Message::user(std::move(repair).value()));
        }
    }
    std::string joined;
    for (const auto& p : problems) {
        if (!joined.empty()) joined += "; ";
        joined += p;
    }
    return err(CallError{CallError::Kind::unusable, {}, std::move(joined)});
}

}  // namespace detail

Result<void, StageError> stage_failure(const CallError& error) {
    // An unusable answer gives success here, so the caller can go on with its fallback; only an
    // error meant for the stage stops it.
    if (error.kind == CallError::Kind::stage_failure) return err(error.stage);
    return ok_v;
}

Result<void, StageError> stage_failure(const CallError& error, std::string_view log_target, std::string_view what,
                                       std::string_view instead) {
    // Returns early on a stage failure, so the warning about the fallback is written only when the
    // fallback is really used.
    CW_TRY(stage_failure(error));
    log::warn(log_target, "{} ({}); {}", what, error.message, instead);
    return ok_v;
}

// --- the framing check ----------------------------------------------------------------

std::vector<std::string> framing_check(const writing::model::IntroConclusionReply& reply,
                                       const std::vector<std::string>& brand_voice_avoid,
                                       const writing::validate::SourceText& source,
                                       const std::set<std::string>& section_numbers) {
    // The checks do not stop at the first problem, so one repair request can name them all.
    std::vector<std::string> problems;
    auto count = [](const std::string& s) { return unicode::char_count(unicode::trim(s)); };
    std::size_t meta_title = count(reply.meta_title);
    // The accepted range is wider than the one the message asks for: 47 characters pass although
    // 50 are requested, so a near miss costs no repair. The description and the title below are
    // treated alike.
    if (meta_title < 45 || meta_title > 62) {
        problems.push_back("metaTitle must be 50 to 60 characters and contain the focus keyword (it has " +
                           std::to_string(meta_title) + ")");
    }
    std::size_t meta_description = count(reply.meta_description);
    if (meta_description < 140 || meta_description > 162) {
        problems.push_back("metaDescription must be 150 to 160 characters (it has " +
                           std::to_string(meta_description) + ")");
    }
    std::size_t title = count(reply.title);
    if (title > 65) {
        problems.push_back("the title must be at most 60 characters (it has " + std::to_string(title) + ")");
    }

    // Parts are joined with spaces so that words at the seams do not run together. The FAQ is left
    // out of the phrase search and is added further down for the brand's words and the numbers.
    std::string framing = reply.title + " " + reply.summary + " " + reply.intro + " " + reply.conclusion + " " +
                          reply.meta_description;
    std::string lowered = unicode::to_lower(framing);
    std::string overused;
    for (const char* phrase : {"game-changer", "game changer", "unlock", "dive into", "delve", "tapestry",
                               "in today's", "nowadays", "in this article"}) {
        // Matches inside words too, so "unlocking" and "delves" are caught.
        if (lowered.find(phrase) == std::string::npos) continue;
        if (!overused.empty()) overused += ", ";
        overused += phrase;
    }
    if (!overused.empty()) problems.push_back("remove these overused phrases: " + overused);

    std::string faq_text;
    for (const auto& item : reply.faq) {
        if (!faq_text.empty()) faq_text += ' ';
        faq_text += item.question + " " + item.answer;
    }
    if (auto reason = brand::avoid_reason(brand_voice_avoid, framing + " " + faq_text)) problems.push_back(*reason);

    // An empty title passes the length check above, which has only an upper bound, so it is caught
    // here.
    if (unicode::trim(reply.title).empty() || unicode::trim(reply.intro).empty() ||
        unicode::trim(reply.conclusion).empty()) {
        problems.push_back("title, intro and conclusion must all be filled in");
    }

    std::string missing;
    for (const auto& n : source.numbers(reply.summary + " " + reply.intro + " " + reply.conclusion +
                                                       " " + faq_text)) {
        // A number passes when either the source or the given section numbers know it. With
        // neither, it is listed for the model to remove.
        if (source.supports_number(n) || section_numbers.count(n) > 0) continue;
        if (!missing.empty()) missing += ", ";
        missing += n;
    }
    if (!missing.empty()) problems.push_back("these numbers appear nowhere in the material: " + missing);
    return problems;
}

}  // namespace clipwren::pipeline::llm

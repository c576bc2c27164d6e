#pragma once
// The structured model call every planning, writing and checking stage makes,
// with its repair turn and the salvage of cut-off answers; the language
// helpers and the system prompt the writing stages share.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/router.hpp"
#include "ai/types.hpp"
#include "jobs/model.hpp"
#include "jobs/runner.hpp"
#include "util/result.hpp"

namespace clipwren::jobs::calls {
class StageCalls;
}
namespace clipwren::writing::model {
struct IntroConclusionReply;
}
namespace clipwren::writing::validate {
struct SourceText;
}

namespace clipwren::pipeline::llm {

using jobs::runner::StageCtx;
using jobs::runner::StageError;

// --- languages ------------------------------------------------------------------

// The two-letter code of a language tag ("pt_BR", " EN-us ") or English
// language name ("German"); none for anything else.
std::optional<std::string> language_code(std::string_view text);
// The English name of a code ("de", "zh-Hant", "NB"); anything else unchanged.
std::string language_name(std::string_view code);
// An output language that means "the video's own": none, blank or "auto" in
// any letter case and with any white space around it.
bool is_automatic(const std::optional<std::string>& output_language);

// The video's language: the job's option, else transcript.json's, else
// source.json's. Unreadable files count as saying nothing.
std::optional<std::string> video_language(const jobs::model::JobOptions& options, const std::filesystem::path& dir);
std::optional<std::string> video_language(const StageCtx& ctx);
// The article is written in a known language other than the video's.
bool is_translating(const jobs::model::JobOptions& options, const std::filesystem::path& dir);
bool is_translating(const StageCtx& ctx);

// "how_to" is "howto" in the prompts; the other content types keep their names.
std::string_view content_type_prompt_name(jobs::model::ContentType type);

// The context of the "system" template for these options.
nlohmann::json system_context(const jobs::model::JobOptions& options, bool translating,
                              std::uint32_t words_per_section, std::uint32_t target_words);
// The rendered system prompt of the writing stages; a render failure is fatal.
Result<std::string, StageError> system_prompt(const StageCtx& ctx, std::uint32_t words_per_section,
                                              std::uint32_t target_words);

// --- repair and salvage -----------------------------------------------------------

// Objects and arrays the model wrote as JSON inside a string, put back where
// the schema's `type` asks for them (never under anyOf).
nlohmann::json unstringify(nlohmann::json value, const nlohmann::json& schema);
// A cut-off list answer closed after its last complete item; none when no
// item is complete or the first member is not a non-empty list.
std::optional<std::string> salvage_items(std::string_view text);
// A cut-off section answer closed after its last complete block, with a null
// quote; none unless `heading` is a text and there is a block.
std::optional<std::string> salvage_section(std::string_view text);
// The schema without the block ceiling at /properties/blocks/maxItems.
nlohmann::json without_ceiling(const nlohmann::json& schema);

// Fatal for authentication, rejection, privacy and other errors, transient
// for the rest; the message is the error's plain text, without secrets or
// addresses.
StageError provider_error_to_stage(const ai::types::ProviderError& error);

// --- the structured call ------------------------------------------------------------

// Largest reply text that is parsed.
inline constexpr std::size_t kMaxReplyBytes = 8u << 20;

// Where a call goes: the router with the job's routing map and AI mode.
struct Target {
    ai::router::Router& router;
    const jobs::model::Routing& routing;
    jobs::model::AiMode mode;
    // The model calls of the stage's run, which the call's usage adds to.
    // When they keep replies, a call whose request one of them answered (the
    // same request to the same provider and model) takes that reply instead
    // of sending the request again, and an accepted reply is kept. None
    // counts nothing and keeps nothing.
    jobs::calls::StageCalls* calls = nullptr;
    // The job's control flag: a pause or cancel drops the request in flight
    // and the call ends with the interrupted stage error. None: never stopped.
    std::shared_ptr<jobs::runner::Control> control;
};

// The write stage keeps its replies in "replies.json" of the job's folder,
// so a run of the stage after a failure asks only what it has no answer to.
inline constexpr std::string_view kRepliesFile = "replies.json";

// The job's route and the model calls of the stage's run.
Target target_of(ai::router::Router& router, const StageCtx& ctx);
// The stage threw its result away: the replies it was written from are not
// kept for the next run, which writes afresh, and every file it claimed goes.
void spend_replies(const StageCtx& ctx);

// What a run of the write stage leaves for the next run to adopt (the
// section parts, the points, the facts) is adopted only by a run whose
// calls go to the same provider and model. `claim` removes the job's file
// or folder `name` when who answers `role` now (route, provider, model, AI
// mode, as a kept reply names them) is not who wrote it, and names the one
// who answers now in "writers.json"; one left before writers were named is
// adopted and named. A file that cannot be written is the error.
// Before a run of the job's stages: when the topics or the outline were
// written by another model than the one that answers their role now (as
// after a refusal, retried on another model), they go with every file
// written from them and the screenshots placed in them, so that their stages
// plan afresh. A role nobody answers now keeps what it has.
void forget_other_plan(ai::router::Router& router, const StageCtx& ctx);

Result<void, StageError> claim(ai::router::Router& router, const StageCtx& ctx, std::string_view name,
                               ai::router::Role role);

struct Call {
    std::optional<std::string> system;
    std::string prompt;
    // Sent with every request as it is; validated without its block ceiling.
    const nlohmann::json& schema;
    std::string step;
    std::uint32_t budget = 0;
    float temperature = 0.0f;
    ai::router::Role role = ai::router::Role::Write;
};

struct CallError {
    enum class Kind { stage_failure, unusable };
    Kind kind = Kind::unusable;
    // stage_failure: what the stage returns.
    StageError stage;
    // unusable: the last attempt's problems joined by "; ".
    std::string message;

    bool operator==(const CallError&) const = default;
};

// The stage's error when the call failed the stage; success when it only gave
// no usable answer, and the caller falls back.
Result<void, StageError> stage_failure(const CallError& error);
// The same, and a call with no usable answer is logged on `log_target` as
// "{what} ({problems}); {instead}", `instead` saying how the caller falls back.
Result<void, StageError> stage_failure(const CallError& error, std::string_view log_target, std::string_view what,
                                       std::string_view instead);

template <class T>
struct Reply {
    T value;
    // The check's problems of the last attempt, accepted there.
    std::vector<std::string> problems;
};

namespace detail {

// What became of a validated value: unreadable (the message), or read and
// checked (the check's problems).
struct Outcome {
    bool read = false;
    std::string unreadable;
    std::vector<std::string> problems;
};

using Accept = std::function<Outcome(const nlohmann::json&)>;

// The protocol; gives the accepted attempt's leftover problems.
Result<std::vector<std::string>, CallError> run(const Target& target, const Call& call, const Accept& accept);

}  // namespace detail

// The structured call. `read` turns the validated value into the reply
// (Result<T, std::string>); `check` lists what is still wrong with it
// (std::vector<std::string>, empty to accept).
template <class T, class Read, class Check>
Result<Reply<T>, CallError> json_call(const Target& target, const Call& call, Read&& read, Check&& check) {
    std::optional<T> last;
    auto r = detail::run(target, call, [&](const nlohmann::json& v) {
        detail::Outcome o;
        Result<T, std::string> x = read(v);
        if (!x.ok()) {
            o.unreadable = std::move(x).error();
            return o;
        }
        o.read = true;
        o.problems = check(std::as_const(x.value()));
        last = std::move(x).value();
        return o;
    });
    if (!r.ok()) return err(std::move(r).error());
    return Reply<T>{std::move(*last), std::move(r).value()};
}

// The `read` of a reply record with its own reader (`from_json_value`); the
// reader's error text on failure.
template <class T>
auto record_reader() {
    return [](const nlohmann::json& v) -> Result<T, std::string> {
        auto r = T::from_json_value(v);
        if (!r.ok()) return err(r.error().text());
        return std::move(r).value();
    };
}

// --- the framing check ----------------------------------------------------------------

// What is still wrong with an article's framing: search text lengths,
// overused phrases, the brand's never-use words, empty parts and numbers
// that neither the source nor the finished sections (`section_numbers`) hold.
std::vector<std::string> framing_check(const writing::model::IntroConclusionReply& reply,
                                       const std::vector<std::string>& brand_voice_avoid,
                                       const writing::validate::SourceText& source,
                                       const std::set<std::string>& section_numbers);

}  // namespace clipwren::pipeline::llm

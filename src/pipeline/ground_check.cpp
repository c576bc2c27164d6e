// The model's check of generated sentences against their source: which are
// unsupported and which only repeat. It decides nothing about the text; the
// callers prune, refuse or keep by the numbers it returns.
#include <nlohmann/json.hpp>

#include "jobs/runner.hpp"
#include "pipeline/ground.hpp"
#include "pipeline/llm.hpp"
#include "prompts/mod.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "writing/schema.hpp"

namespace clipwren::pipeline::ground {

namespace {

using Json = nlohmann::json;
using jobs::runner::StageError;

constexpr std::string_view kLog = "pipeline::ground";
constexpr std::uint32_t kBudget = 300;

// Reads a JSON list of unsigned integers into out. A failure on one element is passed on through
// the macros, so the caller sees an error and not a shortened list.
Result<void, json::Error> read_numbers(const json::Reader& r, const json::Value& v, std::vector<std::uint64_t>& out) {
    CW_TRY_ASSIGN(out, json::read_list<std::uint64_t>(r, v, [](const json::Reader& rd, const json::Value& x,
                                                               std::uint64_t& n) -> Result<void, json::Error> {
                      CW_TRY_ASSIGN(n, json::read_u64(rd, x));
                      return ok_v;
                  }));
    return ok_v;
}

// The reply's keys and where their numbers go. from_json_value hands this table to read_record, so
// a new key in the reply needs an entry here.
const json::Field<GroundReply> kFields[] = {
    {{"unsupported", true, true},
     [](const json::Reader& r, const json::Value& v, GroundReply& o) { return read_numbers(r, v, o.unsupported); }},
    {{"repeated", false, false},
     [](const json::Reader& r, const json::Value& v, GroundReply& o) { return read_numbers(r, v, o.repeated); }},
};

// Keeps the numbers that name a sentence, counted from 1, and merges duplicates. With n = 3, the
// list 0, 2, 2, 5 becomes {2}.
std::set<std::size_t> in_range(const std::vector<std::uint64_t>& numbers, std::size_t n) {
    std::set<std::size_t> out;
    for (auto x : numbers)
        if (x >= 1 && x <= n) out.insert(static_cast<std::size_t>(x));
    return out;
}

}  // namespace

json::JsonResult<GroundReply> GroundReply::from_json_value(const nlohmann::json& j) {
    GroundReply out;
    CW_TRY(json::read_record(json::Reader::for_argument(), json::from_nlohmann(j), "GroundReply", kFields, out));
    return out;
}

// Asks the model once through json_call and turns its answer into two sets of sentence numbers.
// The numbers start at 1, so a caller must subtract 1 to index sentences.
Result<Grounding, StageError> unsupported(ai::router::Router& router, jobs::runner::StageCtx& ctx,
                                          std::string_view source, std::string_view brief, std::string_view earlier,
                                          const std::vector<std::string>& sentences, bool framing) {
    // With nothing to check, the model is not called.
    if (sentences.empty()) return Grounding{};

    const Json context{{"source", source},
                       {"brief", brief},
                       {"framing", framing},
                       {"earlier", earlier},
                       {"sentences", sentences}};
    auto prompt = prompts::render("ground_check", context);
    if (!prompt.ok()) return err(StageError::fatal(prompt.error()));

    const Json schema = writing::schema::grounding_schema();
    llm::Call call{std::nullopt, std::move(prompt).value(), schema, "grounding", kBudget, 0.0f,
                   ai::router::Role::Write};
    // The last argument returns an empty list for every reply, so numbers out of range are not
    // reported there; in_range drops them below.
    auto reply = llm::json_call<GroundReply>(llm::target_of(router, ctx), call, llm::record_reader<GroundReply>(),
                                             [](const GroundReply&) { return std::vector<std::string>{}; });
    if (!reply.ok()) {
        // A failure of the stage itself goes up to the caller. Any other call error only means
        // that there is no verdict, and the text stays.
        if (reply.error().kind == llm::CallError::Kind::stage_failure) return err(reply.error().stage);
        log::warn(kLog, "fact check gave no usable answer ({}); keeping the text", reply.error().message);
        Grounding none;
        // Tells the caller that the empty sets come from a missing answer, not from a text that
        // passed.
        none.checked = false;
        return none;
    }

    Grounding out;
    out.unsupported = in_range(reply.value().value.unsupported, sentences.size());
    // remove starts as a copy, so it holds every unsupported number. Of 5 sentences with
    // unsupported 2 and repeated 4 and 9, remove is {2, 4}, or {2} when framing is set, as repeats
    // then do not count.
    out.remove = out.unsupported;
    if (!framing)
        for (auto x : in_range(reply.value().value.repeated, sentences.size())) out.remove.insert(x);
    return out;
}

}  // namespace clipwren::pipeline::ground

// The quote check: a quote read off the screen goes at once; every other
// quote must be a complete, usable thought about the section to stay.
#include <nlohmann/json.hpp>

#include "jobs/runner.hpp"
#include "pipeline/llm.hpp"
#include "pipeline/write/section.hpp"
#include "prompts/mod.hpp"
#include "writing/schema.hpp"

namespace clipwren::pipeline::write {

namespace {

using Json = nlohmann::json;
using jobs::runner::StageError;

// Filters the quotes out of one section's blocks, while blocks of other kinds pass through in
// their order. A quote meets the cheap test first, a trigram comparison with the screen that needs
// no model call, and then a model call that sees its text and the section heading. A usable answer
// that says the quote is not complete drops it. A prompt that cannot be rendered, or a call
// failure that llm::stage_failure turns into an error, ends the whole run over the blocks.
constexpr std::uint32_t kQuoteBudget = 30;

Result<void, json::Error> read_complete(const json::Reader& r, const json::Value& v, QuoteReply& out) {
    CW_TRY_ASSIGN(out.complete, json::read_bool(r, v));
    return ok_v;
}

const json::Field<QuoteReply> kQuoteFields[] = {
    {{"complete", true, true}, read_complete},
};

// At least half of the quote's trigrams stand on screen.
bool read_off_screen(const Block::Quote& q, const checks::ground::Trigrams& screen) {
    const checks::ground::Trigrams own = checks::ground::trigrams(q.text);
    // A quote that yields no trigrams counts as not read off the screen; the return also keeps the
    // division below away from zero.
    if (own.empty()) return false;
    // Walking the smaller set and looking up in the larger gives the same shared count with fewer
    // lookups. The share is still taken of the quote's own trigrams: 5 shared out of 10 is 0.5 and
    // drops the quote, 4 out of 10 does not.
    const auto& small = own.size() <= screen.size() ? own : screen;
    const auto& large = own.size() <= screen.size() ? screen : own;
    std::size_t shared = 0;
    for (const auto& t : small) shared += large.count(t);
    return static_cast<double>(shared) / static_cast<double>(own.size()) >= 0.5;
}

}  // namespace

json::JsonResult<QuoteReply> QuoteReply::from_json_value(const nlohmann::json& j) {
    QuoteReply out;
    CW_TRY(json::read_record(json::Reader::for_argument(), json::from_nlohmann(j), "QuoteReply", kQuoteFields, out));
    return out;
}

Result<std::vector<Block>, StageError> keep_real_quotes(std::vector<Block> blocks, ai::router::Router& router,
                                                        jobs::runner::StageCtx& ctx, const checks::ground::Trigrams& screen,
                                                        std::string_view heading) {
    const Json schema = writing::schema::quote_check_schema();
    std::vector<Block> kept;
    kept.reserve(blocks.size());
    for (auto& b : blocks) {
        const auto* q = b.as<Block::Quote>();
        if (!q) {
            kept.push_back(std::move(b));
            continue;
        }
        if (read_off_screen(*q, screen)) continue;

        // `q` points into `b`, so its text has to be copied into the prompt before `b` is moved
        // into `kept`.
        auto prompt = prompts::render("quote_check", Json{{"text", q->text}, {"heading", std::string(heading)}});
        if (!prompt.ok()) return err(StageError::fatal(std::move(prompt).error()));
        const llm::Call call{std::nullopt, std::move(prompt).value(), schema, "quote_check", kQuoteBudget, 0.0f,
                             ai::router::Role::Write};
        // The check returns an empty list: an answer that reads as a QuoteReply has nothing
        // further to satisfy.
        auto reply = llm::json_call<QuoteReply>(llm::target_of(router, ctx), call, llm::record_reader<QuoteReply>(),
                                                [](const QuoteReply&) { return std::vector<std::string>{}; });
        if (!reply.ok()) {
            CW_TRY(llm::stage_failure(reply.error()));
            // No usable verdict, cut off twice included: the quote stays.
            kept.push_back(std::move(b));
            continue;
        }
        if (reply.value().value.complete) kept.push_back(std::move(b));
    }
    return kept;
}

}  // namespace clipwren::pipeline::write

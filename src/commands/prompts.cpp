// The keyword translation command.
#include <nlohmann/json.hpp>

#include "util/secrets.hpp"
#include "ai/router.hpp"
#include "util/unicode.hpp"
#include "commands/mod.hpp"
#include "lib.hpp"
#include "pipeline/llm.hpp"
#include "prompts/mod.hpp"
#include "util/json.hpp"
#include "writing/schema.hpp"

namespace clipwren::commands {

// A reply that is readable but unusable falls back to the cleaned keyword, while a failed request
// or unreadable JSON is returned as an error.
AppResult<std::string> translate_keyword(const AppState& state, std::string_view keyword, std::string_view language,
                                         jobs::model::AiMode ai_mode) {
    std::string cleaned = unicode::collapse_white_space(keyword);
    // Comes before the other checks, so a blank keyword succeeds with an empty result even with an
    // unknown language or no router yet.
    if (cleaned.empty()) return cleaned;
    auto code = pipeline::llm::language_code(language);
    if (!code) return AppError::invalid_input("unknown language");
    auto prompt = prompts::render("keyword_translate",
                                  {{"keyword", cleaned}, {"language", pipeline::llm::language_name(*code)}});
    if (!prompt.ok()) return AppError::internal(prompt.error());
    if (!state.router) return AppError::internal("the program is still starting");

    ai::types::CompletionRequest request;
    request.messages.push_back(ai::types::Message::user(std::move(prompt).value()));
    request.schema = ai::types::ReplySchema::make("keyword", writing::schema::keyword_schema());
    request.temperature = 0.0f;
    request.max_tokens = 60;
    request.light = true;
    auto routing = jobs::model::default_routing(ai_mode);
    auto reply = state.router->complete(routing, ai::router::Role::Outline, ai_mode, std::move(request),
                                        [](std::string_view) {});
    // The message goes on to the page, so it passes through scrub first.
    if (!reply.ok()) return AppError::invalid_state(secrets::scrub(reply.error().user_message()));

    // The reply is read with the program's own limits on depth and size.
    const std::string& text = reply.value().text;
    // The size is tested first so that an oversized reply is never parsed. The "too long" text
    // goes no further, since the check below answers both failures with one message.
    auto parsed = text.size() > pipeline::llm::kMaxReplyBytes ? json::JsonResult<json::Value>(json::Error{"too long", {}})
                                                               : json::parse(text);
    if (!parsed.ok()) return AppError::invalid_state("The translation was not readable.");
    std::string taken;
    if (parsed.value().is_object()) {
        for (const auto& m : parsed.value().members()) {
            // The last "keyword" member wins, and one that is not a string clears what an earlier
            // one gave.
            if (m.key == "keyword") taken = m.value.is_string() ? m.value.as_string() : std::string();
        }
    }
    std::string out = unicode::collapse_white_space(taken);
    // Strips quotation marks from both ends and leaves inner ones: "\"cheap flights\"" becomes
    // cheap flights. Text made only of quotes finds no start and becomes empty, which leads to the
    // fallback below.
    std::size_t start = out.find_first_not_of('"');
    std::size_t end = out.find_last_not_of('"');
    out = start == std::string::npos ? std::string() : out.substr(start, end + 1 - start);
    // Eight words and 100 characters still pass; a ninth word or a 101st character suggests more
    // than a keyword, so the user's own is returned.
    if (out.empty() || unicode::count_words(out) > 8 || unicode::char_count(out) > 100) {
        return cleaned;
    }
    return out;
}

namespace {

Reply translate_keyword_command(const AppState& state, const nlohmann::json& args) {
    auto keyword = arg_string(args, "translate_keyword", "keyword");
    if (!keyword.ok()) return keyword.error();
    auto language = arg_string(args, "translate_keyword", "language");
    if (!language.ok()) return language.error();
    auto mode = arg_with<jobs::model::AiMode>(args, "translate_keyword", "ai_mode", jobs::model::ai_mode_from_argument);
    if (!mode.ok()) return mode.error();
    auto r = translate_keyword(state, keyword.value(), language.value(), mode.value());
    if (!r.ok()) return Reply::failure(r.error());
    // Wrapped explicitly because a bare string converts equally well to both JSON types success
    // accepts, and the call would be ambiguous.
    return Reply::success(nlohmann::json(r.value()));
}

}  // namespace

void register_prompts_commands(Registry& r) {
    // The flag must agree with the contract or add throws, and the text given here is replaced by
    // the contract's description.
    r.add(Command{"translate_keyword", translate_keyword_command, true,
                  "The focus keyword as a speaker of the given language would search for it."});
}

}  // namespace clipwren::commands

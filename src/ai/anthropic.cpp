/*
 * Talks to the Anthropic messages API and turns its event stream into one completion. complete
 * runs attempt, at most twice; attempt posts the body from build_body, joins the streamed pieces,
 * hands them to the caller's callback as they come and maps failures to provider errors. The
 * client keeps in send_temperature_ that the temperature was refused, so later requests leave it
 * out from the start. Failed requests for completions and for the model list both pass through
 * explain.
 */
#include "ai/anthropic.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace clipwren::ai::anthropic {

namespace h = clipwren::http;
using types::Completion;
using types::ImagePart;
using types::ProviderError;
using types::ProviderResult;
using types::TextPart;

namespace {

const std::string* str(const nlohmann::json& j, std::initializer_list<const char*> p) { return http::string_at(j, p); }

}  // namespace

nlohmann::json build_body(const types::CompletionRequest& request, std::string_view model, bool send_temperature) {
    nlohmann::json body;
    body["max_tokens"] = request.max_tokens;
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& m : request.messages) {
        nlohmann::json content = nlohmann::json::array();
        for (const auto& p : m.parts) {
            if (const auto* t = std::get_if<TextPart>(&p)) {
                content.push_back({{"text", t->text}, {"type", "text"}});
            } else {
                content.push_back({{"source",
                                    {{"data", std::get<ImagePart>(p).base64},
                                     {"media_type", "image/jpeg"},
                                     {"type", "base64"}}},
                                   {"type", "image"}});
            }
        }
        messages.push_back({{"content", std::move(content)}, {"role", std::string(types::role_name(m.role))}});
    }
    body["messages"] = std::move(messages);
    body["model"] = std::string(model);
    body["stream"] = true;
    if (request.system && !text::trim_ascii(*request.system).empty()) {
        // The cache mark lets the provider reuse the system text for later requests that begin the
        // same way. A blank system text is left out altogether.
        body["system"] = nlohmann::json::array(
            {{{"cache_control", {{"type", "ephemeral"}}}, {"text", *request.system}, {"type", "text"}}});
    }
    if (send_temperature && request.temperature) body["temperature"] = static_cast<double>(*request.temperature);
    // Structured output is asked for as a single tool that the model is forced to call. The result
    // then arrives as pieces of the tool's JSON input, which attempt gathers like ordinary text.
    if (request.schema) {
        body["tool_choice"] = {{"name", request.schema->name}, {"type", "tool"}};
        body["tools"] = nlohmann::json::array({{{"description", "Return the result in this exact structure."},
                                                {"input_schema", *request.schema->value},
                                                {"name", request.schema->name}}});
    }
    return body;
}

// Recognises the error by the header name in its displayed message; other errors pass through
// unchanged.
ProviderError explain(ProviderError e) {
    if (e.display().find("anthropic-workspace-id") != std::string::npos) {
        return ProviderError::rejected(
            "this Anthropic key is not tied to a workspace. Create a new key inside a workspace in the Anthropic "
            "Console (Settings → API keys), or enter the key as key|workspace-id");
    }
    return e;
}

Anthropic::Anthropic(std::string id, std::optional<std::string> base_url, std::string_view key, std::string model,
                     http::Timeouts timeouts)
    : CloudClient(std::move(id), base_url, kDefaultBase, std::move(model), timeouts) {
    // Splits at the first bar and trims both sides: "k | ws" gives the key "k" and the workspace
    // "ws". With a bar present the environment variable is not consulted, so "k|" sends no
    // workspace; without a bar the variable supplies one if it is set and not empty.
    if (auto bar = key.find('|'); bar != std::string_view::npos) {
        key_ = text::trim_ascii(key.substr(0, bar));
        std::string ws(text::trim_ascii(key.substr(bar + 1)));
        if (!ws.empty()) workspace_ = std::move(ws);
    } else {
        key_ = text::trim_ascii(key);
        const char* env = std::getenv("ANTHROPIC_WORKSPACE_ID");
        if (env != nullptr && *env != '\0') workspace_ = env;
    }
}

std::vector<h::Header> Anthropic::headers() const {
    std::vector<h::Header> out = {http::secret_header("x-api-key", key_), {"anthropic-version", "2023-06-01", false}};
    if (workspace_) out.push_back({"anthropic-workspace-id", *workspace_, false});
    return out;
}

// The second pass follows a refusal that names the temperature. The first attempt has then
// switched send_temperature_ off, and nothing turns it on again, so the next body lacks the
// temperature and that attempt cannot ask for another retry.
ProviderResult<Completion> Anthropic::complete(types::CompletionRequest request, const types::OnFragment& on_fragment) {
    for (int i = 0; i < 2; ++i) {
        bool retry = false;
        auto r = attempt(request, on_fragment, retry);
        if (!retry) return r;
    }
    return ProviderError::rejected("the provider rejected the request in every supported form");
}

ProviderResult<Completion> Anthropic::attempt(const types::CompletionRequest& request,
                                              const types::OnFragment& on_fragment, bool& retry_without_temp) {
    auto hs = headers();
    hs.push_back({"Content-Type", "application/json", false});
    auto req = http::make_request(h::Method::post, base_url_ + "/v1/messages", std::move(hs), timeouts_);
    req.body = build_body(request, model_, send_temperature_.load()).dump();
    req.cancelled = request.cancelled;

    Completion out;
    bool stopped = false;
    bool stream_error = false;
    sse::TextJoiner joiner;
    auto add_text = [&](const std::string& text) {
        if (text.empty()) return;
        out.text += text;
        if (on_fragment) on_fragment(text);
    };
    auto status = http::read_sse(req, [&](const sse::SseEvent& ev) -> ProviderResult<void> {
        // Parsing without exceptions lets events that are not JSON, or that have no type, be
        // skipped without ending the stream.
        auto data = nlohmann::json::parse(ev.data, nullptr, false);
        if (data.is_discarded()) return ok_v;
        const std::string* type = str(data, {"type"});
        if (type == nullptr) return ok_v;
        if (*type == "content_block_delta") {
            // Plain replies stream as text and forced tool calls as partial_json. Both end up in
            // out.text, so a caller that gave a schema finds its JSON there.
            const std::string* piece = str(data, {"delta", "text"});
            if (piece == nullptr) piece = str(data, {"delta", "partial_json"});
            if (piece != nullptr) add_text(joiner.push(*piece));
        } else if (*type == "message_start") {
            out.usage.input_tokens = http::count_at(data, {"message", "usage", "input_tokens"});
            out.usage.cache_read_tokens = http::count_at(data, {"message", "usage", "cache_read_input_tokens"});
            out.usage.cache_write_tokens = http::count_at(data, {"message", "usage", "cache_creation_input_tokens"});
        } else if (*type == "message_delta") {
            if (const auto* s = str(data, {"delta", "stop_reason"})) out.finish_reason = *s;
            // The output count in this event is a running total, so it replaces the earlier value
            // instead of being added. A missing, negative or non-integer count keeps what was
            // there.
            if (const auto* o = http::at(data, {"usage", "output_tokens"});
                o != nullptr && (o->is_number_unsigned() || (o->is_number_integer() && o->get<std::int64_t>() >= 0))) {
                out.usage.output_tokens = http::count_at(data, {"usage", "output_tokens"});
            }
        } else if (*type == "message_stop") {
            stopped = true;
        } else if (*type == "error") {
            // Marks an error sent inside a stream that had already begun. Fragments may have
            // reached the caller by then, and a retry would send the text again, so the check
            // below allows none.
            stream_error = true;
            const std::string* m = str(data, {"error", "message"});
            std::string message = m != nullptr ? *m : "stream error";
            const std::string* t = str(data, {"error", "type"});
            std::string et = t != nullptr ? *t : "";
            if (et == "authentication_error" || et == "permission_error") return ProviderError::auth(message);
            if (et == "rate_limit_error") return ProviderError::rate_limited();
            if (et == "overloaded_error" || et == "api_error") return ProviderError::server(message);
            return ProviderError::rejected(message);
        }
        return ok_v;
    });
    if (!status.ok()) {
        ProviderError e = explain(std::move(status).error());
        if (!stream_error && e.kind() == ProviderError::Kind::Rejected && text::lower_ascii(e.display()).find("temperature") != std::string::npos &&
            send_temperature_.exchange(false)) {
            retry_without_temp = true;
        }
        return e;
    }
    add_text(joiner.finish());
    if (text::trim_ascii(out.text).empty()) {
        // A blank reply cut off by the token limit is returned as a completion, so the caller can
        // see finish_reason; any other blank reply is an error.
        if (out.finish_reason == "max_tokens") return out;
        return ProviderError::bad_output("the model returned an empty reply");
    }
    // Either message_stop or a stop reason shows that the reply came to its end. Text that breaks
    // off with neither is reported as incomplete rather than returned as if whole.
    if (!stopped && !out.finish_reason) return types::incomplete_stream();
    return out;
}

// A reply without a data array gives an empty list, not an error, and entries without a string id
// are passed over.
ProviderResult<std::vector<std::string>> Anthropic::list_models() {
    auto req = http::make_request(h::Method::get, base_url_ + "/v1/models?limit=100", headers(), timeouts_);
    auto fetched = http::fetch_json(req);
    if (!fetched.ok()) return explain(std::move(fetched).error());
    const nlohmann::json& j = fetched.value();
    std::vector<std::string> ids;
    if (const auto* data = http::at(j, {"data"}); data != nullptr && data->is_array()) {
        for (const auto& m : *data) {
            if (const auto* id = str(m, {"id"})) ids.push_back(*id);
        }
    }
    return ids;
}

}  // namespace clipwren::ai::anthropic

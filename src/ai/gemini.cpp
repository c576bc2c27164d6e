/*
 * Turns a provider-neutral completion request into a JSON body, posts it to the streaming endpoint
 * and gathers the events into one Completion, handing text to the caller as it comes. build_body
 * lays out messages, limits and system prompt and passes a reply schema through a recursive
 * rewrite of its keywords. Each event is then parsed in the handler given to read_sse, which fills
 * one shared result; an error returned there ends the stream. The checks after the stream decide
 * whether the gathered text counts as a reply.
 */
#include "ai/gemini.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace clipwren::ai::gemini {

namespace h = clipwren::http;
using types::Completion;
using types::ImagePart;
using types::ProviderError;
using types::ProviderResult;
using types::TextPart;

namespace {

using http::at;
using http::string_at;

nlohmann::json convert(const nlohmann::json& v, bool property_map);

// Expects an object whose members are schema keywords. For example {"const": "a", "title": "T"}
// becomes {"enum": ["a"]}.
nlohmann::json convert_schema_object(const nlohmann::json& v) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& k = it.key();
        if (k == "$schema" || k == "$id" || k == "title" || k == "default" || k == "additionalProperties") continue;
        // The value of "const" is data, not a schema, so it is copied without conversion.
        if (k == "const") {
            out["enum"] = nlohmann::json::array({it.value()});
        } else if (k == "oneOf") {
            out["anyOf"] = convert(it.value(), false);
        } else {
            // The members of "properties" are property names, not keywords.
            out[k] = convert(it.value(), k == "properties" && it.value().is_object());
        }
    }
    return out;
}

// With property_map set, the keys are names chosen by the schema's author and stay, while their
// values are schemas again. So {"title": {"type": "string", "title": "T"}} under "properties"
// keeps the outer "title" and loses the inner one.
nlohmann::json convert(const nlohmann::json& v, bool property_map) {
    if (v.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : v) out.push_back(convert(e, false));
        return out;
    }
    if (!v.is_object()) return v;
    if (!property_map) return convert_schema_object(v);
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = convert(it.value(), false);
    return out;
}

}  // namespace

nlohmann::json gemini_schema(const nlohmann::json& schema) { return convert(schema, false); }

nlohmann::json build_body(const types::CompletionRequest& request) {
    nlohmann::json body;
    nlohmann::json contents = nlohmann::json::array();
    for (const auto& m : request.messages) {
        nlohmann::json parts = nlohmann::json::array();
        for (const auto& p : m.parts) {
            if (const auto* t = std::get_if<TextPart>(&p)) {
                parts.push_back({{"text", t->text}});
            } else {
                // A part that is not text is taken to be an image; std::get throws for another
                // alternative. The type is fixed, so the base64 data has to be a JPEG.
                parts.push_back(
                    {{"inline_data", {{"data", std::get<ImagePart>(p).base64}, {"mime_type", "image/jpeg"}}}});
            }
        }
        contents.push_back(
            {{"parts", std::move(parts)}, {"role", m.role == types::MessageRole::User ? "user" : "model"}});
    }
    body["contents"] = std::move(contents);
    nlohmann::json config;
    config["maxOutputTokens"] = request.max_tokens;
    // The MIME type and the schema are set together, and the schema's value pointer is
    // dereferenced, so it must not be null.
    if (request.schema) {
        config["responseMimeType"] = "application/json";
        config["responseSchema"] = gemini_schema(*request.schema->value);
    }
    if (request.temperature) config["temperature"] = static_cast<double>(*request.temperature);
    body["generationConfig"] = std::move(config);
    // A system prompt of only whitespace is left out, but one that is sent keeps its own
    // surrounding whitespace.
    if (request.system && !text::trim_ascii(*request.system).empty()) {
        body["systemInstruction"] = {{"parts", nlohmann::json::array({{{"text", *request.system}}})}};
    }
    return body;
}

Gemini::Gemini(std::string id, std::optional<std::string> base_url, std::string key, std::string model,
               http::Timeouts timeouts)
    : CloudClient(std::move(id), base_url, kDefaultBase, std::move(model), timeouts), key_(std::move(key)) {}

// The fragments passed to on_fragment, joined in order, equal the text of a successful result. An
// empty on_fragment is allowed. Fragments already handed out are not taken back when a later event
// fails.
ProviderResult<Completion> Gemini::complete(types::CompletionRequest request, const types::OnFragment& on_fragment) {
    std::vector<h::Header> hs = {http::secret_header("x-goog-api-key", key_), {"Content-Type", "application/json", false}};
    auto req = http::make_request(
        h::Method::post, base_url_ + "/models/" + http::escape_segment(model_) + ":streamGenerateContent?alt=sse",
        std::move(hs), timeouts_);
    req.body = build_body(request).dump();
    req.cancelled = request.cancelled;

    Completion out;
    // One joiner serves the whole stream, because text can be split between events; finish() below
    // hands out what it still holds.
    sse::TextJoiner joiner;
    auto add_text = [&](const std::string& text) {
        if (text.empty()) return;
        out.text += text;
        if (on_fragment) on_fragment(text);
    };
    auto status = http::read_sse(req, [&](const sse::SseEvent& ev) -> ProviderResult<void> {
        nlohmann::json data;
        try {
            data = nlohmann::json::parse(ev.data);
        } catch (const nlohmann::json::exception& e) {
            return ProviderError::bad_output(std::string("bad stream chunk: ") + e.what());
        }
        // An error can arrive inside a stream that began with a 2xx status, so each event is
        // checked for one. A null "error" member is ignored.
        if (data.is_object()) {
            auto e = data.find("error");
            if (e != data.end() && !e->is_null()) return ProviderError::server(http::error_message(ev.data));
        }
        if (const auto* block = string_at(data, {"promptFeedback", "blockReason"})) {
            return ProviderError::bad_output("the request was blocked by the provider's safety filter (" + *block + ")");
        }
        // Only the first candidate is read.
        if (const auto* cands = at(data, {"candidates"}); cands != nullptr && cands->is_array() && !cands->empty()) {
            const auto& first = (*cands)[0];
            if (const auto* parts = at(first, {"content", "parts"}); parts != nullptr && parts->is_array()) {
                for (const auto& p : *parts) {
                    if (const auto* t = string_at(p, {"text"})) add_text(joiner.push(*t));
                }
            }
            if (const auto* fr = string_at(first, {"finishReason"})) out.finish_reason = *fr;
        }
        // Counts are overwritten rather than added, so the last event with usage data wins: 5 and
        // then 12 output tokens give 12, not 17.
        if (const auto* u = at(data, {"usageMetadata"}); u != nullptr && u->is_object()) {
            out.usage.input_tokens = http::count_at(*u, {"promptTokenCount"});
            out.usage.output_tokens = http::count_at(*u, {"candidatesTokenCount"});
            // Part of the prompt the service's own prefix cache served.
            out.usage.cache_read_tokens = http::count_at(*u, {"cachedContentTokenCount"});
            out.usage.cache_write_tokens = 0;
        }
        return ok_v;
    });
    if (!status.ok()) return std::move(status).error();
    // This comes before the empty check, since the held-back rest may be the only text.
    add_text(joiner.finish());
    // Checked ahead of the missing finish reason, so a blank reply without one is reported as
    // empty with the reason "unknown", not as a cut-off stream.
    if (text::trim_ascii(out.text).empty()) {
        return ProviderError::bad_output("the model returned an empty reply (finish reason: " +
                                         out.finish_reason.value_or("unknown") + ")");
    }
    // This stream has no end marker: text without a finish reason was cut off.
    if (!out.finish_reason) return types::incomplete_stream();
    return out;
}

ProviderResult<std::vector<std::string>> Gemini::list_models() {
    auto req = http::make_request(h::Method::get, base_url_ + "/models?pageSize=200",
                                  {http::secret_header("x-goog-api-key", key_)}, timeouts_);
    CW_TRY_ASSIGN(nlohmann::json j, http::fetch_json(req));
    std::vector<std::string> out;
    if (const auto* models = at(j, {"models"}); models != nullptr && models->is_array()) {
        for (const auto& m : *models) {
            const auto* methods = at(m, {"supportedGenerationMethods"});
            // A model that lists its methods is kept only if "generateContent" is among them; one
            // without such a list is kept too.
            if (methods != nullptr && methods->is_array()) {
                bool can = false;
                for (const auto& x : *methods) can = can || (x.is_string() && x.get<std::string>() == "generateContent");
                if (!can) continue;
            }
            const auto* name = string_at(m, {"name"});
            if (name == nullptr) continue;
            // complete() puts "/models/" before the name and escapes the rest, so "models/abc" has
            // to be returned as "abc"; otherwise the prefix would appear twice, the second time
            // with its slash encoded.
            std::string_view n = *name;
            while (n.substr(0, 7) == "models/") n.remove_prefix(7);
            out.emplace_back(n);
        }
    }
    return out;
}

}  // namespace clipwren::ai::gemini

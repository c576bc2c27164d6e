/*
 * Talks to servers with an OpenAI-style chat interface: it builds the JSON request, reads the
 * streamed reply and adapts to what a server refuses. complete() and the local client both go
 * through complete_at(), which builds a body from the current request form and hands it to
 * attempt(). When the server rejects the request, negotiate() changes one feature of the form and
 * the loop tries again. The form is shared by all requests of the object under form_mu_ and keeps
 * its changes, so later requests start with what was learnt.
 */
#include "ai/openai.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

namespace clipwren::ai::openai {

namespace h = clipwren::http;
using types::ImagePart;
using types::ProviderError;
using types::TextPart;
using http::at;
using http::count_at;
using text::lower_ascii;

namespace {

std::string configured_effort() {
    const char* v = std::getenv("CLIPWREN_REASONING_EFFORT");
    if (v != nullptr) {
        std::string_view s = v;
        // The match is exact, so "High" or an unset variable gives "minimal".
        if (s == "low" || s == "medium" || s == "high") return std::string(s);
    }
    return "minimal";
}

nlohmann::json message_json(const types::Message& m) {
    nlohmann::json out;
    out["role"] = std::string(types::role_name(m.role));
    // Messages without pictures use the plain string form of content, with the parts joined by
    // newlines: "a" and "b" become "a\nb". std::get throws on another kind of part, so this branch
    // relies on has_image() being false.
    if (!m.has_image()) {
        std::string text;
        for (std::size_t i = 0; i < m.parts.size(); ++i) {
            if (i > 0) text += '\n';
            text += std::get<TextPart>(m.parts[i]).text;
        }
        out["content"] = text;
        return out;
    }
    nlohmann::json parts = nlohmann::json::array();
    for (const auto& p : m.parts) {
        if (const auto* t = std::get_if<TextPart>(&p)) {
            parts.push_back({{"type", "text"}, {"text", t->text}});
        } else {
            const auto& img = std::get<ImagePart>(p);
            // The data URL always declares JPEG, so the image part must hold base64 of JPEG data.
            parts.push_back({{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + img.base64}}}});
        }
    }
    out["content"] = std::move(parts);
    return out;
}

}  // namespace

// Paths such as "/models" are appended with their own slash; "host/v1//" becomes "host/v1".
// complete_at() does not do this to the address it is given.
std::string strip_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

// Decides whether reasoning_effort is sent at all. "gpt-5-mini" and "o3" match; "omni" does not,
// because a digit must follow the "o". Servers that are not cloud never match, whatever the model
// is called.
bool is_reasoning_model(std::string_view model, bool cloud) {
    if (!cloud) return false;
    if (model.substr(0, 5) == "gpt-5") return true;
    return model.size() >= 2 && model[0] == 'o' && model[1] >= '0' && model[1] <= '9';
}

nlohmann::json build_body(std::string_view model, const CompletionRequest& request, bool use_max_completion_tokens,
                          bool send_temperature, FormatMode format) {
    nlohmann::json body;
    std::string system = request.system.value_or("");
    // Outside StrictSchema the schema travels as text in the system prompt; JsonMode also sets
    // response_format further down, while SchemaInPrompt relies on the text alone.
    if (request.schema && format != FormatMode::StrictSchema) {
        system += "\n\nReply with a single JSON object that conforms to this JSON Schema, and nothing else:\n" +
                  request.schema->value->dump();
    }
    nlohmann::json messages = nlohmann::json::array();
    // Trimming removes the blank lines in front of the schema text when there is no system prompt,
    // and a blank prompt sends no system message.
    if (std::string s(text::trim_ascii(system)); !s.empty()) messages.push_back({{"role", "system"}, {"content", s}});
    for (const auto& m : request.messages) messages.push_back(message_json(m));
    body["messages"] = std::move(messages);
    body["model"] = std::string(model);
    // attempt() reads the reply as server-sent events, so streaming must stay on. Token counts
    // arrive in a stream only when include_usage asks for them.
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
    body[use_max_completion_tokens ? "max_completion_tokens" : "max_tokens"] = request.max_tokens;
    if (send_temperature && request.temperature) body["temperature"] = static_cast<double>(*request.temperature);
    if (request.schema) {
        if (format == FormatMode::StrictSchema) {
            body["response_format"] = {
                {"type", "json_schema"},
                {"json_schema", {{"name", request.schema->name}, {"schema", *request.schema->value}, {"strict", true}}}};
        } else if (format == FormatMode::JsonMode) {
            body["response_format"] = {{"type", "json_object"}};
        }
    }
    return body;
}

// Looks for parameter names in the server's error text and changes the first matching feature that
// is still in use. True means the form changed and a retry makes sense; false means the rejection
// stands. One call makes one change, so a server that refuses two features takes two rounds. The
// text is lowercased first, so the words searched for must be lowercase.
bool negotiate(RequestForm& form, std::string_view rejection, bool has_schema) {
    const std::string text = lower_ascii(rejection);
    auto has = [&](const char* w) { return text.find(w) != std::string::npos; };
    // An error may name both limits, as in "max_tokens is not supported, use
    // max_completion_tokens". Testing the current setting as well resolves this: a form that sends
    // max_tokens skips this branch and switches in the next one.
    if (has("max_completion_tokens") && form.use_max_completion_tokens) {
        form.use_max_completion_tokens = false;
        return true;
    }
    if (has("max_tokens") && !form.use_max_completion_tokens) {
        form.use_max_completion_tokens = true;
        return true;
    }
    if (has("reasoning_effort") && form.reasoning_effort) {
        // If "minimal" is refused and the error mentions "none", that value is tried before the
        // parameter is dropped altogether.
        if (*form.reasoning_effort == "minimal" && has("none")) {
            form.reasoning_effort = "none";
        } else {
            form.reasoning_effort.reset();
        }
        return true;
    }
    if (has("temperature") && form.send_temperature) {
        form.send_temperature = false;
        return true;
    }
    if (has("response_format") || has("json_schema") || has("schema")) {
        // Without a schema the body has no response_format, so changing the format would send the
        // same request again. With one, the format steps down from StrictSchema to JsonMode to
        // SchemaInPrompt, and after that nothing is left to try.
        if (!has_schema || form.format == FormatMode::SchemaInPrompt) return false;
        form.format = form.format == FormatMode::StrictSchema ? FormatMode::JsonMode : FormatMode::SchemaInPrompt;
        return true;
    }
    return false;
}

OpenAiCompat::OpenAiCompat(std::string id, std::string base_url, std::optional<std::string> key, std::string model,
                           bool cloud, bool vision, bool use_max_completion_tokens, http::Timeouts timeouts)
    : id_(std::move(id)),
      base_url_(strip_trailing_slashes(base_url)),
      key_(std::move(key)),
      model_(std::move(model)),
      cloud_(cloud),
      vision_(vision),
      timeouts_(timeouts) {
    // Uses the members because the model parameter has already been moved from.
    if (is_reasoning_model(model_, cloud_)) form_.reasoning_effort = configured_effort();
    form_.use_max_completion_tokens = use_max_completion_tokens;
}

types::Capabilities OpenAiCompat::capabilities() const {
    types::Capabilities c;
    c.vision = vision_;
    return c;
}

// Returns a copy, so a request builds its body from one consistent form and holds no lock during
// network traffic.
RequestForm OpenAiCompat::form() const {
    std::lock_guard lk(form_mu_);
    return form_;
}

ProviderResult<Completion> OpenAiCompat::complete(CompletionRequest request, const OnFragment& on_fragment) {
    return complete_at(base_url_, key_, std::move(request), on_fragment);
}

ProviderResult<Completion> OpenAiCompat::complete_at(std::string_view base_url, const std::optional<std::string>& key,
                                                     CompletionRequest request, const OnFragment& on_fragment,
                                                     const nlohmann::json* extra) {
    constexpr int kMaxAttempts = 4;
    for (int attempt_no = 1;; ++attempt_no) {
        RequestForm f = form();
        nlohmann::json body =
            build_body(model_, request, f.use_max_completion_tokens, f.send_temperature, f.format);
        if (f.reasoning_effort) {
            std::string effort = request.light ? "minimal" : *f.reasoning_effort;
            body["reasoning_effort"] = effort;
            // Reasoning tokens count against the reply limit, so the limit grows with the effort
            // to leave room for the answer: 1000 tokens at "medium" become 7000. A light request
            // uses "minimal" and adds nothing. The sum stops at the largest 32-bit value and does
            // not wrap round to a small limit.
            std::uint32_t extra = effort == "low" ? 2000 : effort == "medium" ? 6000 : effort == "high" ? 12000 : 0;
            if (extra > 0) {
                const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - extra;
                body[f.use_max_completion_tokens ? "max_completion_tokens" : "max_tokens"] =
                    request.max_tokens > room ? std::numeric_limits<std::uint32_t>::max() : request.max_tokens + extra;
            }
        }
        // Merged last, so the caller's fields replace fields of the same name. The local client
        // passes its slot and prompt cache settings this way.
        if (extra != nullptr && extra->is_object()) body.update(*extra);
        auto result = attempt(base_url, key, body, on_fragment, request.cancelled);
        // Only a rejection can be cured by another form; success and other errors go straight back
        // to the caller.
        if (result.ok() || result.error().kind() != ProviderError::Kind::Rejected) return result;
        bool changed;
        {
            std::lock_guard lk(form_mu_);
            changed = negotiate(form_, result.error().message(), request.schema.has_value());
        }
        if (!changed) return result;
        // Reached only when the form has just changed again after the fourth rejection. That
        // change stays in form_ for the next request.
        if (attempt_no >= kMaxAttempts) {
            return ProviderError::rejected("the server rejected the request in every supported form");
        }
    }
}

ProviderResult<Completion> OpenAiCompat::attempt(std::string_view base_url, const std::optional<std::string>& key,
                                                 const nlohmann::json& body, const OnFragment& on_fragment,
                                                 const std::function<bool()>& cancelled) {
    std::vector<h::Header> headers = {{"Content-Type", "application/json", false}};
    if (key) headers.push_back(http::secret_header("Authorization", "Bearer " + *key));
    auto req = http::make_request(h::Method::post, std::string(base_url) + "/chat/completions", std::move(headers),
                                  timeouts_);
    req.body = body.dump();
    req.cancelled = cancelled;

    Completion out;
    bool done_marker = false;
    sse::TextJoiner joiner;
    // Skips empty pieces, so on_fragment sees only real text, and the fragments joined together
    // equal out.text.
    auto add_text = [&](const std::string& text) {
        if (text.empty()) return;
        out.text += text;
        if (on_fragment) on_fragment(text);
    };
    auto status = http::read_sse(req, [&](const sse::SseEvent& ev) -> ProviderResult<void> {
        // The end marker is not JSON, so it must be caught before parsing.
        if (ev.data == "[DONE]") {
            done_marker = true;
            return ok_v;
        }
        nlohmann::json chunk;
        try {
            chunk = nlohmann::json::parse(ev.data);
        } catch (const nlohmann::json::exception& e) {
            return ProviderError::bad_output(std::string("bad stream chunk: ") + e.what());
        }
        if (chunk.is_object()) {
            auto e = chunk.find("error");
            // A server can report a failure inside a stream that began normally. A null "error"
            // field is not a failure.
            if (e != chunk.end() && !e->is_null()) return ProviderError::server(http::error_message(ev.data));
        }
        const nlohmann::json* choice = nullptr;
        // The chunk that carries the usage can have an empty choices array, so the first element
        // is read only after this check.
        if (const auto* choices = at(chunk, {"choices"}); choices != nullptr && choices->is_array() &&
                                                             !choices->empty()) {
            choice = &(*choices)[0];
        }
        if (choice != nullptr) {
            if (const auto* c = at(*choice, {"delta", "content"}); c != nullptr && c->is_string()) {
                add_text(joiner.push(c->get_ref<const std::string&>()));
            }
            if (const auto* fr = at(*choice, {"finish_reason"}); fr != nullptr && fr->is_string()) {
                out.finish_reason = fr->get<std::string>();
            }
        }
        // Each usage object replaces the counts of an earlier one, so the last one in the stream
        // stands.
        if (const auto* u = at(chunk, {"usage"}); u != nullptr && u->is_object()) {
            out.usage.input_tokens = count_at(*u, {"prompt_tokens"});
            out.usage.output_tokens = count_at(*u, {"completion_tokens"});
            out.usage.cache_read_tokens = count_at(*u, {"prompt_tokens_details", "cached_tokens"});
            out.usage.cache_write_tokens = 0;
        }
        return ok_v;
    });
    // Text collected so far is dropped here, although on_fragment may already have received it.
    if (!status.ok()) return std::move(status).error();
    // Adds the text the joiner still holds; this must come before the test for an empty reply.
    add_text(joiner.finish());
    // An empty reply with finish reason "length" is let through: the model used up its token limit
    // before writing visible text, and the caller can see that from the reason.
    if (text::trim_ascii(out.text).empty() && out.finish_reason != "length") {
        return ProviderError::bad_output("the model returned an empty reply");
    }
    // Text that stopped without a finish reason or an end marker was cut off.
    if (!done_marker && !out.finish_reason) return types::incomplete_stream();
    return out;
}

ProviderResult<std::vector<std::string>> OpenAiCompat::list_models() {
    std::vector<h::Header> headers;
    if (key_) headers.push_back(http::secret_header("Authorization", "Bearer " + *key_));
    auto req = http::make_request(h::Method::get, base_url_ + "/models", std::move(headers), timeouts_);
    CW_TRY_ASSIGN(nlohmann::json j, http::fetch_json(req));
    std::vector<std::string> ids;
    // A reply without a data array gives an empty list, not an error, and entries without a string
    // id are skipped.
    if (const auto* data = at(j, {"data"}); data != nullptr && data->is_array()) {
        for (const auto& m : *data) {
            if (const auto* id = at(m, {"id"}); id != nullptr && id->is_string()) ids.push_back(id->get<std::string>());
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace clipwren::ai::openai

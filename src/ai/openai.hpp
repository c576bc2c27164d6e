#pragma once
// The client of the OpenAI chat-completions protocol: the OpenAI service,
// OpenAI-compatible servers, and the local llama-server.
#include <nlohmann/json_fwd.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai/http.hpp"
#include "ai/types.hpp"

namespace clipwren::ai::openai {

using types::Completion;
using types::CompletionRequest;
using types::OnFragment;
using types::ProviderResult;

enum class FormatMode { StrictSchema, JsonMode, SchemaInPrompt };

// The request shape this server accepts, learnt from its rejections.
struct RequestForm {
    std::optional<std::string> reasoning_effort;
    FormatMode format = FormatMode::StrictSchema;
    bool use_max_completion_tokens = false;
    bool send_temperature = true;

    bool operator==(const RequestForm&) const = default;
};

bool is_reasoning_model(std::string_view model, bool cloud);

// The request body without the reasoning field.
nlohmann::json build_body(std::string_view model, const CompletionRequest& request, bool use_max_completion_tokens,
                          bool send_temperature, FormatMode format);

// One change of the form after a rejection whose text names a field; false
// when the text gives nothing more to change.
bool negotiate(RequestForm& form, std::string_view rejection, bool has_schema);

class OpenAiCompat : public types::LlmProvider {
public:
    OpenAiCompat(std::string id, std::string base_url, std::optional<std::string> key, std::string model, bool cloud,
                 bool vision, bool use_max_completion_tokens, http::Timeouts timeouts = {});

    std::string id() const override { return id_; }
    bool is_cloud() const override { return cloud_; }
    types::Capabilities capabilities() const override;
    ProviderResult<Completion> complete(CompletionRequest request, const OnFragment& on_fragment) override;
    ProviderResult<std::vector<std::string>> list_models() override;
    std::string text_model() const override { return model_; }
    std::string address() const override { return base_url_; }

    // The whole request path against another address and key (the local
    // server started for this call); `extra` members go into every body.
    ProviderResult<Completion> complete_at(std::string_view base_url, const std::optional<std::string>& key,
                                           CompletionRequest request, const OnFragment& on_fragment,
                                           const nlohmann::json* extra = nullptr);

    const std::string& base_url() const { return base_url_; }
    const std::string& model() const { return model_; }
    RequestForm form() const;

private:
    ProviderResult<Completion> attempt(std::string_view base_url, const std::optional<std::string>& key,
                                       const nlohmann::json& body, const OnFragment& on_fragment,
                                       const std::function<bool()>& cancelled);

    std::string id_;
    std::string base_url_;
    std::optional<std::string> key_;
    std::string model_;
    bool cloud_;
    bool vision_;
    http::Timeouts timeouts_;
    mutable std::mutex form_mu_;
    RequestForm form_;
};

// Every trailing "/" removed.
std::string strip_trailing_slashes(std::string_view url);

}  // namespace clipwren::ai::openai

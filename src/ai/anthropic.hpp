#pragma once
// The client of the Anthropic messages API.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "ai/cloud.hpp"
#include "ai/http.hpp"
#include "ai/types.hpp"

namespace clipwren::ai::anthropic {

inline constexpr std::string_view kDefaultBase = "https://api.anthropic.com";

// The request body; the temperature only while `send_temperature`.
nlohmann::json build_body(const types::CompletionRequest& request, std::string_view model, bool send_temperature);

// An error about the workspace header becomes the hint to fix the key.
types::ProviderError explain(types::ProviderError e);

class Anthropic : public cloud::CloudClient {
public:
    // `key` may be entered as "key|workspace-id".
    Anthropic(std::string id, std::optional<std::string> base_url, std::string_view key, std::string model,
              http::Timeouts timeouts = {});

    types::ProviderResult<types::Completion> complete(types::CompletionRequest request,
                                                      const types::OnFragment& on_fragment) override;
    types::ProviderResult<std::vector<std::string>> list_models() override;

    const std::string& key() const { return key_; }
    const std::optional<std::string>& workspace() const { return workspace_; }

private:
    std::vector<clipwren::http::Header> headers() const;
    types::ProviderResult<types::Completion> attempt(const types::CompletionRequest& request,
                                                     const types::OnFragment& on_fragment, bool& retry_without_temp);

    std::string key_;
    std::optional<std::string> workspace_;
    std::atomic<bool> send_temperature_{true};
};

}  // namespace clipwren::ai::anthropic

#pragma once
// The client of the Gemini generate-content API.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "ai/http.hpp"
#include "ai/types.hpp"

namespace clipwren::ai::gemini {

inline constexpr std::string_view kDefaultBase = "https://generativelanguage.googleapis.com/v1beta";

// A reply schema in the dialect the API accepts: no "$schema", "$id",
// "title", "default" or "additionalProperties" keywords at any depth (the
// names of properties are kept), "const" as a one-value "enum", "oneOf" as
// "anyOf".
nlohmann::json gemini_schema(const nlohmann::json& schema);

nlohmann::json build_body(const types::CompletionRequest& request);

class Gemini : public types::LlmProvider {
public:
    Gemini(std::string id, std::optional<std::string> base_url, std::string key, std::string model,
           http::Timeouts timeouts = {});

    std::string id() const override { return id_; }
    bool is_cloud() const override { return true; }
    types::Capabilities capabilities() const override;
    types::ProviderResult<types::Completion> complete(types::CompletionRequest request,
                                                      const types::OnFragment& on_fragment) override;
    types::ProviderResult<std::vector<std::string>> list_models() override;

    const std::string& base_url() const { return base_url_; }

private:
    std::string id_;
    std::string base_url_;
    std::string key_;
    std::string model_;
    http::Timeouts timeouts_;
};

}  // namespace clipwren::ai::gemini

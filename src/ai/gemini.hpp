#pragma once
// The client of the Gemini generate-content API.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "ai/cloud.hpp"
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

class Gemini : public cloud::CloudClient {
public:
    Gemini(std::string id, std::optional<std::string> base_url, std::string key, std::string model,
           http::Timeouts timeouts = {});

    types::ProviderResult<types::Completion> complete(types::CompletionRequest request,
                                                      const types::OnFragment& on_fragment) override;
    types::ProviderResult<std::vector<std::string>> list_models() override;

private:
    std::string key_;
};

}  // namespace clipwren::ai::gemini

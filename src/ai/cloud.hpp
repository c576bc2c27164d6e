#pragma once
// What the clients of one fixed cloud service share: the configured id, the
// base address (the service's own unless another is set), the model, the
// waits, and reading pictures.
#include <optional>
#include <string>
#include <string_view>

#include "ai/http.hpp"
#include "ai/types.hpp"

namespace clipwren::ai::cloud {

class CloudClient : public types::LlmProvider {
public:
    std::string id() const override { return id_; }
    bool is_cloud() const override { return true; }
    types::Capabilities capabilities() const override;
    std::string text_model() const override { return model_; }
    std::string address() const override { return base_url_; }

    const std::string& base_url() const { return base_url_; }

protected:
    CloudClient(std::string id, const std::optional<std::string>& base_url, std::string_view default_base,
                std::string model, http::Timeouts timeouts);

    std::string id_;
    std::string base_url_;
    std::string model_;
    http::Timeouts timeouts_;
};

}  // namespace clipwren::ai::cloud

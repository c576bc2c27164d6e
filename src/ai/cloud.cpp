/*
 * Sets up what the cloud clients share: the default address applies when none is given, and
 * trailing slashes go so that paths such as "/v1/messages" can be appended.
 */
#include "ai/cloud.hpp"

#include "ai/openai.hpp"

namespace clipwren::ai::cloud {

CloudClient::CloudClient(std::string id, const std::optional<std::string>& base_url, std::string_view default_base,
                         std::string model, http::Timeouts timeouts)
    : id_(std::move(id)),
      base_url_(openai::strip_trailing_slashes(base_url.value_or(std::string(default_base)))),
      model_(std::move(model)),
      timeouts_(timeouts) {}

types::Capabilities CloudClient::capabilities() const {
    types::Capabilities c;
    c.vision = true;
    return c;
}

}  // namespace clipwren::ai::cloud

#pragma once
// The user's AI provider configurations, stored whole under the setting "ai".
// API keys are never part of them: each lives in the key store under the
// provider's id.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util/json.hpp"

namespace clipwren::db { class Db; }

namespace clipwren::ai::config {

enum class ProviderKind { OpenAi, Anthropic, Gemini, OpenAiCompatible };

// "open_ai", "anthropic", "gemini", "open_ai_compatible".
std::string_view wire_name(ProviderKind kind);
// OpenAi, Anthropic, Gemini, OpenAiCompatible.
std::string_view variant_name(ProviderKind kind);

struct ProviderConfig {
    std::string id;
    ProviderKind kind = ProviderKind::OpenAi;
    std::string name;
    std::optional<std::string> base_url;
    std::optional<std::string> model;
    bool vision = false;
    bool requires_key = false;

    nlohmann::ordered_json to_json() const;
    // Every field, so that two configurations share it only when all are equal.
    std::string text_form() const;
    bool operator==(const ProviderConfig&) const = default;
};

struct AiSettings {
    std::vector<ProviderConfig> providers;
    std::optional<std::string> default_cloud_provider;

    // The provider of the route "cloud": the named default, else the first.
    const ProviderConfig* default_cloud() const;

    nlohmann::ordered_json to_json() const;
    // Compact stored form, members in field order.
    std::string to_text() const;
    static json::JsonResult<AiSettings> from_text(std::string_view text);
    bool operator==(const AiSettings&) const = default;
};

// The settings for a command that changes them: a stored value that cannot
// be read is refused, so that it is never silently replaced.
AppResult<AiSettings> load_for_change(const db::Db& db);

// Logs a stored setting that cannot be read and gives the refusal of a
// command that would have replaced it; `what` names it for the user.
AppError unreadable_setting(std::string_view key, std::string_view what, const json::Error& e);
void log_unreadable(std::string_view key, const json::Error& e);

json::JsonResult<ProviderKind> read_kind(const json::Reader& r, const json::Value& v);
json::JsonResult<ProviderConfig> read_provider(const json::Reader& r, const json::Value& v);
json::JsonResult<AiSettings> read_settings(const json::Reader& r, const json::Value& v);

}  // namespace clipwren::ai::config

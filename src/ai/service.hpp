#pragma once
// What the settings screen talks to: provider configurations kept consistent
// with their keys and masked key hints, the connection test, and the AI
// readiness check of job creation.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ai/config.hpp"
#include "error.hpp"
#include "jobs/model.hpp"

namespace clipwren::db { class Db; }
namespace clipwren::ai::keys { class KeyStore; }
namespace clipwren::ai::router { class Router; }

namespace clipwren::ai::service {

struct ProviderView {
    config::ProviderConfig config;
    std::optional<std::string> key_hint;

    bool has_key() const { return key_hint.has_value(); }
    nlohmann::ordered_json to_json() const;
};

struct AiSettingsView {
    std::vector<ProviderView> providers;
    std::optional<std::string> default_cloud_provider;
    // What a save did that the user did not ask for in so many words (a
    // saved key dropped with the address it was given for); only then sent.
    std::optional<std::string> notice;
    // Why a saved key is not shown: the key store could not be read. Sent
    // only then.
    std::optional<std::string> keys_notice;

    nlohmann::ordered_json to_json() const;
};

struct ConnectionTest {
    bool ok = false;
    std::string message;
    std::vector<std::string> models;

    nlohmann::ordered_json to_json() const;
};

// Provider id to masked key, stored under "ai_key_hints".
using Hints = std::map<std::string, std::string>;

// Unreadable stored hints read as none (logged).
AppResult<Hints> load_hints(const db::Db& db);
AppResult<void> save_hints(const db::Db& db, const Hints& hints);

// The providers with their key hints, filling in a missing hint from the
// key store for a provider that needs a key.
AppResult<AiSettingsView> view(const db::Db& db, keys::KeyStore& keys);

AppResult<void> validate_config(const config::ProviderConfig& config);

AppResult<AiSettingsView> save_provider(const db::Db& db, keys::KeyStore& keys, config::ProviderConfig config,
                                        const std::optional<std::string>& api_key);
AppResult<AiSettingsView> remove_provider(const db::Db& db, keys::KeyStore& keys, const std::string& id);
AppResult<AiSettingsView> set_default_cloud_provider(const db::Db& db, keys::KeyStore& keys,
                                                     const std::optional<std::string>& id);

// At start: provider addresses stored with a login by earlier versions lose
// it (the login is dropped, never taken as a key).
void drop_address_logins(const db::Db& db);

// Whether a job of this AI mode can run on this computer now; `vision` says
// that its screenshots must be read by a vision model.
AppResult<void> preflight(const std::filesystem::path& data_dir, router::Router& router, jobs::model::AiMode mode,
                          bool vision);

// Lists the provider's models with the configuration as it stands in the
// form; stores nothing.
ConnectionTest test_provider(router::Router& router, const config::ProviderConfig& config,
                             const std::optional<std::string>& api_key);

}  // namespace clipwren::ai::service

#include "ai/service.hpp"

#include <vector>
#include <nlohmann/json.hpp>

#include "ai/keys.hpp"
#include "ai/local.hpp"
#include "ai/router.hpp"
#include "util/unicode.hpp"
#include "db/mod.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/links.hpp"
#include "util/log.hpp"
#include "util/shown.hpp"

namespace clipwren::ai::service {

using config::AiSettings;
using config::ProviderConfig;
using config::ProviderKind;
using keys::Presence;

namespace {

constexpr std::string_view kHintsKey = "ai_key_hints";

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

bool blank(const std::optional<std::string>& s) { return !s || unicode::trim(*s).empty(); }

json::JsonResult<Hints> parse_hints(std::string_view text) {
    return json::read_text<Hints>(text, [](const json::Reader& r, const json::Value& v) -> json::JsonResult<Hints> {
        if (!v.is_object()) return err(r.fail(v, json::invalid_type(v, "a map")));
        return json::read_string_map(r, v);
    });
}

// The hints for a change; a stored value that cannot be read is refused.
AppResult<Hints> load_hints_for_change(const db::Db& db) {
    CW_TRY_ASSIGN(auto text, db.get_setting(kHintsKey));
    if (!text) return Hints{};
    auto h = parse_hints(*text);
    if (!h.ok()) return config::unreadable_setting(kHintsKey, "API key hints", h.error());
    return std::move(h).value();
}

// The base address as saving stores it.
std::optional<std::string> normal_base(const std::optional<std::string>& base) {
    if (!base) return std::nullopt;
    std::string b = trimmed(*base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    if (b.empty()) return std::nullopt;
    return b;
}

// One server whatever the letter case of its host, its IDN or punycode form
// and an explicit default port: the rule of the site editors, with the path.
bool same_server(const std::optional<std::string>& stored, const std::optional<std::string>& typed) {
    const auto a = normal_base(stored), b = normal_base(typed);
    if (!a || !b) return a == b;
    return *a == *b || ::clipwren::http::same_server(*a, *b, true);
}

// The same rule as for a site's address: a login would be stored and shown
// in the clear, and the request paths are added to the address.
AppResult<void> refuse_login(std::string_view base) {
    if (links::split_login(base)) {
        return AppError::invalid_input(
            "Do not put a username or password in the server address. Enter the key as the API key instead.");
    }
    return ok_v;
}

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json ProviderView::to_json() const {
    nlohmann::ordered_json j;
    j["config"] = config.to_json();
    j["has_key"] = has_key();
    j["key_hint"] = opt(key_hint);
    return j;
}

nlohmann::ordered_json AiSettingsView::to_json() const {
    nlohmann::ordered_json j;
    j["providers"] = nlohmann::ordered_json::array();
    for (const auto& p : providers) j["providers"].push_back(p.to_json());
    j["default_cloud_provider"] = opt(default_cloud_provider);
    if (notice) j["notice"] = *notice;
    if (keys_notice) j["keys_notice"] = *keys_notice;
    return j;
}

nlohmann::ordered_json ConnectionTest::to_json() const {
    nlohmann::ordered_json j;
    j["ok"] = ok;
    j["message"] = message;
    j["models"] = models;
    return j;
}

AppResult<Hints> load_hints(const db::Db& db) {
    CW_TRY_ASSIGN(auto text, db.get_setting(kHintsKey));
    if (!text) return Hints{};
    auto h = parse_hints(*text);
    if (!h.ok()) {
        config::log_unreadable(kHintsKey, h.error());
        return Hints{};
    }
    return std::move(h).value();
}

AppResult<void> save_hints(const db::Db& db, const Hints& hints) {
    return db.set_setting(kHintsKey, json::dump(nlohmann::json(hints)));
}

AppResult<AiSettingsView> view(const db::Db& db, keys::KeyStore& keys) {
    CW_TRY_ASSIGN(AiSettings settings, db.load_ai_settings());
    CW_TRY_ASSIGN(auto stored, db.get_setting(kHintsKey));
    Hints hints;
    bool hints_readable = true;
    if (stored) {
        auto h = parse_hints(*stored);
        if (h.ok()) {
            hints = std::move(h).value();
        } else {
            config::log_unreadable(kHintsKey, h.error());
            hints_readable = false;
        }
    }
    bool changed = false;
    AiSettingsView out;
    for (const auto& p : settings.providers) {
        if (keys.cheap_has(p.id) == Presence::no && hints.erase(p.id) > 0) changed = true;
        // A key is shown as saved only when the key store can read it now.
        bool readable = true;
        if (p.requires_key && keys.cheap_has(p.id) != Presence::no) {
            auto key = keys.get(p.id);
            if (!key.ok()) {
                // The settings still answer: the provider shows as having no key, and the screen says why.
                log::warn("ai::service", "the key of {} cannot be read: {}", p.id, key.error());
                readable = false;
                if (!out.keys_notice) out.keys_notice = key.error();
            } else if (!key.value()) {
                if (hints.erase(p.id) > 0) changed = true;
            } else if (auto hint = keys::mask(*key.value()); hints[p.id] != hint) {
                hints[p.id] = std::move(hint);
                changed = true;
            }
        }
        auto it = readable ? hints.find(p.id) : hints.end();
        ProviderView shown{p, it == hints.end() ? std::nullopt : std::optional(it->second)};
        // An address saved with a login before logins were refused: never shown with it.
        if (shown.config.base_url) {
            if (auto l = links::split_login(*shown.config.base_url)) shown.config.base_url = l->address;
        }
        out.providers.push_back(std::move(shown));
    }
    // Unreadable stored hints are left for the user to see, never replaced here.
    if (changed && hints_readable) CW_TRY(save_hints(db, hints));
    out.default_cloud_provider = settings.default_cloud_provider;
    return out;
}

AppResult<void> validate_config(const ProviderConfig& c) {
    bool id_ok = !c.id.empty();
    for (unsigned char ch : c.id) {
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_')) id_ok = false;
    }
    if (!id_ok) {
        return AppError::invalid_input("The provider id may only contain lowercase letters, digits, '-' and '_'.");
    }
    if (c.id == "local" || c.id == "cloud") {
        return AppError::invalid_input("That name is reserved. Choose another provider id.");
    }
    if (unicode::trim(c.name).empty()) return AppError::invalid_input("Give the provider a name.");
    if (c.base_url && !unicode::trim(*c.base_url).empty()) {
        std::string b = links::lower_scheme(trimmed(*c.base_url));
        if (b.rfind("http://", 0) != 0 && b.rfind("https://", 0) != 0) {
            return AppError::invalid_input("The server address must start with http:// or https://.");
        }
        CW_TRY(refuse_login(b));
        if (!links::plain_host(b)) {
            return AppError::invalid_input(
                "Enter the server address with a plain server name: no spaces, invisible or control characters, "
                "typed or encoded (such as %0A).");
        }
        if (links::foreign_character(b)) {
            return AppError::invalid_input(
                "Enter the server address without invisible or control characters, such as a line feed, a line "
                "separator or a text direction mark.");
        }
        if (links::has_query_or_fragment(b)) {
            return AppError::invalid_input(
                "Enter the server address without a ? or # part, for example http://localhost:11434/v1.");
        }
    }
    if (!c.base_url && c.kind == ProviderKind::OpenAiCompatible) {
        return AppError::invalid_input("Enter the server address, for example http://localhost:11434/v1.");
    }
    return ok_v;
}

AppResult<AiSettingsView> save_provider(const db::Db& db, keys::KeyStore& keys, ProviderConfig config,
                                        const std::optional<std::string>& api_key) {
    config.name = trimmed(config.name);
    config.base_url = normal_base(config.base_url);
    if (config.model) {
        config.model = trimmed(*config.model);
        if (config.model->empty()) config.model.reset();
    }
    CW_TRY(validate_config(config));
    const bool new_key = !blank(api_key);
    // A key only goes over plain http to this computer.
    if (config.base_url && ::clipwren::http::is_plain_http_remote(*config.base_url) &&
        (config.kind != ProviderKind::OpenAiCompatible || config.requires_key || new_key)) {
        return AppError::invalid_input(
            "An API key is only sent over plain http:// to this computer. Use an https:// server address, or a "
            "server that needs no key.");
    }
    // Nothing is changed when a stored value cannot be read.
    CW_TRY_ASSIGN(AiSettings settings, config::load_for_change(db));
    // A stored key only stays with the server it was given for: a changed
    // kind or address drops it rather than send it somewhere new.
    bool drop_key = false;
    bool new_kind = false;
    for (const auto& p : settings.providers) {
        if (p.id != config.id) continue;
        new_kind = p.kind != config.kind;
        drop_key = new_kind || !same_server(p.base_url, config.base_url);
    }
    // As the site editors do, a saved key is never dropped without a word: a
    // server that needs its key refuses the save, one that can do without
    // saves and says the key went.
    const bool needs_key = config.kind != ProviderKind::OpenAiCompatible || config.requires_key;
    bool key_dropped = false;
    if (drop_key && !new_key && keys.cheap_has(config.id) != Presence::no) {
        auto stored = keys.get(config.id);
        if (!stored.ok()) return AppError::internal(stored.error());
        key_dropped = stored.value().has_value();
        if (key_dropped && needs_key) {
            return AppError::invalid_input(
                new_kind ? "The provider changed, so the saved API key is not sent to it. Enter the API key for this "
                           "provider."
                         : "The server address changed, so the saved API key is not sent to it. Enter the API key "
                           "for this address.");
        }
    }
    const AiSettings before = settings;
    bool replaced = false;
    for (auto& p : settings.providers) {
        if (p.id == config.id) {
            p = config;
            replaced = true;
            break;
        }
    }
    if (!replaced) settings.providers.push_back(config);
    if (!settings.default_cloud_provider) settings.default_cloud_provider = settings.providers.front().id;
    // The row first: a row that cannot be written changes nothing. A key that
    // then cannot be stored or dropped puts the row back, so that no key goes
    // to an address it was not given for. The hints are only read when the
    // key changes; unreadable, they change nothing.
    Hints hints;
    if (new_key || drop_key) {
        CW_TRY_ASSIGN(hints, load_hints_for_change(db));
    }
    CW_TRY(db.save_ai_settings(settings));
    if (new_key || drop_key) {
        const std::string key = new_key ? trimmed(*api_key) : std::string();
        auto changed = new_key ? keys.set(config.id, key) : keys.remove(config.id);
        if (!changed.ok()) {
            if (auto back = db.save_ai_settings(before); !back.ok()) {
                log::warn("ai::service", "the settings of {} could not be put back: {}", config.id, back.error().text());
                if (auto gone = keys.remove(config.id); !gone.ok())
                    log::warn("ai::service", "the old key of {} could not be deleted: {}", config.id, gone.error());
            }
            return AppError::internal(changed.error());
        }
        if (new_key) {
            hints[config.id] = keys::mask(key);
        } else {
            hints.erase(config.id);
        }
        // Only what the screen shows of the key: the next view mends a hint that did not get stored.
        if (auto h = save_hints(db, hints); !h.ok()) log::warn("ai::service", "the key hints could not be stored: {}", h.error().text());
    }
    CW_TRY_ASSIGN(AiSettingsView shown, view(db, keys));
    if (key_dropped) {
        shown.notice = new_kind ? "The provider changed, so the saved API key was removed: it is not sent to the "
                                  "new provider. Type the key again if this server needs one."
                                : "The server address changed, so the saved API key was removed: it is not sent to "
                                  "the new address. Type the key again if this server needs one.";
    }
    return shown;
}

AppResult<AiSettingsView> remove_provider(const db::Db& db, keys::KeyStore& keys, const std::string& id) {
    CW_TRY_ASSIGN(AiSettings settings, config::load_for_change(db));
    CW_TRY_ASSIGN(Hints hints, load_hints_for_change(db));
    bool found = false;
    for (const auto& p : settings.providers) found = found || p.id == id;
    if (!found) return AppError::not_found("provider " + id);
    // The key goes first, so that a failure leaves no key without its provider.
    auto removed = keys.remove(id);
    if (!removed.ok()) return AppError::internal(removed.error());
    std::erase_if(settings.providers, [&](const ProviderConfig& p) { return p.id == id; });
    if (settings.default_cloud_provider == id) {
        settings.default_cloud_provider =
            settings.providers.empty() ? std::nullopt : std::optional<std::string>(settings.providers.front().id);
    }
    CW_TRY(db.save_ai_settings(settings));
    if (hints.erase(id) > 0) CW_TRY(save_hints(db, hints));
    return view(db, keys);
}

AppResult<AiSettingsView> set_default_cloud_provider(const db::Db& db, keys::KeyStore& keys,
                                                     const std::optional<std::string>& id) {
    CW_TRY_ASSIGN(AiSettings settings, config::load_for_change(db));
    if (id) {
        bool found = false;
        for (const auto& p : settings.providers) found = found || p.id == *id;
        if (!found) return AppError::not_found("provider " + *id);
    }
    settings.default_cloud_provider = id;
    CW_TRY(db.save_ai_settings(settings));
    return view(db, keys);
}

AppResult<void> preflight(const std::filesystem::path& data_dir, router::Router& router, jobs::model::AiMode mode,
                          bool vision) {
    using jobs::model::AiMode;
    const bool speech_missing = !local::speech_model_installed(data_dir);
    const bool writing_missing = mode == AiMode::local && !local::installed_model(data_dir, false) &&
                                 !local::installed_model(data_dir, true) && !local::scanned_model(data_dir);
    bool vision_missing = false;
    if (vision && mode != AiMode::cloud) {
        bool usable = local::installed_model(data_dir, true).has_value();
        if (!usable) {
            auto scanned = local::scanned_model(data_dir);
            usable = scanned && scanned->projector;
        }
        vision_missing = !usable;
    }
    // A cloud mode without a usable provider is named beside the missing models,
    // so that one refusal says everything there is to set up.
    std::string provider_problem;
    if (mode == AiMode::hybrid || mode == AiMode::cloud) {
        auto client = router.resolve("cloud");
        if (!client.ok()) {
            provider_problem = client.error().user_message() + " (" +
                               (mode == AiMode::hybrid ? "“Mixed”" : "“ChatGPT or another cloud model”") + " needs a cloud AI provider.)";
        }
    }
    auto with_provider = [&](std::string message) {
        if (!provider_problem.empty()) message += " " + provider_problem;
        return AppError::invalid_input(std::move(message));
    };
    // Every missing model is named in one sentence, so the user fetches them all at once.
    std::vector<std::string> missing;
    if (speech_missing) missing.emplace_back("a speech recognition model");
    if (writing_missing) missing.emplace_back("a writing model");
    if (vision_missing) missing.emplace_back("a vision model");
    if (missing.size() > 1) {
        std::string list = missing[0];
        for (std::size_t i = 1; i < missing.size(); ++i) list += (i + 1 == missing.size() ? " and " : ", ") + missing[i];
        return with_provider("This job needs " + list +
                             " on your computer, and they are not installed yet. Download them under AI Model first.");
    }
    if (speech_missing) return with_provider("No speech recognition model is installed yet. Download one in AI Model first.");
    if (writing_missing) {
        return AppError::invalid_input(
            "“Free, on your computer” needs a writing model, and none is installed yet. Download one under AI "
            "Model, or choose “ChatGPT or another cloud model”.");
    }
    if (vision_missing) {
        auto name = local::recommended_vision_model();
        std::string suffix = name ? " (recommended for this computer: " + *name + ")" : "";
        return with_provider("Hiding faces in screenshots needs a vision model on your computer. Download one under "
                             "AI Model" +
                             suffix + ", or choose “ChatGPT or another cloud model”.");
    }
    if (!provider_problem.empty()) return AppError::invalid_input(provider_problem);
    return ok_v;
}

void drop_address_logins(const db::Db& db) {
    auto settings = config::load_for_change(db);
    if (!settings.ok()) return;
    bool changed = false;
    for (auto& p : settings.value().providers) {
        if (!p.base_url) continue;
        auto l = links::split_login(*p.base_url);
        if (!l) continue;
        // The clients send a key in their own header, never as this login,
        // so it is not taken as the provider's key: it is dropped.
        p.base_url = normal_base(l->address);
        changed = true;
        log::warn("ai::service",
                  "the server address of the AI provider {} held a login; it was removed. If the server needs a "
                  "key, enter it as the API key in AI Model.",
                  p.id);
    }
    if (!changed) return;
    if (auto saved = db.save_ai_settings(settings.value()); !saved.ok()) {
        log::warn("ai::service", "the AI provider addresses could not be stored without their login: {}",
                  saved.error().message());
    }
}

namespace {

// Most model names a connection test lists.
constexpr std::size_t kMaxModels = 1000;

// The provider's model names that can be shown and sent back as they are:
// a name the door would change (too long, controls, bidi characters) is
// no model anyone picks; at most kMaxModels of them.
std::vector<std::string> shown_models(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        if (out.size() >= kMaxModels) break;
        if (!name.empty() && name.size() <= 4 * shown::kTitleChars && shown::title(name) == name) out.push_back(name);
    }
    return out;
}

}  // namespace

ConnectionTest test_provider(router::Router& router, const ProviderConfig& config,
                             const std::optional<std::string>& api_key) {
    // The form's address follows the saving rule on logins: none is ever sent.
    if (config.base_url) {
        if (auto refused = refuse_login(trimmed(*config.base_url)); !refused.ok()) {
            return ConnectionTest{false, refused.error().message(), {}};
        }
    }
    std::optional<std::string> key;
    if (!blank(api_key)) {
        key = trimmed(*api_key);
    } else {
        // A stored key goes only to the saved provider's own kind and address.
        bool same_as_saved = false;
        if (auto settings = router.db().load_ai_settings(); settings.ok()) {
            for (const auto& p : settings.value().providers) {
                if (p.id == config.id) {
                    same_as_saved = p.kind == config.kind && normal_base(p.base_url) == normal_base(config.base_url);
                    break;
                }
            }
        }
        if (same_as_saved) {
            auto stored = router.keys()->get(config.id);
            if (stored.ok()) {
                key = stored.value();
            } else if (config.kind != ProviderKind::OpenAiCompatible || config.requires_key) {
                return ConnectionTest{false, stored.error(), {}};
            }
        }
    }
    ProviderConfig c = config;
    if (blank(c.model)) c.model = "(any)";
    auto client = router::build_provider(c, key);
    if (!client.ok()) return ConnectionTest{false, shown::message(client.error().user_message()), {}};
    auto models = client.value()->list_models();
    if (!models.ok()) return ConnectionTest{false, shown::message(models.error().user_message()), {}};
    auto names = shown_models(models.value());
    const std::size_t n = names.size();
    return ConnectionTest{true, "Connected. " + std::to_string(n) + " model" + (n == 1 ? "" : "s") + " available.",
                          std::move(names)};
}

}  // namespace clipwren::ai::service

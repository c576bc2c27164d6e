/*
 * Turns the AI provider settings into JSON text and back, and keeps that text in the database
 * under the setting "ai". Writing goes through the to_json methods; reading goes through two field
 * tables, which tie each JSON name to the function that fills the matching member. A new member
 * therefore needs both a line in to_json and a table entry. There are two ways to load:
 * Db::load_ai_settings puts up with unreadable text, while load_for_change refuses it.
 */
#include "ai/config.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "db/mod.hpp"
#include "util/log.hpp"

namespace clipwren::ai::config {

namespace {

// The position in both arrays is the enum's numeric value: the name functions index by kind, and
// read_kind casts the found index back, so "gemini" at index 2 reads as the kind with value 2.
// Reordering the enum or one array alone would change what stored settings mean.
constexpr std::array<std::string_view, 4> kWireNames = {"open_ai", "anthropic", "gemini", "open_ai_compatible"};
constexpr std::array<std::string_view, 4> kVariantNames = {"OpenAi", "Anthropic", "Gemini", "OpenAiCompatible"};

using json::Reader;
using json::Value;
using Status = Result<void, json::Error>;

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

std::string opt_form(const std::optional<std::string>& v) { return v ? "Some(" + quoted(*v) + ")" : "None"; }

// The member is a template argument, so each instance is a plain function that can stand in the
// constant table below without capturing anything.
template <std::string ProviderConfig::*M>
Status read_text_field(const Reader& r, const Value& v, ProviderConfig& out) {
    CW_TRY_ASSIGN(out.*M, json::read_string(r, v));
    return ok_v;
}

template <std::optional<std::string> ProviderConfig::*M>
Status read_opt_field(const Reader& r, const Value& v, ProviderConfig& out) {
    CW_TRY_ASSIGN(out.*M, json::read_optional<std::string>(r, v, json::read_string));
    return ok_v;
}

template <bool ProviderConfig::*M>
Status read_bool_field(const Reader& r, const Value& v, ProviderConfig& out) {
    CW_TRY_ASSIGN(out.*M, json::read_bool(r, v));
    return ok_v;
}

constexpr json::Field<ProviderConfig> kProviderFields[] = {
    {{"id", true, true}, read_text_field<&ProviderConfig::id>},
    {{"kind", true, true},
     [](const Reader& r, const Value& v, ProviderConfig& out) -> Status {
         CW_TRY_ASSIGN(out.kind, read_kind(r, v));
         return ok_v;
     }},
    {{"name", true, true}, read_text_field<&ProviderConfig::name>},
    {{"base_url", false, true}, read_opt_field<&ProviderConfig::base_url>},
    {{"model", false, true}, read_opt_field<&ProviderConfig::model>},
    {{"vision", true, true}, read_bool_field<&ProviderConfig::vision>},
    {{"requires_key", true, true}, read_bool_field<&ProviderConfig::requires_key>},
};

constexpr json::Field<AiSettings> kSettingsFields[] = {
    {{"providers", true, true},
     [](const Reader& r, const Value& v, AiSettings& out) -> Status {
         if (!v.is_array()) return err(r.fail(v, json::invalid_type(v, "a sequence")));
         out.providers.clear();
         // The first provider that cannot be read fails the whole setting, so read_settings does
         // not return a partly filled list.
         for (const auto& item : v.items()) {
             CW_TRY_ASSIGN(auto p, read_provider(r, item));
             out.providers.push_back(std::move(p));
         }
         return ok_v;
     }},
    {{"default_cloud_provider", false, true},
     [](const Reader& r, const Value& v, AiSettings& out) -> Status {
         CW_TRY_ASSIGN(out.default_cloud_provider, json::read_optional<std::string>(r, v, json::read_string));
         return ok_v;
     }},
};

}  // namespace

std::string_view wire_name(ProviderKind kind) { return kWireNames[static_cast<std::size_t>(kind)]; }

std::string_view variant_name(ProviderKind kind) { return kVariantNames[static_cast<std::size_t>(kind)]; }

nlohmann::ordered_json ProviderConfig::to_json() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["kind"] = std::string(wire_name(kind));
    j["name"] = name;
    j["base_url"] = opt(base_url);
    j["model"] = opt(model);
    j["vision"] = vision;
    j["requires_key"] = requires_key;
    return j;
}

std::string ProviderConfig::text_form() const {
    return "ProviderConfig { id: " + quoted(id) + ", kind: " + std::string(variant_name(kind)) +
           ", name: " + quoted(name) + ", base_url: " + opt_form(base_url) + ", model: " + opt_form(model) +
           ", vision: " + (vision ? "true" : "false") + ", requires_key: " + (requires_key ? "true" : "false") +
           " }";
}

// Points into providers, so the result holds until that vector changes. An unset default, or one
// whose id is not in the list, falls back to the first: default "b" with providers "a" and "c"
// gives "a". Null means there are no providers.
const ProviderConfig* AiSettings::default_cloud() const {
    if (providers.empty()) return nullptr;
    if (default_cloud_provider) {
        for (const auto& p : providers) {
            if (p.id == *default_cloud_provider) return &p;
        }
    }
    return &providers.front();
}

nlohmann::ordered_json AiSettings::to_json() const {
    nlohmann::ordered_json j;
    j["providers"] = nlohmann::ordered_json::array();
    for (const auto& p : providers) j["providers"].push_back(p.to_json());
    j["default_cloud_provider"] = opt(default_cloud_provider);
    return j;
}

std::string AiSettings::to_text() const { return json::dump(to_json()); }

json::JsonResult<AiSettings> AiSettings::from_text(std::string_view text) {
    return json::read_text<AiSettings>(text, read_settings);
}

json::JsonResult<ProviderKind> read_kind(const Reader& r, const Value& v) {
    CW_TRY_ASSIGN(std::size_t i, json::read_variant(r, v, kWireNames));
    return static_cast<ProviderKind>(i);
}

json::JsonResult<ProviderConfig> read_provider(const Reader& r, const Value& v) {
    ProviderConfig out;
    CW_TRY(json::read_record<ProviderConfig>(r, v, "ProviderConfig", kProviderFields, out));
    return out;
}

json::JsonResult<AiSettings> read_settings(const Reader& r, const Value& v) {
    AiSettings out;
    CW_TRY(json::read_record<AiSettings>(r, v, "AiSettings", kSettingsFields, out));
    return out;
}

void log_unreadable(std::string_view key, const json::Error& e) {
    log::warn("ai::config", "the stored setting \"{}\" cannot be read: {}", key, e.text());
}

// Logs the parse error as well as building the message, so callers need not log it themselves.
AppError unreadable_setting(std::string_view key, std::string_view what, const json::Error& e) {
    log_unreadable(key, e);
    return AppError::invalid_state("The saved " + std::string(what) + " could not be read (" + e.text() +
                                   "), so nothing was changed.");
}

// Unreadable text is an error here because a caller that went on from empty settings and saved
// them would overwrite what is stored. A setting that was not saved yet is no error and gives
// empty settings.
AppResult<AiSettings> load_for_change(const db::Db& db) {
    CW_TRY_ASSIGN(auto text, db.get_setting("ai"));
    if (!text) return AiSettings{};
    auto s = AiSettings::from_text(*text);
    if (!s.ok()) return unreadable_setting("ai", "AI provider settings", s.error());
    return std::move(s).value();
}

}  // namespace clipwren::ai::config

namespace clipwren::db {

// Unreadable text is logged and treated as empty settings, while the stored text stays as it is,
// so one bad value does not stop a caller that just reads. A failure of the database read itself
// is still returned.
AppResult<ai::config::AiSettings> Db::load_ai_settings() const {
    CW_TRY_ASSIGN(auto text, get_setting("ai"));
    if (!text) return ai::config::AiSettings{};
    auto s = ai::config::AiSettings::from_text(*text);
    if (!s.ok()) {
        ai::config::log_unreadable("ai", s.error());
        return ai::config::AiSettings{};
    }
    return std::move(s).value();
}

// Writes the complete settings as one value, so a caller must pass the providers it wants to keep
// along with the changed ones.
AppResult<void> Db::save_ai_settings(const ai::config::AiSettings& settings) const {
    return set_setting("ai", settings.to_text());
}

}  // namespace clipwren::db

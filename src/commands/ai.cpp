// The AI settings, brand voice and connection test commands.
#include <nlohmann/json.hpp>

#include "ai/config.hpp"
#include "ai/router.hpp"
#include "ai/service.hpp"
#include "brand/mod.hpp"
#include "commands/mod.hpp"
#include "jobs/queue.hpp"
#include "lib.hpp"
#include "util/json.hpp"

namespace clipwren::commands {

// Defined in create_job.cpp.
Reply create_job(const AppState& state, const nlohmann::json& args);

namespace {

// Borrowed pointers into the application state. They are meant for the length of one command and
// own nothing.
struct Services {
    const db::Db* db;
    ai::router::Router* router;
};

// Both the queue and the router must exist before either is used, because the database is reached
// through the queue. Until then a command gets an error reply instead of a null dereference.
AppResult<Services> services(const AppState& state) {
    if (!state.queue || !state.router) return AppError::internal("the program is still starting");
    return Services{&state.queue->db(), state.router.get()};
}

Reply get_ai_settings(const AppState& state, const nlohmann::json&) {
    auto s = services(state);
    if (!s.ok()) return Reply::failure(s.error());
    // The key store comes from the router, so the settings commands and the router work with the
    // same keys.
    return reply_of(ai::service::view(*s.value().db, *s.value().router->keys()));
}

// Arguments are read before services() is asked, so a malformed request is reported as such even
// during start-up. The argument helpers' errors are returned directly, while an AppError has to go
// through Reply::failure; the other handlers here follow the same pattern.
Reply save_provider(const AppState& state, const nlohmann::json& args) {
    auto config = arg_record<ai::config::ProviderConfig>(args, "save_provider", "config", ai::config::read_provider);
    if (!config.ok()) return config.error();
    // The key may be left out. The optional is handed on as it is, so the service can tell "no key
    // given" from a key.
    auto key = arg_opt_string(args, "save_provider", "api_key");
    if (!key.ok()) return key.error();
    auto s = services(state);
    if (!s.ok()) return Reply::failure(s.error());
    return reply_of(ai::service::save_provider(*s.value().db, *s.value().router->keys(), std::move(config).value(),
                                               key.value()));
}

Reply remove_provider(const AppState& state, const nlohmann::json& args) {
    auto id = arg_string(args, "remove_provider", "id");
    if (!id.ok()) return id.error();
    auto s = services(state);
    if (!s.ok()) return Reply::failure(s.error());
    return reply_of(ai::service::remove_provider(*s.value().db, *s.value().router->keys(), id.value()));
}

// The id is optional here, unlike in remove_provider, because null is a valid choice and not a
// missing argument.
Reply set_default_cloud_provider(const AppState& state, const nlohmann::json& args) {
    auto id = arg_opt_string(args, "set_default_cloud_provider", "id");
    if (!id.ok()) return id.error();
    auto s = services(state);
    if (!s.ok()) return Reply::failure(s.error());
    return reply_of(ai::service::set_default_cloud_provider(*s.value().db, *s.value().router->keys(), id.value()));
}

// Tests the configuration sent in the arguments, not one looked up by id, so a provider can be
// tried before it is saved.
Reply test_provider(const AppState& state, const nlohmann::json& args) {
    auto config = arg_record<ai::config::ProviderConfig>(args, "test_provider", "config", ai::config::read_provider);
    if (!config.ok()) return config.error();
    auto key = arg_opt_string(args, "test_provider", "api_key");
    if (!key.ok()) return key.error();
    auto s = services(state);
    if (!s.ok()) return Reply::failure(s.error());
    // The outcome is not checked with ok() here: the reply is a success whatever the test finds,
    // and the finding travels in its JSON.
    return Reply::success(ai::service::test_provider(*s.value().router, config.value(), key.value()).to_json());
}

Reply list_brand_voices(const AppState& state, const nlohmann::json&) {
    auto s = services(state);
    if (!s.ok()) return Reply::failure(s.error());
    // brand::load answers an unreadable stored list with an empty one, so this command still
    // succeeds where the changing commands would report an error.
    return reply_of(brand::load(*s.value().db));
}

// read_voice checks only the shape of the argument. Limits, the required name and the id of a new
// voice are handled in brand::save, and the reply carries the whole updated list with its default.
Reply save_brand_voice(const AppState& state, const nlohmann::json& args) {
    auto voice = arg_record<brand::BrandVoice>(args, "save_brand_voice", "voice", brand::read_voice);
    if (!voice.ok()) return voice.error();
    auto s = services(state);
    if (!s.ok()) return Reply::failure(s.error());
    return reply_of(brand::save(*s.value().db, std::move(voice).value()));
}

Reply delete_brand_voice(const AppState& state, const nlohmann::json& args) {
    auto id = arg_string(args, "delete_brand_voice", "id");
    if (!id.ok()) return id.error();
    auto s = services(state);
    if (!s.ok()) return Reply::failure(s.error());
    // Deleting an id that is not in the list succeeds and returns the list unchanged. If the
    // default was deleted, the reply already shows the voice that took its place.
    return reply_of(brand::remove(*s.value().db, id.value()));
}

Reply set_default_brand_voice(const AppState& state, const nlohmann::json& args) {
    auto id = arg_opt_string(args, "set_default_brand_voice", "id");
    if (!id.ok()) return id.error();
    auto s = services(state);
    if (!s.ok()) return Reply::failure(s.error());
    // Null clears the default, while an id that matches no voice gives a not-found error and
    // stores nothing.
    return reply_of(brand::set_default(*s.value().db, id.value()));
}

}  // namespace

// Handlers that read arguments repeat their command name in the arg_ calls, so a command renamed
// here must be renamed there as well.
void register_ai_commands(Registry& r) {
    r.add(Command{"create_job", create_job, true,
                  "Checks the request, snapshots its brand voice and queues the job."});
    r.add(Command{"get_ai_settings", get_ai_settings, true, "The AI providers with their key hints."});
    r.add(Command{"save_provider", save_provider, true, "Adds or replaces a provider, storing a new key if given."});
    r.add(Command{"remove_provider", remove_provider, true, "Removes a provider and its key."});
    r.add(Command{"set_default_cloud_provider", set_default_cloud_provider, true,
                  "Picks the provider of the route \"cloud\"; null means the first provider."});
    r.add(Command{"test_provider", test_provider, true, "Lists a provider's models without storing anything."});
    r.add(Command{"list_brand_voices", list_brand_voices, true, "Every brand voice and the default."});
    r.add(Command{"save_brand_voice", save_brand_voice, true, "Adds or replaces a brand voice."});
    r.add(Command{"delete_brand_voice", delete_brand_voice, true, "Removes a brand voice."});
    r.add(Command{"set_default_brand_voice", set_default_brand_voice, true,
                  "Sets or clears the brand voice preselected for new videos."});
}

}  // namespace clipwren::commands

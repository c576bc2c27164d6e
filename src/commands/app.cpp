// The shell's own commands: program information and the settings table.
#include <nlohmann/json.hpp>

#include "commands/mod.hpp"
#include "db/mod.hpp"
#include "jobs/queue.hpp"
#include "lib.hpp"
#include "util/json.hpp"

namespace clipwren::commands {

// The system and architecture are fixed text, not detected, so a build for another platform has to
// change them here.
nlohmann::ordered_json app_info_value() {
    nlohmann::ordered_json j;
    j["name"] = "Clipwren";
    j["version"] = CLIPWREN_VERSION;
    j["os"] = "linux";
    j["arch"] = "x86_64";
    return j;
}

namespace {

// The database handle carried by the job queue.
AppResult<db::Db> state_db(const AppState& state) {
    // The database is reached through the queue, so without a queue there is no handle to give.
    // The caller receives the handle by value.
    if (!state.queue) return AppError::internal("the job queue is not ready");
    return state.queue->db();
}

Reply get_setting(const AppState& state, const nlohmann::json& args) {
    auto key = arg_string(args, "get_setting", "key");
    if (!key.ok()) return key.error();
    auto db = state_db(state);
    if (!db.ok()) return Reply::failure(db.error());
    auto value = db.value().get_setting(key.value());
    if (!value.ok()) return Reply::failure(value.error());
    // A key that was not stored gives null, which keeps it apart from a failed read.
    if (!value.value()) return Reply::null();
    // The stored JSON text is sent as a JSON string, not as the value it describes. A stored [1,2]
    // arrives as "[1,2]", and the caller has to parse it once more.
    return Reply::success(nlohmann::json(*value.value()));
}

// The value is checked before the database is opened, so invalid JSON leaves the old setting in
// place.
Reply set_setting(const AppState& state, const nlohmann::json& args) {
    auto key = arg_string(args, "set_setting", "key");
    if (!key.ok()) return key.error();
    auto value_json = arg_string(args, "set_setting", "value_json");
    if (!value_json.ok()) return value_json.error();
    // Only checked: the text is stored exactly as sent, not re-written.
    if (auto parsed = json::parse(value_json.value()); !parsed.ok()) {
        return Reply::failure(AppError::invalid_input("value is not valid JSON: " + parsed.error().text()));
    }
    auto db = state_db(state);
    if (!db.ok()) return Reply::failure(db.error());
    if (auto r = db.value().set_setting(key.value(), value_json.value()); !r.ok()) return Reply::failure(r.error());
    return Reply::null();
}

}  // namespace

// The app_info handler uses neither the state nor the arguments, whereas the two settings handlers
// need the job queue for its database.
void register_app_commands(Registry& r) {
    r.add({"app_info", [](const AppState&, const nlohmann::json&) { return Reply::success(app_info_value()); },
           false, "The program's name, version, operating system and architecture."});
    r.add({"get_setting", get_setting, true,
           "Settings are stored as JSON text; the UI (de)serialises with its own schema."});
    r.add({"set_setting", set_setting, true,
           "Settings are stored as JSON text; the UI (de)serialises with its own schema."});
}

}  // namespace clipwren::commands

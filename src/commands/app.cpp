// The shell's own commands.
#include <nlohmann/json.hpp>

#include "commands/mod.hpp"

namespace clipwren::commands {

nlohmann::ordered_json app_info_value() {
    nlohmann::ordered_json j;
    j["name"] = "Clipwren";
    j["version"] = CLIPWREN_VERSION;
    j["os"] = "linux";
    j["arch"] = "x86_64";
    return j;
}

void register_app_commands(Registry& r) {
    r.add({"app_info", [](const AppState&, const nlohmann::json&) { return Reply::success(app_info_value()); },
           false, "The program's name, version, operating system and architecture."});
}

}  // namespace clipwren::commands

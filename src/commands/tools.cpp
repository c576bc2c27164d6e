// The environment check and the local model commands.
#include <nlohmann/json.hpp>

#include "commands/mod.hpp"
#include "lib.hpp"
#include "models/manager.hpp"
#include "sidecar/mod.hpp"
#include "util/json.hpp"

namespace clipwren::commands {

namespace {

using models::catalog::ModelRole;
using models::manager::Manager;

// Answers the commands for the environment check and the local models, each a lambda that
// register_tools_commands adds to the registry. The model handlers read any arguments first, then
// look for the manager in the shared state, and then hand it the work. Its refusals arrive as
// error values and are wrapped as invalid_state or invalid_input failures. decode_role serves
// select_local_model by turning the `role` argument into a ModelRole, or into a message for a
// value of the wrong type or an unknown name.
Result<ModelRole, std::string> decode_role(const nlohmann::json& v) {
    // The type is checked first because get<std::string>() throws on a JSON value that is not a
    // string.
    if (!v.is_string()) return err(json::invalid_type(json::from_nlohmann(v), "a string"));
    const auto text = v.get<std::string>();
    if (auto role = models::catalog::role_from_wire(text)) return *role;
    return err(json::unknown_variant(text, models::catalog::kRoleNames));
}

// The shared answer of the handlers that cannot go on while the state holds no manager.
Reply no_manager() { return Reply::failure(AppError::internal("the local model manager is not running")); }

}  // namespace

void register_tools_commands(Registry& r) {
    r.add({"check_environment",
           [](const AppState& s, const nlohmann::json&) {
               // Works from the data directory alone, so it answers even when no model manager is
               // running.
               return Reply::success(sidecar::to_json(sidecar::check_environment(s.data_dir)));
           },
           true, "Which external programs work, the free disk space and what to fix before a job can run."});

    r.add({"list_local_models",
           [](const AppState& s, const nlohmann::json&) {
               if (!s.models) return no_manager();
               return Reply::success(models::manager::to_json(s.models->view()));
           },
           true, "This computer's memory and disk, and every local model with its install state."});

    r.add({"download_local_model",
           [](const AppState& s, const nlohmann::json& args) {
               auto id = arg_string(args, "download_local_model", "id");
               if (!id.ok()) return id.error();
               if (!s.models) return no_manager();
               auto started = Manager::start(s.models, *id);
               // A refused start is reported as invalid_state. Success is a null reply that
               // carries no progress.
               if (!started.ok()) return Reply::failure(AppError::invalid_state(started.error()));
               return Reply::null();
           },
           true, "Starts downloading a local model; progress shows in list_local_models."});

    r.add({"install_recommended_models",
           [](const AppState& s, const nlohmann::json& args) {
               auto mode = arg_string(args, "install_recommended_models", "aiMode");
               if (!mode.ok()) return mode.error();
               // This comes before the mode is looked at, so without a manager every mode gets
               // this answer, "cloud" and unknown ones included.
               if (!s.models) return no_manager();
               // Only a mode that runs models on this computer downloads any; the cloud writes and listens elsewhere.
               std::vector<ModelRole> roles;
               // "local" asks for speech, writing and vision, and "hybrid" leaves out writing.
               // "cloud" passes through every branch with `roles` still empty, while any other
               // text is refused before an installer is started.
               if (*mode == "local") roles = {ModelRole::speech, ModelRole::writing, ModelRole::vision};
               else if (*mode == "hybrid") roles = {ModelRole::speech, ModelRole::vision};
               else if (*mode != "cloud") {
                   return Reply::failure(AppError::invalid_input("Unknown AI mode: " + *mode + "."));
               }
               // Empty roles mean "cloud", which succeeds without starting anything. The null
               // reply says nothing about how the installation went. `roles` is moved from here
               // and must not be read afterwards.
               if (!roles.empty()) Manager::spawn_installer(s.models, std::move(roles));
               return Reply::null();
           },
           true, "Downloads the recommended models the AI mode uses and this computer lacks."});

    r.add({"cancel_local_model_download",
           [](const AppState& s, const nlohmann::json& args) {
               auto id = arg_string(args, "cancel_local_model_download", "id");
               if (!id.ok()) return id.error();
               // A missing manager is no error here, unlike in the other model commands: the reply
               // is null either way.
               if (s.models) s.models->cancel(*id);
               return Reply::null();
           },
           true, "Stops a running download; the part already fetched is kept for later."});

    r.add({"delete_local_model",
           [](const AppState& s, const nlohmann::json& args) {
               auto id = arg_string(args, "delete_local_model", "id");
               if (!id.ok()) return id.error();
               if (!s.models) return no_manager();
               auto removed = s.models->delete_model(*id);
               if (!removed.ok()) return Reply::failure(AppError::invalid_state(removed.error()));
               return Reply::null();
           },
           true, "Deletes a local model's files and forgets it as a choice."});

    r.add({"select_local_model",
           [](const AppState& s, const nlohmann::json& args) {
               auto role = arg_with<ModelRole>(args, "select_local_model", "role", decode_role);
               if (!role.ok()) return role.error();
               auto id = arg_opt_string(args, "select_local_model", "id");
               if (!id.ok()) return id.error();
               if (!s.models) return no_manager();
               // The id is passed on as an optional, so leaving it out reaches select as "no id"
               // and not as an empty string. A refusal is reported as invalid_input, since it
               // concerns the values the caller chose.
               auto chosen = s.models->select(*role, *id);
               if (!chosen.ok()) return Reply::failure(AppError::invalid_input(chosen.error()));
               return Reply::null();
           },
           true, "Chooses the model jobs use for writing or vision; no id means the best installed one."});
}

}  // namespace clipwren::commands

/*
 * Assembles the shell from the command table, the job events and the services of one data folder,
 * and runs it. The setup hook creates the services' state and hands it to the app; the exit event
 * later stops the services through that same state. A failed context or build comes back as null
 * plus a text.
 */
#include "support/shell_app.hpp"

#include "commands/mod.hpp"
#include "lib.hpp"
#include "shell/dialogs.hpp"
#include "shell/events.hpp"
#include "shell/process.hpp"
#include "shell/updater.hpp"
#include "sidecar/server.hpp"

namespace clipwren::testing {

std::unique_ptr<shell::app::App> build_shell_app(const std::filesystem::path& data_dir,
                                                 std::function<void(shell::app::App&)> after_setup,
                                                 std::string* why, const ShellFacilities& facilities) {
    // Shared ownership lets the handlers below keep both registries alive after this function
    // returns.
    auto registry = std::make_shared<const commands::Registry>(commands::build_registry());
    auto events = std::make_shared<const shell::events::Registry>(shell::events::job_events().value());
    shell::app::Builder builder;
    // A facility that is not set is never passed on, so the builder keeps its own default.
    if (facilities.native_dialogs) builder.dialogs(shell::dialogs::native());
    if (facilities.updater) builder.updater(facilities.updater);
    if (facilities.process) builder.process(facilities.process);
    builder
        .invoke_handler([registry](const AppState* state, std::string_view name, std::string_view args,
                                   shell::bridge::Done done) {
            commands::dispatch(*registry, state, name, args, std::move(done));
        })
        .setup([events, data_dir, after_setup](shell::app::App& app) -> Result<void, std::string> {
            app.set_events(events);
            app.set_asset_root(data_dir / "projects");
            auto state = setup_services(data_dir, app.emitter());
            // A failure here ends the hook before any state is managed, and after_setup is not
            // called.
            if (!state.ok()) return err(state.error().text());
            app.manage(std::move(state).value());
            // Runs last, so the callback finds the events, the asset root and the state in place.
            if (after_setup) after_setup(app);
            return ok_v;
        });
    auto ctx = shell::context::build();
    if (!ctx.ok()) {
        if (why) *why = ctx.error();
        return nullptr;
    }
    auto app = builder.build(std::move(ctx).value());
    if (!app.ok()) {
        if (why) *why = app.error().text;
        return nullptr;
    }
    return std::move(app).value();
}

int run_shell_app(shell::app::App& app) {
    return app.run([](shell::app::App& a, shell::app::RunEvent e) {
        // The state is checked for null because an app whose setup failed has none to stop.
        if (e == shell::app::RunEvent::exit && a.state() != nullptr) stop_services(*a.state());
    });
}

}  // namespace clipwren::testing

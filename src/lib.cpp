#include "lib.hpp"

#include <cstdio>
#include <exception>
#include <optional>

#include "ai/keys.hpp"
#include "ai/router.hpp"
#include "ai/service.hpp"
#include "commands/mod.hpp"
#include "db/mod.hpp"
#include "jobs/events.hpp"
#include "jobs/queue.hpp"
#include "jobs/worker.hpp"
#include "models/manager.hpp"
#include "pipeline/mod.hpp"
#include "proc/mod.hpp"
#include "prompts/mod.hpp"
#include "publishing/mod.hpp"
#include "scheduler/mod.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/dialogs.hpp"
#include "shell/events.hpp"
#include "shell/paths.hpp"
#include "shell/process.hpp"
#include "shell/updater.hpp"
#include "sidecar/server.hpp"
#include "util/log.hpp"

namespace clipwren {

std::shared_ptr<ai::keys::KeyStore> key_store(const std::filesystem::path& data_dir) {
    auto os = std::make_shared<ai::keys::OsKeyStore>();
    auto file = std::make_shared<ai::keys::FileKeys>(data_dir / "secrets.json");
    auto fallback = std::make_shared<ai::keys::FallbackKeys>(os, file);
    return std::make_shared<ai::keys::CachedKeys>(fallback);
}

AppResult<std::shared_ptr<const AppState>> setup_services(const std::filesystem::path& data_dir,
                                                          std::shared_ptr<jobs::events::Emitter> events) {
    // The folder is private and this process's alone before the database opens.
    if (auto claimed = shell::paths::claim_data_dir(data_dir); !claimed.ok()) {
        return err(AppError::invalid_state(claimed.error()));
    }
    // 3. The database, migrated before anything else uses it.
    CW_TRY_ASSIGN(db::Db db, db::Db::open(data_dir / "clipwren.db"));
    // AI provider addresses stored with a login by earlier versions lose it
    // before the worker or a command can send a request.
    ai::service::drop_address_logins(db);
    // 4. Only named here; the worker makes each job's folder when it runs it.
    auto projects = data_dir / "projects";
    // 5. The event sink towards the page.
    auto sink = std::make_shared<jobs::events::UiEvents>(std::move(events));
    // 6.
    auto queue = jobs::queue::JobQueue::create(db, std::move(projects), sink);
    // 7. Ends model servers an earlier run left behind.
    auto servers = sidecar::server::Servers::create(data_dir);
    sidecar::server::Servers::spawn_reaper(servers);
    // 8.
    auto keys = key_store(data_dir);
    // 9.
    auto router = ai::router::Router::create(queue->db(), keys, servers, data_dir);
    // 10.
    auto runner = std::make_shared<pipeline::PipelineRunner>(data_dir, servers, router);
    // 11. Stages that fail for a passing reason run again after 2 s and 4 s.
    jobs::worker::RetryPolicy retry;
    retry.delay = std::chrono::seconds(2);
    retry.max_retries = 2;
    jobs::worker::run_worker(queue, runner, retry);
    // 12.
    models::manager::ManagerOptions model_options;
    model_options.settings = queue->db();
    // Nothing is downloaded at start: the recommended models come once the user
    // chooses a mode that runs them on this computer.
    auto models = models::manager::Manager::create(data_dir, std::move(model_options));
    // 13. What the caller places for every command.
    auto state = std::make_shared<const AppState>(AppState{queue, router, servers, models, data_dir});
    // Site addresses stored with a login by earlier versions lose it before any command lists or uses them.
    publishing::move_address_logins(*state);
    // Scheduled posts from before their site's address was kept belong to the address their target names now.
    publishing::keep_post_sites(*state);
    // 14. It first looks the state up 15 s from now, and stops once the state is gone.
    scheduler::spawn_loop(state);
    return std::shared_ptr<const AppState>(std::move(state));
}

void stop_services(const AppState& state) {
    // The worker is not joined: its running stage's programs end here, with
    // every program they started.
    proc::end_programs();
    if (state.servers) state.servers->stop_all();
    // Downloads end with their partial files kept, before the process's own
    // teardown can pull anything from under them.
    if (state.models) state.models->stop();
}

namespace {

// The stops before the window exists: the message on standard error, a failure status.
int stop(const std::string& message, int status = 1) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    return status;
}

// Why the data folder or its database cannot be used, in the words of the
// screens and with what to do; none when the start can go on. The database
// is looked at without a byte of it changing.
std::optional<std::string> unusable_data_folder() {
    auto dir = shell::paths::data_dir();
    if (!dir.ok()) return dir.error() + ". Make the folder yours and writable, then start Clipwren again.";
    if (auto claimed = shell::paths::claim_data_dir(dir.value()); !claimed.ok()) {
        // Another copy says where to go; a folder that cannot be locked what to do.
        if (claimed.error().find("already running") != std::string::npos) return claimed.error();
        return claimed.error() + ". Make the folder yours and writable, then start Clipwren again.";
    }
    const auto file = dir.value() / "clipwren.db";
    const auto seen = db::Db::inspect(file);
    using Kind = db::Db::Inspection::Kind;
    const std::string move_aside = " Close Clipwren, move that file out of the folder (or put a backup of it back), "
                                   "and start Clipwren again: it starts with a new, empty database.";
    switch (seen.kind) {
        case Kind::newer:
            return "The data folder " + dir.value().string() +
                   " was last used by a newer version of Clipwren, which changed its database. Start that newer "
                   "version again, or install it to go on with your videos and articles.";
        case Kind::not_a_database:
            return "The database " + file.string() + " is not a Clipwren database (" + seen.detail + ")." +
                   move_aside;
        case Kind::damaged:
            return "The database " + file.string() + " is damaged (" + seen.detail + ")." + move_aside;
        case Kind::absent:
        case Kind::usable: break;
    }
    auto opened = db::Db::open(file);
    if (opened.ok()) return std::nullopt;
    const std::string why = opened.error().message();
    return "Clipwren cannot use its data folder " + dir.value().string() + ": " + why +
           ". Make the folder yours and writable, and free some space on its disk, then start Clipwren again.";
}

Result<void, std::string> setup_hook(shell::app::App& app, std::shared_ptr<const shell::events::Registry> events) {
    // 1. Events can reach the page from here on.
    app.set_events(std::move(events));
    // 2. The data folder.
    auto dir = shell::paths::data_dir();
    if (!dir.ok()) return err("error encountered during setup hook: " + dir.error());
    const auto& data_dir = dir.value();
    app.set_asset_root(data_dir / "projects");
    // 3 to 12, and 14.
    auto state = setup_services(data_dir, app.emitter());
    if (!state.ok()) return err("error encountered during setup hook: " + state.error().text());
    // 13. Every command finds the state from here on.
    app.manage(std::move(state).value());
    return ok_v;
}

void on_run_event(shell::app::App& app, shell::app::RunEvent event) {
    if (event != shell::app::RunEvent::exit) return;
    // A setup that failed placed no state: nothing to stop.
    if (const AppState* state = app.state(); state != nullptr) stop_services(*state);
}

}  // namespace

int run() {
    // 1. Logging with the fixed filter; a second install is ignored.
    log::init();
    // The prompt templates are part of the build: one that does not parse stops here.
    prompts::check_templates();

    // 2. The command table and the six job events.
    std::shared_ptr<const commands::Registry> registry;
    try {
        registry = std::make_shared<const commands::Registry>(commands::build_registry());
    } catch (const std::exception& e) {
        return stop(e.what());
    }
    auto events = shell::events::job_events();
    if (!events.ok()) return stop(events.error());
    auto event_registry = std::make_shared<const shell::events::Registry>(std::move(events).value());

    // 3. The shell with its facilities, the command handler and the setup hook.
    shell::app::Builder builder;
    builder.dialogs(shell::dialogs::native())
        .updater(std::make_shared<shell::updater::Updater>(shell::updater::build_settings()))
        .process(std::make_shared<shell::process::Process>())
        .invoke_handler([registry](const AppState* state, std::string_view name, std::string_view args,
                                   shell::bridge::Done done) {
            commands::dispatch(*registry, state, name, args, std::move(done));
        })
        .setup([event_registry](shell::app::App& app) { return setup_hook(app, event_registry); });

    // 4. The application context, on a thread with a large stack.
    auto ctx = shell::context::build_on_large_stack();
    if (!ctx.ok()) {
        if (ctx.error().kind == shell::context::ContextError::Kind::no_thread) return stop(ctx.error().text);
        return stop("the application context failed during creation: " + ctx.error().text, 101);
    }

    // 5. The shell application.
    auto app = builder.build(std::move(ctx).value());
    if (!app.ok()) {
        if (app.error().kind == shell::app::BuildError::Kind::no_display) return stop(app.error().text);
        return stop("error while building Clipwren: " + app.error().text);
    }

    // A start that cannot go on says why in a window of its own, before any
    // page or service: a second copy on the same data folder (before it
    // touches anything of the first one's), a data folder that cannot be
    // written, a database it cannot use.
    // A second launch on the desktop brings the running copy's window to the front.
    if (auto dir = shell::paths::data_dir(); dir.ok() && app.value()->hand_to_running_copy(dir.value())) {
        std::fprintf(stderr, "Clipwren is already running with the data folder %s: its window is brought to the front.\n",
                     dir.value().c_str());
        return 0;
    }
    if (auto unusable = unusable_data_folder()) {
        const int status = stop(*unusable);
        shell::dialogs::show_start_failure(*unusable);
        return status;
    }

    // 6. The event loop. The shell stays alive to the end of the process: background tasks may
    // still look the state up while it exits.
    shell::app::App* shell_app = std::move(app).value().release();
    return shell_app->run(&on_run_event);
}

}  // namespace clipwren

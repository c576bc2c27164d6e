/*
 * Runs the desktop shell: one GTK window holding a WebKit view, with a bridge that carries the
 * page's calls to a command handler. Builder::build checks for a display and wires the parts into
 * an App. App::run then starts the main loop, which opens the window before it runs the setup
 * hook. Quit requests, signals and Ctrl+Q close the window, and its destroy handler ends the loop.
 * The exit status is kept in one shared field, which run returns once the loop is over.
 */
#include "shell/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "commands/dialogs.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/dialogs.hpp"
#include "shell/drops.hpp"
#include "shell/events.hpp"
#include "shell/navigation.hpp"
#include "shell/page_scheme.hpp"
#include "shell/paths.hpp"
#include "shell/process.hpp"
#include "shell/updater.hpp"
#include "util/log.hpp"
#include "util/main_thread.hpp"

namespace clipwren::shell::app {

Builder& Builder::dialogs(std::shared_ptr<commands::dialogs::Dialogs> d) {
    dialogs_ = std::move(d);
    return *this;
}
Builder& Builder::updater(std::shared_ptr<updater::Updater> u) {
    updater_ = std::move(u);
    return *this;
}
Builder& Builder::process(std::shared_ptr<process::Process> p) {
    process_ = std::move(p);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    invoke_ = std::move(handler);
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

namespace {

// A variable set to an empty string counts as unset, so an empty DISPLAY without WAYLAND_DISPLAY
// ends in the no_display error.
bool has_env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

Result<std::unique_ptr<App>, BuildError> Builder::build(context::AppContext ctx) {
    // Both hooks are called later without a check, so a missing one is refused here.
    if (!invoke_ || !setup_) return err(BuildError{BuildError::Kind::failed, "the shell has no command handler"});
    if (!has_env("DISPLAY") && !has_env("WAYLAND_DISPLAY")) {
        return err(BuildError{BuildError::Kind::no_display, std::string(kNoDisplay)});
    }
    // Set before GTK starts, since GDK derives the default window class from the program name as
    // it initialises.
    g_set_prgname("clipwren");
    g_set_application_name(ctx.product_name.c_str());
    // Unlike gtk_init, this returns false instead of ending the process, so a display that is
    // named but cannot be opened gives the same error as none at all.
    if (!gtk_init_check(nullptr, nullptr)) {
        return err(BuildError{BuildError::Kind::no_display, std::string(kNoDisplay)});
    }
    std::unique_ptr<App> app(new App());
    app->ctx_ = std::move(ctx);
    if (!updater_) updater_ = std::make_shared<updater::Updater>(updater::build_settings());
    if (!process_) process_ = std::make_shared<process::Process>();
    if (dialogs_) commands::dialogs::install(dialogs_);
    app->process_ = process_;
    // The callbacks below keep this plain pointer. Moving the unique_ptr to the caller does not
    // move the App itself, so the pointer holds until the App is destroyed.
    App* raw = app.get();
    process_->set_quit([raw](int status) { raw->quit(status); });
    // The handler is moved out here and the setup hook further down, so a Builder is good for one
    // build. The state is fetched at each call because manage places it only after the App exists.
    auto dispatch = [raw, invoke = std::move(invoke_)](std::string_view name, std::string_view args, bridge::Done done) {
        invoke(raw->state(), name, args, std::move(done));
    };
    app->bridge_ = std::make_unique<bridge::Bridge>(std::move(dispatch), process_, updater_);
    app->assets_ = std::make_unique<asset_scheme::Scope>();
    app->setup_ = std::move(setup_);
    return app;
}

App::~App() {
    // The process object is shared and may outlive the App, so the callback holding a pointer to
    // this App is taken out first.
    if (process_) process_->set_quit(nullptr);
    if (single_ != nullptr) g_object_unref(single_);
}

// True when another copy already serves this data folder and has been asked to show itself. False
// means this process carries on, either as the holder of the name or without one when registration
// fails.
bool App::hand_to_running_copy(const std::filesystem::path& data_dir) {
    // One name per data folder: copies on other data folders run side by side.
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, data_dir.c_str(), -1);
    // Sixteen hex digits of the hash tell folders apart. The "d" before them is needed because no
    // part of an application id may begin with a digit: a hash starting "3f" gives "d3f...".
    const std::string id = std::string("org.clipwren.Clipwren.d") + std::string(digest).substr(0, 16);
    g_free(digest);
    GApplication* g = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(g, nullptr, &error)) {
        log::info("shell", "no single-instance name on the session bus: {}", error ? error->message : "unknown");
        g_clear_error(&error);
        g_object_unref(g);
        return false;
    }
    if (g_application_get_is_remote(g)) {
        g_application_activate(g);
        // The activation is only queued for the bus; without the flush, a process that exits right
        // after could lose it.
        if (GDBusConnection* bus = g_application_get_dbus_connection(g)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(g);
        return true;
    }
    g_signal_connect(g, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         auto* app = static_cast<App*>(self);
                         if (app->window_ == nullptr) return;
                         gtk_window_present(GTK_WINDOW(app->window_));
                         log::info("shell", "a second launch brought the window to the front");
                     }),
                     this);
    // The reference is kept until the destructor, so the name stays registered and later launches
    // find this copy.
    single_ = g;
    return false;
}

void App::manage(std::shared_ptr<const AppState> state) {
    if (state_) return;  // placed once, never replaced
    state_ = std::move(state);
    // The release store lets a thread that loads this pointer with acquire see the finished state.
    // As state_ is never replaced, the pointer stays valid as long as the App.
    state_ptr_.store(state_.get(), std::memory_order_release);
}

void App::set_events(std::shared_ptr<const events::Registry> registry) {
    // The emitter is made in open_window, so a call before that does nothing. The setup hook runs
    // after it and finds the emitter in place.
    if (emitter_) emitter_->activate(std::move(registry));
}

std::shared_ptr<jobs::events::Emitter> App::emitter() const { return emitter_; }

void App::set_asset_root(std::filesystem::path projects_dir) { assets_->set_root(std::move(projects_dir)); }

void App::quit(int status) {
    // Stored at once, while the GTK work is posted to the main thread. After quit(3) the loop ends
    // through the window's destroy handler and run returns 3, unless a later call overwrites it.
    status_.store(status);
    main_thread::post([this] {
        if (window_ != nullptr) {
            gtk_window_close(GTK_WINDOW(window_));
        } else if (loop_running_) {
            // Reached when there is no window to close; the check avoids calling this without a
            // loop to end.
            gtk_main_quit();
        }
    });
}

void App::stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    status_.store(1);
    if (window_ != nullptr) {
        // Destroying skips the close request and runs on_window_destroyed at once, which ends the
        // loop. Without a window, the loop is ended directly.
        gtk_widget_destroy(window_);
    } else {
        gtk_main_quit();
    }
}

namespace {

gboolean on_signal(gpointer self) {
    log::info("shell", "closing on a signal");
    static_cast<App*>(self)->quit(0);
    // GLib calls this from the main loop, not in signal context, so logging is allowed. Keeping
    // the source leaves its id valid for the removal in run.
    return G_SOURCE_CONTINUE;
}

}  // namespace

void App::on_window_destroyed() {
    // Cleared before the event goes out, so that a quit or a second launch arriving from now on
    // does not touch a destroyed widget.
    window_ = nullptr;
    view_ = nullptr;
    dialogs::set_parent(nullptr);
    if (on_event_) on_event_(*this, RunEvent::exit_requested);
    gtk_main_quit();
}

Result<void, std::string> App::open_window() {
    // The view keeps its storage in a folder of its own (not the data folder
    // itself, which it would otherwise create with its own permissions).
    WebKitWebContext* web = webkit_web_context_get_default();
    // Without a data folder the default context stays in use. Both schemes must be installed on
    // whichever context the view gets.
    if (auto dir = paths::data_dir(); dir.ok()) {
        const std::string data = paths::web_data_dir(dir.value()).string();
        const std::string cache = paths::web_cache_dir().string();
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        web = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
    }
    page_scheme::install(web, &ctx_);
    asset_scheme::install(web, assets_.get());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Both properties can be set only at construction, and the plain constructors take just one of
    // them.
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (view == nullptr) return err(std::string("the web view could not be created"));
    view_ = WEBKIT_WEB_VIEW(view);
    navigation::attach(view_);
    bridge_->attach(view_);
    drops::attach(view_);
    emitter_ = std::make_shared<bridge::ViewEmitter>(view_);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) return err(std::string("the window could not be created"));
    window_ = window;
    gtk_window_set_title(GTK_WINDOW(window), ctx_.window.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), ctx_.window.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), ctx_.window.width, ctx_.window.height);
    GdkGeometry geometry{};
    geometry.min_width = ctx_.window.min_width;
    geometry.min_height = ctx_.window.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window), view);
    // The page names its screen in its title; the system's title bar shows it.
    g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer w) {
                         const char* title = webkit_web_view_get_title(v);
                         // An empty title, as while a page loads, leaves the last one standing.
                         if (title != nullptr && *title != '\0') gtk_window_set_title(GTK_WINDOW(w), title);
                     }),
                     window);
    // Ctrl+Q quits, as in every desktop program; it closes the window as its close button does.
    g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventKey* e, gpointer) -> gboolean {
                         // The mask drops Caps Lock and Num Lock but keeps Shift, so Ctrl+Shift+Q
                         // does not match. The capital Q covers Caps Lock.
                         const bool ctrl = (e->state & gtk_accelerator_get_default_mod_mask()) == GDK_CONTROL_MASK;
                         if (!ctrl || (e->keyval != GDK_KEY_q && e->keyval != GDK_KEY_Q)) return FALSE;
                         gtk_window_close(GTK_WINDOW(w));
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         static_cast<App*>(self)->on_window_destroyed();
                     }),
                     this);
    dialogs::set_parent(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    // Loaded last, when the schemes, bridge and emitter the page relies on are attached.
    webkit_web_view_load_uri(view_, context::start_url(ctx_.window).c_str());
    return ok_v;
}

void App::on_ready() {
    if (on_event_) on_event_(*this, RunEvent::ready);
    // The window comes before the setup hook, so a failing hook has a window to tear down, and
    // stop makes the exit status 1.
    auto window = open_window();
    if (!window.ok()) return stop("Failed to setup app: " + window.error());
    auto setup = setup_(*this);
    if (!setup.ok()) return stop("Failed to setup app: " + setup.error());
}

int App::run(ExitHandler on_event) {
    on_event_ = std::move(on_event);
    main_thread::bind();
    guint sig_int = g_unix_signal_add(SIGINT, &on_signal, this);
    guint sig_term = g_unix_signal_add(SIGTERM, &on_signal, this);
    // Run from inside the loop, because stop ends it with gtk_main_quit, which has no effect
    // before gtk_main has started.
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        +[](gpointer self) -> gboolean {
            static_cast<App*>(self)->on_ready();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    g_source_remove(sig_int);
    g_source_remove(sig_term);

    if (on_event_) on_event_(*this, RunEvent::exit);
    if (window_ != nullptr) gtk_widget_destroy(window_);
    // A new copy starts only after the exit event has been handled, and not when the status
    // reports a failure.
    if (process_->relaunch_requested() && status_.load() == 0) process_->start_again();
    return status_.load();
}

}  // namespace clipwren::shell::app

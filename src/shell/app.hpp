#pragma once
// The application shell: one window with the web view, the command bridge,
// the two URI schemes, the facilities, the state store and the event loop.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "util/result.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GApplication GApplication;

namespace clipwren {
struct AppState;
}
namespace clipwren::commands::dialogs {
class Dialogs;
}
namespace clipwren::shell::asset_scheme {
class Scope;
}

namespace clipwren::shell::app {

// What the loop reports to the exit handler.
enum class RunEvent { ready, exit_requested, exit };

struct BuildError {
    enum class Kind { no_display, failed };
    Kind kind;
    std::string text;
};

// The sentence for a machine without a display.
inline constexpr std::string_view kNoDisplay = "Clipwren needs a graphical desktop: no display was found.";

class App;
// Answers one command request with the placed state (null before it is placed).
using InvokeHandler =
    std::function<void(const AppState* state, std::string_view name, std::string_view args_json, bridge::Done done)>;
// Runs once on the main thread after the window is created; an error ends the program.
using SetupHook = std::function<Result<void, std::string>(App&)>;
using ExitHandler = std::function<void(App&, RunEvent)>;

class Builder {
public:
    // The facilities, in the order the program installs them.
    Builder& dialogs(std::shared_ptr<commands::dialogs::Dialogs> d);
    Builder& updater(std::shared_ptr<updater::Updater> u);
    Builder& process(std::shared_ptr<process::Process> p);
    // How command requests from the page are answered.
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHook hook);

    // Connects to the display and makes the shell.
    Result<std::unique_ptr<App>, BuildError> build(context::AppContext ctx);

private:
    std::shared_ptr<commands::dialogs::Dialogs> dialogs_;
    std::shared_ptr<updater::Updater> updater_;
    std::shared_ptr<process::Process> process_;
    InvokeHandler invoke_;
    SetupHook setup_;
};

class App {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the event loop: opens the window, runs the setup hook, serves the
    // page until the window closes, then reports the final exit event. Returns
    // the exit status.
    int run(ExitHandler on_event);

    // The state store: placed once, read by every command afterwards.
    void manage(std::shared_ptr<const AppState> state);
    const AppState* state() const { return state_ptr_.load(std::memory_order_acquire); }

    // Events can be sent to the page from here on.
    void set_events(std::shared_ptr<const events::Registry> registry);
    std::shared_ptr<jobs::events::Emitter> emitter() const;
    // The folder the file-asset scheme serves.
    void set_asset_root(std::filesystem::path projects_dir);

    const context::AppContext& context() const { return ctx_; }
    WebKitWebView* web_view() const { return view_; }
    // Closes the window in an orderly way; the program exits with `status`. Any thread.
    void quit(int status);

    // One copy per data folder on the desktop session: true when a copy
    // already runs on `data_dir` and has been asked to bring its window to
    // the front (this one then ends). Without a session bus it answers
    // false and the data folder's lock tells instead.
    bool hand_to_running_copy(const std::filesystem::path& data_dir);

private:
    friend class Builder;
    App() = default;
    Result<void, std::string> open_window();
    void on_ready();
    void stop(const std::string& message);
    void on_window_destroyed();

    context::AppContext ctx_;
    std::shared_ptr<process::Process> process_;
    std::unique_ptr<bridge::Bridge> bridge_;
    std::unique_ptr<asset_scheme::Scope> assets_;
    SetupHook setup_;
    ExitHandler on_event_;

    // The session's single-instance name of this data folder (none without a bus).
    GApplication* single_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::shared_ptr<bridge::ViewEmitter> emitter_;

    std::shared_ptr<const AppState> state_;
    std::atomic<const AppState*> state_ptr_{nullptr};
    std::atomic<int> status_{0};
    bool loop_running_ = false;
};

}  // namespace clipwren::shell::app

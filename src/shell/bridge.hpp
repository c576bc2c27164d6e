#pragma once
// The command bridge between the page and the native side.
//
// Page side (a script injected before any page script runs):
//   window.__clipwren.invoke(name, args) -> Promise: resolves with the parsed
//     JSON result; rejects with the AppError object {kind, message}, or with
//     the bridge's refusal text (a string).
//   window.__clipwren.listen(event, handler) -> unlisten(); handler(payload).
//   window.__clipwren.assetUrl(path) -> the file-asset address of an
//     absolute path inside the projects folder.
//   window.__clipwren.checkUpdate() -> Promise of null (no update) or
//     {version, date, body}; installUpdate(onEvent) -> Promise of null once the
//     update found by the last check is in place, onEvent({event: "Started",
//     data: {contentLength}} | {event: "Progress", data: {chunkLength}} |
//     {event: "Finished"}) meanwhile; relaunch(), exit(code).
//   window.__clipwren.onDragDrop(handler) -> stop(); handler({type: "over" |
//     "leave" | "drop", paths}) for files dragged over and dropped on the window.
// The native side sends events with __emit(name, payload). The script is only
// put into the program's own pages, and their messages carry a random token
// the script keeps to itself.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/mod.hpp"
#include "jobs/emitter.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace clipwren::shell::events {
class Registry;
}
namespace clipwren::shell::process {
class Process;
}
namespace clipwren::shell::updater {
class Updater;
struct Update;
}

namespace clipwren::shell::bridge {

using Done = std::function<void(commands::Reply)>;

struct OfferedUpdate;
// Answers one request; `done` may be called on any thread.
using Dispatch = std::function<void(std::string_view name, std::string_view args_json, Done done)>;

// The script that defines window.__clipwren over `transport`, a script
// expression for an object with
//   send(message) -> Promise of the reply text; rejects with an Error whose
//     message is the failure text (an AppError's JSON or a refusal),
//   subscribe(event, deliver) (optional) -> starts delivering `event` as
//     deliver(event, payloadText),
//   assetBase: the address the file-asset paths are appended to.
// The window and the test host share it; only their transports differ.
std::string page_script_with(std::string_view transport);

// The window's script: messages to the web view's handler, carrying `token`.
std::string page_script(std::string_view token);

// True for addresses of the program's own page scheme.
bool is_own_page(std::string_view uri);

// The refusal sent to any other page.
inline constexpr std::string_view kNotOwnPage = "commands are only answered for Clipwren's own pages";

// Script text that is true only in one of the program's own documents with
// the page script: what the native side sends a page starts with it.
inline constexpr std::string_view kOwnDocument =
    "window.location.protocol === 'clipwren:' && window.location.host === 'app' && window.__clipwren";

// The script that hands one event to the page's listeners; a document that is
// not one of the program's own pages runs nothing of it.
std::string emit_script(std::string_view event, std::string_view payload_json);

// The text the page gets in place of a reply that cannot be sent as it is.
// Bodies that are not UTF-8 (or hold a NUL) become an internal error; an error
// text is kept with its broken bytes replaced.
commands::Reply sendable(commands::Reply reply);

class Bridge {
public:
    Bridge(Dispatch dispatch, std::shared_ptr<process::Process> process, std::shared_ptr<updater::Updater> updater);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Adds the page script (to the program's own pages only) and the message
    // handler to the view. Main thread; the bridge must outlive the view.
    void attach(WebKitWebView* view);

    // Decodes and answers one message from the page of `view` (main thread);
    // the reply is given back on the main thread. Only a message from one of
    // the program's own documents, carrying this bridge's token, is answered;
    // every message gets exactly one answer.
    void receive(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply);

private:
    Dispatch dispatch_;
    std::shared_ptr<process::Process> process_;
    std::shared_ptr<updater::Updater> updater_;
    std::string token_;  // known only to the script in the program's own pages
    // The update the last check found, for the install.
    std::shared_ptr<OfferedUpdate> offered_;
    bool page_ready_ = false;
};

// Sends events to the page of one web view; callable from any thread. Events
// are dropped until the registry is made known, and names it lacks are refused.
class ViewEmitter : public jobs::events::Emitter, public std::enable_shared_from_this<ViewEmitter> {
public:
    explicit ViewEmitter(WebKitWebView* view);  // main thread
    ~ViewEmitter() override;

    void activate(std::shared_ptr<const events::Registry> registry);
    void emit(std::string_view event, std::string payload_json) override;

private:
    WebKitWebView* view_;  // main thread only; cleared when the view goes away
    std::shared_ptr<const events::Registry> registry_;
    mutable std::mutex mu_;
};

}  // namespace clipwren::shell::bridge

/*
 * Carries calls from the page to native code and events back. `attach` injects a script holding a
 * per-bridge token; the page's messages reach `receive`, which checks document and token, then
 * runs a shell facility or passes the command to `dispatch_`. An `Answer` travels with each
 * accepted request, and its reply is given on the main thread whichever thread produced it. Events
 * go the other way as scripts evaluated in the view, built by `emit_script` for `ViewEmitter` and
 * inline for update progress. The update found by a check is kept in `OfferedUpdate`, so a check
 * must succeed before an install.
 */
#include "shell/bridge.hpp"

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"
#include "shell/navigation.hpp"
#include "shell/events.hpp"
#include "shell/process.hpp"
#include "shell/updater.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/main_thread.hpp"
#include "util/text.hpp"
#include "util/tasks.hpp"

namespace clipwren::shell::bridge {
namespace {

// The same name appears in the transport's `messageHandlers.clipwren` and in the signal detail in
// `attach`; all three must change together or messages stop arriving.
constexpr const char* kHandler = "clipwren";

// The part of the page script both transports share.
// It ends in the call's opening parenthesis; the transport goes after it.
constexpr std::string_view kPageCore = R"JS((function (transport) {
  'use strict';
  if (window.__clipwren) return;
  var listeners = new Map();
  var dropHandlers = new Set();
  var updateHandler = null;

  // An AppError arrives as its JSON text; anything else is the bridge's own refusal text.
  function failure(e) {
    var text = e instanceof Error ? e.message : String(e);
    try {
      var v = JSON.parse(text);
      if (v && typeof v === 'object' && typeof v.kind === 'string' && typeof v.message === 'string') return v;
    } catch (_) {}
    return text;
  }

  function send(message) {
    var sent;
    try {
      sent = Promise.resolve(transport.send(message));
    } catch (e) {
      sent = Promise.reject(e);
    }
    return sent.then(function (text) { return JSON.parse(text); }, function (e) { throw failure(e); });
  }

  function deliver(event, payloadText) {
    var set = listeners.get(event);
    if (!set) return;
    var payload = typeof payloadText === 'string' ? JSON.parse(payloadText) : payloadText;
    Array.from(set).forEach(function (h) {
      try { h(payload); } catch (e) { console.error(e); }
    });
  }

  var bridge = {
    invoke: function (name, args) {
      var text;
      try {
        text = JSON.stringify(args === undefined || args === null ? {} : args);
      } catch (e) {
        return Promise.reject(e);
      }
      return send({ name: String(name), args: text });
    },
    listen: function (event, handler) {
      var set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
        if (transport.subscribe) transport.subscribe(event, deliver);
      }
      // Each subscription is its own entry, even for the same handler twice.
      var entry = function (payload) { handler(payload); };
      set.add(entry);
      return function () { set.delete(entry); };
    },
    assetUrl: function (path) {
      var p = String(path);
      if (p.charAt(0) !== '/') p = '/' + p;
      return transport.assetBase + p.split('/').map(encodeURIComponent).join('/');
    },
    checkUpdate: function () { return send({ shell: 'check_update' }); },
    // Download events ({event: "Started" | "Progress" | "Finished", data}) reach onEvent while it runs.
    installUpdate: function (onEvent) {
      updateHandler = typeof onEvent === 'function' ? onEvent : null;
      var done = function () { updateHandler = null; };
      return send({ shell: 'install_update' }).then(function (v) { done(); return v; },
                                                    function (e) { done(); throw e; });
    },
    __update: function (eventText) {
      if (!updateHandler) return;
      try { updateHandler(JSON.parse(eventText)); } catch (x) { console.error(x); }
    },
    onDragDrop: function (handler) {
      var entry = function (e) { handler(e); };
      dropHandlers.add(entry);
      return function () { dropHandlers.delete(entry); };
    },
    __drop: function (eventText) {
      var e = JSON.parse(eventText);
      Array.from(dropHandlers).forEach(function (h) {
        try { h(e); } catch (x) { console.error(x); }
      });
    },
    relaunch: function () { return send({ shell: 'relaunch' }); },
    exit: function (code) { return send({ shell: 'exit', code: (code | 0) }); },
    __emit: deliver
  };
  Object.defineProperty(window, '__clipwren', { value: Object.freeze(bridge), writable: false, configurable: false });
})()JS";

// The web view's transport: the script message handler, taken before any
// page script runs, and the token that shows a message comes from this script.
constexpr std::string_view kWindowTransport = R"JS((function (port, token) {
  return {
    send: function (message) { message.token = token; return port.postMessage(message); },
    assetBase: 'clipwren-asset://localhost'
  };
})(window.webkit.messageHandlers.clipwren, @TOKEN@))JS";

// A string member's text, read through its JSON form: the direct conversion
// to UTF-8 stops at a lone surrogate, so "list_jobs\uD800" would arrive as
// "list_jobs" and run that command. Such a text comes back whole, as its JSON
// escapes ("list_jobs\ud800"), which no command, call or token is named.
// A NUL inside the text stays part of it.
std::string string_property(JSCValue* object, const char* name, bool* present) {
    // `present` separates a missing or non-string member from one that holds an empty text; the
    // caller must read it before the next call reuses the flag.
    std::string out;
    *present = false;
    JSCValue* v = jsc_value_object_get_property(object, name);
    if (v != nullptr && jsc_value_is_string(v)) {
        if (char* json = jsc_value_to_json(v, 0)) {
            const std::string_view quoted(json);
            try {
                out = nlohmann::json::parse(quoted).get<std::string>();
            } catch (const nlohmann::json::exception&) {
                // Parsing rejects a lone surrogate escape, so only the surrounding quotes are cut
                // off and the escapes stay as they are.
                if (quoted.size() >= 2) out.assign(quoted.substr(1, quoted.size() - 2));
            }
            g_free(json);
            *present = true;
        }
    }
    if (v != nullptr) g_object_unref(v);
    return out;
}

// One request's answer: given exactly once, on the main thread. A request
// whose handler lets go of it without answering is answered with an error
// when the last holder lets go, so no promise in the page waits for ever.
class Answer {
public:
    // Takes its own references to the reply and context, because a command may answer long after
    // the signal handler has returned.
    Answer(WebKitScriptMessageReply* reply, JSCContext* js, std::string name)
        : reply_(webkit_script_message_reply_ref(reply)),
          js_(static_cast<JSCContext*>(g_object_ref(js))),
          name_(std::move(name)) {}
    // A copy would release the two references a second time; sharing goes through `shared_ptr`
    // instead.
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    ~Answer() {
        // Members are copied into the closure because it may run after this object is gone. The
        // last holder can be a worker thread, while the reply and context have to be used and
        // released on the main thread.
        auto finish = [reply = reply_, js = js_, sent = sent_, name = std::move(name_)] {
            if (!sent) {
                log::error("shell::bridge", "the command {} ended without an answer", name);
                give(reply, js, commands::Reply::failure(AppError::internal("the command " + name +
                                                                            " ended without an answer")));
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        };
        if (main_thread::is_current()) {
            finish();
        } else {
            main_thread::post(std::move(finish));
        }
    }

    // Main thread.
    void send(const commands::Reply& r) {
        // The first answer wins and later ones are dropped, so an error path may call this without
        // knowing whether the command has already replied.
        if (sent_) return;
        sent_ = true;
        give(reply_, js_, r);
    }

private:
    // Static, so the destructor's posted closure can call it without a live `Answer`. A success
    // resolves the page's promise with JSON text that the script parses; the other kinds reject it
    // with a message the script tries to read as an error object.
    static void give(WebKitScriptMessageReply* reply, JSCContext* js, const commands::Reply& r) {
        commands::Reply ready = sendable(r);
        if (ready.kind == commands::Reply::Kind::ok) {
            JSCValue* value = jsc_value_new_string(js, ready.body.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply, ready.body.c_str());
        }
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* js_;
    std::string name_;
    bool sent_ = false;
};

}  // namespace

// `kPageCore` ends inside an open call, so the transport expression becomes its argument and the
// text added here closes it.
std::string page_script_with(std::string_view transport) {
    return std::string(kPageCore) + std::string(transport) + ");\n";
}

std::string page_script(std::string_view token) {
    std::string transport(kWindowTransport);
    // Dumping the token as JSON makes it a quoted script literal: abc goes in as "abc" with its
    // quotes. The 7 is the length of the placeholder and must follow it if that changes.
    transport.replace(transport.find("@TOKEN@"), 7, nlohmann::json(std::string(token)).dump());
    return page_script_with(transport);
}

bool is_own_page(std::string_view uri) {
    std::string origin = std::string(context::kPageScheme) + "://" + std::string(context::kPageHost);
    if (uri.substr(0, origin.size()) != origin) return false;
    auto rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// Builds a call guarded by the own-document test, so another document that has loaded in the
// meantime does not receive the event. The payload is already JSON and is quoted once more:
// {"a":1} travels as "{\"a\":1}", and `deliver` in the page script parses it back.
std::string emit_script(std::string_view event, std::string_view payload_json) {
    // Both go in as string literals: the text is parsed by the page, never run.
    auto quote = [](std::string_view s) {
        // The replace handler swaps invalid UTF-8 for U+FFFD; the default one would throw out of
        // the emitting thread's call.
        return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return std::string(kOwnDocument) + " && window.__clipwren.__emit(" + quote(event) + ", " + quote(payload_json) +
           ");";
}

// The token is new for each bridge, and `attach` puts the same value into the page script that
// `receive` compares against. The offer is held by `shared_ptr` because a detached update check
// may still write to it after the bridge is gone.
Bridge::Bridge(Dispatch dispatch, std::shared_ptr<process::Process> process, std::shared_ptr<updater::Updater> updater)
    : dispatch_(std::move(dispatch)),
      process_(std::move(process)),
      updater_(std::move(updater)),
      token_(ids::uuid_v4_simple()),
      offered_(std::make_shared<OfferedUpdate>()) {}

// Bodies are passed to WebKit as C strings, where a NUL would cut the text short and invalid UTF-8
// is not allowed. A valid body goes through unchanged.
commands::Reply sendable(commands::Reply reply) {
    if (text::valid_utf8(reply.body) && reply.body.find('\0') == std::string::npos) return reply;
    // A damaged result becomes an error instead of being patched, since the page would take
    // altered data for the real answer. Error texts are repaired below, so that the page still
    // learns what failed.
    if (reply.kind == commands::Reply::Kind::ok) {
        return commands::Reply::failure(AppError::internal("the reply could not be sent to the page: it is not UTF-8 text"));
    }
    std::string fixed = text::lossy_utf8(reply.body);
    // Each NUL byte becomes the three bytes of U+FFFD, so a, NUL, b grows from three bytes to
    // five. The search resumes at the replacement, which holds no NUL, so the loop moves on.
    for (std::size_t at = fixed.find('\0'); at != std::string::npos; at = fixed.find('\0', at)) {
        fixed.replace(at, 1, "\xEF\xBF\xBD");
    }
    reply.body = std::move(fixed);
    return reply;
}

// Written by the update-check worker and read on the main thread when an install is asked for,
// hence the mutex. It is empty until a check finds an update.
struct OfferedUpdate {
    std::mutex mu;
    std::optional<updater::Update> update;
};

namespace {

void reply_on_main(std::shared_ptr<Answer> answer, commands::Reply r) {
    // The closure holds the answer, which keeps it alive until the main loop gets round to
    // sending.
    main_thread::post([answer, r = std::move(r)] { answer->send(r); });
}

// The check asks the network: it runs off the main thread, and what it finds
// is kept for the install.
void check_update(std::shared_ptr<Answer> answer, std::shared_ptr<updater::Updater> updater,
                  std::shared_ptr<OfferedUpdate> offered) {
    tasks::spawn_detached("update check", [answer, updater, offered] {
        auto found = updater->check();
        // A failed check returns before the store below, so an update offered earlier stays
        // installable.
        if (!found.ok()) return reply_on_main(answer, commands::Reply::refusal(found.error()));
        // A JSON null body tells the page that the check succeeded but found nothing newer.
        nlohmann::json body = nullptr;
        if (found.value()) {
            const auto& u = *found.value();
            body = {{"version", u.version}, {"date", u.date ? nlohmann::json(*u.date) : nlohmann::json(nullptr)},
                    {"body", u.notes ? nlohmann::json(*u.notes) : nlohmann::json(nullptr)}};
        }
        {
            std::lock_guard lk(offered->mu);
            // Stored before the reply is posted, so an install the page requests on seeing the
            // answer finds the offer. A check that finds nothing stores an empty value and thereby
            // withdraws the previous offer.
            offered->update = found.value();
        }
        reply_on_main(answer, commands::Reply{commands::Reply::Kind::ok, body.dump()});
    });
}

void install_update(WebKitWebView* view, std::shared_ptr<Answer> answer, std::shared_ptr<updater::Updater> updater,
                    const std::shared_ptr<OfferedUpdate>& offered) {
    std::optional<updater::Update> update;
    {
        std::lock_guard lk(offered->mu);
        // Works on a copy, so a later check can replace the offer without touching the install
        // under way, and the lock is not held during the download.
        update = offered->update;
    }
    if (!update) return answer->send(commands::Reply::refusal("No update has been found to install."));
    // This reference keeps the view alive while the worker runs; the closure that sends the final
    // answer gives it back on the main thread.
    auto* held = WEBKIT_WEB_VIEW(g_object_ref(view));
    tasks::spawn_detached("update install", [answer, held, updater, update = std::move(*update)] {
        auto to_page = [held](const updater::DownloadEvent& e) {
            nlohmann::json j;
            switch (e.kind) {
                case updater::DownloadEvent::Kind::started:
                    j = {{"event", "Started"}, {"data", nlohmann::json::object()}};
                    // The length is added only when the download reports one, so the page must
                    // cope with a "Started" event that lacks it.
                    if (e.content_length) j["data"]["contentLength"] = *e.content_length;
                    break;
                case updater::DownloadEvent::Kind::progress:
                    j = {{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}};
                    break;
                case updater::DownloadEvent::Kind::finished: j = {{"event", "Finished"}}; break;
            }
            // Dumped twice on purpose: the inner dump makes the event's JSON text, the outer one a
            // script string literal of it, which `__update` parses again.
            std::string script = std::string(kOwnDocument) + " && window.__clipwren.__update(" +
                                 nlohmann::json(j.dump()).dump() + ");";
            // Each queued script owns a reference of its own, released once it has been handed to
            // the view, so no closure depends on when the worker's reference goes.
            g_object_ref(held);
            main_thread::post([held, script = std::move(script)] {
                webkit_web_view_evaluate_javascript(held, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
                g_object_unref(held);
            });
        };
        auto done = updater->download_and_install(update, to_page);
        commands::Reply r = done.ok() ? commands::Reply::null() : commands::Reply::refusal(done.error());
        // The view is a GTK widget, so both the answer and the final release happen on the main
        // thread, not on this worker.
        main_thread::post([answer, held, r = std::move(r)] {
            answer->send(r);
            g_object_unref(held);
        });
    });
}

}  // namespace

namespace {

// Data for the message signal. Both pointers are borrowed, so the bridge must stay alive for as
// long as the handler can be called.
struct Attached {
    Bridge* bridge;
    WebKitWebView* view;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* a = static_cast<Attached*>(data);
    a->bridge->receive(a->view, message, reply);
    // TRUE marks the message as handled. The reply itself may still be outstanding, since `Answer`
    // keeps a reference to it.
    return TRUE;
}

// GLib runs this when the signal handler goes away, which ties the life of `Attached` to the
// connection.
void free_attached(gpointer data, GClosure*) { delete static_cast<Attached*>(data); }

}  // namespace

void Bridge::attach(WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    const std::string own_pages = std::string(context::kPageScheme) + "://" + std::string(context::kPageHost) + "/*";
    // Limits injection to the program's own pages, so other documents never get the token. The
    // list must end in a null pointer.
    const char* const allow[] = {own_pages.c_str(), nullptr};
    // Injection at document start puts the script ahead of the page's own, so `window.__clipwren`
    // is defined and frozen before they can touch that name.
    WebKitUserScript* script =
        webkit_user_script_new(page_script(token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver.
    g_signal_connect_data(content, "script-message-with-reply-received::clipwren", G_CALLBACK(&on_script_message),
                          new Attached{this, view}, &free_attached, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
}

void Bridge::receive(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply) {
    // The view's address alone is not enough: it already names a page the
    // view is still on its way to while the old document can still call.
    bool present = false;
    // The order matters: the message must be known to be an object before a member is read, and
    // `present` is looked at only after the token lookup has set it.
    const bool ours = navigation::shows_own_page(view) && jsc_value_is_object(message) &&
                      string_property(message, "token", &present) == token_ && present;
    if (!ours) {
        const char* uri = webkit_web_view_get_uri(view);
        log::warn("shell::bridge", "refused a command from {}", uri ? uri : "an unknown page");
        webkit_script_message_reply_return_error_message(reply, std::string(kNotOwnPage).c_str());
        return;
    }
    std::string name = string_property(message, "name", &present);
    const bool named = present;
    // From here on, each path that returns or throws still settles the promise, because the last
    // holder's release answers with an error. "call" stands in for the name in that message when
    // the page sent none.
    auto answer = std::make_shared<Answer>(reply, jsc_value_get_context(message), named ? name : "call");

    // A message with a "shell" member is handled here even if it also has a name; it does not
    // reach `dispatch_`.
    std::string facility = string_property(message, "shell", &present);
    if (present) {
        commands::Reply r = commands::Reply::null();
        if (facility == "check_update") {
            // Hands the answer on and returns, so the shared `send` after the branches is skipped;
            // `install_update` does the same.
            return check_update(answer, updater_, offered_);
        } else if (facility == "install_update") {
            return install_update(view, answer, updater_, offered_);
        } else if (facility == "relaunch") {
            process_->relaunch();
        } else if (facility == "exit") {
            JSCValue* code = jsc_value_object_get_property(message, "code");
            // A code that is not a number counts as 0.
            int status = jsc_value_is_number(code) ? jsc_value_to_int32(code) : 0;
            g_object_unref(code);
            process_->exit(status);
        } else {
            r = commands::Reply::refusal("unknown shell call " + facility);
        }
        answer->send(r);
        return;
    }
    if (!named) {
        answer->send(commands::Reply::refusal("the bridge message names no command"));
        return;
    }
    std::string args = string_property(message, "args", &present);
    // A command sent without arguments is dispatched with an empty object, so handlers get JSON
    // text either way.
    if (!present) args = "{}";

    // The first `app_info` request serves as the sign that the page has started. The flag is set
    // before dispatch, so "page ready" is logged at most once per bridge, and a reload does not
    // log it again.
    bool first_info = name == "app_info" && !page_ready_;
    if (first_info) page_ready_ = true;
    try {
        // A command may call back at once or later from a worker; in the second case the reply is
        // moved to the main thread before it is sent.
        dispatch_(name, args, [answer, first_info](commands::Reply r) {
            auto finish = [answer, first_info, r = std::move(r)] {
                answer->send(r);
                if (first_info) log::info("shell::bridge", "page ready");
            };
            if (main_thread::is_current()) {
                finish();
            } else {
                main_thread::post(std::move(finish));
            }
        });
    } catch (const std::exception& e) {
        // Catches only what is thrown while dispatch itself runs. If the command had already
        // answered by then, this second answer is ignored.
        log::error("shell::bridge", "command {} could not start: {}", name, e.what());
        answer->send(commands::Reply::failure(AppError::internal(e.what())));
    }
}

// The weak pointer makes GObject set `view_` to null when the view is destroyed, which scripts
// still queued by `emit` check for before using it.
ViewEmitter::ViewEmitter(WebKitWebView* view) : view_(view) {
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

ViewEmitter::~ViewEmitter() {
    if (view_ != nullptr && main_thread::is_current()) {
        g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    }
}

// Until a registry is set, `emit` drops events silently; afterwards it passes on registered names
// and logs the others.
void ViewEmitter::activate(std::shared_ptr<const events::Registry> registry) {
    std::lock_guard lk(mu_);
    registry_ = std::move(registry);
}

void ViewEmitter::emit(std::string_view event, std::string payload_json) {
    {
        std::lock_guard lk(mu_);
        if (!registry_) return;
        if (!registry_->contains(event)) {
            log::warn("shell::bridge", "not sending the unregistered event {}", event);
            return;
        }
    }
    // The script text is built on the calling thread, but the view is examined when the closure
    // runs, as it may have closed or moved to another page meanwhile. `shared_from_this` keeps the
    // emitter alive until then, so it must be owned by a `shared_ptr`.
    main_thread::post([self = shared_from_this(), script = emit_script(event, payload_json)] {
        if (self->view_ == nullptr || !navigation::shows_own_page(self->view_)) return;
        webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

}  // namespace clipwren::shell::bridge

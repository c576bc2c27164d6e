#include "shell/bridge.hpp"

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"
#include "shell/events.hpp"
#include "shell/main_thread.hpp"
#include "shell/process.hpp"
#include "shell/updater.hpp"
#include "util/log.hpp"

namespace clipwren::shell::bridge {
namespace {

constexpr const char* kHandler = "clipwren";

constexpr std::string_view kPageScript = R"JS((function () {
  'use strict';
  if (window.__clipwren) return;
  var port = window.webkit.messageHandlers.clipwren;
  var listeners = new Map();
  var dropHandlers = new Set();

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
    return port.postMessage(message).then(function (text) { return JSON.parse(text); },
                                          function (e) { throw failure(e); });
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
      if (!set) { set = new Set(); listeners.set(event, set); }
      var entry = function (payload) { handler(payload); };
      set.add(entry);
      return function () { set.delete(entry); };
    },
    assetUrl: function (path) {
      var p = String(path);
      if (p.charAt(0) !== '/') p = '/' + p;
      return 'clipwren-asset://localhost' + p.split('/').map(encodeURIComponent).join('/');
    },
    checkUpdate: function () { return send({ shell: 'check_update' }); },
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
    __emit: function (event, payloadText) {
      var set = listeners.get(event);
      if (!set) return;
      var payload = typeof payloadText === 'string' ? JSON.parse(payloadText) : payloadText;
      Array.from(set).forEach(function (h) {
        try { h(payload); } catch (e) { console.error(e); }
      });
    }
  };
  Object.defineProperty(window, '__clipwren', { value: Object.freeze(bridge), writable: false, configurable: false });
})();
)JS";

std::string string_property(JSCValue* object, const char* name, bool* present) {
    std::string out;
    *present = false;
    JSCValue* v = jsc_value_object_get_property(object, name);
    if (v != nullptr && jsc_value_is_string(v)) {
        char* s = jsc_value_to_string(v);
        out = s;
        g_free(s);
        *present = true;
    }
    if (v != nullptr) g_object_unref(v);
    return out;
}

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
};

void send_reply(PendingReply pending, const commands::Reply& r) {
    if (r.kind == commands::Reply::Kind::ok) {
        JSCValue* value = jsc_value_new_string(pending.js, r.body.c_str());
        webkit_script_message_reply_return_value(pending.reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(pending.reply, r.body.c_str());
    }
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.js);
}

}  // namespace

std::string_view page_script() { return kPageScript; }

bool is_own_page(std::string_view uri) {
    std::string origin = std::string(context::kPageScheme) + "://" + std::string(context::kPageHost);
    if (uri.substr(0, origin.size()) != origin) return false;
    auto rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
    // Both go in as string literals: the text is parsed by the page, never run.
    auto quote = [](std::string_view s) {
        return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return "window.__clipwren && window.__clipwren.__emit(" + quote(event) + ", " + quote(payload_json) + ");";
}

Bridge::Bridge(Dispatch dispatch, std::shared_ptr<process::Process> process, std::shared_ptr<updater::Updater> updater)
    : dispatch_(std::move(dispatch)), process_(std::move(process)), updater_(std::move(updater)) {}

namespace {

struct Attached {
    Bridge* bridge;
    WebKitWebView* view;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* a = static_cast<Attached*>(data);
    a->bridge->receive(a->view, message, reply);
    return TRUE;
}

void free_attached(gpointer data, GClosure*) { delete static_cast<Attached*>(data); }

}  // namespace

void Bridge::attach(WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* script =
        webkit_user_script_new(std::string(kPageScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect_data(content, "script-message-with-reply-received::clipwren", G_CALLBACK(&on_script_message),
                          new Attached{this, view}, &free_attached, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
}

void Bridge::receive(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply) {
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || !is_own_page(uri)) {
        log::warn("shell::bridge", "refused a command from {}", uri ? uri : "an unknown page");
        webkit_script_message_reply_return_error_message(reply, std::string(kNotOwnPage).c_str());
        return;
    }
    if (!jsc_value_is_object(message)) {
        webkit_script_message_reply_return_error_message(reply, "the bridge message is not readable");
        return;
    }
    PendingReply pending{webkit_script_message_reply_ref(reply),
                         static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(message)))};

    bool present = false;
    std::string facility = string_property(message, "shell", &present);
    if (present) {
        commands::Reply r = commands::Reply::null();
        if (facility == "check_update") {
            // No update is ever offered yet.
            (void)updater_->check();
        } else if (facility == "relaunch") {
            process_->relaunch();
        } else if (facility == "exit") {
            JSCValue* code = jsc_value_object_get_property(message, "code");
            int status = jsc_value_is_number(code) ? jsc_value_to_int32(code) : 0;
            g_object_unref(code);
            process_->exit(status);
        } else {
            r = commands::Reply::refusal("unknown shell call " + facility);
        }
        send_reply(pending, r);
        return;
    }

    std::string name = string_property(message, "name", &present);
    if (!present) {
        send_reply(pending, commands::Reply::refusal("the bridge message names no command"));
        return;
    }
    std::string args = string_property(message, "args", &present);
    if (!present) args = "{}";

    bool first_info = name == "app_info" && !page_ready_;
    if (first_info) page_ready_ = true;
    dispatch_(name, args, [pending, first_info](commands::Reply r) {
        auto finish = [pending, first_info, r = std::move(r)] {
            send_reply(pending, r);
            if (first_info) log::info("shell::bridge", "page ready");
        };
        if (main_thread::is_current()) {
            finish();
        } else {
            main_thread::post(std::move(finish));
        }
    });
}

ViewEmitter::ViewEmitter(WebKitWebView* view) : view_(view) {
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

ViewEmitter::~ViewEmitter() {
    if (view_ != nullptr && main_thread::is_current()) {
        g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    }
}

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
    main_thread::post([self = shared_from_this(), script = emit_script(event, payload_json)] {
        if (self->view_ == nullptr) return;
        webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

}  // namespace clipwren::shell::bridge

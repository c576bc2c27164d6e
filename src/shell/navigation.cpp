/*
 * Sorts requested addresses into shown, sent to the user's browser or refused, and applies the
 * result through WebKit signals. The policy and new-window handlers both go through follow(),
 * which asks decide() and itself launches the browser or logs the refusal. Separately, each
 * committed load leaves a mark on the view that shows_own_page() reads back, so no state is kept
 * outside the view.
 */
#include "shell/navigation.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/bridge.hpp"
#include "util/browser.hpp"
#include "util/log.hpp"

namespace clipwren::shell::navigation {

Decision decide(std::string_view uri) {
    // Tested first, so an address that counts as an own page stays in the view even if it also
    // passes as a web link.
    if (bridge::is_own_page(uri)) return Decision::show;
    return browser::is_web_link(uri) ? Decision::open_in_browser : Decision::refuse;
}

namespace {

constexpr const char* kOwnPageKey = "clipwren-own-page";

void open_in_browser(const char* uri) {
    auto opened = browser::open(uri);
    if (!opened.ok()) log::warn("shell::navigation", "could not open {} in the browser: {}", uri, opened.error());
}

// Applies the policy to one requested address; true when the view may go there.
bool follow(WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr) return false;
    switch (decide(uri)) {
        case Decision::show: return true;
        case Decision::open_in_browser: open_in_browser(uri); return false;
        case Decision::refuse:
            log::warn("shell::navigation", "refused to show {}", uri);
            return false;
    }
    return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    // FALSE leaves responses to WebKit's default handling. The cast below needs this exit: a
    // response decision is not a navigation decision.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const bool shown = follow(action);
    // One window only: a new-window request never opens one, not even for an own page.
    if (shown && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    follow(action);
    return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // Until the commit the view still shows the previous document, so earlier events must not
    // touch the mark.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    const bool own = uri != nullptr && bridge::is_own_page(uri);
    // A stored 0 is a null pointer, which reads the same as no mark at all.
    g_object_set_data(G_OBJECT(view), kOwnPageKey, GINT_TO_POINTER(own ? 1 : 0));
}

}  // namespace

void attach(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(&on_create), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), nullptr);
}

bool shows_own_page(WebKitWebView* view) {
    return view != nullptr && g_object_get_data(G_OBJECT(view), kOwnPageKey) != nullptr;
}

}  // namespace clipwren::shell::navigation

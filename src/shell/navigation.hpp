#pragma once
// What the web view may show: only the program's own pages. Web links go to
// the user's browser, every other address is refused, and the view remembers
// whether the document it shows now is one of ours.
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace clipwren::shell::navigation {

enum class Decision { show, open_in_browser, refuse };

// Own pages are shown, http and https addresses open in the browser, the rest is refused.
Decision decide(std::string_view uri);

// Installs the policy on the view: navigations, new-window requests (links
// with a target, window.open) and dropped files alike. Main thread.
void attach(WebKitWebView* view);

// Whether the document the view has committed to is one of the program's own
// pages. A page on its way to one of ours does not count until it arrives.
// Main thread.
bool shows_own_page(WebKitWebView* view);

}  // namespace clipwren::shell::navigation

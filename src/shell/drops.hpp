#pragma once
// Files dragged over and dropped on the window reach the page as "over",
// "leave" and "drop" (with the dropped files' paths); the web view itself
// never hands a page the paths of dropped files.
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace clipwren::shell::drops {

// The local paths of the file:// addresses among `uris`, in their order.
std::vector<std::string> local_paths(const std::vector<std::string>& uris);

// The script that hands one drop event to the page's drop listeners; the
// event goes in as JSON text, never as code.
std::string drop_script(std::string_view kind, const std::vector<std::string>& paths = {});

// Reports the view's file drags to its page. Main thread.
void attach(WebKitWebView* view);

}  // namespace clipwren::shell::drops

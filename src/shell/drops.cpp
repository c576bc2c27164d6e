/*
 * Watches the web view's GTK drag signals and reports file drags to the page as script calls.
 * Motion and leave produce "over" and "leave", while a drop takes two steps: on_drop() notes that
 * files are coming and on_data() reads them when GTK delivers the data. The handlers share one
 * DragState per view, which keeps repeated signals from becoming repeated events. Messages go
 * through drop_script() and run(), and run() sends nothing unless the view shows one of the
 * program's own pages.
 */
#include "shell/drops.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "shell/bridge.hpp"
#include "util/files.hpp"
#include "shell/navigation.hpp"

namespace clipwren::shell::drops {

std::vector<std::string> local_paths(const std::vector<std::string>& uris) {
    std::vector<std::string> out;
    for (const auto& uri : uris) {
        auto path = files::file_uri_path(uri);
        if (!path) continue;
        // The name's own bytes, also when they are not UTF-8.
        out.push_back(files::local_file_text(*path));
    }
    return out;
}

// Encodes twice: the event becomes JSON text, and that text becomes a quoted script string. For
// "leave" the argument is "{\"type\":\"leave\"}". Paths that are not UTF-8 would make dump()
// throw, so their broken bytes are replaced. The leading condition is tested in the page itself,
// as the document may have changed by the time the script runs.
std::string drop_script(std::string_view kind, const std::vector<std::string>& paths) {
    nlohmann::json event = {{"type", std::string(kind)}};
    if (kind == "drop") event["paths"] = paths;
    const auto replace = nlohmann::json::error_handler_t::replace;
    std::string text = event.dump(-1, ' ', false, replace);
    return std::string(bridge::kOwnDocument) + " && window.__clipwren.__drop(" +
           nlohmann::json(text).dump(-1, ' ', false, replace) + ");";
}

namespace {

// One drag at a time crosses a window; this is its state.
struct DragState {
    bool over = false;
    bool dropping = false;
};

void run(WebKitWebView* view, const std::string& script) {
    if (!navigation::shows_own_page(view)) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

bool carries_files(GdkDragContext* context) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
}

// The handlers return FALSE, so the web view's own handling goes on as before.
gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint, gpointer data) {
    auto* s = static_cast<DragState*>(data);
    // GTK repeats drag-motion while the pointer moves; the flag lets one "over" through until the
    // drag leaves.
    if (!s->over && carries_files(context)) {
        s->over = true;
        run(WEBKIT_WEB_VIEW(widget), drop_script("over"));
    }
    return FALSE;
}

void on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* s = static_cast<DragState*>(data);
    // A drag without files never set the flag, so the page hears nothing of its end either.
    if (!s->over) return;
    s->over = false;
    run(WEBKIT_WEB_VIEW(widget), drop_script("leave"));
}

gboolean on_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
    static_cast<DragState*>(data)->dropping = carries_files(context);
    return FALSE;
}

void on_data(GtkWidget* widget, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
             gpointer data) {
    auto* s = static_cast<DragState*>(data);
    // Data can also arrive while a drag is still moving, when the view asks for it early. That
    // must not count as a drop.
    if (!s->dropping) return;
    gchar** uris = gtk_selection_data_get_uris(selection);
    // A delivery without addresses leaves dropping set, so a later one for the same drop can still
    // report the files.
    if (uris == nullptr) return;
    s->dropping = false;
    std::vector<std::string> list;
    for (gchar** u = uris; *u != nullptr; ++u) list.emplace_back(*u);
    g_strfreev(uris);
    auto paths = local_paths(list);
    // A dropped web link is the link field's business, not a file drop.
    if (paths.empty()) {
        run(WEBKIT_WEB_VIEW(widget), drop_script("leave"));
        return;
    }
    run(WEBKIT_WEB_VIEW(widget), drop_script("drop", paths));
}

}  // namespace

void attach(WebKitWebView* view) {
    auto* state = new DragState();
    // The view owns the state and frees it at its own end. Attach once per view: a second call
    // would replace this entry and free the state the first handlers still use.
    g_object_set_data_full(G_OBJECT(view), "clipwren-drag", state, [](gpointer p) { delete static_cast<DragState*>(p); });
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), state);
}

}  // namespace clipwren::shell::drops

#pragma once
// The GTK file choosers this process has on screen.
#include <gtk/gtk.h>

#include <vector>

namespace clipwren::testing {

inline std::vector<GtkFileChooser*> open_choosers() {
    std::vector<GtkFileChooser*> out;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
            out.push_back(GTK_FILE_CHOOSER(w->data));
        }
    }
    g_list_free(windows);
    return out;
}

}  // namespace clipwren::testing

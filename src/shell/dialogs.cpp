/*
 * Shows GTK's native file choosers and hands back the chosen path, or nothing when the user
 * cancels. The three NativeDialogs methods each fill a Request and pass it to ask(), which picks
 * one of two routes. On the main thread the dialog runs in place; from another thread it is posted
 * to the main loop while the caller waits on a future that on_response() fulfils. Both routes
 * share make_dialog() and answer_of(), so they give the same answers. set_parent() has to come
 * first if the dialogs are to belong to a window.
 */
#include "shell/dialogs.hpp"

#include <gtk/gtk.h>

#include <future>

#include "util/main_thread.hpp"
#include "util/tasks.hpp"

namespace fs = std::filesystem;

namespace clipwren::shell::dialogs {
namespace {

using commands::dialogs::Dialogs;
using commands::dialogs::Filter;
using commands::dialogs::OpenFile;
using commands::dialogs::PickFolder;
using commands::dialogs::SaveFile;
using Answer = std::optional<fs::path>;

GtkWindow* g_parent = nullptr;  // main thread only

struct Request {
    GtkFileChooserAction action;
    std::string title;
    std::string suggested_name;
    std::vector<Filter> filters;
};

// Carries the answer from the main thread to the waiting one. ask() allocates it and on_response()
// deletes it, since it must outlive the posted function that shows the dialog.
struct Pending {
    std::promise<Answer> promise;
};

// Cancelling, closing the dialog and choosing something without a local path all come back as
// nullopt, so callers cannot tell them apart. The name is GTK's allocation and is freed once
// copied.
Answer answer_of(GtkFileChooserNative* dialog, gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name == nullptr) return std::nullopt;
    fs::path p(name);
    g_free(name);
    return p;
}

GtkFileChooserNative* make_dialog(const Request& r) {
    // The underscore marks the letter used as the keyboard mnemonic, so "_Save" shows as Save.
    const char* accept = r.action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save"
                         : r.action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select"
                                                                             : "_Open";
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(r.title.c_str(), g_parent, r.action, accept, "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (r.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        // Without this, an existing file would be returned as the choice with no question asked.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!r.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, r.suggested_name.c_str());
        // Saved files go to the user's documents by default, not the program's working folder.
        const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
        // The documents folder may be unset, in which case the home folder is tried. If neither is
        // an existing folder, GTK picks the starting place.
        const char* start = documents != nullptr ? documents : g_get_home_dir();
        if (start != nullptr && g_file_test(start, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, start);
    }
    for (const auto& f : r.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    return dialog;
}

void on_response(GtkNativeDialog* native_dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    auto* dialog = GTK_FILE_CHOOSER_NATIVE(native_dialog);
    // The future shares the promise's state, so the answer stays readable after pending is deleted
    // on the next line.
    pending->promise.set_value(answer_of(dialog, response));
    delete pending;
    // Gives up the reference taken when make_dialog() created the dialog. It had to be held until
    // now because a native dialog is not kept alive by being shown.
    g_object_unref(dialog);
}

Answer ask(Request r) {
    if (main_thread::is_current()) {
        // Never block the loop waiting for itself: run the dialog in place.
        GtkFileChooserNative* dialog = make_dialog(r);
        // Runs a nested main loop until the user answers, so other main-thread work can happen
        // before this returns.
        gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
        Answer a = answer_of(dialog, response);
        g_object_unref(dialog);
        return a;
    }
    auto* pending = new Pending;
    auto future = pending->promise.get_future();
    main_thread::post([pending, r = std::move(r)] {
        GtkFileChooserNative* dialog = make_dialog(r);
        g_signal_connect(dialog, "response", G_CALLBACK(&on_response), pending);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    // The user may take their time: the command pool does not wait behind it.
    tasks::Blocking waiting;
    return future.get();
}

class NativeDialogs : public Dialogs {
public:
    Answer open_file(const OpenFile& o) override {
        return ask({GTK_FILE_CHOOSER_ACTION_OPEN, o.title, {}, o.filters});
    }
    Answer save_file(const SaveFile& o) override {
        return ask({GTK_FILE_CHOOSER_ACTION_SAVE, o.title, o.suggested_name, o.filters});
    }
    Answer pick_folder(const PickFolder& o) override {
        return ask({GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, o.title, {}, {}});
    }
};

}  // namespace

std::shared_ptr<Dialogs> native() { return std::make_shared<NativeDialogs>(); }

void set_parent(GtkWindow* window) { g_parent = window; }

void show_start_failure(const std::string& message) {
    // The texts go through "%s" so that a percent sign in a message is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               kStartFailedTitle);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), kStartFailedTitle);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    // Destroying the window only queues part of the work; the loop below lets GTK take it off the
    // screen before returning.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace clipwren::shell::dialogs

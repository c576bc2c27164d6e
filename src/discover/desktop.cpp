/*
 * Reads and writes the desktop clipboard by running GTK calls on the main loop while the caller
 * waits on a future. The GTK class passes its work to on_main_loop, which turns a missing display
 * or a late answer into an error. The free functions at the end go through clipboard(), so an
 * installed replacement serves them too. The mutex guards only the choice of object, not the
 * clipboard calls themselves.
 */
#include "discover/desktop.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <mutex>

#include "discover/mod.hpp"
#include "util/main_thread.hpp"

namespace clipwren::discover {

namespace {

// A clipboard that does not answer (no loop running) must not hold a command forever.
constexpr std::chrono::seconds kAnswerLimit{10};

template <class T>
Result<T, std::string> on_main_loop(std::function<void(std::shared_ptr<std::promise<T>>)> work) {
    if (gdk_display_get_default() == nullptr) return err(std::string("no display is available"));
    // Shared, because the work or a GTK callback may still fulfil the promise after the caller has
    // timed out and left.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if (main_thread::is_current()) {
        work(promise);
    } else {
        main_thread::post([work = std::move(work), promise] { work(promise); });
    }
    if (future.wait_for(kAnswerLimit) != std::future_status::ready) {
        return err(std::string("the clipboard did not answer"));
    }
    return future.get();
}

using Text = std::optional<std::string>;

// Takes over the heap-held pointer made in read_text and frees it after answering. Null text
// becomes an empty optional, which differs from an empty string.
void on_text(GtkClipboard*, const gchar* text, gpointer data) {
    auto* promise = static_cast<std::shared_ptr<std::promise<Text>>*>(data);
    (*promise)->set_value(text == nullptr ? Text() : Text(std::string(text)));
    delete promise;
}

class GtkClipboardAccess : public Clipboard {
public:
    Result<Text, std::string> read_text() override {
        return on_main_loop<Text>([](std::shared_ptr<std::promise<Text>> promise) {
            GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            // The request only starts here; on_text delivers the answer later, so the promise
            // travels through the C callback as a heap copy of its shared pointer.
            gtk_clipboard_request_text(c, &on_text, new std::shared_ptr<std::promise<Text>>(std::move(promise)));
        });
    }

    Result<void, std::string> write_text(const std::string& text) override {
        // The text is captured by value, since the posted work can run after a timed-out caller's
        // string is gone.
        auto done = on_main_loop<bool>([text](std::shared_ptr<std::promise<bool>> promise) {
            GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            gtk_clipboard_set_text(c, text.data(), static_cast<gint>(text.size()));
            // Hand the text to the clipboard manager so it outlives this program's ownership.
            gtk_clipboard_set_can_store(c, nullptr, 0);
            gtk_clipboard_store(c);
            promise->set_value(true);
        });
        if (!done.ok()) return err(std::move(done).error());
        return ok_v;
    }
};

std::mutex g_mu;
std::shared_ptr<Clipboard> g_installed;

}  // namespace

std::shared_ptr<Clipboard> clipboard() {
    static const auto native = std::make_shared<GtkClipboardAccess>();
    std::lock_guard lk(g_mu);
    // Returns a shared copy made under the lock, so a caller's object survives a later
    // install_clipboard.
    return g_installed ? g_installed : native;
}

// Passing null brings the native clipboard back.
void install_clipboard(std::shared_ptr<Clipboard> c) {
    std::lock_guard lk(g_mu);
    g_installed = std::move(c);
}

std::optional<std::string> clipboard_video_link() {
    auto text = clipboard()->read_text();
    if (!text.ok() || !text.value()) return std::nullopt;
    // Checked before trimming, so this larger limit leaves room for white space around a link;
    // video_link applies its own tighter one.
    if (text.value()->size() > kClipboardReadLimit) return std::nullopt;
    return video_link(*text.value());
}

Result<void, std::string> set_clipboard_text(const std::string& text) {
    auto r = clipboard()->write_text(text);
    if (!r.ok()) return err("could not copy: " + r.error());
    return ok_v;
}

}  // namespace clipwren::discover

/*
 * Tests the native file dialogs without a page, with the test thread acting as GTK's main loop. A
 * dialog call blocks its own thread until the user answers, so it runs in std::async while the
 * test thread pumps events, finds the chooser and responds to it. The fixture must have set up the
 * display and bound the main thread first.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <thread>

#include "choosers.hpp"
#include "main_loop.hpp"
#include "shell/dialogs.hpp"
#include "support/desktop.hpp"
#include "support/temp_dir.hpp"
#include "util/main_thread.hpp"

using namespace clipwren::shell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using clipwren::testing::pump_until;

namespace {

// The file chooser the native dialog opened, once it is on screen.
GtkFileChooser* wait_for_chooser() {
    // The dialog is created by work on this thread's loop, so pending events are run before each
    // look; sleeping alone would never let it appear. Callers must check for null, which means the
    // time ran out.
    auto until = std::chrono::steady_clock::now() + clipwren::testing::wait_limit();
    while (std::chrono::steady_clock::now() < until) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        auto open = clipwren::testing::open_choosers();
        if (!open.empty()) return open.back();
        std::this_thread::sleep_for(10ms);
    }
    return nullptr;
}

class NativeDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        display = clipwren::testing::process_display(&why);
        if (!display) GTEST_FAIL() << "the window tests need a virtual display (scripts/install-deps installs Xvfb): " << why;
        // GTK reads the environment as it initialises, so these are set before gtk_init_check.
        // With the portal in use, the dialog could belong to another process, where open_choosers
        // cannot see it.
        setenv("DISPLAY", display->name().c_str(), 1);
        setenv("GTK_USE_PORTAL", "0", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        clipwren::main_thread::bind();
    }

    clipwren::testing::VirtualDisplay* display = nullptr;
};

}  // namespace

// A command thread asks, the dialog runs on the main loop, and the answer comes back to the thread.
TEST_F(NativeDialogs, ACommandThreadGetsTheAnswerFromTheMainLoop) {
    clipwren::testing::TempDir dir;
    auto dialogs = dialogs::native();

    auto cancelled = std::async(std::launch::async, [&] { return dialogs->open_file({"Pick a video", {}}); });
    GtkFileChooser* chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    // Waiting on the future directly would stop the loop the dialog needs. The outer optional is
    // empty if no answer came in time, the inner one if the user cancelled.
    auto none = pump_until(cancelled);
    ASSERT_TRUE(none.has_value()) << "the command thread got no answer";
    EXPECT_FALSE(none->has_value());

    auto saved = std::async(std::launch::async, [&] {
        return dialogs->save_file({"Save the PDF", "article.pdf", {{"PDF", {"*.pdf"}}}});
    });
    chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    ASSERT_TRUE(gtk_file_chooser_set_filename(chooser, (dir / "article.pdf").c_str()));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    auto path = pump_until(saved);
    ASSERT_TRUE(path.has_value()) << "the command thread got no answer";
    ASSERT_TRUE(path->has_value());
    EXPECT_EQ(path->value(), dir / "article.pdf");
}

// Uses no fixture, since without an installed implementation nothing is shown and no display is
// needed.
TEST(Dialogs, WithNoneInstalledEveryDialogIsCancelled) {
    auto d = clipwren::commands::dialogs::current();
    EXPECT_FALSE(d->open_file({"x", {}}).has_value());
    EXPECT_FALSE(d->pick_folder({"x"}).has_value());
}

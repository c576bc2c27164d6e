// The desktop clipboard on a virtual display: a command thread copies and
// reads through the main loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <thread>

#include "discover/desktop.hpp"
#include "main_loop.hpp"
#include "support/desktop.hpp"
#include "util/main_thread.hpp"

using namespace std::chrono_literals;
namespace discover = clipwren::discover;

using clipwren::testing::pump_until;

// Three round trips share one clipboard, each made on a worker thread while this thread pumps GTK
// events until the future is ready. The order matters, since each read sees what the copy before
// it left.
TEST(DesktopClipboard, CopyThenReadTheVideoLink) {
    std::string why;
    auto* display = clipwren::testing::process_display(&why);
    if (!display) GTEST_FAIL() << "the window tests need a virtual display (scripts/install-deps installs Xvfb): " << why;
    // GTK picks its display and settings backend from the environment, so these must be set before
    // gtk_init_check.
    setenv("DISPLAY", display->name().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    clipwren::main_thread::bind();

    auto copied = std::async(std::launch::async, [] { return discover::set_clipboard_text(" https://youtu.be/abc\n").ok(); });
    auto done = pump_until(copied);
    ASSERT_TRUE(done.has_value()) << "the copy got no answer from the main loop";
    EXPECT_TRUE(*done);

    auto link = std::async(std::launch::async, [] { return discover::clipboard_video_link(); });
    auto got = pump_until(link);
    ASSERT_TRUE(got.has_value()) << "the read got no answer from the main loop";
    // The copied text had a leading space and a trailing newline; the link comes back without
    // either.
    EXPECT_EQ(*got, std::optional<std::string>("https://youtu.be/abc"));

    auto text = std::async(std::launch::async, [] { return discover::set_clipboard_text("plain words").ok(); });
    // value_or(false) makes a timeout fail just like a refused copy.
    ASSERT_TRUE(pump_until(text).value_or(false));
    auto none = std::async(std::launch::async, [] { return discover::clipboard_video_link(); });
    auto nothing = pump_until(none);
    // Two optionals are nested here: the outer is empty on a timeout, the inner when the clipboard
    // holds no video link.
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->has_value());
}

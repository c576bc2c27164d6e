#pragma once
// Key presses and clicks through the X server's test extension, as a
// keyboard and a mouse send them to the program's window.
#include <chrono>
#include <string>
#include <thread>

// Xlib last: its macros clash with the test framework's names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None
#undef Bool
#undef Status
#undef Success
#undef True
#undef False

namespace clipwren::testing {

class Keyboard {
public:
    explicit Keyboard(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~Keyboard() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }

    // Puts the pointer over the window so that it has the keyboard.
    void point_at(int x, int y) {
        XTestFakeMotionEvent(d_, -1, x, y, 0UL);
        XSync(d_, 0);
    }
    void click(int x, int y) {
        point_at(x, y);
        XTestFakeButtonEvent(d_, 1, 1, 0UL);
        XTestFakeButtonEvent(d_, 1, 0, 0UL);
        settle();
    }
    void press(KeySym sym, bool shift = false, bool control = false) {
        KeyCode code = XKeysymToKeycode(d_, sym);
        KeyCode shift_code = XKeysymToKeycode(d_, XK_Shift_L);
        KeyCode control_code = XKeysymToKeycode(d_, XK_Control_L);
        if (!shift) shift = XkbKeycodeToKeysym(d_, code, 0, 0) != sym && XkbKeycodeToKeysym(d_, code, 0, 1) == sym;
        if (control) XTestFakeKeyEvent(d_, control_code, 1, 0UL);
        if (shift) XTestFakeKeyEvent(d_, shift_code, 1, 0UL);
        XTestFakeKeyEvent(d_, code, 1, 0UL);
        XTestFakeKeyEvent(d_, code, 0, 0UL);
        if (shift) XTestFakeKeyEvent(d_, shift_code, 0, 0UL);
        if (control) XTestFakeKeyEvent(d_, control_code, 0, 0UL);
        settle();
    }
    void type(const std::string& text) {
        for (char c : text) press(static_cast<KeySym>(static_cast<unsigned char>(c)));
    }
    // How many windows stand on the screen (with no window manager, every
    // window a program maps is a child of the root): one more once a dialog opens.
    int shown_windows() {
        ::Window root = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned int n = 0;
        int shown = 0;
        if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n) == 0) return -1;
        for (unsigned int i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d_, children[i], &a) != 0 && a.map_state == IsViewable) ++shown;
        }
        if (children != nullptr) XFree(children);
        return shown;
    }

private:
    void settle() {
        XSync(d_, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Display* d_;
};

}  // namespace clipwren::testing

#pragma once
// The thread that runs the native event loop. GTK and the web view are only
// touched there; other threads hand it work with post(). The shell binds it
// before it starts the loop.
#include <functional>

namespace clipwren::main_thread {

// Marks the calling thread as the main thread.
void bind();
bool is_current();

// Runs `fn` on the main loop soon, in the order of the calls. Any thread.
void post(std::function<void()> fn);

}  // namespace clipwren::main_thread

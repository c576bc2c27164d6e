#pragma once
// The thread that runs the native event loop. GTK and the web view are only
// touched there; other threads hand it work with post().
#include <functional>

namespace clipwren::shell::main_thread {

// Marks the calling thread as the main thread.
void bind();
bool is_current();

// Runs `fn` on the main loop soon, in the order of the calls. Any thread.
void post(std::function<void()> fn);

}  // namespace clipwren::shell::main_thread

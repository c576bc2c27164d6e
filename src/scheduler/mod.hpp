#pragma once
// Sends scheduled posts when their time comes.
#include <functional>

namespace clipwren {
struct AppState;
}

namespace clipwren::scheduler {

// Looks the shared state up; null until the setup hook has placed it.
using StateLookup = std::function<const AppState*()>;

// Starts the loop that sends due posts. Sending is not built yet: today it
// starts nothing and returns at once, and no post is ever sent.
void spawn_loop(StateLookup lookup);

}  // namespace clipwren::scheduler

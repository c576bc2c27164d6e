#pragma once
// Sends scheduled posts when their time comes.
#include <functional>

namespace clipwren {
struct AppState;
}

namespace clipwren::scheduler {

// Looks the shared state up; null until the setup hook has placed it.
using StateLookup = std::function<const AppState*()>;

// Waits 15 s, then makes one pass over the due posts every 30 s. Never returns.
void spawn_loop(StateLookup lookup);

}  // namespace clipwren::scheduler

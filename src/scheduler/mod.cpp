#include "scheduler/mod.hpp"

namespace clipwren::scheduler {

// Posts are sent by a later part of the program; until then the loop has nothing to do.
void spawn_loop(StateLookup) {}

}  // namespace clipwren::scheduler

#pragma once
// The clock of the store's time stamps.
#include <cstdint>

namespace clipwren::db::scheduled {

// Wall-clock Unix milliseconds (truncated); 0 when the clock reads before 1970.
int64_t now_ms();

}  // namespace clipwren::db::scheduled

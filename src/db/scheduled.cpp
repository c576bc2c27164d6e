#include "db/scheduled.hpp"

#include <chrono>

#include "db/mod.hpp"
#include "db/sql.hpp"

namespace clipwren::db::scheduled {

int64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

}  // namespace clipwren::db::scheduled

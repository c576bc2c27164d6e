// Store costs: one settings write and read through the pool, and replacing
// the screenshot rows of a job, which the frame stages do after every change.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "db/mod.hpp"
#include "db/sql.hpp"
#include "pipeline/frames/frames.hpp"
#include "support/temp_dir.hpp"

using namespace clipwren;
using Clock = std::chrono::steady_clock;

namespace {

// Divides the time since start by n as a double, so the fraction is kept: 10 ms over 2000 calls
// gives 5.0. n must not be zero.
double micros_per(Clock::time_point start, int n) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

}  // namespace

int main() {
    testing::TempDir dir;
    auto opened = db::Db::open(dir / "clipwren.db");
    if (!opened.ok()) {
        std::fprintf(stderr, "%s\n", opened.error().text().c_str());
        return 1;
    }
    auto db = opened.value();

    constexpr int kSettings = 2000;
    auto t = Clock::now();
    // Every pass stores a different value under the same key, so no write repeats the value before
    // it. The reads below then fetch the last one, "1999".
    for (int i = 0; i < kSettings; ++i) (void)db.set_setting("bench", std::to_string(i));
    std::printf("set_setting: %.1f us\n", micros_per(t, kSettings));
    t = Clock::now();
    for (int i = 0; i < kSettings; ++i) (void)db.get_setting("bench");
    std::printf("get_setting: %.1f us\n", micros_per(t, kSettings));

    {
        // The block ends the life of conn before the replace_frames loop starts. The id 'job' must
        // match the one passed to replace_frames below.
        auto conn = db.connect().value();
        (void)conn.exec("INSERT INTO jobs (id, options_json, status, routing_json, created_at, updated_at) "
                        "VALUES ('job', '{}', 'running', '{}', 0, 0)");
    }
    std::vector<writing::frames::FrameRecord> frames;
    for (int i = 0; i < 200; ++i) {
        // Ids run from f10000000 to f10199000, all distinct and of equal length, with times one
        // second apart.
        frames.push_back({"f" + std::to_string(10'000'000 + i * 1000), i * 1000, "frames/x.jpg", "00ff00ff00ff00ff",
                          1.5, "A caption of some length", "slide", "visible text", 0.5});
    }
    constexpr int kReplaces = 50;
    t = Clock::now();
    // The first pass fills a job this program gave no frames; the other 49 replace 200 rows with
    // the same 200.
    for (int i = 0; i < kReplaces; ++i) (void)db.replace_frames("job", frames);
    std::printf("replace_frames (200 rows): %.1f us\n", micros_per(t, kReplaces));
    return 0;
}

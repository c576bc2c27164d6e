/*
 * Checks the thread pool and the bounded runner by making work overlap on purpose and watching it
 * from the test thread. Latches, promises and shared counters show what is running, and the timed
 * waits turn a stuck task into a failed check. The pool tests hold a Blocking before spawning more
 * work; the bounded test collects results, then abandons a call that is still running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/bounded.hpp"
#include "util/tasks.hpp"

using namespace std::chrono_literals;
using clipwren::tasks::Blocking;
using clipwren::tasks::Pool;

// Every thread of the pool waiting for the user does not stop the next task.
TEST(Pool, ATaskDoesNotQueueBehindLongWaits) {
    // A failed ASSERT_EQ below returns early and skips the delete, so the pool is not destroyed at
    // that point.
    auto* pool = new Pool(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch waiting(2);
    for (int i = 0; i < 2; ++i) {
        pool->spawn([&waiting, released] {
            Blocking wait;
            waiting.count_down();
            released.wait();
        });
    }
    // Past this line both threads are held; without it the third task could run before them and
    // prove nothing.
    waiting.wait();
    std::promise<int> ran;
    auto answer = ran.get_future();
    pool->spawn([&ran] { ran.set_value(7); });
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "the task waited behind the two waits";
    EXPECT_EQ(answer.get(), 7);
    release.set_value();

    // Once the waits are over the pool still runs tasks in order.
    std::promise<void> after;
    auto done = after.get_future();
    pool->spawn([&after] { after.set_value(); });
    EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
    delete pool;
}

TEST(Pool, OffThePoolABlockingWaitChangesNothing) {
    Blocking wait;  // this thread is no pool's
    Pool pool(1);
    std::promise<void> ran;
    auto f = ran.get_future();
    pool.spawn([&ran] { ran.set_value(); });
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
}

TEST(Bounded, AtMostWidthAtOnceAThrowIsThatCallsErrorAndAStopEndsTheWait) {
    auto running = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    clipwren::tasks::Bounded<int> calls(6, 2, [running, most](std::size_t i) {
        const int now = ++*running;
        // Raises the maximum without a lock: a failed exchange reloads seen. With most at 1 and
        // now at 2, either this thread stores 2 or it sees another's 2 and stops.
        for (int seen = *most; now > seen && !most->compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --*running;
        if (i == 3) throw std::runtime_error("out of memory decoding the picture");
        return int(i) * 10;
    });
    std::vector<int> values(6, -1);
    std::string thrown;
    while (auto done = calls.next()) {
        if (done->value.ok()) {
            // Results are filed by index, so completion order does not matter; -1 would remain for
            // a call never delivered.
            values[done->index] = done->value.value();
        } else {
            thrown = done->value.error();
            values[done->index] = -2;
        }
    }
    EXPECT_EQ(values, (std::vector<int>{0, 10, 20, -2, 40, 50}));
    EXPECT_EQ(thrown, "out of memory decoding the picture");
    EXPECT_LE(most->load(), 2);

    // A call that does not end: the wait stops when asked to, and the call
    // finishes on its own later.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto slow = std::make_unique<clipwren::tasks::Bounded<int>>(1, 1, [release](std::size_t) {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 1;
    });
    const auto start = std::chrono::steady_clock::now();
    int asked = 0;
    // The predicate answers false twice and true the third time; release is still false, so only
    // the stop can end this wait.
    EXPECT_FALSE(slow->next([&] { return ++asked > 2; }).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The call is still looping here and holds its own share of release, so the flag outlives this
    // scope if needed.
    slow.reset();
    *release = true;
}

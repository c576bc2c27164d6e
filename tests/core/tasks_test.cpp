#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>

#include "util/tasks.hpp"

using namespace std::chrono_literals;
using clipwren::tasks::Blocking;
using clipwren::tasks::Pool;

// Every thread of the pool waiting for the user does not stop the next task.
TEST(Pool, ATaskDoesNotQueueBehindLongWaits) {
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

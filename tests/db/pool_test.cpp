/*
 * Checks the connection pool against real database files in temporary directories: how many
 * connections it opens, how callers queue, what a timeout reports, what set-up a fresh connection
 * gets, and how transactions and statements behave. Tests use up the pool by keeping Conn objects
 * in a vector, so popping or clearing that vector is what gives connections back. Where another
 * thread has to be queued first, the test polls the pool's own waiting count instead of sleeping
 * for a guessed time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fixture.hpp"

using namespace clipwren;
using namespace clipwren::testing;
using namespace std::chrono_literals;

namespace {

db::Db open_with(const TempDir& dir, db::PoolOptions o) {
    auto r = db::Db::open(dir / "clipwren.db", o);
    EXPECT_TRUE(r.ok()) << r.error().debug();
    return r.value();
}

// Polls each millisecond until at least n callers are queued, so a test hands back a connection
// only once its waiter is really in line. It has no deadline of its own.
void wait_for_waiters(const db::Pool& pool, std::size_t n) {
    while (pool.stats().waiting < n) std::this_thread::sleep_for(1ms);
}

}  // namespace

TEST(Pool, OpenLeavesOneIdleConnection) {
    TempDir dir;
    auto db = open_with(dir, {});
    auto s = db.pool()->stats();
    EXPECT_EQ(s.open, 1u);
    EXPECT_EQ(s.idle, 1u);
}

TEST(Pool, SixthCallerWaitsUntilOneOfFiveIsReturned) {
    TempDir dir;
    auto db = open_with(dir, {});
    std::vector<db::Conn> held;
    for (int i = 0; i < 5; ++i) {
        auto c = db.connect();
        ASSERT_TRUE(c.ok());
        held.push_back(std::move(c).value());
    }
    EXPECT_EQ(db.pool()->stats().open, 5u);

    auto sixth = std::async(std::launch::async, [&] { return db.connect(); });
    wait_for_waiters(*db.pool(), 1);
    EXPECT_EQ(db.pool()->stats().open, 5u);
    // Destroying the last Conn returns its connection. The count is still five after the sixth
    // caller is served, so the pool did not go past its limit to serve it.
    held.pop_back();
    auto got = sixth.get();
    ASSERT_TRUE(got.ok()) << got.error().debug();
    EXPECT_EQ(db.pool()->stats().open, 5u);
}

TEST(Pool, WaitingCallersAreServedInArrivalOrder) {
    TempDir dir;
    auto db = open_with(dir, {});
    std::vector<db::Conn> held;
    for (int i = 0; i < 5; ++i) held.push_back(db.connect().value());

    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    std::vector<std::promise<void>> done(3);
    std::promise<void> finish;
    auto finished = finish.get_future().share();
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            auto c = db.connect();
            EXPECT_TRUE(c.ok());
            {
                std::lock_guard lk(mu);
                order.push_back(i);
            }
            done[i].set_value();
            finished.wait();  // keeps its connection until every waiter is served
        });
        // Starts the next thread only when this one is queued. Without this the threads could
        // enter the queue in any order and the final comparison would prove nothing.
        wait_for_waiters(*db.pool(), static_cast<std::size_t>(i + 1));
    }
    // Each returned connection goes to the longest waiter.
    for (int i = 0; i < 3; ++i) {
        held.pop_back();
        // Waits until this waiter has recorded itself before the next connection is released;
        // otherwise two served threads could race for the mutex and swap their entries.
        done[i].get_future().wait();
    }
    // Has to come before the joins, because every waiter blocks on this future while holding its
    // connection.
    finish.set_value();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(Pool, AcquireTimesOutWithTheFixedMessageAndStaysUsable) {
    TempDir dir;
    db::PoolOptions o;
    o.acquire_timeout = 20ms;
    auto db = open_with(dir, o);
    std::vector<db::Conn> held;
    for (int i = 0; i < 5; ++i) held.push_back(db.connect().value());

    auto r = db.connect();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::internal("pool timed out while waiting for an open connection"));
    // The caller that timed out must have left the queue, or a later return could be meant for
    // someone no longer waiting.
    EXPECT_EQ(db.pool()->stats().waiting, 0u);

    held.clear();
    EXPECT_EQ(count(db, "SELECT 1"), 1);
}

TEST(Pool, IdleConnectionsCloseAndFreshOnesGetTheFullSetUp) {
    TempDir dir;
    db::PoolOptions o;
    // With a zero limit, the one connection left by opening is already too old after a 1 ms sleep,
    // so the sweep closes it and the pool drops to none.
    o.idle_timeout = 0ms;
    auto db = open_with(dir, o);
    std::this_thread::sleep_for(1ms);
    db.pool()->sweep();
    EXPECT_EQ(db.pool()->stats().open, 0u);

    // The pool is empty here, so these queries need a new connection. SQLite keeps foreign_keys
    // per connection, so it has to be switched on again each time one is opened.
    EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(exec(db, "INSERT INTO frames (id, job_id) VALUES ('f', 'no-such-job')"), "FOREIGN KEY constraint failed");
}

TEST(Pool, TransactionsCommitOrRollBack) {
    TempDir dir;
    auto db = open_with(dir, {});
    auto conn = db.connect().value();
    auto insert = [&](const char* key) -> AppResult<void> {
        CW_TRY_ASSIGN(auto st, conn.prepare("INSERT INTO settings (key, value_json) VALUES (?1, '1')"));
        st.bind(1, key);
        return st.run();
    };
    auto committed = conn.transaction([&]() -> AppResult<int> {
        CW_TRY(insert("a"));
        CW_TRY(insert("b"));
        return 2;
    });
    ASSERT_TRUE(committed.ok());
    EXPECT_EQ(committed.value(), 2);
    auto failed = conn.transaction([&]() -> AppResult<void> {
        CW_TRY(insert("c"));
        return insert("a");  // duplicate key
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "UNIQUE constraint failed: settings.key");
    // Still the rows a and b: the c inserted before the duplicate failed was rolled back with it.
    EXPECT_EQ(count(db, "SELECT count(*) FROM settings"), 2);
    {
        // A transaction left open by a caller is rolled back when it goes.
        auto tx = conn.begin();
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(insert("d").ok());
    }
    EXPECT_EQ(count(db, "SELECT count(*) FROM settings"), 2);
}

TEST(Pool, StatementsBindAndReadEveryKind) {
    TempDir dir;
    auto db = open_with(dir, {});
    auto conn = db.connect().value();
    auto st = conn.prepare("SELECT ?1, ?2, ?3, ?4, ?5, ?6").value();
    std::optional<std::string> none;
    // Parameters count from 1 while columns count from 0, so ?4 is read back as column 3.
    st.bind(1, "text").bind(2, int64_t{-7}).bind(3, 2.5).bind(4, nullptr).bind(5, none).bind(6, std::optional<int>(3));
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.text(0).value(), "text");
    EXPECT_EQ(st.int64(1).value(), -7);
    EXPECT_EQ(st.real(2).value(), 2.5);
    EXPECT_FALSE(st.opt_text(3).has_value());
    EXPECT_FALSE(st.opt_int64(4).has_value());
    EXPECT_EQ(st.opt_int64(5), 3);
    // The plain reader treats NULL as an error, where opt_text on the same column gave an empty
    // optional.
    auto missing = st.text(3);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Internal);
    EXPECT_NE(missing.error().message().find("NULL"), std::string::npos);
    EXPECT_FALSE(st.step().value());
    // A bad bind surfaces at the step.
    auto bad = conn.prepare("SELECT ?1").value();
    bad.bind(3, "out of range");
    EXPECT_EQ(bad.step().error().message(), "column index out of range");
}

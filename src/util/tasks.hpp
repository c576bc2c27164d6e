#pragma once
// The task runtime: a pool of worker threads for command handlers and short
// blocking work, and detached threads for the long-lived background tasks.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace clipwren::tasks {

class Pool {
public:
    explicit Pool(std::size_t threads);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Queues fn; tasks run in arrival order on the first free thread.
    void spawn(std::function<void()> fn);

private:
    friend class Blocking;
    void loop();
    void add_thread();  // with mu_ held
    bool surplus() const { return running_ - blocked_ > size_; }

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable gone_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::size_t size_;         // threads free for tasks that the pool keeps
    std::size_t running_ = 0;  // threads alive
    std::size_t blocked_ = 0;  // of them, waiting in a Blocking section
};

// Marks a long wait of the calling thread (a dialog open for the user, a
// program that may run for many seconds). On one of a pool's threads the pool
// starts another thread in its place for as long as the wait lasts, so that
// queued tasks do not wait behind it; elsewhere it does nothing.
class Blocking {
public:
    Blocking();
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

private:
    Pool* pool_;
};

// The shared pool that runs command handlers.
Pool& commands_pool();

// Starts a background task on its own thread and lets it go: nothing waits
// for it and it ends with the process. The name shows in logs on failure.
void spawn_detached(std::string name, std::function<void()> fn);

}  // namespace clipwren::tasks

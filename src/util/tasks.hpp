#pragma once
// The task runtime: a fixed pool of worker threads for command handlers and
// short blocking work, and detached threads for the long-lived background tasks.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    void loop();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The shared pool that runs command handlers.
Pool& commands_pool();

// Starts a background task on its own thread and lets it go: nothing waits
// for it and it ends with the process. The name shows in logs on failure.
void spawn_detached(std::string name, std::function<void()> fn);

}  // namespace clipwren::tasks

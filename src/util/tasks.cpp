#include "util/tasks.hpp"

#include <exception>

#include "util/log.hpp"

namespace clipwren::tasks {

Pool::Pool(std::size_t threads) {
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

Pool::~Pool() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void Pool::spawn(std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
}

void Pool::loop() {
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            fn();
        } catch (const std::exception& e) {
            log::error("tasks", "task failed: {}", e.what());
        } catch (...) {
            log::error("tasks", "task failed");
        }
    }
}

Pool& commands_pool() {
    // Leaked on purpose: command tasks may still run while the process exits.
    static Pool* pool = new Pool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

void spawn_detached(std::string name, std::function<void()> fn) {
    std::thread([name = std::move(name), fn = std::move(fn)] {
        try {
            fn();
        } catch (const std::exception& e) {
            log::error("tasks", "{} failed: {}", name, e.what());
        } catch (...) {
            log::error("tasks", "{} failed", name);
        }
    }).detach();
}

}  // namespace clipwren::tasks

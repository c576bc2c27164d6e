/*
 * Runs queued functions on detached worker threads and keeps a set number of them free while
 * others wait. spawn fills the queue and loop drains it, both under mu_, which also guards the
 * thread counts. A Blocking object on a worker raises blocked_, which may start a replacement;
 * when it ends, a surplus thread leaves.
 */
#include "util/tasks.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include "util/log.hpp"

namespace clipwren::tasks {
namespace {

thread_local Pool* t_pool = nullptr;  // the pool whose thread this is

void run_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        log::error("tasks", "task failed: {}", e.what());
    } catch (...) {
        log::error("tasks", "task failed");
    }
}

}  // namespace

Pool::Pool(std::size_t threads) : size_(threads == 0 ? 1 : threads) {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < size_; ++i) add_thread();
}

// Queued tasks still run first, because loop leaves only on an empty queue or a surplus. The
// threads are detached, so running_ at zero stands in for a join.
Pool::~Pool() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    gone_.wait(lk, [this] { return running_ == 0; });
}

void Pool::add_thread() {
    ++running_;
    std::thread([this] { loop(); }).detach();
}

void Pool::spawn(std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
}

void Pool::loop() {
    t_pool = this;
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [this] { return stopping_ || !queue_.empty() || surplus(); });
        // A thread that waited came back: one more than the pool keeps goes.
        if (surplus() || queue_.empty()) break;
        std::function<void()> fn = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        run_guarded(fn);
        // The captures are destroyed before mu_ is taken again: a destructor that called spawn
        // would otherwise lock it twice.
        fn = nullptr;
        lk.lock();
    }
    --running_;
    gone_.notify_all();
}

Blocking::Blocking() : pool_(t_pool) {
    if (pool_ == nullptr) return;
    std::lock_guard lk(pool_->mu_);
    ++pool_->blocked_;
    // With size_ 4 and 4 threads running, the first wait leaves 3 free and adds a fifth; when it
    // ends, 5 > 4 is a surplus.
    if (pool_->running_ - pool_->blocked_ < pool_->size_ && !pool_->stopping_) pool_->add_thread();
}

Blocking::~Blocking() {
    if (pool_ == nullptr) return;
    std::lock_guard lk(pool_->mu_);
    --pool_->blocked_;
    if (pool_->surplus()) pool_->cv_.notify_one();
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

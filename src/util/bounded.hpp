#pragma once
// k operations of one task at a time: calls of work(0) ... work(count - 1),
// at most `width` of them running, started in index order, each on a thread
// of its own; the task takes the results one at a time, in the order the
// calls finish.
//
// A call that throws gives its index an error (the exception's text) instead
// of ending the process. The task may stop waiting at any time (a pause, the
// first fatal result): the calls still running are abandoned, they finish on
// their own and their results are dropped. So `work` must own everything it
// touches (copies, shared pointers), never the task's locals.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/result.hpp"
#include "util/tasks.hpp"

namespace clipwren::tasks {

template <class T>
class Bounded {
public:
    struct Done {
        std::size_t index = 0;
        // The call's value, or the text of what it threw.
        Result<T, std::string> value;
    };

    // How often a wait asks whether it should stop.
    static constexpr std::chrono::milliseconds kPoll{50};

    Bounded(std::size_t count, std::size_t width, std::function<T(std::size_t)> work)
        : state_(std::make_shared<State>()) {
        state_->count = count;
        state_->work = std::move(work);
        const std::size_t threads = std::min(std::max<std::size_t>(width, 1), count);
        for (std::size_t t = 0; t < threads; ++t) {
            spawn_detached("bounded work", [s = state_] { drain(*s); });
        }
    }
    // Starts nothing more; calls still running are abandoned.
    ~Bounded() {
        std::lock_guard lock(state_->mu);
        state_->abandoned = true;
        state_->done.clear();
    }
    Bounded(const Bounded&) = delete;
    Bounded& operator=(const Bounded&) = delete;

    // The next finished call; none when every result has been taken, or
    // when `stop` (asked every kPoll while waiting) says to stop waiting.
    std::optional<Done> next(const std::function<bool()>& stop = {}) {
        if (taken_ >= state_->count) return std::nullopt;
        std::unique_lock lock(state_->mu);
        for (;;) {
            if (!state_->done.empty()) break;
            if (stop && stop()) return std::nullopt;
            state_->cv.wait_for(lock, kPoll, [&] { return !state_->done.empty(); });
        }
        Done d = std::move(state_->done.front());
        state_->done.pop_front();
        ++taken_;
        return d;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Done> done;
        std::size_t count = 0;
        std::size_t started = 0;
        bool abandoned = false;
        std::function<T(std::size_t)> work;
    };

    static void drain(State& s) {
        for (;;) {
            std::size_t i = 0;
            {
                std::lock_guard lock(s.mu);
                if (s.abandoned || s.started >= s.count) return;
                i = s.started++;
            }
            std::optional<Done> d;
            try {
                d.emplace(Done{i, Result<T, std::string>(s.work(i))});
            } catch (const std::exception& e) {
                d.emplace(Done{i, Result<T, std::string>(err(std::string(e.what())))});
            } catch (...) {
                d.emplace(Done{i, Result<T, std::string>(err(std::string("unknown error")))});
            }
            std::lock_guard lock(s.mu);
            if (s.abandoned) return;
            s.done.push_back(std::move(*d));
            s.cv.notify_all();
        }
    }

    std::shared_ptr<State> state_;
    std::size_t taken_ = 0;
};

}  // namespace clipwren::tasks

#pragma once

// Unbounded FIFO for one consumer. push() never suspends: when the consumer is waiting, the
// item is handed over and the consumer resumes on the pushing thread before push() returns.

#include <coroutine>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/coro/resume.hpp"

namespace coro {

template <class T>
class AsyncQueue {
  public:
    AsyncQueue() = default;
    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    void push(T item) {
        std::coroutine_handle<> waiter;
        {
            std::lock_guard lock(mutex_);
            if (waiter_) {
                handed_over_.emplace(std::move(item));
                waiter = std::exchange(waiter_, {});
            } else {
                items_.push_back(std::move(item));
            }
        }
        if (waiter) {
            detail::run(waiter);
        }
    }

    struct PopAwaiter {
        AsyncQueue* queue;
        Context* context = detail::active_context;  // the consumer's

        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> consumer) {
            std::lock_guard lock(queue->mutex_);
            if (!queue->items_.empty()) {
                queue->handed_over_.emplace(std::move(queue->items_.front()));
                queue->items_.pop_front();
                return false;
            }
            queue->waiter_ = consumer;
            return true;
        }
        T await_resume() {
            detail::active_context = context;
            std::lock_guard lock(queue->mutex_);
            T item = std::move(*queue->handed_over_);
            queue->handed_over_.reset();
            return item;
        }
    };

    // Awaitable giving the oldest item, suspending until one is pushed.
    PopAwaiter pop() noexcept { return PopAwaiter{this}; }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

  private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::optional<T> handed_over_;
    std::coroutine_handle<> waiter_;
};

}  // namespace coro

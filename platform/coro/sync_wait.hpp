#pragma once

// Runs a task to completion on the calling thread and returns its value or rethrows its
// exception. The task may finish on another thread (when something it awaits is completed
// there); the caller then blocks until it does.

#include <condition_variable>
#include <coroutine>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include "platform/coro/task.hpp"

namespace coro {

namespace detail {

struct SyncWaitSignal {
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;

    void notify() {
        std::lock_guard lock(mutex);
        finished = true;
        finished_cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        finished_cv.wait(lock, [this] { return finished; });
    }
};

// The driver coroutine: awaits the task, then signals the waiting thread from its final
// suspension point (the frame is destroyed by the waiter, never by the driver itself).
struct SyncWaitDriver {
    struct promise_type {
        SyncWaitSignal* signal = nullptr;

        SyncWaitDriver get_return_object() noexcept {
            return SyncWaitDriver{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        auto final_suspend() const noexcept {
            struct Signal {
                bool await_ready() const noexcept { return false; }
                void await_suspend(std::coroutine_handle<promise_type> self) const noexcept {
                    self.promise().signal->notify();
                }
                void await_resume() const noexcept {}
            };
            return Signal{};
        }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };

    std::coroutine_handle<promise_type> handle;
};

template <class T>
using SyncWaitOutcome =
    std::variant<std::monostate, std::conditional_t<std::is_void_v<T>, std::monostate, T>,
                 std::exception_ptr>;

template <class T>
SyncWaitDriver make_sync_wait_driver(Task<T>& task, SyncWaitOutcome<T>& outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            outcome.template emplace<1>();
        } else {
            outcome.template emplace<1>(co_await task);
        }
    } catch (...) {
        outcome.template emplace<2>(std::current_exception());
    }
}

}  // namespace detail

template <class T>
T sync_wait(Task<T> task) {
    detail::SyncWaitOutcome<T> outcome;
    detail::SyncWaitSignal signal;
    detail::SyncWaitDriver driver = detail::make_sync_wait_driver(task, outcome);
    driver.handle.promise().signal = &signal;
    detail::run(driver.handle);
    signal.wait();
    driver.handle.destroy();
    if (outcome.index() == 2) {
        std::rethrow_exception(std::get<2>(outcome));
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(std::get<1>(outcome));
    }
}

}  // namespace coro

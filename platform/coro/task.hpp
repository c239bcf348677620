#pragma once

// Lazy, move-only coroutine task. Nothing runs until the task is awaited (or handed to
// sync_wait / spawn); the awaiter resumes when the task finishes. Control passes between
// coroutines through a per-thread trampoline (see resume.hpp), so long chains of awaits run in
// constant stack space in every build, including unoptimised and sanitizer builds, where the
// compiler does not turn symmetric transfer into a tail call.

#include <coroutine>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/coro/frame_cache.hpp"
#include "platform/coro/resume.hpp"

namespace coro {

template <class T = void>
class Task;

namespace detail {

// Final awaiter shared by every promise that hands control back to a continuation.
struct ContinuationAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    void await_suspend(std::coroutine_handle<Promise> self) noexcept {
        transfer_to(self.promise().continuation);
    }
    void await_resume() const noexcept {}
};

struct TaskPromiseBase : CachedFrame {
    std::coroutine_handle<> continuation;

    std::suspend_always initial_suspend() const noexcept { return {}; }
    ContinuationAwaiter final_suspend() const noexcept { return {}; }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::variant<std::monostate, T, std::exception_ptr> outcome;

    Task<T> get_return_object() noexcept;

    template <class U = T>
    requires std::convertible_to<U&&, T>
    void return_value(U&& value) noexcept(std::is_nothrow_constructible_v<T, U&&>) {
        outcome.template emplace<1>(std::forward<U>(value));
    }
    void unhandled_exception() noexcept { outcome.template emplace<2>(std::current_exception()); }

    T take_result() {
        if (outcome.index() == 2) {
            std::rethrow_exception(std::get<2>(outcome));
        }
        return std::move(std::get<1>(outcome));
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    std::exception_ptr exception;

    Task<void> get_return_object() noexcept;

    void return_void() const noexcept {}
    void unhandled_exception() noexcept { exception = std::current_exception(); }

    void take_result() const {
        if (exception) {
            std::rethrow_exception(exception);
        }
    }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
  public:
    using promise_type = detail::TaskPromise<T>;
    using value_type = T;

    Task() noexcept = default;
    explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    // True while the task holds a coroutine (it has not been moved from).
    bool valid() const noexcept { return static_cast<bool>(handle_); }

    struct Awaiter {
        std::coroutine_handle<promise_type> handle;
        Context* context = detail::active_context;  // the awaiting coroutine's

        bool await_ready() const noexcept { return handle.done(); }
        void await_suspend(std::coroutine_handle<> awaiting) noexcept {
            handle.promise().continuation = awaiting;
            detail::transfer_to(handle);
        }
        T await_resume() {
            detail::active_context = context;
            return handle.promise().take_result();
        }
    };

    Awaiter operator co_await() & { return Awaiter{checked_handle()}; }
    Awaiter operator co_await() && { return Awaiter{checked_handle()}; }

  private:
    std::coroutine_handle<promise_type> checked_handle() const {
        if (!handle_) {
            throw std::logic_error("coro::Task: awaiting a task that holds no coroutine");
        }
        return handle_;
    }
    void reset() noexcept {
        if (handle_) {
            handle_.destroy();
            handle_ = {};
        }
    }

    std::coroutine_handle<promise_type> handle_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>{std::coroutine_handle<TaskPromise<T>>::from_promise(*this)};
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>{std::coroutine_handle<TaskPromise<void>>::from_promise(*this)};
}

}  // namespace detail

}  // namespace coro

#pragma once

// spawn() starts a task at once: it runs on the calling thread until its first suspension, in a
// copy of the caller's task-local context. Awaiting the JoinHandle gives the task's result or
// rethrows its exception. Dropping the handle detaches the task: it runs to its end and its
// outcome is discarded.

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "platform/coro/context.hpp"
#include "platform/coro/resume.hpp"
#include "platform/coro/task.hpp"

namespace coro {

namespace detail {

template <class T>
struct SpawnState {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    std::mutex mutex;
    bool finished = false;
    std::coroutine_handle<> waiter;
    std::variant<std::monostate, Stored, std::exception_ptr> outcome;
};

// A self-destroying driver: when the task is done it records the outcome, destroys its own
// frame and passes control to the awaiting coroutine, if any.
template <class T>
struct SpawnDriver {
    struct promise_type {
        std::shared_ptr<SpawnState<T>> state;

        SpawnDriver get_return_object() noexcept {
            return SpawnDriver{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        auto final_suspend() const noexcept {
            struct Finish {
                bool await_ready() const noexcept { return false; }
                void await_suspend(std::coroutine_handle<promise_type> self) const noexcept {
                    std::shared_ptr<SpawnState<T>> shared = std::move(self.promise().state);
                    self.destroy();
                    std::coroutine_handle<> waiter;
                    {
                        std::lock_guard lock(shared->mutex);
                        shared->finished = true;
                        waiter = std::exchange(shared->waiter, {});
                    }
                    transfer_to(waiter);
                }
                void await_resume() const noexcept {}
            };
            return Finish{};
        }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };

    std::coroutine_handle<promise_type> handle;
};

// The driver runs its task in a copy of the spawner's context (it starts on the spawner's
// thread, inside spawn()), so that the two never share values they set afterwards.
template <class T>
SpawnDriver<T> make_spawn_driver(Task<T> task, std::shared_ptr<SpawnState<T>> state) {
    Context context = current_context();
    active_context = &context;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->outcome.template emplace<1>();
        } else {
            state->outcome.template emplace<1>(co_await std::move(task));
        }
    } catch (...) {
        state->outcome.template emplace<2>(std::current_exception());
    }
}

}  // namespace detail

template <class T>
class [[nodiscard]] JoinHandle {
  public:
    explicit JoinHandle(std::shared_ptr<detail::SpawnState<T>> state) noexcept
        : state_(std::move(state)) {}

    bool done() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    struct Awaiter {
        std::shared_ptr<detail::SpawnState<T>> state;
        Context* context = detail::active_context;  // the awaiting coroutine's

        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> awaiting) {
            std::lock_guard lock(state->mutex);
            if (state->finished) {
                return false;
            }
            state->waiter = awaiting;
            return true;
        }
        T await_resume() {
            detail::active_context = context;
            if (state->outcome.index() == 2) {
                std::rethrow_exception(std::get<2>(state->outcome));
            }
            if constexpr (!std::is_void_v<T>) {
                return std::move(std::get<1>(state->outcome));
            }
        }
    };

    Awaiter operator co_await() const { return Awaiter{state_}; }

  private:
    std::shared_ptr<detail::SpawnState<T>> state_;
};

template <class T>
JoinHandle<T> spawn(Task<T> task) {
    auto state = std::make_shared<detail::SpawnState<T>>();
    auto driver = detail::make_spawn_driver(std::move(task), state);
    driver.handle.promise().state = state;
    detail::run(driver.handle);
    return JoinHandle<T>{std::move(state)};
}

}  // namespace coro

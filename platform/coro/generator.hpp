#pragma once

// Lazy asynchronous generator. The body runs only when a consumer awaits next(); it may
// co_await tasks and other generators and co_yield items. Each next() gives the next item, or
// std::nullopt once the body has returned. An exception escaping the body is rethrown from
// next(), after which the generator is finished. Closing (aclose() or destruction) destroys the
// suspended body, which runs the destructors of everything it holds - and so closes the
// generators it was reading.

#include <coroutine>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/coro/task.hpp"

namespace coro {

template <class T>
class AsyncGenerator;

namespace detail {

template <class T>
struct GeneratorPromise : CachedFrame {
    std::coroutine_handle<> continuation;
    std::optional<T> item;
    std::exception_ptr exception;

    AsyncGenerator<T> get_return_object() noexcept;

    std::suspend_always initial_suspend() const noexcept { return {}; }
    ContinuationAwaiter final_suspend() const noexcept { return {}; }

    ContinuationAwaiter yield_value(T&& value) {
        item.emplace(std::move(value));
        return {};
    }
    ContinuationAwaiter yield_value(const T& value) requires std::copy_constructible<T> {
        item.emplace(value);
        return {};
    }

    void return_void() const noexcept {}
    void unhandled_exception() noexcept { exception = std::current_exception(); }
};

}  // namespace detail

template <class T>
class [[nodiscard]] AsyncGenerator {
  public:
    using promise_type = detail::GeneratorPromise<T>;
    using value_type = T;

    AsyncGenerator() noexcept = default;
    explicit AsyncGenerator(std::coroutine_handle<promise_type> handle) noexcept
        : handle_(handle) {}
    AsyncGenerator(AsyncGenerator&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    AsyncGenerator& operator=(AsyncGenerator&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    AsyncGenerator(const AsyncGenerator&) = delete;
    AsyncGenerator& operator=(const AsyncGenerator&) = delete;
    ~AsyncGenerator() { close(); }

    // True while the generator may still produce items (not finished, failed or closed).
    bool active() const noexcept { return handle_ && !handle_.done(); }

    struct NextAwaiter {
        std::coroutine_handle<promise_type> handle;
        Context* context = detail::active_context;  // the consumer's

        bool await_ready() const noexcept { return !handle || handle.done(); }
        void await_suspend(std::coroutine_handle<> consumer) noexcept {
            handle.promise().continuation = consumer;
            detail::transfer_to(handle);
        }
        std::optional<T> await_resume() {
            detail::active_context = context;
            if (!handle) {
                return std::nullopt;
            }
            auto& promise = handle.promise();
            if (promise.exception) {
                throw_exception(promise.exception);
            }
            std::optional<T> result = std::move(promise.item);
            promise.item.reset();
            return result;
        }

      private:
        [[noreturn]] static void throw_exception(std::exception_ptr& stored) {
            // Rethrow once; later requests find the generator finished.
            std::rethrow_exception(std::exchange(stored, nullptr));
        }
    };

    // Awaitable giving the next item, or std::nullopt when the generator has finished.
    NextAwaiter next() noexcept { return NextAwaiter{handle_}; }

    // Ends the generator early: its suspended body is destroyed with everything it holds.
    // Closing a finished or closed generator does nothing.
    Task<void> aclose() {
        close();
        co_return;
    }

    // Synchronous form of aclose(), also run by the destructor.
    void close() noexcept {
        if (handle_) {
            handle_.destroy();
            handle_ = {};
        }
    }

  private:
    std::coroutine_handle<promise_type> handle_;
};

namespace detail {

template <class T>
AsyncGenerator<T> GeneratorPromise<T>::get_return_object() noexcept {
    return AsyncGenerator<T>{std::coroutine_handle<GeneratorPromise<T>>::from_promise(*this)};
}

}  // namespace detail

}  // namespace coro

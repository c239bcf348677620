#pragma once

// Task-local context: values that follow one line of work across suspensions and threads.
//
// A Context holds the values of context variables (ContextVar). The code running on a thread
// reads and sets them in its current context: a coroutine that awaits a task, a generator, a
// join handle or a queue of this runtime gets its own context back when it resumes, whichever
// thread resumes it, and the awaited code runs in the awaiter's context. So a value set before
// a call is seen by the code that call awaits, also after it suspended and was resumed by
// another line of work, and never by a line of work running beside it in another context.
//
// Lines of work get contexts of their own through in_context_copy(task) and spawn(), which both
// start from a copy of the current context. Code outside any of them uses its thread's own
// context. A coroutine resumed by an awaitable from outside the runtime sees the context of the
// code that resumed it until its next await of the runtime.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/coro/export.hpp"
#include "platform/coro/resume.hpp"
#include "platform/coro/task.hpp"

namespace coro {

template <class T>
class ContextVar;

class Context {
  public:
    Context() = default;
    // A copy holds the same values; setting a variable in one leaves the other unchanged.
    Context(const Context&) = default;
    Context& operator=(const Context&) = default;

  private:
    template <class T>
    friend class ContextVar;

    const std::shared_ptr<const void>* find(const void* key) const noexcept {
        for (const auto& [entry_key, value] : values_) {
            if (entry_key == key) {
                return &value;
            }
        }
        return nullptr;
    }
    void put(const void* key, std::shared_ptr<const void> value) {
        for (auto& [entry_key, entry_value] : values_) {
            if (entry_key == key) {
                entry_value = std::move(value);
                return;
            }
        }
        values_.emplace_back(key, std::move(value));
    }

    // Few variables exist, so a short list beats a map. Values are immutable once set, so
    // copies share them.
    std::vector<std::pair<const void*, std::shared_ptr<const void>>> values_;
};

namespace detail {

KAVO_CORO_API inline Context& thread_context() {
    thread_local Context context;
    return context;
}

}  // namespace detail

// The context of the code running on the calling thread.
inline Context& current_context() {
    Context* const active = detail::active_context;
    return active != nullptr ? *active : detail::thread_context();
}

// A variable whose value belongs to the current context. Variables are identified by their
// address: define each once, with static storage duration (constinit is possible).
template <class T>
class ContextVar {
  public:
    constexpr explicit ContextVar(std::string_view name) noexcept : name_(name) {}
    ContextVar(const ContextVar&) = delete;
    ContextVar& operator=(const ContextVar&) = delete;

    std::string_view name() const noexcept { return name_; }

    // The value in the current context; absent when it was never set there.
    std::optional<T> get() const {
        const std::shared_ptr<const void>* value = current_context().find(this);
        if (value == nullptr) {
            return std::nullopt;
        }
        return *static_cast<const T*>(value->get());
    }

    // Sets the value in the current context; it stays until the next set there.
    void set(T value) const {
        current_context().put(this, std::make_shared<const T>(std::move(value)));
    }

  private:
    std::string_view name_;
};

// Runs `task` in a copy of the current context: what it sets is seen by everything it awaits and
// by nothing outside it.
template <class T>
Task<T> in_context_copy(Task<T> task) {
    Context context = current_context();
    detail::active_context = &context;
    co_return co_await std::move(task);
}

}  // namespace coro

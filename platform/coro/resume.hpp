#pragma once

// How control passes from one coroutine of this runtime to the next.
//
// Symmetric transfer (returning a handle from await_suspend) only runs in constant stack space
// when the compiler emits the resumption as a tail call, which GCC does not do in unoptimised or
// sanitizer builds. Instead, every hand-over goes through a per-thread trampoline: the first
// resumption on a thread runs a loop, and hand-overs made inside it are queued in the loop's
// single slot, so each coroutine is resumed from the loop rather than from the one before it.

#include <coroutine>
#include <utility>

#include "platform/coro/export.hpp"

namespace coro {
class Context;
}

namespace coro::detail {

// The slot of the innermost trampoline running on this thread, or null when none runs.
[[gnu::tls_model(
    "initial-exec")]] KAVO_CORO_API inline constinit thread_local std::coroutine_handle<>*
    current_slot = nullptr;

// The task-local context of the code running on this thread (see context.hpp), or null for the
// thread's own. Every awaiter of the runtime notes it when a coroutine starts to wait and sets it
// back when that coroutine resumes, and run() leaves it as it found it, so a coroutine sees its
// own context whichever thread resumes it.
[[gnu::tls_model(
    "initial-exec")]] KAVO_CORO_API inline constinit thread_local Context* active_context = nullptr;

// Resumes `handle` and every coroutine it hands over to, then returns once control comes back
// to nobody (every coroutine involved has suspended on something outside the runtime, or ended).
inline void run(std::coroutine_handle<> handle) {
    std::coroutine_handle<> slot = handle;
    std::coroutine_handle<>* outer = std::exchange(current_slot, &slot);
    Context* const context = active_context;
    while (slot) {
        std::exchange(slot, {}).resume();
    }
    current_slot = outer;
    active_context = context;
}

// Called from await_suspend, after the calling coroutine has suspended: hands control to `next`
// (nothing when it is null). Inside a trampoline the hand-over is queued for its loop; otherwise
// this call becomes the trampoline.
inline void transfer_to(std::coroutine_handle<> next) {
    if (!next) {
        return;
    }
    if (current_slot != nullptr && !*current_slot) {
        *current_slot = next;
        return;
    }
    run(next);
}

}  // namespace coro::detail

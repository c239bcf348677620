#pragma once

// Running code on a thread with a small stack, as hosts run the library on the threads of their
// worker pools. Overflowing that stack kills the test program, as it would the host.

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <system_error>

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

#ifdef __OPTIMIZE__
inline constexpr bool kOptimised = true;
#else
inline constexpr bool kOptimised = false;
#endif

// The smallest worker stack the library runs on: 256 KiB in an optimised build, 512 KiB in a
// sanitizer or unoptimised build, whose frames are larger.
inline constexpr std::size_t kWorkerStack = kOptimised && !kSanitized ? 256 * 1024 : 512 * 1024;

// Runs `body` to its end on a new thread, whose stack `set_stack` sets in the thread's
// attributes (returning 0 or an error number), and rethrows here what it throws.
inline void run_on_thread(const std::function<int(pthread_attr_t&)>& set_stack,
                          const std::function<void()>& body) {
    struct Call {
        const std::function<void()>* body;
        std::exception_ptr error;
    } call{&body, nullptr};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int failed = set_stack(attributes);
    pthread_t thread{};
    if (failed == 0) {
        failed = pthread_create(
            &thread, &attributes,
            [](void* argument) -> void* {
                auto& running = *static_cast<Call*>(argument);
                try {
                    (*running.body)();
                } catch (...) {
                    running.error = std::current_exception();
                }
                return nullptr;
            },
            &call);
    }
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        throw std::system_error(failed, std::generic_category(), "starting a thread");
    }
    pthread_join(thread, nullptr);
    if (call.error) {
        std::rethrow_exception(call.error);
    }
}

// Runs `body` to its end on a new thread whose stack is `bytes` long and rethrows here what it
// throws.
inline void run_on_stack(std::size_t bytes, const std::function<void()>& body) {
    run_on_thread(
        [bytes](pthread_attr_t& attributes) {
            return pthread_attr_setstacksize(&attributes, bytes);
        },
        body);
}

// run_on_stack with kWorkerStack.
inline void run_on_worker_stack(const std::function<void()>& body) {
    run_on_stack(kWorkerStack, body);
}

}  // namespace test_support

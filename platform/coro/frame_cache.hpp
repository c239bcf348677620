#pragma once

// Recycling of coroutine frames. Checks and streams create small frames at a high rate (a task per
// awaited read, a generator per stage); each thread keeps a short free list per size class, so a
// frame is usually taken from the list instead of the general-purpose allocator. A frame may be
// released on another thread than the one that made it: it then joins that thread's list. Lists
// are bounded, and a thread's lists are freed when it exits. Sanitizer builds bypass the cache so
// that every frame is tracked by the sanitizer.

#include <array>
#include <cstddef>
#include <new>

#include "platform/coro/export.hpp"

namespace coro::detail {

// GCC says which sanitizer is on with macros, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KAVO_CORO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KAVO_CORO_SANITIZED 1
#endif
#endif

#if defined(KAVO_CORO_SANITIZED)
inline constexpr bool kCacheFrames = false;
#undef KAVO_CORO_SANITIZED
#else
inline constexpr bool kCacheFrames = true;
#endif

// The per-thread lists. Plain data with constant initialisation, so that reaching them costs no
// guard check; the lists are freed at thread exit by a cleanup object made when the first frame
// is cached on the thread.
class KAVO_CORO_API FrameCache {
  public:
    static constexpr std::size_t kGranule = 64;
    static constexpr std::size_t kClasses = 16;  // frames up to 1 KiB are cached
    static constexpr std::size_t kMaxPerClass = 64;

    static void* allocate(std::size_t size) {
        const std::size_t index = size_class(size);
        if (index < kClasses && lists_.free[index] != nullptr) {
            Node* node = lists_.free[index];
            lists_.free[index] = node->next;
            --lists_.count[index];
            return node;
        }
        return ::operator new(index < kClasses ? (index + 1) * kGranule : size);
    }

    static void deallocate(void* frame, std::size_t size) noexcept {
        const std::size_t index = size_class(size);
        if (index < kClasses && lists_.count[index] < kMaxPerClass && !lists_.exited) {
            if (!lists_.cleanup_registered) {
                register_cleanup();
            }
            lists_.free[index] = new (frame) Node{lists_.free[index]};
            ++lists_.count[index];
            return;
        }
        ::operator delete(frame);
    }

  private:
    struct Node {
        Node* next;
    };
    struct Lists {
        std::array<Node*, kClasses> free;
        std::array<std::size_t, kClasses> count;
        bool cleanup_registered;
        bool exited;  // the thread's lists were freed: frames go straight back to the allocator
    };
    struct Cleanup {
        ~Cleanup() {
            for (Node*& head : lists_.free) {
                while (head != nullptr) {
                    Node* next = head->next;
                    ::operator delete(head);
                    head = next;
                }
            }
            lists_.count = {};
            lists_.exited = true;
        }
    };

    static void register_cleanup() noexcept {
        thread_local Cleanup cleanup;
        (void)cleanup;
        lists_.cleanup_registered = true;
    }

    static constexpr std::size_t size_class(std::size_t size) noexcept {
        return size == 0 ? 0 : (size - 1) / kGranule;
    }

    [[gnu::tls_model("initial-exec")]] static inline constinit thread_local Lists lists_{};
};

// Base of the promise types: coroutine frames are allocated through the cache.
struct CachedFrame {
    static void* operator new(std::size_t size) {
        if constexpr (kCacheFrames) {
            return FrameCache::allocate(size);
        } else {
            return ::operator new(size);
        }
    }
    static void operator delete(void* frame, std::size_t size) noexcept {
        if constexpr (kCacheFrames) {
            FrameCache::deallocate(frame, size);
        } else {
#if defined(__cpp_sized_deallocation)
            ::operator delete(frame, size);
#else
            // Clang leaves sized deallocation off unless asked for it.
            ::operator delete(frame);
#endif
        }
    }
};

}  // namespace coro::detail

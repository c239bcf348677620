#pragma once

// The runtime is header-only: its code is compiled into each library that uses it, and those
// libraries are built with hidden visibility. KAVO_CORO_API marks the per-thread state that must
// stay one per process whichever library touches it (the trampoline's slot, the active context,
// the thread's own context, the frame cache): default visibility lets the dynamic linker bind
// every library to the same copy.
#define KAVO_CORO_API __attribute__((visibility("default")))

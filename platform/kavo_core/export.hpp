#pragma once

// KAVO_CORE_API marks the public API of kavo_core. The library is built with hidden visibility, so
// its shared object exports what carries the mark and nothing else.
#define KAVO_CORE_API __attribute__((visibility("default")))

#pragma once

// KAVO_RECORD_API marks the public API of the record library. The library is built with hidden
// visibility, so its shared object exports what carries the mark and nothing else.
#define KAVO_RECORD_API __attribute__((visibility("default")))

#pragma once

// KAVO_JSON_API marks the public API of the JSON writer. The library is built with hidden
// visibility, so its shared object exports what carries the mark and nothing else.
#define KAVO_JSON_API __attribute__((visibility("default")))

#pragma once

// KAVO_RAILS_API marks the public API of the rails library. The library is built with hidden
// visibility, so its shared object exports what carries the mark and nothing else.
#define KAVO_RAILS_API __attribute__((visibility("default")))

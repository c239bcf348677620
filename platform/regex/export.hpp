#pragma once

// KAVO_REGEX_API marks the public API of the phrase-pattern library. The library is built with
// hidden visibility, so its shared object exports what carries the mark and nothing else.
#define KAVO_REGEX_API __attribute__((visibility("default")))

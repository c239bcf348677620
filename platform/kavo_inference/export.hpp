#pragma once

// KAVO_INFERENCE_API marks the public API of kavo_inference. The library is built with hidden
// visibility, so its shared object exports what carries the mark and nothing else.
#define KAVO_INFERENCE_API __attribute__((visibility("default")))

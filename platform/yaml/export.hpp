#pragma once

// KAVO_YAML_API marks the public API of the YAML loader. The library is built with hidden
// visibility, so its shared object exports what carries the mark and nothing else.
#define KAVO_YAML_API __attribute__((visibility("default")))

#pragma once

// KAVO_GUARDRAIL_API marks the public API of kavo_guardrail. The library is built with hidden
// visibility, so its shared object exports what carries the mark and nothing else.
#define KAVO_GUARDRAIL_API __attribute__((visibility("default")))

// KAVO_GUARDRAIL_TESTING_API marks internals that the project's own tests reach (test seams,
// private helpers they check directly). They are exported as well, but belong to no public
// contract.
#define KAVO_GUARDRAIL_TESTING_API __attribute__((visibility("default")))

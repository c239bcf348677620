#pragma once

// Adapters between the guardrail engines and the frameworks they run on.
//
// The package kavo_guardrail::adapter exports exactly NeMoLMAdapter. The module's other names
// (InvokeResult, the logger, the queue event handler) are reached through
// kavo_guardrail/adapter/nemo_adapter.hpp.

#include "kavo_guardrail/adapter/nemo_adapter.hpp"

namespace kavo_guardrail::adapter {

using nemo_adapter::NeMoLMAdapter;

}  // namespace kavo_guardrail::adapter

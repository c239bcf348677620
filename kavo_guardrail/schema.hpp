#pragma once

// Schema for guardrail components.
//
// The package kavo_guardrail::schema exports exactly GuardrailInput, GuardrailResult and
// GuardrailStreamChunk.

#include "kavo_guardrail/schema/guardrail_input.hpp"
#include "kavo_guardrail/schema/guardrail_result.hpp"
#include "kavo_guardrail/schema/guardrail_stream_chunk.hpp"

namespace kavo_guardrail::schema {

using guardrail_input::GuardrailInput;
using guardrail_result::GuardrailResult;
using guardrail_stream_chunk::GuardrailStreamChunk;

}  // namespace kavo_guardrail::schema

#pragma once

// The engine contract: the configuration base of every engine, the content-check contract
// (GuardrailEngine), the contract of an engine that checks streams natively
// (StreamingGuardrailEngine), the two stream errors, and the strict stream path: capped buffering
// (_buffer_source) and the full-stream adapter that gives any engine stream checks.

#include "kavo_guardrail/engine/base_engine/engine_contract.hpp"
#include "kavo_guardrail/engine/base_engine/full_stream_adapter.hpp"
#include "kavo_guardrail/engine/base_engine/stream_buffer.hpp"
#include "kavo_guardrail/engine/base_engine/stream_errors.hpp"
#include "kavo_guardrail/engine/base_engine/streaming_contract.hpp"

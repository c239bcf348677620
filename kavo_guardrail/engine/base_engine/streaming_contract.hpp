#pragma once

// The contract of an engine that checks streams natively (StreamingGuardrailEngine).

#include <string>

#include "kavo_guardrail/export.hpp"
#include "kavo_guardrail/schema.hpp"
#include "platform/coro/generator.hpp"
#include "platform/kavo_core/kwargs.hpp"

namespace kavo_guardrail::engine::base_engine {

// Contract of an engine that checks streams natively; separate from GuardrailEngine (an object
// may meet either without the other). A stream check reads text chunks from `chunks` at its own
// pace and yields, for each consumed chunk in order, exactly one safe item carrying that chunk
// unchanged (never merged or split), then at most one terminal unsafe marker, which ends it.
//
// The contract's own operations stand for "no stream": the sequence they return fails with
// record::TypeError at the first request.
//
// GCC 12 frees GuardrailStreamChunk({...}) twice in a co_yield operand: build it in a local first.
class KAVO_GUARDRAIL_API StreamingGuardrailEngine {
  public:
    virtual ~StreamingGuardrailEngine() = 0;

    virtual coro::AsyncGenerator<schema::GuardrailStreamChunk> check_input_stream(
        coro::AsyncGenerator<std::string> chunks, kavo_core::Kwargs kwargs);
    virtual coro::AsyncGenerator<schema::GuardrailStreamChunk> check_output_stream(
        coro::AsyncGenerator<std::string> chunks, kavo_core::Kwargs kwargs);

  protected:
    StreamingGuardrailEngine() = default;
    StreamingGuardrailEngine(const StreamingGuardrailEngine&) = default;
    StreamingGuardrailEngine& operator=(const StreamingGuardrailEngine&) = default;
};

}  // namespace kavo_guardrail::engine::base_engine

/*
 * Gives StreamingGuardrailEngine's two stream checks a default body: each returns a sequence that
 * throws record::TypeError naming the operation, so an engine that overrides neither direction
 * fails only when its stream is first requested.
 */
#include "kavo_guardrail/engine/base_engine/streaming_contract.hpp"

#include "platform/record/record.hpp"

namespace kavo_guardrail::engine::base_engine {
namespace {

using schema::GuardrailStreamChunk;

coro::AsyncGenerator<GuardrailStreamChunk> no_stream(std::string operation) {
    throw record::TypeError(operation + " returned no stream: the engine does not implement it");
    // The co_return makes this a coroutine, so the throw happens inside the returned sequence and
    // not at the call that creates it.
    co_return;
}

}  // namespace

StreamingGuardrailEngine::~StreamingGuardrailEngine() = default;

coro::AsyncGenerator<GuardrailStreamChunk> StreamingGuardrailEngine::check_input_stream(
    coro::AsyncGenerator<std::string>, kavo_core::Kwargs) {
    return no_stream("check_input_stream");
}

coro::AsyncGenerator<GuardrailStreamChunk> StreamingGuardrailEngine::check_output_stream(
    coro::AsyncGenerator<std::string>, kavo_core::Kwargs) {
    return no_stream("check_output_stream");
}

}  // namespace kavo_guardrail::engine::base_engine

#pragma once

// The full-stream adapter, which gives any engine stream checks over the strict stream path.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavo_guardrail/engine/base_engine/engine_contract.hpp"
#include "kavo_guardrail/engine/base_engine/stream_buffer.hpp"
#include "kavo_guardrail/engine/base_engine/streaming_contract.hpp"
#include "kavo_guardrail/export.hpp"
#include "kavo_guardrail/schema.hpp"
#include "platform/coro/generator.hpp"
#include "platform/coro/task.hpp"
#include "platform/kavo_core/kwargs.hpp"

namespace kavo_guardrail::engine::base_engine {

namespace detail {

// What _buffer_and_check found: the check's verdict as returned (absent if it gave none) and
// the buffered chunks in source order.
struct BufferResult {
    std::optional<schema::GuardrailResult> result;
    std::vector<std::string> buffered;
};

}  // namespace detail

// The strict path for one engine: buffers a whole stream under the caps, awaits the engine's
// check once on the joined text, then releases every buffered chunk unchanged as a safe item, or
// yields one terminal unsafe marker with the verdict's reason. Nothing is yielded before the
// source is exhausted. A stream holds everything it uses (the engine, the source, the keyword
// arguments), so it stays valid after the adapter and the caller's temporaries are gone; the
// adapter keeps nothing per stream and may serve several streams at once. It checks whatever it
// is asked to, whatever the engine's mode. It is not a GuardrailEngine.
class KAVO_GUARDRAIL_API FullStreamGuardrailAdapter : public StreamingGuardrailEngine {
  public:
    static constexpr bool kRequiresFullStream = true;

    // A direction check of an engine: awaited with the text and the further keyword arguments.
    using CheckMethod = std::function<coro::Task<std::optional<schema::GuardrailResult>>(
        std::string content, kavo_core::Kwargs kwargs)>;

    explicit FullStreamGuardrailAdapter(std::shared_ptr<GuardrailEngine> engine) noexcept;

    const std::shared_ptr<GuardrailEngine>& engine() const noexcept { return engine_; }
    constexpr bool requires_full_stream() const noexcept { return kRequiresFullStream; }

    // Checks a stream of input with the engine's check_input. The caps may be given in `kwargs`
    // under "max_stream_buffer_bytes" and "max_stream_buffer_chunks" (integers); they default to
    // DEFAULT_MAX_STREAM_BUFFER_BYTES and DEFAULT_MAX_STREAM_BUFFER_CHUNKS and are not passed to
    // the check; every other keyword argument is. The call only binds its arguments: nothing is
    // read and nothing checked until the first request. Failures reach the consumer at the first
    // request: GuardrailStreamBufferLimitError on a cap overrun, record::TypeError for keyword
    // arguments that are not a JSON object, a cap that is not an integer or is given twice, a
    // "content" key (after the source was buffered) or a check that answers absent,
    // std::invalid_argument for keyword arguments nested more than record::kMaxNesting levels
    // deep, and the source's or the check's own errors unchanged.
    coro::AsyncGenerator<schema::GuardrailStreamChunk> check_input_stream(
        coro::AsyncGenerator<std::string> chunks, kavo_core::Kwargs kwargs) override;
    coro::AsyncGenerator<schema::GuardrailStreamChunk> check_input_stream(
        coro::AsyncGenerator<std::string> chunks, std::int64_t max_stream_buffer_bytes,
        std::int64_t max_stream_buffer_chunks, kavo_core::Kwargs kwargs = {});

    // The same with the engine's check_output.
    coro::AsyncGenerator<schema::GuardrailStreamChunk> check_output_stream(
        coro::AsyncGenerator<std::string> chunks, kavo_core::Kwargs kwargs) override;
    coro::AsyncGenerator<schema::GuardrailStreamChunk> check_output_stream(
        coro::AsyncGenerator<std::string> chunks, std::int64_t max_stream_buffer_bytes,
        std::int64_t max_stream_buffer_chunks, kavo_core::Kwargs kwargs = {});

    // Buffers `chunks` with _buffer_source, then awaits `check_method` once with the chunks
    // joined without a separator and `kwargs`. record::TypeError when `kwargs` holds "content"
    // (after buffering, before the check) or when `check_method` is empty (before reading).
    static coro::Task<detail::BufferResult> _buffer_and_check(
        coro::AsyncGenerator<std::string> chunks, CheckMethod check_method,
        std::int64_t max_stream_buffer_bytes, std::int64_t max_stream_buffer_chunks,
        kavo_core::Kwargs kwargs);

  private:
    std::shared_ptr<GuardrailEngine> engine_;
};

}  // namespace kavo_guardrail::engine::base_engine

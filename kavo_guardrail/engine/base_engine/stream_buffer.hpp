#pragma once

// Buffering for the strict stream path: reading a stream to its end under the byte and chunk
// caps.

#include <cstdint>
#include <string>
#include <vector>

#include "kavo_guardrail/engine/base_engine/stream_errors.hpp"
#include "kavo_guardrail/export.hpp"
#include "platform/coro/generator.hpp"
#include "platform/coro/task.hpp"

namespace kavo_guardrail::engine::base_engine {

// Reads `source` to its end and returns its chunks in order, under two caps: a chunk whose UTF-8
// size would bring the total above `max_stream_buffer_bytes`, or the count above
// `max_stream_buffer_chunks`, raises GuardrailStreamBufferLimitError (bytes tested first; a total
// equal to a cap is allowed) and is not retained; the rest of the source stays unread. A chunk
// that is not valid UTF-8 raises record::EncodingError. The caps are used as given. The source
// is owned by the call and destroyed when it returns or fails.
KAVO_GUARDRAIL_API coro::Task<std::vector<std::string>> _buffer_source(
    coro::AsyncGenerator<std::string> source, std::int64_t max_stream_buffer_bytes,
    std::int64_t max_stream_buffer_chunks);

}  // namespace kavo_guardrail::engine::base_engine

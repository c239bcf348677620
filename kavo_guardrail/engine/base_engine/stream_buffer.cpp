/*
 * Reads a stream to its end into a capped buffer and provides the helpers the strict path uses
 * around it. StrictBuffer tests each chunk's UTF-8 validity, then its running byte total and chunk
 * count against the caps. It keeps the chunk only when both tests pass. _buffer_source drives it
 * chunk by chunk and moves the kept chunks out in order. The remaining helpers join chunks into
 * one text, demand a verdict from a check, and build the safe items and terminal marker a stream
 * yields.
 */
#include "kavo_guardrail/engine/base_engine/stream_buffer.hpp"

#include <iterator>
#include <limits>
#include <utility>

#include "kavo_guardrail/engine/base_engine/strict_buffer.hpp"
#include "platform/record/record.hpp"
#include "platform/record/utf8.hpp"

namespace kavo_guardrail::engine::base_engine {
namespace {

using schema::GuardrailResult;
using schema::GuardrailStreamChunk;

}  // namespace

coro::Task<std::vector<std::string>> _buffer_source(coro::AsyncGenerator<std::string> source,
                                                    std::int64_t max_stream_buffer_bytes,
                                                    std::int64_t max_stream_buffer_chunks) {
    detail::StrictBuffer buffer(max_stream_buffer_bytes, max_stream_buffer_chunks);
    // The loop stops at the first error: the source is not read further, and chunks already kept
    // are dropped with the buffer.
    while (std::optional<std::string> chunk = co_await source.next()) {
        // On success, add moves the chunk's text into the buffer.
        buffer.add(*chunk);
    }
    std::deque<std::string>& chunks = buffer.chunks();
    co_return std::vector<std::string>(std::make_move_iterator(chunks.begin()),
                                       std::make_move_iterator(chunks.end()));
}

namespace detail {

GuardrailStreamChunk safe_item(std::string chunk) {
    // Every chunk of a stream was checked to be UTF-8 when it arrived.
    return schema::guardrail_stream_chunk::detail::safe_checked_text(std::move(chunk));
}

GuardrailStreamChunk terminal_marker(std::optional<std::string> reason) {
    // The marker carries no text, only the unsafe flag and the verdict's reason, which may be
    // absent.
    return GuardrailStreamChunk(
        {.chunk = std::string(), .is_safe = false, .reason = std::move(reason)});
}

void StrictBuffer::add(std::string& chunk) {
    // Encoding is tested before the caps, so an invalid chunk raises EncodingError even when it
    // would also overrun a cap.
    if (!record::utf8::is_valid(chunk)) {
        throw record::EncodingError("stream chunk is not valid UTF-8 text");
    }
    add_text(chunk);
}

void StrictBuffer::add_text(std::string& chunk) {
    // current_bytes_ never exceeds a cap, so it is never negative; saturate rather than wrap.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const auto size = static_cast<std::uint64_t>(chunk.size());
    // With a byte cap of 10 and 7 bytes held, a 4-byte chunk gives attempted_bytes 11 > 10; the
    // error reports configured=10, attempted=11, and the chunk is not kept. A negative cap rejects
    // even an empty first chunk.
    const std::int64_t attempted_bytes = size > static_cast<std::uint64_t>(kMax - current_bytes_)
                                             ? kMax
                                             : current_bytes_ + static_cast<std::int64_t>(size);
    const auto attempted_chunks = static_cast<std::int64_t>(chunks_.size()) + 1;
    if (attempted_bytes > max_bytes_) {
        throw GuardrailStreamBufferLimitError("bytes", max_bytes_, attempted_bytes);
    }
    // The count is tested after the bytes, so a chunk that overruns both caps reports "bytes".
    if (attempted_chunks > max_chunks_) {
        throw GuardrailStreamBufferLimitError("chunks", max_chunks_, attempted_chunks);
    }
    // The total is updated only after both tests pass, so a refused chunk leaves the buffer
    // unchanged.
    chunks_.push_back(std::move(chunk));
    current_bytes_ = attempted_bytes;
}

namespace {

template <class Chunks>
std::string join(const Chunks& chunks) {
    std::size_t total = 0;
    for (const std::string& chunk : chunks) {
        total += chunk.size();
    }
    std::string joined;
    // Reserving the summed size lets the appends below run without reallocating.
    joined.reserve(total);
    for (const std::string& chunk : chunks) {
        joined += chunk;
    }
    return joined;
}

}  // namespace

std::string join_chunks(const std::deque<std::string>& chunks) {
    return join(chunks);
}

std::string join_chunks(const std::vector<std::string>& chunks) {
    return join(chunks);
}

GuardrailResult require_verdict(std::optional<GuardrailResult> result, std::string_view operation) {
    // An absent result means the check gave no verdict, which a strict stream cannot act on, so it
    // is an error rather than a pass.
    if (!result) {
        throw record::TypeError(std::string(operation) +
                                " returned no result; a strict stream needs a verdict");
    }
    return std::move(*result);
}

coro::Task<GuardrailResult> checked_verdict(std::shared_ptr<GuardrailEngine> engine, bool input,
                                            std::string content, kavo_core::Kwargs kwargs) {
    // A "content" key is refused before the engine is called, since the text is passed separately.
    kavo_core::check_kwargs(kwargs, {"content"});
    // (Two awaits in one conditional expression are miscompiled by GCC 12: keep them apart.)
    std::optional<GuardrailResult> result;
    if (input) {
        result = co_await engine->check_input(std::move(content), std::move(kwargs));
    } else {
        result = co_await engine->check_output(std::move(content), std::move(kwargs));
    }
    // The operation named in the error follows the direction, e.g. "check_output returned no
    // result; a strict stream needs a verdict".
    co_return require_verdict(std::move(result), input ? "check_input" : "check_output");
}

}  // namespace detail

}  // namespace kavo_guardrail::engine::base_engine

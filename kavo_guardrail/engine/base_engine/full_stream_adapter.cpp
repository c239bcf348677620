/*
 * Runs the strict stream path for one engine over a stream of text chunks. Each public check
 * method only binds the engine, the direction, the source, the optional caps and the keyword
 * arguments into run_full_stream, a generator that does nothing until the consumer's first
 * request. At that request it settles the two caps, wraps the engine's input or output check in a
 * CheckMethod, and hands everything to _buffer_and_check. That step buffers the whole source with
 * _buffer_source, joins it and awaits the check once. The verdict then decides whether the
 * buffered chunks are released as safe items or replaced by one unsafe marker.
 */
#include "kavo_guardrail/engine/base_engine/full_stream_adapter.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "kavo_guardrail/constants.hpp"
#include "kavo_guardrail/engine/base_engine/strict_buffer.hpp"
#include "platform/record/record.hpp"

namespace kavo_guardrail::engine::base_engine {
namespace {

using schema::GuardrailResult;
using schema::GuardrailStreamChunk;

constexpr std::string_view kBytesCapKey = "max_stream_buffer_bytes";
constexpr std::string_view kChunksCapKey = "max_stream_buffer_chunks";

// A cap bound by keyword: taken out of `kwargs` so that it does not reach the check.
std::int64_t take_cap(kavo_core::Kwargs& kwargs, std::string_view key,
                      std::optional<std::int64_t> given, std::int64_t fallback) {
    // A cap absent from the keyword arguments comes from the explicit overload argument, else from
    // the library default; the two-parameter check_input_stream with no cap keys gets
    // DEFAULT_MAX_STREAM_BUFFER_BYTES.
    auto it = kwargs.find(key);
    if (it == kwargs.end()) {
        return given.value_or(fallback);
    }
    // A cap given both as an overload argument and as a keyword is refused:
    // check_input_stream(chunks, 100, 5, {"max_stream_buffer_bytes": 10}) raises "got multiple
    // values for argument 'max_stream_buffer_bytes'".
    if (given) {
        throw record::TypeError("got multiple values for argument '" + std::string(key) + "'");
    }
    std::int64_t cap = 0;
    if (it->is_number_integer()) {
        cap = it->get<std::int64_t>();
    } else if (it->is_number_unsigned()) {
        // Beyond the range of the count: no cap can be reached.
        cap = std::numeric_limits<std::int64_t>::max();
    } else {
        // Any non-integer value, such as 10.0 or "10", is refused rather than converted.
        throw record::TypeError(std::string(key) + " must be an integer, got " +
                                std::string(it->type_name()));
    }
    // Erasing the key keeps the cap out of the keyword arguments the engine's check receives.
    kwargs.erase(it);
    return cap;
}

// The records a stream yields are built here, outside the coroutine body: see "GCC 12 pitfalls"
// in docs/architecture.md.

// The body of one adapter stream. Everything it uses is a parameter held by its own frame.
coro::AsyncGenerator<GuardrailStreamChunk> run_full_stream(std::shared_ptr<GuardrailEngine> engine,
                                                           bool input,
                                                           coro::AsyncGenerator<std::string> chunks,
                                                           std::optional<std::int64_t> max_bytes,
                                                           std::optional<std::int64_t> max_chunks,
                                                           kavo_core::Kwargs kwargs) {
    // Because this is a coroutine body, the missing-engine error surfaces at the consumer's first
    // request, like every error below, not when the stream is created.
    if (!engine) {
        throw record::TypeError("FullStreamGuardrailAdapter holds no engine to check with");
    }
    // The keyword arguments are validated before any cap is taken or any chunk read; a null value
    // is then replaced by an empty object so take_cap can look up and erase keys.
    kavo_core::check_kwargs(kwargs);
    if (kwargs.is_null()) {
        kwargs = kavo_core::Kwargs::object();
    }
    // The byte cap is taken before the chunk cap, so when both are bad the byte cap's error is the
    // one raised.
    const std::int64_t byte_cap =
        take_cap(kwargs, kBytesCapKey, max_bytes, constants::DEFAULT_MAX_STREAM_BUFFER_BYTES);
    const std::int64_t chunk_cap =
        take_cap(kwargs, kChunksCapKey, max_chunks, constants::DEFAULT_MAX_STREAM_BUFFER_CHUNKS);

    FullStreamGuardrailAdapter::CheckMethod check;
    if (input) {
        // The lambda holds its own copy of the engine pointer, so the engine stays alive for as
        // long as the check can run.
        check = [engine](std::string content, kavo_core::Kwargs further) {
            return engine->check_input(std::move(content), std::move(further));
        };
    } else {
        check = [engine](std::string content, kavo_core::Kwargs further) {
            return engine->check_output(std::move(content), std::move(further));
        };
    }
    detail::BufferResult outcome = co_await FullStreamGuardrailAdapter::_buffer_and_check(
        std::move(chunks), std::move(check), byte_cap, chunk_cap, std::move(kwargs));

    const GuardrailResult verdict =
        detail::require_verdict(std::move(outcome.result), input ? "check_input" : "check_output");
    // An unsafe verdict yields only the marker, and none of the buffered chunks reaches the
    // consumer.
    if (!verdict.is_safe()) {
        co_yield detail::terminal_marker(verdict.reason());
        co_return;
    }
    for (std::string& chunk : outcome.buffered) {
        co_yield detail::safe_item(std::move(chunk));
    }
}

}  // namespace

FullStreamGuardrailAdapter::FullStreamGuardrailAdapter(
    std::shared_ptr<GuardrailEngine> engine) noexcept
    : engine_(std::move(engine)) {}

coro::AsyncGenerator<GuardrailStreamChunk> FullStreamGuardrailAdapter::check_input_stream(
    coro::AsyncGenerator<std::string> chunks, kavo_core::Kwargs kwargs) {
    return run_full_stream(engine_, true, std::move(chunks), std::nullopt, std::nullopt,
                           std::move(kwargs));
}

coro::AsyncGenerator<GuardrailStreamChunk> FullStreamGuardrailAdapter::check_input_stream(
    coro::AsyncGenerator<std::string> chunks, std::int64_t max_stream_buffer_bytes,
    std::int64_t max_stream_buffer_chunks, kavo_core::Kwargs kwargs) {
    return run_full_stream(engine_, true, std::move(chunks), max_stream_buffer_bytes,
                           max_stream_buffer_chunks, std::move(kwargs));
}

coro::AsyncGenerator<GuardrailStreamChunk> FullStreamGuardrailAdapter::check_output_stream(
    coro::AsyncGenerator<std::string> chunks, kavo_core::Kwargs kwargs) {
    return run_full_stream(engine_, false, std::move(chunks), std::nullopt, std::nullopt,
                           std::move(kwargs));
}

coro::AsyncGenerator<GuardrailStreamChunk> FullStreamGuardrailAdapter::check_output_stream(
    coro::AsyncGenerator<std::string> chunks, std::int64_t max_stream_buffer_bytes,
    std::int64_t max_stream_buffer_chunks, kavo_core::Kwargs kwargs) {
    return run_full_stream(engine_, false, std::move(chunks), max_stream_buffer_bytes,
                           max_stream_buffer_chunks, std::move(kwargs));
}

coro::Task<detail::BufferResult> FullStreamGuardrailAdapter::_buffer_and_check(
    coro::AsyncGenerator<std::string> chunks, CheckMethod check_method,
    std::int64_t max_stream_buffer_bytes, std::int64_t max_stream_buffer_chunks,
    kavo_core::Kwargs kwargs) {
    // An empty check method is refused before the source is read.
    if (!check_method) {
        throw record::TypeError("_buffer_and_check needs a check method");
    }
    std::vector<std::string> buffered = co_await _buffer_source(
        std::move(chunks), max_stream_buffer_bytes, max_stream_buffer_chunks);
    // The key test comes only after buffering, so a stray "content" key still costs reading the
    // whole source.
    kavo_core::check_kwargs(kwargs, {"content"});

    // The chunks are joined without a separator, so ["ab", "c"] is checked as "abc". The chunks
    // themselves are returned alongside so the caller can release them unchanged.
    std::optional<GuardrailResult> result =
        co_await check_method(detail::join_chunks(buffered), std::move(kwargs));
    co_return detail::BufferResult{std::move(result), std::move(buffered)};
}

}  // namespace kavo_guardrail::engine::base_engine

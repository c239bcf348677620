/*
 * Implements the stream errors, the configuration's mode handling, the default engine contracts
 * and the strict full-stream path. Each public stream method of the adapter hands off to
 * run_full_stream. That body pulls the buffer caps out of the keywords and reads the whole source
 * through StrictBuffer, which checks UTF-8 and the caps per chunk. It then joins the chunks and
 * calls the engine's check_input or check_output once. It yields either one unsafe terminal marker
 * or every buffered chunk as safe. The engine is shared by shared_ptr between the stream frame and
 * the check lambda.
 */
#include "kavo_guardrail/engine/base_engine.hpp"

#include <limits>
#include <typeinfo>
#include <utility>

#include "platform/record/utf8.hpp"

namespace kavo_guardrail::engine::base_engine {
namespace {

using schema::GuardrailResult;
using schema::GuardrailStreamChunk;

// These keywords may carry the caps; take_cap removes them so that they are not forwarded to the
// engine's check.
constexpr std::string_view kBytesCapKey = "max_stream_buffer_bytes";
constexpr std::string_view kChunksCapKey = "max_stream_buffer_chunks";

// limit_message("bytes", 10, 12) gives "Strict stream buffer bytes limit exceeded: configured=10,
// attempted=12."
std::string limit_message(const std::string& limit_kind, std::int64_t configured_limit,
                          std::int64_t attempted) {
    return "Strict stream buffer " + limit_kind +
           " limit exceeded: configured=" + std::to_string(configured_limit) +
           ", attempted=" + std::to_string(attempted) + ".";
}

// The mode arrives either as the enum or as text. Text parsing errors are rethrown as a
// ValidationError naming the record and the guardrail_mode field.
constants::GuardrailMode resolve_mode(const BaseGuardrailEngineConfig::ModeValue& value,
                                      std::string_view record_name) {
    if (const auto* mode = std::get_if<constants::GuardrailMode>(&value)) {
        return *mode;
    }
    const std::string& text = std::get<std::string>(value);
    try {
        return constants::parse_guardrail_mode(text);
    } catch (const std::invalid_argument& error) {
        throw record::ValidationError(std::string(record_name), "guardrail_mode", error.what());
    }
}

// A cap bound by keyword: taken out of `kwargs` so that it does not reach the check.
std::int64_t take_cap(kavo_core::Kwargs& kwargs, std::string_view key,
                      std::optional<std::int64_t> given, std::int64_t fallback) {
    // Precedence: with no keyword, use the explicit argument, else the default. Supplying both
    // raises a TypeError, as a duplicate argument would.
    auto it = kwargs.find(key);
    if (it == kwargs.end()) {
        return given.value_or(fallback);
    }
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
        throw record::TypeError(std::string(key) + " must be an integer, got " +
                                std::string(it->type_name()));
    }
    // Erasing here keeps the cap out of the keywords later passed to the check method.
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
    if (!engine) {
        throw record::TypeError("FullStreamGuardrailAdapter holds no engine to check with");
    }
    // Keywords are validated before the caps are taken. Null keywords become an empty object so
    // that find and erase in take_cap work on a mapping.
    kavo_core::check_kwargs(kwargs);
    if (kwargs.is_null()) {
        kwargs = kavo_core::Kwargs::object();
    }
    const std::int64_t byte_cap =
        take_cap(kwargs, kBytesCapKey, max_bytes, constants::DEFAULT_MAX_STREAM_BUFFER_BYTES);
    const std::int64_t chunk_cap =
        take_cap(kwargs, kChunksCapKey, max_chunks, constants::DEFAULT_MAX_STREAM_BUFFER_CHUNKS);

    // Each lambda captures its own copy of the shared_ptr, keeping the engine alive for the
    // duration of the check call.
    FullStreamGuardrailAdapter::CheckMethod check;
    if (input) {
        check = [engine](std::string content, kavo_core::Kwargs further) {
            return engine->check_input(std::move(content), std::move(further));
        };
    } else {
        check = [engine](std::string content, kavo_core::Kwargs further) {
            return engine->check_output(std::move(content), std::move(further));
        };
    }
    // Every chunk is read before any is yielded. Invalid UTF-8, a cap breach or a source error
    // surfaces as an exception from this await, and nothing reaches the consumer.
    detail::BufferResult outcome = co_await FullStreamGuardrailAdapter::_buffer_and_check(
        std::move(chunks), std::move(check), byte_cap, chunk_cap, std::move(kwargs));

    const GuardrailResult verdict =
        detail::require_verdict(std::move(outcome.result), input ? "check_input" : "check_output");
    // An unsafe verdict yields exactly one item: an empty, unsafe chunk carrying the reason. None
    // of the buffered text is yielded.
    if (!verdict.is_safe()) {
        co_yield detail::terminal_marker(verdict.reason());
        co_return;
    }
    // A safe verdict replays the buffered chunks in arrival order, each marked safe.
    for (std::string& chunk : outcome.buffered) {
        co_yield detail::safe_item(std::move(chunk));
    }
}

// The co_return makes this a coroutine returning a stream whose body does nothing but throw.
coro::AsyncGenerator<GuardrailStreamChunk> no_stream(std::string operation) {
    throw record::TypeError(operation + " returned no stream: the engine does not implement it");
    co_return;
}

}  // namespace

// --- Stream errors ----------------------------------------------------------------------------

GuardrailStreamValidationError::GuardrailStreamValidationError(std::optional<std::string> message,
                                                               kavo_core::ErrorOptions options)
    : BaseGuardrailError(std::move(message), kDefaultMessage, std::move(options)),
      std::invalid_argument(BaseGuardrailError::message()) {}

// The message is built from the three values, which are also kept for debug_info.
GuardrailStreamBufferLimitError::GuardrailStreamBufferLimitError(std::string limit_kind,
                                                                 std::int64_t configured_limit,
                                                                 std::int64_t attempted)
    : BaseGuardrailError(limit_message(limit_kind, configured_limit, attempted), kDefaultMessage),
      limit_kind_(std::move(limit_kind)),
      configured_limit_(configured_limit),
      attempted_(attempted) {}

kavo_core::DebugInfo GuardrailStreamBufferLimitError::debug_info() const {
    // Built on request from the dynamic type, so a subclass records its own name.
    return kavo_core::DebugInfo{
        {"class_name", kavo_core::short_type_name(typeid(*this))},
        {"limit_kind", limit_kind_},
        {"configured_limit", configured_limit_},
        {"attempted", attempted_},
    };
}

// --- Configuration ----------------------------------------------------------------------------

BaseGuardrailEngineConfig::BaseGuardrailEngineConfig() noexcept
    : guardrail_mode_(constants::GuardrailMode::INPUT_ONLY) {}

BaseGuardrailEngineConfig::BaseGuardrailEngineConfig(Fields fields)
    : BaseGuardrailEngineConfig(std::move(fields), "BaseGuardrailEngineConfig") {}

BaseGuardrailEngineConfig::BaseGuardrailEngineConfig(Fields fields, std::string_view record_name)
    : guardrail_mode_(resolve_mode(fields.guardrail_mode, record_name)) {}

// Copying reads through guardrail_mode() and assignment writes through set_guardrail_mode, so both
// go through the accessors rather than the field.
BaseGuardrailEngineConfig::BaseGuardrailEngineConfig(
    const BaseGuardrailEngineConfig& other) noexcept
    : guardrail_mode_(other.guardrail_mode()) {}

BaseGuardrailEngineConfig& BaseGuardrailEngineConfig::operator=(
    const BaseGuardrailEngineConfig& other) noexcept {
    set_guardrail_mode(other.guardrail_mode());
    return *this;
}

// --- Contracts --------------------------------------------------------------------------------

coro::Task<std::optional<GuardrailResult>> GuardrailEngine::check_input(std::string,
                                                                        kavo_core::Kwargs) {
    // The default contract gives no result. The strict stream paths turn that absence into a
    // TypeError through require_verdict.
    co_return std::nullopt;
}

coro::Task<std::optional<GuardrailResult>> GuardrailEngine::check_output(std::string,
                                                                         kavo_core::Kwargs) {
    co_return std::nullopt;
}

StreamingGuardrailEngine::~StreamingGuardrailEngine() = default;

coro::AsyncGenerator<GuardrailStreamChunk> StreamingGuardrailEngine::check_input_stream(
    coro::AsyncGenerator<std::string>, kavo_core::Kwargs) {
    // The default streaming contract returns a stream that throws a TypeError naming the
    // operation.
    return no_stream("check_input_stream");
}

coro::AsyncGenerator<GuardrailStreamChunk> StreamingGuardrailEngine::check_output_stream(
    coro::AsyncGenerator<std::string>, kavo_core::Kwargs) {
    return no_stream("check_output_stream");
}

// --- Strict stream path -----------------------------------------------------------------------

coro::Task<std::vector<std::string>> _buffer_source(coro::AsyncGenerator<std::string> source,
                                                    std::int64_t max_stream_buffer_bytes,
                                                    std::int64_t max_stream_buffer_chunks) {
    // Caps are enforced as each chunk arrives, so an oversized stream stops at the first chunk
    // over a cap rather than being read to its end.
    detail::StrictBuffer buffer(max_stream_buffer_bytes, max_stream_buffer_chunks);
    while (std::optional<std::string> chunk = co_await source.next()) {
        buffer.add(*chunk);
    }
    std::deque<std::string>& chunks = buffer.chunks();
    // The chunks are moved out of the buffer's deque into the returned vector, not copied.
    co_return std::vector<std::string>(std::make_move_iterator(chunks.begin()),
                                       std::make_move_iterator(chunks.end()));
}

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
    // An empty check method is rejected before any chunk of the source is consumed.
    if (!check_method) {
        throw record::TypeError("_buffer_and_check needs a check method");
    }
    std::vector<std::string> buffered = co_await _buffer_source(
        std::move(chunks), max_stream_buffer_bytes, max_stream_buffer_chunks);
    // Keywords are validated only after buffering, so a source, encoding or cap error takes
    // precedence over a keyword error.
    kavo_core::check_kwargs(kwargs, {"content"});

    std::optional<GuardrailResult> result =
        co_await check_method(detail::join_chunks(buffered), std::move(kwargs));
    co_return detail::BufferResult{std::move(result), std::move(buffered)};
}

// --- Shared stream helpers --------------------------------------------------------------------

namespace detail {

// Relies on the UTF-8 check that StrictBuffer::add made when the chunk arrived.
GuardrailStreamChunk safe_item(std::string chunk) {
    // Every chunk of a stream was checked to be UTF-8 when it arrived.
    return schema::guardrail_stream_chunk::detail::safe_checked_text(std::move(chunk));
}

GuardrailStreamChunk terminal_marker(std::optional<std::string> reason) {
    return GuardrailStreamChunk(
        {.chunk = std::string(), .is_safe = false, .reason = std::move(reason)});
}

void StrictBuffer::add(std::string& chunk) {
    if (!record::utf8::is_valid(chunk)) {
        throw record::EncodingError("stream chunk is not valid UTF-8 text");
    }
    add_text(chunk);
}

void StrictBuffer::add_text(std::string& chunk) {
    // current_bytes_ never exceeds a cap, so it is never negative; saturate rather than wrap.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const auto size = static_cast<std::uint64_t>(chunk.size());
    // The sum saturates rather than wraps. With current_bytes_ at 10 and a chunk larger than kMax
    // - 10, attempted is kMax, so the error reports kMax instead of a wrapped negative count.
    const std::int64_t attempted_bytes = size > static_cast<std::uint64_t>(kMax - current_bytes_)
                                             ? kMax
                                             : current_bytes_ + static_cast<std::int64_t>(size);
    const auto attempted_chunks = static_cast<std::int64_t>(chunks_.size()) + 1;
    // The byte cap is checked before the chunk cap, so a chunk breaking both is reported as
    // "bytes". Reaching a cap exactly is allowed: 10 bytes against a cap of 10 passes.
    if (attempted_bytes > max_bytes_) {
        throw GuardrailStreamBufferLimitError("bytes", max_bytes_, attempted_bytes);
    }
    if (attempted_chunks > max_chunks_) {
        throw GuardrailStreamBufferLimitError("chunks", max_chunks_, attempted_chunks);
    }
    // State changes only after both checks pass, so a rejected chunk leaves the buffer as it was.
    chunks_.push_back(std::move(chunk));
    current_bytes_ = attempted_bytes;
}

namespace {

template <class Chunks>
std::string join(const Chunks& chunks) {
    // Summing the sizes first lets the joined text be built with a single reservation.
    std::size_t total = 0;
    for (const std::string& chunk : chunks) {
        total += chunk.size();
    }
    std::string joined;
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

// `operation` serves only to name the failing call in the error message.
GuardrailResult require_verdict(std::optional<GuardrailResult> result, std::string_view operation) {
    if (!result) {
        throw record::TypeError(std::string(operation) +
                                " returned no result; a strict stream needs a verdict");
    }
    return std::move(*result);
}

coro::Task<GuardrailResult> checked_verdict(std::shared_ptr<GuardrailEngine> engine, bool input,
                                            std::string content, kavo_core::Kwargs kwargs) {
    // Keywords are validated before the engine is called, so a bad keyword never reaches
    // check_input or check_output.
    kavo_core::check_kwargs(kwargs, {"content"});
    // (Two awaits in one conditional expression are miscompiled by GCC 12: keep them apart.)
    std::optional<GuardrailResult> result;
    if (input) {
        result = co_await engine->check_input(std::move(content), std::move(kwargs));
    } else {
        result = co_await engine->check_output(std::move(content), std::move(kwargs));
    }
    // A check that returns no result becomes a TypeError, since a strict stream needs a verdict.
    co_return require_verdict(std::move(result), input ? "check_input" : "check_output");
}

}  // namespace detail

}  // namespace kavo_guardrail::engine::base_engine

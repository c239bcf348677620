#pragma once

// The engine contract: the configuration base of every engine, the content-check contract
// (GuardrailEngine), the contract of an engine that checks streams natively
// (StreamingGuardrailEngine), the two stream errors, and the strict stream path: capped buffering
// (_buffer_source) and the full-stream adapter that gives any engine stream checks.

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kavo_guardrail/constants.hpp"
#include "kavo_guardrail/exceptions.hpp"
#include "kavo_guardrail/schema.hpp"
#include "platform/coro/generator.hpp"
#include "platform/coro/task.hpp"
#include "platform/kavo_core/exceptions.hpp"
#include "platform/kavo_core/kwargs.hpp"

namespace kavo_guardrail::engine::base_engine {

// --- Stream errors ----------------------------------------------------------------------------

// A stream broke the stream protocol (a chunk that is not text, a safe item without a consumed
// chunk, chunks left unacknowledged). A value error.
class GuardrailStreamValidationError : public exceptions::BaseGuardrailError,
                                       public std::invalid_argument {
  public:
    static constexpr std::string_view kCode = "KAVO-SHL-STREAM-VALIDATION";
    static constexpr std::string_view kDefaultMessage =
        "A stream chunk failed validation. Make sure every chunk passed to the guardrail is a "
        "string.";

    explicit GuardrailStreamValidationError(std::optional<std::string> message = std::nullopt,
                                            kavo_core::ErrorOptions options = {});

    std::optional<std::string_view> code() const noexcept override { return kCode; }
    std::optional<std::string_view> default_message() const noexcept override {
        return kDefaultMessage;
    }
};

// A strict stream segment would exceed a buffer cap. Neither a value error nor a run-time error:
// only handlers for BaseGuardrailError, kavo_core::BaseError and std::exception catch it.
class GuardrailStreamBufferLimitError : public exceptions::BaseGuardrailError,
                                        public std::exception {
  public:
    static constexpr std::string_view kCode = "KAVO-SHL-STREAM-BUFFER-LIMIT";
    static constexpr std::string_view kDefaultMessage =
        "A strict stream segment exceeded its configured buffer limit. Increase the buffer "
        "limits or reduce the segment size.";

    // `limit_kind`: "bytes" or "chunks" (not examined); `configured_limit`: that cap;
    // `attempted`: the cumulative value that would exceed it, counting the chunk that does.
    // Message: "Strict stream buffer <kind> limit exceeded: configured=<cap>, attempted=<n>."
    GuardrailStreamBufferLimitError(std::string limit_kind, std::int64_t configured_limit,
                                    std::int64_t attempted);

    const std::string& limit_kind() const noexcept { return limit_kind_; }
    std::int64_t configured_limit() const noexcept { return configured_limit_; }
    std::int64_t attempted() const noexcept { return attempted_; }

    const char* what() const noexcept override { return message().c_str(); }
    std::optional<std::string_view> code() const noexcept override { return kCode; }
    std::optional<std::string_view> default_message() const noexcept override {
        return kDefaultMessage;
    }
    // Fields class_name (the instance's own class, so a subclass records its name), limit_kind,
    // configured_limit and attempted, in this order.
    kavo_core::DebugInfo debug_info() const override;

  private:
    std::string limit_kind_;
    std::int64_t configured_limit_;
    std::int64_t attempted_;
};

// --- Configuration ----------------------------------------------------------------------------

// Validated configuration base of every engine: the one field `guardrail_mode`, given as a
// GuardrailMode member or its value text ("disabled", "input_only", "output_only", "both"),
// default INPUT_ONLY. Engines hold their configuration by shared_ptr and callers read the mode
// afresh at every check, so a mode set later (set_guardrail_mode, from any thread) takes effect
// at the next check. Derived configurations add fields of any type.
class BaseGuardrailEngineConfig {
  public:
    using ModeValue = std::variant<constants::GuardrailMode, std::string>;

    struct Fields {
        ModeValue guardrail_mode = constants::GuardrailMode::INPUT_ONLY;
    };

    BaseGuardrailEngineConfig() noexcept;
    // Throws record::ValidationError for a mode text that is not one of the four values.
    explicit BaseGuardrailEngineConfig(Fields fields);
    BaseGuardrailEngineConfig(const BaseGuardrailEngineConfig& other) noexcept;
    BaseGuardrailEngineConfig& operator=(const BaseGuardrailEngineConfig& other) noexcept;
    virtual ~BaseGuardrailEngineConfig() = default;

    constants::GuardrailMode guardrail_mode() const noexcept {
        return guardrail_mode_.load(std::memory_order_relaxed);
    }
    void set_guardrail_mode(constants::GuardrailMode mode) noexcept {
        guardrail_mode_.store(mode, std::memory_order_relaxed);
    }

  protected:
    // For derived configurations: `record_name` names the record in validation errors.
    BaseGuardrailEngineConfig(Fields fields, std::string_view record_name);

  private:
    std::atomic<constants::GuardrailMode> guardrail_mode_;
};

// --- Contracts --------------------------------------------------------------------------------

// Contract of a guardrail engine: a configuration and two asynchronous content checks. An object
// conforms when it derives from this class (tested with dynamic_cast). The checks take the text
// as `content` and the caller's further keyword arguments, which an engine accepts even when it
// does not know them. Callers check those arguments with kavo_core::check_kwargs(kwargs,
// {"content"}) before a call: a "content" key would give the text twice (record::TypeError).
//
// Engines are held by shared_ptr (an engine may hand itself to a FullStreamGuardrailAdapter
// through shared_from_this()).
class GuardrailEngine : public std::enable_shared_from_this<GuardrailEngine> {
  public:
    virtual ~GuardrailEngine() = default;

    // The engine's configuration. A derived engine returns its own configuration type here
    // (a covariant override), so `config()` on the derived engine gives the derived record.
    virtual BaseGuardrailEngineConfig& config() const = 0;

    // Check user input. The contract's own checks answer absent at once and raise nothing.
    virtual coro::Task<std::optional<schema::GuardrailResult>> check_input(
        std::string content, kavo_core::Kwargs kwargs);
    // Check system output (a model response, generated text, a fixed message shown to users).
    virtual coro::Task<std::optional<schema::GuardrailResult>> check_output(
        std::string content, kavo_core::Kwargs kwargs);

    // Whether the engine must see the whole text of a stream before it can pass any of it.
    virtual bool requires_full_stream() const noexcept { return false; }

  protected:
    GuardrailEngine() = default;
    GuardrailEngine(const GuardrailEngine&) = default;
    GuardrailEngine& operator=(const GuardrailEngine&) = default;
};

// Contract of an engine that checks streams natively; separate from GuardrailEngine (an object
// may meet either without the other). A stream check reads text chunks from `chunks` at its own
// pace and yields, for each consumed chunk in order, exactly one safe item carrying that chunk
// unchanged (never merged or split), then at most one terminal unsafe marker, which ends it.
//
// The contract's own operations stand for "no stream": the sequence they return fails with
// record::TypeError at the first request.
class StreamingGuardrailEngine {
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

// --- Strict stream path -----------------------------------------------------------------------

// Reads `source` to its end and returns its chunks in order, under two caps: a chunk whose UTF-8
// size would bring the total above `max_stream_buffer_bytes`, or the count above
// `max_stream_buffer_chunks`, raises GuardrailStreamBufferLimitError (bytes tested first; a total
// equal to a cap is allowed) and is not retained; the rest of the source stays unread. A chunk
// that is not valid UTF-8 raises record::EncodingError. The caps are used as given. The source
// is owned by the call and destroyed when it returns or fails.
coro::Task<std::vector<std::string>> _buffer_source(coro::AsyncGenerator<std::string> source,
                                                    std::int64_t max_stream_buffer_bytes,
                                                    std::int64_t max_stream_buffer_chunks);

namespace detail {

// A safe item carrying one source chunk unchanged (text already checked to be UTF-8), and the
// terminal unsafe marker.
schema::GuardrailStreamChunk safe_item(std::string chunk);
schema::GuardrailStreamChunk terminal_marker(std::optional<std::string> reason);

// The capped buffer of a strict stream path: it retains chunks in source order while their UTF-8
// size and their count stay within the caps (a total equal to a cap is allowed; bytes are tested
// first). A chunk that would cross a cap raises GuardrailStreamBufferLimitError and is left with
// the caller, as is a chunk that is not valid UTF-8 (record::EncodingError).
//
// The chunks are held in a deque, in blocks of a few hundred bytes: a buffer grows without moving
// what it holds, and its memory goes back to the allocator in pieces small enough that it keeps
// them for the next stream rather than handing a large region back to the system.
class StrictBuffer {
  public:
    StrictBuffer(std::int64_t max_bytes, std::int64_t max_chunks) noexcept
        : max_bytes_(max_bytes), max_chunks_(max_chunks) {}

    // Retains `chunk` (moved from only when it is retained).
    void add(std::string& chunk);
    // The same for a chunk already known to be UTF-8.
    void add_text(std::string& chunk);

    std::deque<std::string>& chunks() noexcept { return chunks_; }

  private:
    std::int64_t max_bytes_;
    std::int64_t max_chunks_;
    std::int64_t current_bytes_ = 0;
    std::deque<std::string> chunks_;
};

// The chunks joined in order, without a separator.
std::string join_chunks(const std::deque<std::string>& chunks);
std::string join_chunks(const std::vector<std::string>& chunks);

// A strict stream needs a verdict: the result of `operation` ("check_input", "check_output"),
// or record::TypeError when it answered absent.
schema::GuardrailResult require_verdict(std::optional<schema::GuardrailResult> result,
                                        std::string_view operation);

// Awaits the engine's check_input (`input` true) or check_output with `content` and the caller's
// keyword arguments (record::TypeError for keyword arguments that hold "content" or are not an
// object), and requires a verdict.
coro::Task<schema::GuardrailResult> checked_verdict(std::shared_ptr<GuardrailEngine> engine,
                                                    bool input, std::string content,
                                                    kavo_core::Kwargs kwargs);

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
class FullStreamGuardrailAdapter : public StreamingGuardrailEngine {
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
    // "content" key (after the source was buffered) or a check that answers absent, and the
    // source's or the check's own errors unchanged.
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

#pragma once

// GuardrailManager: the library's main entry point. It holds one ordered list of engines and a
// few policies, checks content against every engine one after another (fail-fast, merging safe
// verdicts, one error policy for engine failures), and runs the same engines over streams.

#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavo_guardrail/constants.hpp"
#include "kavo_guardrail/engine/base_engine.hpp"
#include "kavo_guardrail/export.hpp"
#include "kavo_guardrail/schema.hpp"
#include "platform/coro/generator.hpp"
#include "platform/coro/task.hpp"
#include "platform/kavo_core/exceptions.hpp"
#include "platform/kavo_core/kwargs.hpp"
#include "platform/kavo_core/schema.hpp"

namespace kavo_guardrail::guardrail_manager {

// A stream buffer cap as the constructor takes it: a value of any integer type. Booleans and
// reals do not convert, so `.max_stream_buffer_bytes = true` or `= 1024.0` does not compile.
// An unsigned value beyond the largest std::int64_t is taken as that largest value (no cap is
// reachable above it). Whether the value is positive is checked by the constructor.
class StreamBufferCap {
  public:
    template <std::integral T>
    requires(!std::same_as<std::remove_cv_t<T>, bool>) constexpr StreamBufferCap(
        T value) noexcept  // NOLINT(google-explicit-constructor)
        : value_(std::in_range<std::int64_t>(value) ? static_cast<std::int64_t>(value)
                                                    : std::numeric_limits<std::int64_t>::max()) {}

    constexpr std::int64_t value() const noexcept { return value_; }

  private:
    std::int64_t value_;
};

// Named optional arguments of the GuardrailManager constructor; each absent one takes the
// library's default (GuardrailConstants and the stream buffer defaults).
struct GuardrailManagerOptions {
    // Whether content with neither input nor output counts as safe. Default true.
    std::optional<bool> empty_content_safe = std::nullopt;
    // Whether an engine failure gives an unsafe result (true) or is passed over. Default true.
    std::optional<bool> error_conservative = std::nullopt;
    // Failures of these classes (and of classes derived from them) reach the caller of a check
    // instead of becoming a verdict. Default none.
    std::optional<std::vector<kavo_core::ExceptionClass>> raise_on_exceptions = std::nullopt;
    // Byte cap (UTF-8 bytes) of a strict stream stage; positive. Default 1048576.
    std::optional<StreamBufferCap> max_stream_buffer_bytes = std::nullopt;
    // Chunk cap of a strict stream stage and consume-ahead cap of an incremental one; positive.
    // Default 10000.
    std::optional<StreamBufferCap> max_stream_buffer_chunks = std::nullopt;
};

// Runs an ordered list of guardrail engines over content and streams.
//
// Each engine's own mode (config().guardrail_mode(), read afresh at every check) decides whether
// it checks input, output, both or nothing. A content check runs the engines in list order and
// stops at the first unsafe verdict; safe verdicts are merged. An engine failure is logged and
// then re-raised (when listed in `raise_on_exceptions`), turned into an unsafe result (when
// `error_conservative`), or passed over; invoker errors of the inference library always reach
// the caller unchanged, before any log line.
//
// A manager built without engines builds its default engine (the decision-model engine with
// DEFAULT_DM_MODEL_ID, whose invoker resolves its own credentials, OPENROUTER_API_KEY for the
// default model) on the first read of `engines()`; a failed build is not kept and the next read
// tries again. Building is guarded by a mutex, so threads may read `engines()` at once.
//
// A list of engines passed in is held as that very list: engines the host adds or removes later
// take part in later checks. The host must not change the list, or the settings below, while a
// check runs on another thread. A check's task refers to the manager: the manager must outlive
// it (streams keep a shared-owned manager alive themselves).
class KAVO_GUARDRAIL_API GuardrailManager : public kavo_core::Component<schema::GuardrailResult>,
                                            public std::enable_shared_from_this<GuardrailManager> {
  public:
    using EnginePtr = std::shared_ptr<engine::base_engine::GuardrailEngine>;
    using EngineList = std::vector<EnginePtr>;
    // How `raise_on_exceptions` names an error class: ExceptionMatcher::of<std::runtime_error>()
    // matches that class and every class derived from it.
    using ExceptionMatcher = kavo_core::ExceptionClass;

    // A manager without engines: the default engine is built on the first read of engines().
    // The constructors validate the options: record::TypeError "All items in
    // raise_on_exceptions must be Exception subclasses." for a class that is not an error class
    // (derived from neither std::exception nor kavo_core::BaseError); std::invalid_argument
    // "max_stream_buffer_bytes must be a positive integer." (then the same for
    // max_stream_buffer_chunks) for a cap of 0 or less.
    explicit GuardrailManager(GuardrailManagerOptions options = {});
    // A manager over one engine, held in a new one-element list. record::TypeError "engine must
    // be a GuardrailEngine or a list of GuardrailEngine" when `engine` is null.
    explicit GuardrailManager(EnginePtr engine, GuardrailManagerOptions options = {});
    // A manager over the host's own list, held as that very object. record::TypeError "engine
    // must be a GuardrailEngine or a list of GuardrailEngine" when `engines` is null,
    // std::invalid_argument "engine cannot be an empty list." when it is empty, and
    // record::TypeError "All items in engine list must be a GuardrailEngine." when it holds a
    // null engine.
    explicit GuardrailManager(std::shared_ptr<EngineList> engines,
                              GuardrailManagerOptions options = {});

    GuardrailManager(const GuardrailManager&) = delete;
    GuardrailManager& operator=(const GuardrailManager&) = delete;
    GuardrailManager(GuardrailManager&&) = delete;
    GuardrailManager& operator=(GuardrailManager&&) = delete;
    ~GuardrailManager() override = default;

    // The engines in evaluation order: the held list itself. On a manager built without engines
    // the first read builds the default engine (one build at a time across threads); when the
    // build fails, the failure reaches the reader and nothing is kept.
    std::shared_ptr<EngineList> engines();

    // Checks `content` as input only. Fails (when awaited) with std::invalid_argument "Content
    // must be a string or GuardrailInput. Got: <class 'bytes'>" when it is not valid UTF-8, and
    // then runs no engine. `engine_kwargs` (a JSON object) is passed to every engine check as
    // further keyword arguments; absent or empty gives none. Every engine gets a copy: keyword
    // arguments nested more than record::kMaxNesting levels deep fail the check with
    // std::invalid_argument before any engine runs.
    coro::Task<schema::GuardrailResult> check_content(
        std::string content, std::optional<kavo_core::Kwargs> engine_kwargs = std::nullopt);
    // Checks the input and the output of `content`. Empty content (both sides absent or empty)
    // is answered by `empty_content_safe` without reading the engine list.
    // GCC 12 frees GuardrailInput({...}) twice in a co_await operand: build it in a local first.
    coro::Task<schema::GuardrailResult> check_content(
        schema::GuardrailInput content,
        std::optional<kavo_core::Kwargs> engine_kwargs = std::nullopt);

    // Stream checks over the engines active for input (respectively output): the cleared chunks
    // in source order, then at most one terminal unsafe marker. Keyword arguments nested more
    // than record::kMaxNesting levels deep fail the stream at its first request, before a chunk
    // is read (std::invalid_argument).
    coro::AsyncGenerator<schema::GuardrailStreamChunk> check_input_stream(
        coro::AsyncGenerator<std::string> chunks,
        std::optional<kavo_core::Kwargs> engine_kwargs = std::nullopt);
    coro::AsyncGenerator<schema::GuardrailStreamChunk> check_output_stream(
        coro::AsyncGenerator<std::string> chunks,
        std::optional<kavo_core::Kwargs> engine_kwargs = std::nullopt);

    // Whether `failure` is of a class listed in `raise_on_exceptions` (or derived from one).
    bool matches_raise_on_exceptions(const std::exception_ptr& failure) const noexcept;

    // Settings, read at the moment of use and validated only by the constructor.
    bool empty_content_safe;
    bool error_conservative;
    std::vector<ExceptionMatcher> raise_on_exceptions;
    std::int64_t max_stream_buffer_bytes;
    std::int64_t max_stream_buffer_chunks;

  protected:
    // The component hook: "content" (required: std::invalid_argument "Content is required"
    // otherwise) as a JSON string, or as a mapping read with GuardrailInput::from_dict; any other
    // value fails like check_content with its type ("<class 'int'>", "<class 'list'>", ...).
    // "engine_kwargs", when present and not null, must be a mapping (record::TypeError).
    // Other keys are ignored.
    coro::Task<schema::GuardrailResult> _run(kavo_core::Kwargs kwargs) override;

    // Builds the default engine: DMGuardrailEngine::from_config with DEFAULT_DM_MODEL_ID and a
    // DMGuardrailEngineConfig with every field at its default. A subclass may build another.
    virtual EnginePtr _default_engine() const;

    // One engine's part of a content check: absent when its mode is DISABLED; else its input
    // verdict when its mode covers input and the input is non-empty, replaced by its output
    // verdict (absent included) when its mode covers output, the output is non-empty and the
    // input verdict was not unsafe.
    virtual coro::Task<std::optional<schema::GuardrailResult>> _run_engine(
        EnginePtr engine, schema::GuardrailInput content, kavo_core::Kwargs engine_kwargs);

    // The error policy of content checks, for the failure `error` (derived from std::exception):
    // logs `log_message` at error level with its traceback, then re-raises it when listed in
    // `raise_on_exceptions`, else answers GuardrailResult::unsafe(reason) when
    // `error_conservative`, else absent.
    virtual std::optional<schema::GuardrailResult> _handle_engine_error(
        const std::exception_ptr& error, const std::string& log_message, const std::string& reason);

    // A new safe result with the latest filtered content that was set (latest's, else
    // current's) and latest's score, even when that score is absent.
    virtual schema::GuardrailResult _merge_safe_result(const schema::GuardrailResult& current,
                                                       const schema::GuardrailResult& latest) const;

    // The two caps, each defaulted when absent, then validated in order (bytes first).
    static std::pair<std::int64_t, std::int64_t> _validate_buffer_limits(
        std::optional<std::int64_t> max_stream_buffer_bytes,
        std::optional<std::int64_t> max_stream_buffer_chunks);

  private:
    void apply_options(GuardrailManagerOptions options);

    std::mutex engines_mutex_;
    // The engines in evaluation order; null until the default engine has been built.
    std::shared_ptr<EngineList> _engines;
};

}  // namespace kavo_guardrail::guardrail_manager

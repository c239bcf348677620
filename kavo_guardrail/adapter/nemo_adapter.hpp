#pragma once

// The language-model adapter: serves the rails runner's model protocol (rails::LLMModel) with the
// host's language-model invokers, a primary invoker and an ordered list of fallbacks, for whole
// answers (generate_async) and streamed ones (stream_async).
//
// Every log line of this module is a warning on the logger "kavo_guardrail.adapter.nemo_adapter".

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kavo_guardrail/export.hpp"
#include "platform/coro/generator.hpp"
#include "platform/coro/task.hpp"
#include "platform/kavo_core/event.hpp"
#include "platform/kavo_core/kwargs.hpp"
#include "platform/kavo_core/utils.hpp"
#include "platform/kavo_inference/lm_invoker.hpp"
#include "platform/kavo_inference/schema.hpp"
#include "platform/rails/llm_model.hpp"

namespace kavo_guardrail::adapter::nemo_adapter {

// The module's logger, "kavo_guardrail.adapter.nemo_adapter".
KAVO_GUARDRAIL_API const kavo_core::Logger& logger() noexcept;

// One invocation's result after structured-output resolution: the invoker's output itself, or its
// structured output (a JSON mapping or a host record).
using InvokeResult = std::variant<kavo_inference::LMOutput, kavo_inference::StructuredOutput>;

// Lets the rails runner run its model calls on the host's language models. Build it with
// std::make_shared: a call's task (and a stream's background invocation) keeps a shared-owned
// adapter alive; an adapter owned otherwise must outlive its calls.
//
// Calls may overlap, on several threads too; they share only the adapter's fields, which they
// read. Changing the fields (set_lm_invoker, set_fallback_lms) or the fallback list itself must
// not overlap with calls.
class KAVO_GUARDRAIL_API NeMoLMAdapter : public rails::LLMModel,
                                         public std::enable_shared_from_this<NeMoLMAdapter> {
  public:
    using FallbackList = std::vector<std::shared_ptr<kavo_inference::BaseLMInvoker>>;
    // What an invocation gives: its result and the token usage of the output it came from.
    using InvokeOutcome = std::pair<InvokeResult, std::optional<kavo_inference::TokenUsage>>;

    // The provider name under which the rails runner knows the adapter.
    static constexpr std::string_view kProviderName = "kavo_invoker";

    // Role texts of chat messages and the message roles they become, in this order. Lookups
    // compare exactly: no trimming, no case folding.
    static constexpr std::array<std::pair<std::string_view, kavo_inference::MessageRole>, 5>
        _ROLE_STRING_MAP{{
            {"system", kavo_inference::MessageRole::SYSTEM},
            {"assistant", kavo_inference::MessageRole::ASSISTANT},
            {"ai", kavo_inference::MessageRole::ASSISTANT},
            {"user", kavo_inference::MessageRole::USER},
            {"human", kavo_inference::MessageRole::USER},
        }};

    // Named optional arguments of the constructor.
    struct Options {
        // The model identifier; it names the model when no invoker is given.
        std::optional<std::string> model = std::nullopt;
        // The primary invoker, with which every invocation starts.
        std::shared_ptr<kavo_inference::BaseLMInvoker> lm_invoker = nullptr;
        // The fallback invokers, tried in order after the primary. A non-empty list is held as
        // the caller's list itself, so later changes to it reach later calls.
        std::shared_ptr<FallbackList> fallback_lms = nullptr;
        // Further keyword arguments (the rails runner passes its own when it builds a provider);
        // accepted and ignored.
        kavo_core::Kwargs kwargs = nullptr;
    };

    // Both throw std::invalid_argument without an invoker: "Either 'lm_invoker' or 'model' must
    // be provided to initialize NeMoLMAdapter." when `model` is absent or empty, else
    // "'lm_invoker' must be provided when using model '<model>' with NeMoLMAdapter.".
    NeMoLMAdapter();
    explicit NeMoLMAdapter(Options options);

    NeMoLMAdapter(const NeMoLMAdapter&) = delete;
    NeMoLMAdapter& operator=(const NeMoLMAdapter&) = delete;

    // --- Fields ------------------------------------------------------------------------------

    const std::optional<std::string>& model() const noexcept { return model_; }
    const std::shared_ptr<kavo_inference::BaseLMInvoker>& lm_invoker() const noexcept {
        return lm_invoker_;
    }
    // Changes model_name(); invocations still start with the invoker given at construction.
    void set_lm_invoker(std::shared_ptr<kavo_inference::BaseLMInvoker> invoker) noexcept {
        lm_invoker_ = std::move(invoker);
    }
    // Never null.
    const std::shared_ptr<FallbackList>& fallback_lms() const noexcept { return fallback_lms_; }
    // Holds `fallback_lms` itself (a new empty list for null); read at the start of each
    // invocation.
    void set_fallback_lms(std::shared_ptr<FallbackList> fallback_lms);

    // --- The model protocol ------------------------------------------------------------------

    // The text form of the invoker's model id; else `model` when not empty; else "unknown".
    std::string model_name() const override;
    // "kavo_invoker".
    std::string provider_name() const override;
    // Always absent.
    std::optional<std::string> provider_url() const override;

    // One whole answer. `kwargs` (a JSON object, or null for none) are run-time parameters for
    // the invoker; their "hyperparameters" mapping is merged into them and `stop` set over both.
    // Fails, when awaited, with record::TypeError when `kwargs` is not an object or holds
    // "prompt" or "stop", with std::invalid_argument when it nests more than
    // record::kMaxNesting levels deep, and with whatever the invocation raises: after the
    // primary and every fallback failed with an invoker error or a time-out, the last of those
    // errors.
    coro::Task<rails::LLMResponse> generate_async(rails::Prompt prompt, rails::StopSequences stop,
                                                  kavo_core::Kwargs kwargs) override;

    // The answer as it is produced: one chunk per piece of text the invoker emits, then a final
    // chunk with the finish reason "stop" and the usage. The invocation starts at the first
    // request for a chunk and runs in the background; a failure reaches the consumer after the
    // chunks already sent, and no final chunk follows. Once an attempt has sent text, its
    // failure ends the stream instead of falling back, so that the consumer never receives two
    // answers run together. A consumer that drops the stream early leaves the invocation to run
    // to its end; its outcome is discarded.
    coro::AsyncGenerator<rails::LLMResponseChunk> stream_async(rails::Prompt prompt,
                                                               rails::StopSequences stop,
                                                               kavo_core::Kwargs kwargs) override;

  protected:
    // Sets _invoker from lm_invoker when it is not set yet; throws the constructor's
    // std::invalid_argument when there is no invoker.
    void _ensure_invoker();

    // The call's run-time parameters as one mapping: a copy of `kwargs` without
    // "hyperparameters", whose mapping value (any other value is dropped) is merged over the
    // top-level entries, then "stop" set to `stop` when it is not empty. Absent when empty.
    // Throws record::TypeError when `kwargs` is neither null nor a JSON object and
    // std::invalid_argument when it nests more than record::kMaxNesting levels deep.
    static std::optional<kavo_core::Kwargs> _build_hyperparameters(const rails::StopSequences& stop,
                                                                   const kavo_core::Kwargs& kwargs);

    // The prompt as the invoker's messages: text becomes one user message; chat messages keep
    // their order, "tool" messages are left out (with a warning), roles map through
    // _ROLE_STRING_MAP and any other role becomes USER (with a warning). A content that is not
    // text becomes its printed form (['a', 1]); an absent content "None".
    std::vector<kavo_inference::Message> _convert_messages(const rails::Prompt& prompt) const;

    // Awaits the primary invoker, then each fallback in order, until one succeeds. An invoker
    // error or a time-out (record::TimeoutError) moves on to the next one, with a warning; any
    // other error propagates at once. With an emitter, an attempt that fails after it emitted
    // text is not followed by another: its error propagates, without the warning. When every
    // attempt failed, the last error is raised again.
    coro::Task<InvokeOutcome> _invoke_with_fallback(
        std::vector<kavo_inference::Message> messages,
        std::optional<kavo_core::Kwargs> hyperparameters,
        std::shared_ptr<kavo_core::EventEmitter> event_emitter = nullptr) const;

    // With a response schema on `invoker`, the output's structured output when it has one (else
    // a warning and the output itself); without one, the output itself.
    static InvokeResult _resolve_invoke_result(const kavo_inference::BaseLMInvoker& invoker,
                                               kavo_inference::LMOutput result);

    // The JSON text of a structured output (a record under its field aliases): ", " and ": "
    // between items, keys in order, non-ASCII characters as themselves. A type or value error
    // (text that is not UTF-8, a record whose dump is not a mapping) is logged as a warning and
    // raised again.
    static std::string _serialize_structured_output(const kavo_inference::StructuredOutput& result);

    // The response for a result: an output's text and its own token usage, or a structured
    // output's JSON text and `token_usage`.
    rails::LLMResponse _build_llm_response(
        InvokeResult result,
        std::optional<kavo_inference::TokenUsage> token_usage = std::nullopt) const;

    // The primary invoker as cached at construction; every invocation starts with it.
    std::shared_ptr<kavo_inference::BaseLMInvoker> _invoker;

  private:
    coro::Task<rails::LLMResponse> _generate(std::shared_ptr<const NeMoLMAdapter> keep_alive,
                                             rails::Prompt prompt, rails::StopSequences stop,
                                             kavo_core::Kwargs kwargs) const;
    coro::AsyncGenerator<rails::LLMResponseChunk> _stream(
        std::shared_ptr<const NeMoLMAdapter> keep_alive, rails::Prompt prompt,
        rails::StopSequences stop, kavo_core::Kwargs kwargs) const;
    // A streamed invocation: _invoke_with_fallback, then the emitter closed on every way out.
    coro::Task<InvokeOutcome> _invoke(std::shared_ptr<const NeMoLMAdapter> keep_alive,
                                      std::vector<kavo_inference::Message> messages,
                                      std::optional<kavo_core::Kwargs> hyperparameters,
                                      std::shared_ptr<kavo_core::EventEmitter> event_emitter) const;

    std::optional<std::string> model_;
    std::shared_ptr<kavo_inference::BaseLMInvoker> lm_invoker_;
    std::shared_ptr<FallbackList> fallback_lms_;
};

}  // namespace kavo_guardrail::adapter::nemo_adapter

/*
 * Adapts the kavo inference invokers to the rails model protocol. A prompt is turned into messages
 * and the keyword arguments into hyperparameters, and then the primary invoker is tried, followed
 * by each fallback in order, until one of them answers. `generate_async` awaits that answer and
 * builds one response from it. `stream_async` spawns the invocation in the background and hands it
 * an emitter that feeds a `QueueEventHandler`, so text events become chunks as they arrive, and a
 * closing chunk with the usage follows once the invocation finishes. Between attempts, a
 * `TextWatch` stops a fallback from running after an earlier attempt has already streamed text.
 */
#include "kavo_guardrail/adapter/nemo_adapter.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include "kavo_guardrail/adapter/nemo_adapter/queue_event_handler.hpp"
#include "kavo_guardrail/detail/text_form.hpp"
#include "platform/coro/spawn.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/kavo_core/exceptions.hpp"
#include "platform/kavo_inference/exceptions.hpp"
#include "platform/record/record.hpp"

namespace kavo_guardrail::adapter::nemo_adapter {
namespace {

using kavo_core::Event;
using kavo_core::EventEmitter;
using kavo_core::Kwargs;
using kavo_inference::BaseLMInvoker;
using kavo_inference::InvokerRuntimeError;
using kavo_inference::LMOutput;
using kavo_inference::Message;
using kavo_inference::MessageRole;
using kavo_inference::StructuredOutput;
using kavo_inference::TokenUsage;

constexpr std::string_view kModuleName = "kavo_guardrail.adapter.nemo_adapter";
constexpr char kClassName[] = "NeMoLMAdapter";

// Only RESPONSE events with a TEXT value count as text; `TextWatch` still forwards every other
// event, and `_stream` drops the others.
bool is_text_event(const Event& event) noexcept {
    return event.type == kavo_core::EventType::RESPONSE &&
           event.value_type == kavo_core::EventValueType::TEXT;
}

// The model id as messages show it: its text between quotes ('provider/model').
std::string model_id_repr(const BaseLMInvoker& invoker) {
    return kavo_guardrail::detail::quoted_text(invoker.model_id().to_string());
}

// With no token usage, the response carries no usage at all rather than zero counts.
std::optional<rails::UsageInfo> usage_info(const std::optional<TokenUsage>& token_usage) {
    if (!token_usage) {
        return std::nullopt;
    }
    return rails::UsageInfo{.input_tokens = token_usage->input_tokens,
                            .output_tokens = token_usage->output_tokens};
}

rails::LLMResponseChunk text_chunk(std::string text) {
    return rails::LLMResponseChunk{.delta_content = std::move(text), .finish_reason = std::nullopt};
}

// The closing chunk carries no text, only finish reason "stop" and the usage.
rails::LLMResponseChunk final_chunk(std::optional<rails::UsageInfo> usage) {
    return rails::LLMResponseChunk{.finish_reason = "stop", .usage = std::move(usage)};
}

// Stands between an invocation's attempts and the stream's emitter: passes every event on and
// notes whether an attempt has sent text, after which a failure of that attempt may not be
// followed by another attempt's text.
class TextWatch final : public kavo_core::BaseEventHandler {
  public:
    explicit TextWatch(std::shared_ptr<EventEmitter> target)
        : BaseEventHandler("NeMoLMAdapterTextWatch"), target_(std::move(target)) {}

    // The flag is set before forwarding, so an attempt counts as having sent text even if
    // forwarding that event fails; the release store pairs with the acquire load in
    // `text_emitted`.
    coro::Task<void> emit(Event event) override {
        if (is_text_event(event)) {
            text_emitted_.store(true, std::memory_order_release);
        }
        co_await target_->emit(std::move(event));
    }

    coro::Task<void> close() override { co_await target_->close(); }

    bool text_emitted() const noexcept { return text_emitted_.load(std::memory_order_acquire); }

  private:
    std::shared_ptr<EventEmitter> target_;
    std::atomic<bool> text_emitted_{false};
};

// Called inside the handler of an attempt's invoker error or time-out: gives the failure to
// remember before the next attempt, after its warning, or raises it again at once when the
// attempt already sent text.
std::exception_ptr fall_back(const BaseLMInvoker& invoker, const std::exception& error,
                             const TextWatch* watch) {
    // A bare `throw;` rethrows the exception being handled, which is why this may be called only
    // from inside a catch block. With no watch, as on the non-streaming path, falling back is
    // always allowed.
    if (watch != nullptr && watch->text_emitted()) {
        throw;
    }
    logger().warning("Invoker {} failed with {}. Falling back to next invoker.",
                     model_id_repr(invoker), kavo_core::short_type_name(typeid(error)));
    // The failure is returned rather than thrown so the loop can go on to the next attempt and
    // rethrow the last failure only if every attempt fails.
    return std::current_exception();
}

void log_serialization_failure(const std::exception& error) {
    logger().warning("Failed to serialize structured output: {}", error.what());
}

}  // namespace

// A function-local static, built on the first call and shared after that.
const kavo_core::Logger& logger() noexcept {
    static const kavo_core::Logger instance = kavo_core::LoggerManager().get_logger(kModuleName);
    return instance;
}

// --- The queue event handler ------------------------------------------------------------------

namespace detail {

QueueEventHandler::QueueEventHandler() : BaseEventHandler("NeMoLMAdapterQueueEventHandler") {}

// Pushes and completes at once, so an invoker emitting events does not wait for the stream's
// reader.
coro::Task<void> QueueEventHandler::emit(Event event) {
    queue_.push(std::move(event));
    co_return;
}

// The STREAM_DONE sentinel is what ends `stream()`; anything pushed after it is never yielded.
coro::Task<void> QueueEventHandler::close() {
    queue_.push(STREAM_DONE);
    co_return;
}

// Waits on the queue for each item and ends at the sentinel, so a reader of this generator waits
// until `close` has been called.
coro::AsyncGenerator<Event> QueueEventHandler::stream() {
    while (true) {
        QueueItem item = co_await queue_.pop();
        if (std::holds_alternative<StreamDone>(item)) {
            co_return;
        }
        co_yield std::move(std::get<Event>(item));
    }
}

}  // namespace detail

// --- Construction and fields ------------------------------------------------------------------

NeMoLMAdapter::NeMoLMAdapter() : NeMoLMAdapter(Options{}) {}

// A null or empty fallback list is replaced by a new empty one, so `fallback_lms_` is never null.
// `_ensure_invoker` then throws if no invoker was given.
NeMoLMAdapter::NeMoLMAdapter(Options options)
    : model_(std::move(options.model)), lm_invoker_(std::move(options.lm_invoker)) {
    if (options.fallback_lms && !options.fallback_lms->empty()) {
        fallback_lms_ = std::move(options.fallback_lms);
    } else {
        fallback_lms_ = std::make_shared<FallbackList>();
    }
    _ensure_invoker();
}

void NeMoLMAdapter::set_fallback_lms(std::shared_ptr<FallbackList> fallback_lms) {
    // Null becomes an empty list, which keeps the invariant that `fallback_lms_` is never null.
    fallback_lms_ = fallback_lms ? std::move(fallback_lms) : std::make_shared<FallbackList>();
}

// A model name alone is never enough: both paths without an invoker throw, and they differ only in
// whether the message names the model.
void NeMoLMAdapter::_ensure_invoker() {
    if (_invoker) {
        return;
    }
    if (lm_invoker_) {
        _invoker = lm_invoker_;
        return;
    }
    if (!model_ || model_->empty()) {
        throw std::invalid_argument(
            "Either 'lm_invoker' or 'model' must be provided to initialize NeMoLMAdapter.");
    }
    throw std::invalid_argument("'lm_invoker' must be provided when using model '" + *model_ +
                                "' with NeMoLMAdapter.");
}

// --- The model protocol -----------------------------------------------------------------------

std::string NeMoLMAdapter::model_name() const {
    // The invoker's model id wins over the `model` option; with neither, the name is "unknown".
    if (lm_invoker_) {
        return lm_invoker_->model_id().to_string();
    }
    if (model_ && !model_->empty()) {
        return *model_;
    }
    return "unknown";
}

std::string NeMoLMAdapter::provider_name() const {
    return std::string(kProviderName);
}

std::optional<std::string> NeMoLMAdapter::provider_url() const {
    return std::nullopt;
}

coro::Task<rails::LLMResponse> NeMoLMAdapter::generate_async(rails::Prompt prompt,
                                                             rails::StopSequences stop,
                                                             Kwargs kwargs) {
    // The lock gives an owner only when the adapter is shared-owned; otherwise the caller must
    // keep the adapter alive until the task ends.
    return _generate(weak_from_this().lock(), std::move(prompt), std::move(stop),
                     std::move(kwargs));
}

coro::AsyncGenerator<rails::LLMResponseChunk> NeMoLMAdapter::stream_async(rails::Prompt prompt,
                                                                          rails::StopSequences stop,
                                                                          Kwargs kwargs) {
    return _stream(weak_from_this().lock(), std::move(prompt), std::move(stop), std::move(kwargs));
}

coro::Task<rails::LLMResponse> NeMoLMAdapter::_generate(
    std::shared_ptr<const NeMoLMAdapter> keep_alive, rails::Prompt prompt,
    rails::StopSequences stop, Kwargs kwargs) const {
    (void)keep_alive;  // held by the frame so that a shared-owned adapter outlives the call
    kavo_core::check_kwargs(kwargs, {"prompt", "stop"});
    std::vector<Message> messages = _convert_messages(prompt);
    // The stop sequences and kwargs are merged here; see `_build_hyperparameters` for the order of
    // precedence.
    std::optional<Kwargs> hyperparameters = _build_hyperparameters(stop, kwargs);
    InvokeOutcome outcome =
        co_await _invoke_with_fallback(std::move(messages), std::move(hyperparameters));
    co_return _build_llm_response(std::move(outcome.first), outcome.second);
}

coro::AsyncGenerator<rails::LLMResponseChunk> NeMoLMAdapter::_stream(
    std::shared_ptr<const NeMoLMAdapter> keep_alive, rails::Prompt prompt,
    rails::StopSequences stop, Kwargs kwargs) const {
    kavo_core::check_kwargs(kwargs, {"prompt", "stop"});
    std::vector<Message> converted_messages = _convert_messages(prompt);
    std::optional<Kwargs> hyperparameters = _build_hyperparameters(stop, kwargs);
    // The emitter has only this handler. `_invoke` closes it when the invocation ends, and that is
    // what ends the event loop below.
    auto handler = std::make_shared<detail::QueueEventHandler>();
    std::vector<std::shared_ptr<kavo_core::BaseEventHandler>> handlers{handler};
    auto event_emitter = std::make_shared<EventEmitter>(std::move(handlers));

    // The invocation starts at once and runs until it first waits; its events wait in the queue
    // until this generator takes them. A dropped handle lets it run to its end.
    coro::JoinHandle<InvokeOutcome> task = coro::spawn(_invoke(
        keep_alive, std::move(converted_messages), std::move(hyperparameters), event_emitter));

    // The loop ends only after `_invoke` has closed the emitter, whether the invocation succeeded
    // or failed.
    coro::AsyncGenerator<Event> events = handler->stream();
    while (std::optional<Event> event = co_await events.next()) {
        if (is_text_event(*event)) {
            rails::LLMResponseChunk chunk = text_chunk(std::move(event->value));
            co_yield std::move(chunk);
        }
    }

    // Awaiting the task rethrows an invocation failure, so a reader can receive some text chunks
    // and then the exception. On success, only the usage of the built response is kept, because
    // its text has already been streamed.
    InvokeOutcome outcome = co_await task;
    rails::LLMResponse response = _build_llm_response(std::move(outcome.first), outcome.second);
    rails::LLMResponseChunk last = final_chunk(std::move(response.usage));
    co_yield std::move(last);
}

coro::Task<NeMoLMAdapter::InvokeOutcome> NeMoLMAdapter::_invoke(
    std::shared_ptr<const NeMoLMAdapter> keep_alive, std::vector<Message> messages,
    std::optional<Kwargs> hyperparameters, std::shared_ptr<EventEmitter> event_emitter) const {
    (void)keep_alive;  // the background invocation may outlive the stream
    // The emitter is closed after the invocation, whatever its outcome, so that the stream of
    // events always ends; a failure waits in `failure` while the close is awaited.
    std::optional<InvokeOutcome> outcome;
    std::exception_ptr failure;
    try {
        outcome.emplace(co_await _invoke_with_fallback(std::move(messages),
                                                       std::move(hyperparameters), event_emitter));
    } catch (...) {
        failure = std::current_exception();
    }
    // Without this close on every path, the queue would never receive its sentinel and `_stream`
    // would wait on it forever.
    co_await event_emitter->close();
    if (failure) {
        std::rethrow_exception(failure);
    }
    // `outcome` is always set when no failure was caught.
    co_return std::move(*outcome);
}

// --- Invocation steps -------------------------------------------------------------------------

std::optional<Kwargs> NeMoLMAdapter::_build_hyperparameters(const rails::StopSequences& stop,
                                                            const Kwargs& kwargs) {
    kavo_core::check_kwargs(kwargs);
    // Kwargs that are not an object are treated as empty.
    Kwargs hyperparameters = kwargs.is_object() ? kwargs : Kwargs::object();
    Kwargs nested;
    // Keys under "hyperparameters" are lifted to the top level and override keys of the same name.
    // For example, {"temperature":0.1,"hyperparameters":{"temperature":0.5}} becomes
    // {"temperature":0.5}. A nested value that is not an object is dropped.
    if (const auto found = hyperparameters.find("hyperparameters");
        found != hyperparameters.end()) {
        nested = std::move(*found);
        hyperparameters.erase(found);
    }
    if (nested.is_object()) {
        for (auto& [key, value] : nested.items()) {
            hyperparameters[key] = std::move(value);
        }
    }
    // Non-empty stop sequences replace any "stop" key that came from kwargs; an empty list adds
    // nothing.
    if (stop && !stop->empty()) {
        hyperparameters["stop"] = *stop;
    }
    // When nothing is left, the invoker gets no hyperparameters rather than an empty object.
    if (hyperparameters.empty()) {
        return std::nullopt;
    }
    return hyperparameters;
}

std::vector<Message> NeMoLMAdapter::_convert_messages(const rails::Prompt& prompt) const {
    // A plain-text prompt becomes a single user message.
    if (const auto* text = std::get_if<std::string>(&prompt)) {
        return {Message{.role = MessageRole::USER, .contents = {*text}}};
    }
    const auto& chat = std::get<std::vector<rails::ChatMessage>>(prompt);
    std::vector<Message> messages;
    messages.reserve(chat.size());
    for (const rails::ChatMessage& item : chat) {
        // Tool messages are dropped entirely, not remapped, so the resulting list can be shorter
        // than the chat.
        if (item.role == "tool") {
            logger().warning("Tool-role messages are not supported; skipping.");
            continue;
        }
        MessageRole role = MessageRole::USER;
        // A linear search of `_ROLE_STRING_MAP`; a role missing from it becomes USER, with a
        // warning.
        const auto entry =
            std::find_if(_ROLE_STRING_MAP.begin(), _ROLE_STRING_MAP.end(),
                         [&item](const auto& pair) { return pair.first == item.role; });
        if (entry != _ROLE_STRING_MAP.end()) {
            role = entry->second;
        } else {
            logger().warning("Unsupported role {}; mapping to MessageRole.USER.",
                             kavo_guardrail::detail::quoted_text(item.role));
        }
        // String content is used as it is; any other JSON value is rendered to text by
        // `value_text`.
        std::string content = item.content.is_string()
                                  ? item.content.get<std::string>()
                                  : kavo_guardrail::detail::value_text(item.content);
        messages.push_back(Message{.role = role, .contents = {std::move(content)}});
    }
    return messages;
}

coro::Task<NeMoLMAdapter::InvokeOutcome> NeMoLMAdapter::_invoke_with_fallback(
    std::vector<Message> messages, std::optional<Kwargs> hyperparameters,
    std::shared_ptr<EventEmitter> event_emitter) const {
    if (!_invoker) {
        throw InvokerRuntimeError(kClassName, "Primary invoker is not initialized.");
    }
    // The attempt list is read once; it holds its invokers for the whole call.
    FallbackList attempts{_invoker};
    // Copying the shared pointer keeps the fallback list alive while it is read, even if
    // `set_fallback_lms` replaces it during the call.
    if (const std::shared_ptr<FallbackList> fallbacks = fallback_lms_) {
        attempts.insert(attempts.end(), fallbacks->begin(), fallbacks->end());
    }

    // The invokers emit through a watch that tells whether the current attempt has sent text.
    std::shared_ptr<TextWatch> watch;
    std::shared_ptr<EventEmitter> attempt_emitter;
    // Without an event emitter there is no watch, and the invokers get a null emitter.
    if (event_emitter) {
        watch = std::make_shared<TextWatch>(std::move(event_emitter));
        std::vector<std::shared_ptr<kavo_core::BaseEventHandler>> handlers{watch};
        attempt_emitter = std::make_shared<EventEmitter>(std::move(handlers));
    }

    std::exception_ptr last_error;
    for (std::size_t index = 0; index < attempts.size(); ++index) {
        const std::shared_ptr<BaseLMInvoker>& invoker = attempts[index];
        // The index is reported minus one because attempt 0 is the primary invoker, which was
        // checked above. For example, a null `attempts[2]` is reported as "fallback_lms[1]".
        if (!invoker) {
            throw record::TypeError("fallback_lms[" + std::to_string(index - 1) +
                                    "] is null, not an invoker");
        }
        try {
            // Each attempt gets fresh copies, so inputs moved into a failed attempt never reach
            // the next one.
            std::vector<Message> attempt_messages = messages;
            std::optional<Kwargs> attempt_hyperparameters = hyperparameters;
            LMOutput result = co_await invoker->invoke(
                std::move(attempt_messages), std::move(attempt_hyperparameters), attempt_emitter);
            std::optional<TokenUsage> token_usage = result.token_usage;
            co_return InvokeOutcome(_resolve_invoke_result(*invoker, std::move(result)),
                                    token_usage);
        } catch (const kavo_inference::BaseInvokerError& error) {
            last_error = fall_back(*invoker, error, watch.get());
        } catch (const record::TimeoutError& error) {
            last_error = fall_back(*invoker, error, watch.get());
        }
    }
    // Holds the failure of the last attempt that was tried.
    if (last_error) {
        std::rethrow_exception(last_error);
    }
    throw InvokerRuntimeError(kClassName, "All invokers failed with no exception captured.");
}

// Without a response schema the raw output is returned. With a schema but no structured output,
// the code warns and also returns the raw output.
InvokeResult NeMoLMAdapter::_resolve_invoke_result(const BaseLMInvoker& invoker, LMOutput result) {
    if (!invoker.response_schema()) {
        return result;
    }
    if (result.structured_output) {
        return std::move(*result.structured_output);
    }
    logger().warning(
        "Invoker {} has response_schema configured but returned no structured_output; falling "
        "back to raw result.",
        model_id_repr(invoker));
    return result;
}

std::string NeMoLMAdapter::_serialize_structured_output(const StructuredOutput& result) {
    constexpr json_writer::DumpOptions kAsItself{.ensure_ascii = false};
    try {
        // A plain mapping is used when there is one; otherwise the record's `model_dump` must give
        // an object.
        if (const record::Json* mapping = result.mapping()) {
            return json_writer::dumps(*mapping, kAsItself);
        }
        const record::Json dumped = result.structured_record()->model_dump();
        if (!dumped.is_object()) {
            throw record::TypeError("model_dump() must give a JSON mapping, got " +
                                    std::string(dumped.type_name()));
        }
        return json_writer::dumps(dumped, kAsItself);
    } catch (const std::invalid_argument& error) {
        log_serialization_failure(error);
        throw;
    } catch (const record::TypeError& error) {
        log_serialization_failure(error);
        throw;
    }
}

rails::LLMResponse NeMoLMAdapter::_build_llm_response(InvokeResult result,
                                                      std::optional<TokenUsage> token_usage) const {
    // Raw output carries its own usage. Structured output carries none, so its usage comes from
    // the token usage captured during the invocation.
    if (auto* output = std::get_if<LMOutput>(&result)) {
        std::optional<rails::UsageInfo> usage = usage_info(output->token_usage);
        return rails::LLMResponse{.content = std::move(output->text), .usage = std::move(usage)};
    }
    std::string text = _serialize_structured_output(std::get<StructuredOutput>(result));
    return rails::LLMResponse{.content = std::move(text), .usage = usage_info(token_usage)};
}

}  // namespace kavo_guardrail::adapter::nemo_adapter

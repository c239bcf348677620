#pragma once

// The rails-driven engine: every check runs one rail of the rails runner ("input" or "output"),
// whose self-check action asks a language model whether the text may pass. The topic and content
// safety texts of the engine's two builders travel with every check as context, and the action's
// answer, left in the context variable "response", becomes the verdict.
//
// Construction raises the rails logger "nemoguardrails" to warning when it is lower, registers the
// language-model adapter as the runner's provider "kavo_invoker" once per process, loads the
// package's base rails configuration (NEMO_BASE_CONFIG_PATH) with the caller's overrides merged
// over it, and builds the runner, over a NeMoLMAdapter when the configuration carries a
// language-model invoker. Log lines go to the logger "kavo_guardrail.engine.nemo_engine".

#include <atomic>
#include <concepts>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "kavo_guardrail/adapter/nemo_adapter.hpp"
#include "kavo_guardrail/config/safety/content.hpp"
#include "kavo_guardrail/config/safety/topic.hpp"
#include "kavo_guardrail/engine/base_engine.hpp"
#include "kavo_guardrail/exceptions.hpp"
#include "kavo_guardrail/export.hpp"
#include "kavo_guardrail/schema.hpp"
#include "platform/coro/generator.hpp"
#include "platform/coro/task.hpp"
#include "platform/kavo_core/exceptions.hpp"
#include "platform/kavo_core/kwargs.hpp"
#include "platform/kavo_core/utils.hpp"
#include "platform/kavo_inference/lm_invoker.hpp"
#include "platform/kavo_inference/schema.hpp"
#include "platform/rails/llm_rails.hpp"
#include "platform/rails/rails_config.hpp"
#include "platform/record/record.hpp"

namespace kavo_guardrail::engine::nemo_engine {

// --- Module logger ----------------------------------------------------------------------------

// The logger manager of this module, and the module's logger "kavo_guardrail.engine.nemo_engine".
KAVO_GUARDRAIL_API const kavo_core::LoggerManager& manager() noexcept;
KAVO_GUARDRAIL_API const kavo_core::Logger& logger() noexcept;

// --- Configuration ----------------------------------------------------------------------------

// Configuration of the rails-driven engine. Immutable once built, apart from the mode (see
// BaseGuardrailEngineConfig) and the contents of the fallback list, which is shared with the
// language-model adapter that the engine builds.
class KAVO_GUARDRAIL_API NemoGuardrailEngineConfig : public base_engine::BaseGuardrailEngineConfig {
  public:
    using FallbackList = adapter::nemo_adapter::NeMoLMAdapter::FallbackList;
    using ContentBuilder = config::safety::content::ContentSafetyConfigBuilder;
    using TopicBuilder = config::safety::topic::TopicSafetyConfigBuilder;

    struct Fields {
        ModeValue guardrail_mode = constants::GuardrailMode::INPUT_ONLY;
        // The primary language-model invoker; when set, the engine runs its rails on a
        // NeMoLMAdapter over it. Without it, the rails take their model from the configuration.
        std::shared_ptr<kavo_inference::BaseLMInvoker> lm_invoker = nullptr;
        // The adapter's fallback invokers, in order; held as given (a new empty list when null).
        std::shared_ptr<FallbackList> fallback_lms = nullptr;
        // Keyword arguments of rails::RailsConfig::from_content, from which the engine builds the
        // override configuration merged over the base one; a mapping. Absent (or null): the base
        // configuration alone. An empty mapping still builds and merges an (empty) override.
        std::optional<kavo_core::Kwargs> nemo_kwargs = std::nullopt;
        // The builders whose texts every check sends; at least one is required.
        std::shared_ptr<const ContentBuilder> content_safety_config = nullptr;
        std::shared_ptr<const TopicBuilder> topic_safety_config = nullptr;
    };

    // Named optional arguments of from_model_config: the invoker builder's own arguments, then
    // the record's fields other than the two that the builder sets.
    struct ModelConfigOptions {
        // The credentials handed to the invoker factory: null, a text or a mapping.
        record::Json credentials = nullptr;
        // The model configuration handed to the invoker factory (not the engine's): null or a
        // mapping.
        kavo_core::Kwargs config = nullptr;
        // The fallback invokers; null or an empty list gives the record a new empty list.
        std::shared_ptr<FallbackList> fallback_lms = nullptr;
        ModeValue guardrail_mode = constants::GuardrailMode::INPUT_ONLY;
        std::optional<kavo_core::Kwargs> nemo_kwargs = std::nullopt;
        std::shared_ptr<const ContentBuilder> content_safety_config = nullptr;
        std::shared_ptr<const TopicBuilder> topic_safety_config = nullptr;
    };

    // Throws record::ValidationError for a bad mode, a null entry in fallback_lms, nemo_kwargs
    // that are not a mapping, hold a key that is not valid UTF-8 or nest lists and mappings more
    // than record::kMaxNesting levels deep (the mapping itself counting as one), and, when both
    // builders are null, the message "At least one of `content_safety_config` or
    // `topic_safety_config` must be provided.".
    explicit NemoGuardrailEngineConfig(Fields fields);

    // A new record of class Self whose invoker is built for `model_id` by the factory that the
    // host registered for the model's provider (kavo_inference::build_lm_invoker, with the
    // options' credentials and config). The factory's errors pass unchanged; the record's
    // validation runs after the invoker was built.
    template <class Self = NemoGuardrailEngineConfig>
    requires std::derived_from<Self, NemoGuardrailEngineConfig> &&
        std::constructible_from<Self, Fields>
    static std::shared_ptr<Self> from_model_config(const kavo_inference::ModelId& model_id) {
        return from_model_config<Self>(model_id, ModelConfigOptions{});
    }
    template <class Self = NemoGuardrailEngineConfig>
    requires std::derived_from<Self, NemoGuardrailEngineConfig> &&
        std::constructible_from<Self, Fields>
    static std::shared_ptr<Self> from_model_config(const kavo_inference::ModelId& model_id,
                                                   ModelConfigOptions options) {
        return std::make_shared<Self>(_model_config_fields(model_id, std::move(options)));
    }

    const std::shared_ptr<kavo_inference::BaseLMInvoker>& lm_invoker() const noexcept {
        return lm_invoker_;
    }
    // Never null.
    const std::shared_ptr<FallbackList>& fallback_lms() const noexcept { return fallback_lms_; }
    const std::optional<kavo_core::Kwargs>& nemo_kwargs() const noexcept { return nemo_kwargs_; }
    const std::shared_ptr<const ContentBuilder>& content_safety_config() const noexcept {
        return content_safety_config_;
    }
    const std::shared_ptr<const TopicBuilder>& topic_safety_config() const noexcept {
        return topic_safety_config_;
    }

  protected:
    // The record fields of from_model_config: the invoker built, then the options' fields.
    static Fields _model_config_fields(const kavo_inference::ModelId& model_id,
                                       ModelConfigOptions options);

  private:
    std::shared_ptr<kavo_inference::BaseLMInvoker> lm_invoker_;
    std::shared_ptr<FallbackList> fallback_lms_;
    std::optional<kavo_core::Kwargs> nemo_kwargs_;
    std::shared_ptr<const ContentBuilder> content_safety_config_;
    std::shared_ptr<const TopicBuilder> topic_safety_config_;
};

// --- Module functions -------------------------------------------------------------------------

namespace detail {

// The debug record of a failed engine set-up: class_name, error_type (the caught error's class
// name without namespaces), original_message and traceback (the caught error's chain of causes,
// innermost first, then its own "<type>: <text>" line last).
KAVO_GUARDRAIL_API kavo_core::DebugInfo nemo_debug_info(std::string_view class_name,
                                                        const std::exception& error);

}  // namespace detail

// A new ErrorClass (GuardrailEngineConfigError or GuardrailEngineInitError) for `error`, not
// thrown: the message is `summary`, ": " and the error's text, and the debug record is
// detail::nemo_debug_info's. Callers throw it with the caught error nested as its cause:
//
//   catch (const std::exception& error) {
//       std::throw_with_nested(resolve_nemo_error<GuardrailEngineConfigError>(error, "..."));
//   }
template <std::derived_from<exceptions::BaseGuardrailError> ErrorClass>
ErrorClass resolve_nemo_error(const std::exception& error, std::string_view summary) {
    std::string message(summary);
    message += ": ";
    message += error.what();
    return ErrorClass(
        std::move(message),
        kavo_core::ErrorOptions{.debug_info = detail::nemo_debug_info(
                                    kavo_core::short_type_name(typeid(ErrorClass)), error)});
}

// Registers NeMoLMAdapter with the rails runner as the provider "kavo_invoker" and logs
// "Registered NeMo Guardrails provider: kavo_invoker". The provider builds an adapter from the
// model name that a configuration declares, which fails for want of an invoker (the value error
// "'lm_invoker' must be provided when using model '...' with NeMoLMAdapter."): the engine hands
// the runner its adapter itself. Returns false, after the warning "Failed to register guardrails
// provider: <text>", when the registration fails; never throws a std::exception. Keeps no state:
// every call registers anew.
KAVO_GUARDRAIL_API bool init_guardrails_provider_registration();

// --- The engine -------------------------------------------------------------------------------

// Checks text through the rails runner. Build it with std::make_shared (the stream checks hand
// the engine itself to a FullStreamGuardrailAdapter, and a pending check keeps a shared-owned
// engine alive).
//
// All the runner's work happens in the constructor; checks reuse the runner, read the two
// builders afresh, take no lock and may run at once, on several threads too.
class KAVO_GUARDRAIL_API NemoGuardrailEngine : public base_engine::GuardrailEngine,
                                               public base_engine::StreamingGuardrailEngine {
  public:
    static constexpr bool kRequiresFullStream = true;

    // Builds the engine, in this order: the type test, the logger rule (_configure_nemo_logging),
    // the provider registration (_ensure_provider_registered), then the configuration, adapter
    // and runner (_initialize_internal), which writes "NeMo guardrails engine initialized".
    //
    // Throws record::TypeError "config must be a NemoGuardrailEngineConfig instance" when
    // `config` is null or of another class, before anything else happens;
    // GuardrailEngineConfigError "Failed to create RailsConfig: ..." or "Failed to merge
    // RailsConfig: ..." when the base configuration cannot be loaded or the override cannot be
    // built or merged; GuardrailEngineInitError "Failed to initialize LLMRails: ..." when the
    // adapter or the runner cannot be built. Each of the two carries its debug record and the
    // caught error nested as its cause. The logger level and a successful registration stay
    // when a later step fails.
    explicit NemoGuardrailEngine(std::shared_ptr<base_engine::BaseGuardrailEngineConfig> config);

    NemoGuardrailEngine(const NemoGuardrailEngine&) = delete;
    NemoGuardrailEngine& operator=(const NemoGuardrailEngine&) = delete;

    // --- Attributes --------------------------------------------------------------------------

    NemoGuardrailEngineConfig& config() const override { return *config_; }
    const std::shared_ptr<NemoGuardrailEngineConfig>& config_ptr() const noexcept {
        return config_;
    }
    // The rails runner, which holds the adapter when one was built.
    const std::shared_ptr<const ::rails::LLMRails>& rails() const noexcept { return rails_; }

    bool requires_full_stream() const noexcept override { return kRequiresFullStream; }

    // --- Checks ------------------------------------------------------------------------------

    // Runs the input rail over `content` (the output rail over an empty user message and
    // `content` as the assistant's, for check_output) with the safety texts as context, and
    // reads the verdict from "response": safe when its first item tests true; else unsafe with
    // the second item as the reason (text, or none when null), or "Unsafe content detected"
    // when there is none. A "response" that is missing or not a non-empty list is logged at
    // error level ("Invalid safety response format from NeMo: <JSON text, or None>") and counts
    // as safe. `kwargs` are accepted and ignored.
    //
    // Fails, when awaited, with std::runtime_error "Guardrail engine is not initialized" when
    // the engine has no runner, with record::EncodingError when `content` is not valid UTF-8,
    // with record::ValidationError for a reason that is neither text nor null; a builder's and
    // the runner's errors reach the awaiter unchanged.
    coro::Task<std::optional<schema::GuardrailResult>> check_input(
        std::string content, kavo_core::Kwargs kwargs = {}) override;
    coro::Task<std::optional<schema::GuardrailResult>> check_output(
        std::string content, kavo_core::Kwargs kwargs = {}) override;

    // Checks a whole stream through a new FullStreamGuardrailAdapter on this engine: the source
    // is read to its end under the adapter's caps (the defaults, or "max_stream_buffer_bytes"
    // and "max_stream_buffer_chunks" in `kwargs`), the joined text is checked once, and every
    // chunk is released unchanged, or one terminal unsafe marker carries the reason. Nothing is
    // read before the first request. Throws std::bad_weak_ptr when the engine is not held by a
    // std::shared_ptr.
    coro::AsyncGenerator<schema::GuardrailStreamChunk> check_input_stream(
        coro::AsyncGenerator<std::string> chunks, kavo_core::Kwargs kwargs = {}) override;
    coro::AsyncGenerator<schema::GuardrailStreamChunk> check_output_stream(
        coro::AsyncGenerator<std::string> chunks, kavo_core::Kwargs kwargs = {}) override;

    // --- Construction steps ------------------------------------------------------------------

    // Raises the logger "nemoguardrails" to warning when its effective level is lower; a level
    // of warning or above is left alone.
    static void _configure_nemo_logging();

    // Registers the provider once per process: the flag is read without the lock, then again
    // under it, and set only when init_guardrails_provider_registration() succeeds, so a failed
    // registration is tried again by the next engine.
    static void _ensure_provider_registered();

  protected:
    // The base configuration, with the override of `nemo_kwargs` merged over it when present.
    ::rails::RailsConfig _build_rails_config() const;

    // Builds the rails configuration, the adapter (when an invoker is set) and the runner.
    void _initialize_internal();

    // The check behind both directions: the context message with the safety texts, then
    // `messages` (a list of {"role", "content"} mappings), through the rail `rail_name`, and
    // the verdict read from "response". The engine must outlive the task.
    coro::Task<std::optional<schema::GuardrailResult>> _run_nemo_safety_check(
        record::Json messages, std::string rail_name) const;

    // Process-wide registration state, shared by every engine class.
    static std::atomic<bool> _is_registered;
    static std::mutex _registration_lock;

    // Null only before _initialize_internal has built it, or when a derived engine clears it
    // (which it must not do while checks run).
    std::shared_ptr<const ::rails::LLMRails> rails_;

  private:
    coro::Task<std::optional<schema::GuardrailResult>> _check(
        std::shared_ptr<const GuardrailEngine> keep_alive, std::string content, bool input) const;

    std::shared_ptr<NemoGuardrailEngineConfig> config_;
};

}  // namespace kavo_guardrail::engine::nemo_engine

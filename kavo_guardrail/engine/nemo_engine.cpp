/*
 * Runs content checks through a rails runner. The engine constructor narrows the generic config to
 * NemoGuardrailEngineConfig, caps the verbosity of the "nemoguardrails" logger, registers the
 * provider once per process, then builds the rails config from the base path plus any nemo_kwargs
 * and creates the LLMRails runner. check_input and check_output wrap the content as chat messages
 * and prepend a context message holding the safety configs. They then run the matching rail and
 * turn the "response" output variable into a GuardrailResult. A process-wide Setup, guarded by its
 * mutex, lets ScopedNemoSetup swap the provider registrar and base config path for tests.
 */
#include "kavo_guardrail/engine/nemo_engine.hpp"

#include <functional>
#include <stdexcept>
#include <vector>

#include "kavo_guardrail/config/nemo_config/actions.hpp"
#include "kavo_guardrail/constants.hpp"
#include "kavo_guardrail/detail/module_logger.hpp"
#include "kavo_guardrail/detail/text_form.hpp"
#include "kavo_guardrail/engine/nemo_engine/test_setup.hpp"
#include "platform/rails/providers.hpp"
#include "platform/record/utf8.hpp"

namespace kavo_guardrail::engine::nemo_engine {
namespace {

using adapter::nemo_adapter::NeMoLMAdapter;
using exceptions::GuardrailEngineConfigError;
using exceptions::GuardrailEngineInitError;
using record::Json;
using schema::GuardrailResult;

constexpr std::string_view kModuleName = "kavo_guardrail.engine.nemo_engine";
constexpr std::string_view kConfigRecord = "NemoGuardrailEngineConfig";
constexpr std::string_view kNemoLogger = "nemoguardrails";
// Message of the runtime_error that both check paths throw when no runner was built.
constexpr char kNotInitialized[] = "Guardrail engine is not initialized";
// Between two errors of a chain, the cause above the error it caused.
constexpr std::string_view kCauseSeparator =
    "\nThe above exception was the direct cause of the following exception:\n\n";
// Causes rendered at most, as the logger's traceback does.
constexpr int kMaxCauses = 32;

// A function-local static, built once on first use with thread-safe initialization.
const kavo_guardrail::detail::ModuleLogger& module() noexcept {
    static const kavo_guardrail::detail::ModuleLogger instance(kModuleName);
    return instance;
}

// --- Test set-up ------------------------------------------------------------------------------

struct Setup {
    // Guards both members. Readers copy a value under the lock and use the copy after releasing
    // it.
    std::mutex mutex;
    // When empty, ::rails::register_provider is called directly.
    std::function<void(std::string, ::rails::ProviderFactory)> register_provider;
    // When empty, constants::NEMO_BASE_CONFIG_PATH is used.
    std::optional<std::string> base_config_path;
};

Setup& setup() {
    static Setup instance;
    return instance;
}

std::string base_config_path() {
    Setup& current = setup();
    std::lock_guard lock(current.mutex);
    // Returns a copy, so the path stays valid after the lock is released even if a ScopedNemoSetup
    // resets it.
    return current.base_config_path.value_or(constants::NEMO_BASE_CONFIG_PATH);
}

// Clears the process-wide registration flag for the test set-up. The flag is a protected member
// of the engine, which a class derived from it reaches like any derived engine; no such object
// is ever built.
struct RegistrationFlag final : NemoGuardrailEngine {
    RegistrationFlag() = delete;
    // Sequentially consistent store. After it, the next engine construction registers again
    // through whichever registrar is current.
    static void clear() noexcept { _is_registered.store(false); }
};

// --- Error chains -----------------------------------------------------------------------------

// "<type>: <text>" (the type alone for an empty text), with its line end.
std::string error_line(const std::exception& error) {
    // Names the dynamic type of the error, not the static std::exception.
    std::string line = kavo_core::type_name(typeid(error));
    if (const std::string_view what = error.what(); !what.empty()) {
        line += ": ";
        line += what;
    }
    line += '\n';
    return line;
}

std::exception_ptr cause_of(const std::exception& error) {
    // Only errors thrown through std::throw_with_nested carry a nested_exception. Any other error
    // has no cause, which ends the chain.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    return nested != nullptr ? nested->nested_ptr() : nullptr;
}

// The error's chain of causes, innermost first, then the error's own line.
std::string format_error_chain(const std::exception& error) {
    // Collected outermost first: the error, then its cause, then that cause's cause.
    std::vector<std::string> lines{error_line(error)};
    std::exception_ptr cause = cause_of(error);
    // Stops after kMaxCauses causes, so at most 33 lines are collected including the error's own.
    for (int depth = 0; cause && depth < kMaxCauses; ++depth) {
        try {
            std::rethrow_exception(cause);
        } catch (const std::exception& caught) {
            lines.push_back(error_line(caught));
            cause = cause_of(caught);
        } catch (...) {
            // A non-std exception carries no text or cause, so the chain ends here.
            lines.emplace_back("unknown exception\n");
            cause = nullptr;
        }
    }
    std::string out;
    // Reverse order puts the innermost cause first. For example, error E caused by C renders as
    // C's line, the separator, then E's line.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line != lines.rbegin()) {
            out += kCauseSeparator;
        }
        out += *line;
    }
    return out;
}

// --- Checks -----------------------------------------------------------------------------------

Json chat_message(std::string_view role, Json content) {
    Json message = Json::object();
    message["role"] = role;
    message["content"] = std::move(content);
    return message;
}

// The text form of a malformed answer in the error line: its JSON text, or None when absent.
std::string answer_text(const Json* answer) {
    // A missing response and a JSON null both render as None.
    return answer == nullptr || answer->is_null() ? "None"
                                                  : kavo_guardrail::detail::json_text(*answer);
}

// The verdict that the rails left in `output_data`.
GuardrailResult read_verdict(const Json& output_data) {
    const Json* response = nullptr;
    // When output_data is not truthy, response stays null and the verdict falls to the
    // malformed-response branch below.
    if (kavo_core::truthy(output_data)) {
        // Truthy data that is not a mapping throws, instead of being logged and treated as safe.
        if (!output_data.is_object()) {
            throw record::TypeError("the rails' output data must be a mapping, got " +
                                    std::string(output_data.type_name()));
        }
        response = record::find(output_data, "response");
    }
    // A missing, non-list or empty response is logged and counted as safe rather than raised.
    if (response == nullptr || !response->is_array() || response->empty()) {
        module().logger.error("Invalid safety response format from NeMo: {}",
                              answer_text(response));
        return GuardrailResult::safe();
    }
    // The first element decides. If it is truthy, the content is safe regardless of any later
    // elements.
    if (kavo_core::truthy(response->front())) {
        return GuardrailResult::safe();
    }
    // [false] gives the generic reason. [false, "x"] takes "x" as the reason through
    // optional_text_value.
    if (response->size() == 1) {
        return GuardrailResult::unsafe("Unsafe content detected");
    }
    return GuardrailResult::unsafe(
        record::optional_text_value((*response)[1], "GuardrailResult", "reason"));
}

std::shared_ptr<NemoGuardrailEngineConfig> nemo_config(
    std::shared_ptr<base_engine::BaseGuardrailEngineConfig> config) {
    // A null config also fails the cast and throws the same TypeError.
    auto derived = std::dynamic_pointer_cast<NemoGuardrailEngineConfig>(std::move(config));
    if (!derived) {
        throw record::TypeError("config must be a NemoGuardrailEngineConfig instance");
    }
    return derived;
}

}  // namespace

// Exposes the module's logger manager to callers outside this file.
const kavo_core::LoggerManager& manager() noexcept {
    return module().manager;
}

const kavo_core::Logger& logger() noexcept {
    return module().logger;
}

// --- NemoGuardrailEngineConfig ----------------------------------------------------------------

NemoGuardrailEngineConfig::NemoGuardrailEngineConfig(Fields fields)
    : BaseGuardrailEngineConfig(
          BaseGuardrailEngineConfig::Fields{.guardrail_mode = std::move(fields.guardrail_mode)},
          kConfigRecord),
      lm_invoker_(std::move(fields.lm_invoker)),
      fallback_lms_(fields.fallback_lms ? std::move(fields.fallback_lms)
                                        : std::make_shared<FallbackList>()),
      nemo_kwargs_(std::move(fields.nemo_kwargs)),
      content_safety_config_(std::move(fields.content_safety_config)),
      topic_safety_config_(std::move(fields.topic_safety_config)) {
    // fallback_lms_ is never null here, because a null list was replaced by an empty one. A null
    // entry fails with its index: [a, null] reports "item 1".
    for (std::size_t i = 0; i < fallback_lms_->size(); ++i) {
        if (!(*fallback_lms_)[i]) {
            throw record::ValidationError(
                std::string(kConfigRecord), "fallback_lms",
                "item " + std::to_string(i) + " must be a BaseLMInvoker, got None");
        }
    }
    // A JSON null counts as no kwargs.
    if (nemo_kwargs_ && nemo_kwargs_->is_null()) {
        nemo_kwargs_.reset();
    }
    if (nemo_kwargs_) {
        if (!nemo_kwargs_->is_object()) {
            throw record::ValidationError(
                std::string(kConfigRecord), "nemo_kwargs",
                "expected a mapping, got " + std::string(nemo_kwargs_->type_name()));
        }
        // Only the keys are checked as text. Values are checked only for their nesting depth
        // below.
        for (const auto& [key, value] : nemo_kwargs_->items()) {
            record::validate_text(kConfigRecord, "nemo_kwargs", std::string_view(key));
        }
        // The rails configuration built from it copies what it holds, and copies recurse.
        record::validate_nesting(kConfigRecord, "nemo_kwargs", *nemo_kwargs_);
    }
    if (!content_safety_config_ && !topic_safety_config_) {
        // The field name is empty because the rule spans two fields.
        throw record::ValidationError(std::string(kConfigRecord), "",
                                      "At least one of `content_safety_config` or "
                                      "`topic_safety_config` must be provided.");
    }
}

NemoGuardrailEngineConfig::Fields NemoGuardrailEngineConfig::_model_config_fields(
    const kavo_inference::ModelId& model_id, ModelConfigOptions options) {
    // The invoker is built before the Fields, and errors from build_lm_invoker propagate
    // unchanged.
    std::shared_ptr<kavo_inference::BaseLMInvoker> invoker =
        kavo_inference::build_lm_invoker(model_id, options.credentials, options.config);
    // A null list and an empty list both become a fresh empty list.
    std::shared_ptr<FallbackList> fallbacks = options.fallback_lms && !options.fallback_lms->empty()
                                                  ? std::move(options.fallback_lms)
                                                  : std::make_shared<FallbackList>();
    return Fields{
        .guardrail_mode = std::move(options.guardrail_mode),
        .lm_invoker = std::move(invoker),
        .fallback_lms = std::move(fallbacks),
        .nemo_kwargs = std::move(options.nemo_kwargs),
        .content_safety_config = std::move(options.content_safety_config),
        .topic_safety_config = std::move(options.topic_safety_config),
    };
}

// --- Module functions -------------------------------------------------------------------------

kavo_core::DebugInfo detail::nemo_debug_info(std::string_view class_name,
                                             const std::exception& error) {
    // The chain under "traceback" includes every nested cause that format_error_chain renders.
    return kavo_core::DebugInfo{
        {"class_name", std::string(class_name)},
        {"error_type", kavo_core::short_type_name(typeid(error))},
        {"original_message", std::string(error.what())},
        {"traceback", format_error_chain(error)},
    };
}

bool init_guardrails_provider_registration() {
    try {
        ::rails::ProviderFactory factory = [](std::string model, Json parameters) {
            return std::make_shared<NeMoLMAdapter>(
                NeMoLMAdapter::Options{.model = std::move(model), .kwargs = std::move(parameters)});
        };
        // The registrar is copied under the lock and called outside it. A registrar that touches
        // the set-up, for example through base_config_path(), then does not lock the same
        // std::mutex twice.
        std::function<void(std::string, ::rails::ProviderFactory)> register_provider;
        {
            Setup& current = setup();
            std::lock_guard lock(current.mutex);
            register_provider = current.register_provider;
        }
        if (register_provider) {
            register_provider(std::string(NeMoLMAdapter::kProviderName), std::move(factory));
        } else {
            ::rails::register_provider(std::string(NeMoLMAdapter::kProviderName),
                                       std::move(factory));
        }
        logger().info("Registered NeMo Guardrails provider: kavo_invoker");
        // Errors are logged, not rethrown. Returning false leaves the flag unset, so a later
        // construction retries the registration.
        return true;
    } catch (const std::exception& error) {
        logger().warning("Failed to register guardrails provider: {}", error.what());
        return false;
    }
}

// --- NemoGuardrailEngine ----------------------------------------------------------------------

std::atomic<bool> NemoGuardrailEngine::_is_registered{false};
// Serializes registration across threads that construct engines at the same time.
std::mutex NemoGuardrailEngine::_registration_lock;

NemoGuardrailEngine::NemoGuardrailEngine(
    std::shared_ptr<base_engine::BaseGuardrailEngineConfig> config)
    : config_(nemo_config(std::move(config))) {
    // Registration runs before _initialize_internal builds the runner.
    _configure_nemo_logging();
    _ensure_provider_registered();
    _initialize_internal();
}

void NemoGuardrailEngine::_configure_nemo_logging() {
    const kavo_core::Logger nemo_logger = kavo_core::LoggerManager().get_logger(kNemoLogger);
    // Only raises the level. A logger already at warning or stricter keeps its own level.
    if (nemo_logger.effective_level() < kavo_core::LogLevel::warning) {
        nemo_logger.set_level(kavo_core::LogLevel::warning);
    }
}

void NemoGuardrailEngine::_ensure_provider_registered() {
    // Double-checked locking: an acquire load on the fast path, then a relaxed recheck under the
    // mutex, which provides the ordering there.
    if (_is_registered.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard lock(_registration_lock);
    if (_is_registered.load(std::memory_order_relaxed)) {
        return;
    }
    if (init_guardrails_provider_registration()) {
        _is_registered.store(true, std::memory_order_release);
    }
}

::rails::RailsConfig NemoGuardrailEngine::_build_rails_config() const {
    ::rails::RailsConfig base;
    try {
        // Load errors are rethrown nested inside the GuardrailEngineConfigError that
        // resolve_nemo_error returns, so the original stays in the chain.
        base = ::rails::RailsConfig::from_path(base_config_path());
    } catch (const std::exception& error) {
        std::throw_with_nested(
            resolve_nemo_error<GuardrailEngineConfigError>(error, "Failed to create RailsConfig"));
    }
    const std::optional<kavo_core::Kwargs>& nemo_kwargs = config_->nemo_kwargs();
    if (!nemo_kwargs) {
        return base;
    }
    try {
        // The config built from nemo_kwargs is the left operand and base the right. The merge
        // rules belong to RailsConfig's operator+.
        return ::rails::RailsConfig::from_content(*nemo_kwargs) + base;
    } catch (const std::exception& error) {
        std::throw_with_nested(
            resolve_nemo_error<GuardrailEngineConfigError>(error, "Failed to merge RailsConfig"));
    }
}

void NemoGuardrailEngine::_initialize_internal() {
    // Built outside the try, so its config errors propagate as they are and are not rewrapped as
    // init errors.
    const ::rails::RailsConfig rails_config = _build_rails_config();
    try {
        // The runner resolves the actions that its flows execute when it is built.
        config::nemo_config::actions::register_self_check_actions();
        std::shared_ptr<::rails::LLMModel> model;
        // Without an invoker, model stays null and the runner is built with no model.
        if (const auto& invoker = config_->lm_invoker()) {
            model = std::make_shared<NeMoLMAdapter>(NeMoLMAdapter::Options{
                .model = invoker->model_id().to_string(),
                .lm_invoker = invoker,
                .fallback_lms = config_->fallback_lms(),
            });
        }
        // rails_ is assigned only on success. On failure, it keeps its previous value.
        rails_ = std::make_shared<const ::rails::LLMRails>(rails_config, std::move(model));
    } catch (const std::exception& error) {
        std::throw_with_nested(
            resolve_nemo_error<GuardrailEngineInitError>(error, "Failed to initialize LLMRails"));
    }
    logger().info("NeMo guardrails engine initialized");
}

coro::Task<std::optional<GuardrailResult>> NemoGuardrailEngine::check_input(
    std::string content, kavo_core::Kwargs /*kwargs*/) {
    // lock() yields null for an engine that is not shared-owned, so the check still runs but does
    // not keep the engine alive.
    return _check(weak_from_this().lock(), std::move(content), true);
}

coro::Task<std::optional<GuardrailResult>> NemoGuardrailEngine::check_output(
    std::string content, kavo_core::Kwargs /*kwargs*/) {
    return _check(weak_from_this().lock(), std::move(content), false);
}

coro::Task<std::optional<GuardrailResult>> NemoGuardrailEngine::_check(
    std::shared_ptr<const GuardrailEngine> keep_alive, std::string content, bool input) const {
    (void)keep_alive;  // held by the frame so that a shared-owned engine outlives the check
    if (!rails_) {
        throw std::runtime_error(kNotInitialized);
    }
    // Invalid UTF-8 is rejected before any message is built.
    if (!record::utf8::is_valid(content)) {
        throw record::EncodingError("content is not valid UTF-8 text");
    }
    Json messages = Json::array();
    if (input) {
        messages.push_back(chat_message("user", std::move(content)));
    } else {
        // An output check is sent as an empty user turn followed by the assistant turn holding the
        // content.
        messages.push_back(chat_message("user", ""));
        messages.push_back(chat_message("assistant", std::move(content)));
    }
    // Selects which rail's flows the runner executes: input or output.
    std::string rail_name(input ? "input" : "output");
    co_return co_await _run_nemo_safety_check(std::move(messages), std::move(rail_name));
}

coro::Task<std::optional<GuardrailResult>> NemoGuardrailEngine::_run_nemo_safety_check(
    Json messages, std::string rail_name) const {
    // The local shared_ptr keeps the runner alive across the co_await even if rails_ changes.
    const std::shared_ptr<const ::rails::LLMRails> runner = rails_;
    if (!runner) {
        throw std::runtime_error(kNotInitialized);
    }
    // Only the configured safety configs are included, and the config constructor guarantees at
    // least one.
    Json safety_context = Json::object();
    if (const auto& topic = config_->topic_safety_config()) {
        safety_context["topic_safety"] = topic->get_string();
    }
    if (const auto& content = config_->content_safety_config()) {
        safety_context["content_safety"] = content->get_string();
    }
    Json context_content = Json::object();
    context_content["safety_context"] = std::move(safety_context);

    Json full_messages = Json::array();
    // The context message comes first, followed by the chat turns in their original order.
    full_messages.push_back(chat_message("context", std::move(context_content)));
    for (Json& message : messages) {
        full_messages.push_back(std::move(message));
    }
    Json options = Json::object();
    options["rails"] = Json::array({std::move(rail_name)});
    // Asks the runner to return the "response" variable that read_verdict reads.
    options["output_vars"] = Json::array({"response"});

    const ::rails::GenerationResponse result =
        co_await runner->generate_async(std::move(full_messages), std::move(options));
    co_return read_verdict(result.output_data);
}

coro::AsyncGenerator<schema::GuardrailStreamChunk> NemoGuardrailEngine::check_input_stream(
    coro::AsyncGenerator<std::string> chunks, kavo_core::Kwargs kwargs) {
    // shared_from_this throws std::bad_weak_ptr when the engine is not owned by a shared_ptr.
    return base_engine::FullStreamGuardrailAdapter(shared_from_this())
        .check_input_stream(std::move(chunks), std::move(kwargs));
}

coro::AsyncGenerator<schema::GuardrailStreamChunk> NemoGuardrailEngine::check_output_stream(
    coro::AsyncGenerator<std::string> chunks, kavo_core::Kwargs kwargs) {
    return base_engine::FullStreamGuardrailAdapter(shared_from_this())
        .check_output_stream(std::move(chunks), std::move(kwargs));
}

// --- Test set-up ------------------------------------------------------------------------------

namespace detail::testing {

ScopedNemoSetup::ScopedNemoSetup(Options options) {
    Setup& current = setup();
    std::lock_guard lock(current.mutex);
    current.register_provider = std::move(options.register_provider);
    current.base_config_path = std::move(options.base_config_path);
    // Clearing the flag makes the next engine register through the registrar installed here.
    RegistrationFlag::clear();
}

ScopedNemoSetup::~ScopedNemoSetup() {
    Setup& current = setup();
    std::lock_guard lock(current.mutex);
    // Restores the defaults, the real register_provider and the constant path, then clears the
    // flag so later engines register through the real registrar.
    current.register_provider = nullptr;
    current.base_config_path.reset();
    RegistrationFlag::clear();
}

}  // namespace detail::testing

}  // namespace kavo_guardrail::engine::nemo_engine

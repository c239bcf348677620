/*
 * Runs host content through an ordered list of guardrail engines and folds their verdicts into one
 * result. The engines come from a constructor or, on the first check, from a default DM engine
 * built under a lock. check_content validates the content, applies the empty-content policy, then
 * runs each engine in turn. The first unsafe verdict ends the check, and safe verdicts are merged.
 * A failure is logged, then rethrown, turned into an unsafe result or skipped, as
 * raise_on_exceptions and error_conservative decide. _run is the mapping entry point that routes a
 * string or a mapping to the matching check_content overload.
 */
#include "kavo_guardrail/guardrail_manager.hpp"

#include <typeinfo>

#include "kavo_guardrail/engine/dm_engine.hpp"
#include "kavo_guardrail/guardrail_manager/invoker_error.hpp"
#include "platform/kavo_core/utils.hpp"
#include "platform/record/record.hpp"
#include "platform/record/utf8.hpp"

namespace kavo_guardrail::guardrail_manager {
namespace {

using constants::GuardrailConstants;
using constants::GuardrailMode;
using schema::GuardrailInput;
using schema::GuardrailResult;

const kavo_core::LoggerManager manager;
const kavo_core::Logger logger = manager.get_logger("kavo_guardrail.guardrail_manager");

constexpr std::string_view kContentTypeError = "Content must be a string or GuardrailInput. Got: ";
constexpr std::string_view kEngineTypeError =
    "engine must be a GuardrailEngine or a list of GuardrailEngine";

// A side counts as empty when it is absent or is the empty string.
bool is_empty(const std::optional<std::string>& side) noexcept {
    return !side || side->empty();
}

// The type name that messages give for a value of this JSON type.
std::string printed_type(const kavo_core::Kwargs& value) {
    using Type = kavo_core::Kwargs::value_t;
    switch (value.type()) {
        case Type::boolean:
            return "<class 'bool'>";
        case Type::number_integer:
        case Type::number_unsigned:
            return "<class 'int'>";
        case Type::number_float:
            return "<class 'float'>";
        case Type::string:
            return "<class 'str'>";
        case Type::array:
            return "<class 'list'>";
        case Type::object:
            return "<class 'dict'>";
        case Type::binary:
            return "<class 'bytes'>";
        case Type::null:
        case Type::discarded:
            break;
    }
    // Reached only for null and discarded, which break out of the switch; every other type returns
    // inside it.
    return "<class 'NoneType'>";
}

// The class name an engine is logged under; "nullptr" for a null entry of the list.
std::string engine_class_name(const GuardrailManager::EnginePtr& engine) {
    if (!engine) {
        return "nullptr";
    }
    // Binding the engine to a reference makes typeid report its most-derived class rather than the
    // pointer's static type.
    const auto& held = *engine;
    return kavo_core::short_type_name(typeid(held));
}

// INPUT_ONLY and BOTH check input; OUTPUT_ONLY and DISABLED do not.
bool checks_input(GuardrailMode mode) noexcept {
    return mode == GuardrailMode::INPUT_ONLY || mode == GuardrailMode::BOTH;
}

bool checks_output(GuardrailMode mode) noexcept {
    return mode == GuardrailMode::OUTPUT_ONLY || mode == GuardrailMode::BOTH;
}

}  // namespace

GuardrailManager::GuardrailManager(GuardrailManagerOptions options) {
    apply_options(std::move(options));
}

// A null engine throws TypeError before any option is applied; a valid one is wrapped in a new
// one-element list.
GuardrailManager::GuardrailManager(EnginePtr engine, GuardrailManagerOptions options) {
    if (!engine) {
        throw record::TypeError(std::string(kEngineTypeError));
    }
    _engines = std::make_shared<EngineList>(EngineList{std::move(engine)});
    apply_options(std::move(options));
}

// The caller's list is shared, not copied, and is checked here for emptiness and null entries only
// once, at construction.
GuardrailManager::GuardrailManager(std::shared_ptr<EngineList> engines,
                                   GuardrailManagerOptions options) {
    if (!engines) {
        throw record::TypeError(std::string(kEngineTypeError));
    }
    if (engines->empty()) {
        throw std::invalid_argument("engine cannot be an empty list.");
    }
    for (const EnginePtr& item : *engines) {
        if (!item) {
            throw record::TypeError("All items in engine list must be a GuardrailEngine.");
        }
    }
    _engines = std::move(engines);
    apply_options(std::move(options));
}

void GuardrailManager::apply_options(GuardrailManagerOptions options) {
    empty_content_safe =
        options.empty_content_safe.value_or(GuardrailConstants::DEFAULT_EMPTY_CONTENT_SAFE);
    error_conservative =
        options.error_conservative.value_or(GuardrailConstants::DEFAULT_ERROR_CONSERVATIVE);

    // An absent raise_on_exceptions takes the defaults; a given one, even an empty one, replaces
    // them, and every entry must name an error class.
    std::vector<ExceptionMatcher> classes;
    if (options.raise_on_exceptions) {
        classes = std::move(*options.raise_on_exceptions);
    } else {
        classes.assign(GuardrailConstants::DEFAULT_RAISE_ON_EXCEPTIONS.begin(),
                       GuardrailConstants::DEFAULT_RAISE_ON_EXCEPTIONS.end());
    }
    for (const ExceptionMatcher& item : classes) {
        if (!item.is_error_class()) {
            throw record::TypeError(
                "All items in raise_on_exceptions must be Exception subclasses.");
        }
    }
    raise_on_exceptions = std::move(classes);

    // Unwraps each cap to its plain value; an absent cap stays absent so that
    // _validate_buffer_limits applies the default.
    const auto cap =
        [](const std::optional<StreamBufferCap>& value) -> std::optional<std::int64_t> {
        if (!value) {
            return std::nullopt;
        }
        return value->value();
    };
    const auto [bytes, chunks] = _validate_buffer_limits(cap(options.max_stream_buffer_bytes),
                                                         cap(options.max_stream_buffer_chunks));
    max_stream_buffer_bytes = bytes;
    max_stream_buffer_chunks = chunks;
}

// Absent caps take the package defaults, and then any cap of zero or less throws. For example,
// bytes absent and chunks 5 give {DEFAULT_MAX_STREAM_BUFFER_BYTES, 5}, and chunks 0 throws.
std::pair<std::int64_t, std::int64_t> GuardrailManager::_validate_buffer_limits(
    std::optional<std::int64_t> max_stream_buffer_bytes,
    std::optional<std::int64_t> max_stream_buffer_chunks) {
    const std::int64_t bytes =
        max_stream_buffer_bytes.value_or(constants::DEFAULT_MAX_STREAM_BUFFER_BYTES);
    const std::int64_t chunks =
        max_stream_buffer_chunks.value_or(constants::DEFAULT_MAX_STREAM_BUFFER_CHUNKS);
    if (bytes <= 0) {
        throw std::invalid_argument("max_stream_buffer_bytes must be a positive integer.");
    }
    if (chunks <= 0) {
        throw std::invalid_argument("max_stream_buffer_chunks must be a positive integer.");
    }
    return {bytes, chunks};
}

std::shared_ptr<GuardrailManager::EngineList> GuardrailManager::engines() {
    // The lock makes concurrent first checks build the default engine only once; the returned
    // pointer keeps the list alive for the caller.
    std::lock_guard lock(engines_mutex_);
    if (!_engines) {
        EnginePtr built = _default_engine();
        // A null engine from the factory throws, and _engines stays null, so the next call tries
        // to build it again.
        if (!built) {
            throw record::TypeError("The default engine factory returned no engine.");
        }
        _engines = std::make_shared<EngineList>(EngineList{std::move(built)});
    }
    return _engines;
}

GuardrailManager::EnginePtr GuardrailManager::_default_engine() const {
    using engine::dm_engine::DMGuardrailEngine;
    using engine::dm_engine::DMGuardrailEngineConfig;
    return DMGuardrailEngine::from_config<DMGuardrailEngine>(
        std::string(engine::dm_engine::DEFAULT_DM_MODEL_ID), DMGuardrailEngineConfig());
}

bool GuardrailManager::matches_raise_on_exceptions(
    const std::exception_ptr& failure) const noexcept {
    // The first matcher that accepts the failure decides; an empty list matches nothing.
    for (const ExceptionMatcher& item : raise_on_exceptions) {
        if (item.matches(failure)) {
            return true;
        }
    }
    return false;
}

coro::Task<GuardrailResult> GuardrailManager::check_content(
    std::string content, std::optional<kavo_core::Kwargs> engine_kwargs) {
    // Invalid UTF-8 throws invalid_argument, with a message ending in "<class 'bytes'>".
    if (!record::utf8::is_valid(content)) {
        // Bytes that are not UTF-8 are not text.
        throw std::invalid_argument(std::string(kContentTypeError) + "<class 'bytes'>");
    }
    // Built before the await: see "GCC 12 pitfalls" in docs/architecture.md.
    GuardrailInput input(GuardrailInput::Fields{.input = std::move(content)});
    co_return co_await check_content(std::move(input), std::move(engine_kwargs));
}

coro::Task<GuardrailResult> GuardrailManager::check_content(
    GuardrailInput content, std::optional<kavo_core::Kwargs> engine_kwargs) {
    if (engine_kwargs) {
        // Every engine gets a copy, and copies recurse.
        kavo_core::check_kwargs_nesting(*engine_kwargs);
    }
    // The empty-content policy applies only when both sides are empty; a single non-empty side
    // goes on to the engines.
    if (is_empty(content.input()) && is_empty(content.output())) {
        if (empty_content_safe) {
            co_return GuardrailResult::safe();
        }
        co_return GuardrailResult::unsafe("Empty content not allowed");
    }

    GuardrailResult result = GuardrailResult::safe();
    // Absent or non-truthy kwargs are replaced by an empty object, so every engine receives a
    // mapping.
    kavo_core::Kwargs kwargs = engine_kwargs && kavo_core::truthy(*engine_kwargs)
                                   ? std::move(*engine_kwargs)
                                   : kavo_core::Kwargs::object();

    // Failures that are not std::exception (forced unwinding among them) are not caught here:
    // they pass through untouched.
    std::exception_ptr failure;
    std::shared_ptr<EngineList> engine_list;
    // A failure to build the engines goes through the same error policy as an engine failure, with
    // one message used as both the log line and the reason.
    try {
        engine_list = engines();
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        // Invoker errors bypass the policy and always propagate unchanged.
        if (detail::is_invoker_error(failure)) {
            std::rethrow_exception(failure);
        }
        const std::string message =
            "Error initializing guardrail engines: " + kavo_core::failure_text(failure);
        std::optional<GuardrailResult> verdict = _handle_engine_error(failure, message, message);
        // When the policy gives no verdict, the check returns the initial safe result.
        co_return verdict ? std::move(*verdict) : std::move(result);
    }

    // By index, reading the size afresh: the list is the host's and no iterator into it is held
    // across an await. Each engine is held by its own pointer while it runs.
    for (std::size_t index = 0; index < engine_list->size(); ++index) {
        // The pointer is copied so that the engine stays alive across the await, whatever happens
        // to the list.
        EnginePtr engine = (*engine_list)[index];
        std::optional<GuardrailResult> verdict;
        try {
            verdict = co_await _run_engine(engine, content, kwargs);
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        if (failure) {
            if (detail::is_invoker_error(failure)) {
                std::rethrow_exception(failure);
            }
            const std::string text = kavo_core::failure_text(failure);
            std::optional<GuardrailResult> policy =
                _handle_engine_error(failure,
                                     "Error checking content with guardrails engine " +
                                         engine_class_name(engine) + ": " + text,
                                     "Error checking content: " + text);
            // A policy verdict ends the whole check; without one, this engine is skipped and the
            // next one runs.
            if (policy) {
                co_return std::move(*policy);
            }
            // Cleared so that the next engine does not inherit this engine's failure and get
            // handled as failed too.
            failure = nullptr;
            continue;
        }
        // No verdict means the engine is disabled or had nothing to check, and the merged result
        // stays as it is.
        if (!verdict) {
            continue;
        }
        // The first unsafe verdict is returned at once, and later engines do not run.
        if (!verdict->is_safe()) {
            co_return std::move(*verdict);
        }
        result = _merge_safe_result(result, *verdict);
    }
    co_return result;
}

coro::Task<std::optional<GuardrailResult>> GuardrailManager::_run_engine(
    EnginePtr engine, GuardrailInput content, kavo_core::Kwargs engine_kwargs) {
    if (!engine) {
        throw record::TypeError("The engine list holds a null engine.");
    }
    // Disabled engines give no verdict and are never called.
    if (engine->config().guardrail_mode() == GuardrailMode::DISABLED) {
        co_return std::nullopt;
    }
    std::optional<GuardrailResult> result;
    if (checks_input(engine->config().guardrail_mode()) && !is_empty(content.input())) {
        // A "content" key would give the text twice.
        kavo_core::check_kwargs(engine_kwargs, {GuardrailConstants::CONTENT_KEY});
        result = co_await engine->check_input(*content.input(), engine_kwargs);
    }
    // Output is checked only when input gave no verdict or a safe one. For example, a BOTH engine
    // with an unsafe input verdict returns it without checking the output.
    if (checks_output(engine->config().guardrail_mode()) && !is_empty(content.output()) &&
        (!result || result->is_safe())) {
        kavo_core::check_kwargs(engine_kwargs, {GuardrailConstants::CONTENT_KEY});
        // The output verdict replaces the safe input verdict.
        result = co_await engine->check_output(*content.output(), engine_kwargs);
    }
    co_return result;
}

std::optional<GuardrailResult> GuardrailManager::_handle_engine_error(
    const std::exception_ptr& error, const std::string& log_message, const std::string& reason) {
    // Rethrown and caught here so that the log line carries it as the failure being handled.
    try {
        // The failure is rethrown and caught so that exc_info logs it; a bare throw then rethrows
        // that same failure when raise_on_exceptions matches.
        std::rethrow_exception(error);
    } catch (...) {
        logger.error(log_message, {.exc_info = true});
        if (matches_raise_on_exceptions(error)) {
            throw;
        }
    }
    // With error_conservative, the failure becomes unsafe with the given reason; otherwise nullopt
    // tells the caller to skip the engine.
    if (error_conservative) {
        return GuardrailResult::unsafe(reason);
    }
    return std::nullopt;
}

GuardrailResult GuardrailManager::_merge_safe_result(const GuardrailResult& current,
                                                     const GuardrailResult& latest) const {
    // The latest filtered content wins when it has one, and the earlier one is kept otherwise. For
    // example, "a" then none gives "a", and "a" then "b" gives "b". The score is always the latest
    // engine's.
    std::optional<std::string> filtered_content =
        latest.filtered_content() ? latest.filtered_content() : current.filtered_content();
    return GuardrailResult::safe(
        {.filtered_content = std::move(filtered_content), .score = latest.score()});
}

coro::Task<GuardrailResult> GuardrailManager::_run(kavo_core::Kwargs kwargs) {
    // A non-object kwargs or a missing content key both throw "Content is required".
    const kavo_core::Kwargs* content =
        kwargs.is_object() ? record::find(kwargs, GuardrailConstants::CONTENT_KEY) : nullptr;
    if (content == nullptr) {
        throw std::invalid_argument("Content is required");
    }
    std::optional<kavo_core::Kwargs> engine_kwargs;
    // A null engine_kwargs counts as absent; any other non-mapping throws TypeError naming its
    // type, such as "<class 'list'>".
    if (const auto given = kwargs.find(GuardrailConstants::ENGINE_KWARGS_KEY);
        given != kwargs.end() && !given->is_null()) {
        if (!given->is_object()) {
            throw record::TypeError("engine_kwargs must be a mapping. Got: " +
                                    printed_type(*given));
        }
        engine_kwargs = std::move(*given);  // taken, not copied: it may nest deep
    }
    // Text goes through the string overload, which checks its UTF-8; a mapping is parsed as a
    // GuardrailInput.
    if (content->is_string()) {
        std::string text = content->get<std::string>();
        co_return co_await check_content(std::move(text), std::move(engine_kwargs));
    }
    if (content->is_object()) {
        GuardrailInput input = GuardrailInput::from_dict(*content);
        co_return co_await check_content(std::move(input), std::move(engine_kwargs));
    }
    // Any other content type, null included, throws with its printed type, such as "<class
    // 'int'>".
    throw std::invalid_argument(std::string(kContentTypeError) + printed_type(*content));
}

}  // namespace kavo_guardrail::guardrail_manager

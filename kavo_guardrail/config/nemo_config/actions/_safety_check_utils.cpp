#include "kavo_guardrail/config/nemo_config/actions/_safety_check_utils.hpp"

#include <exception>
#include <stdexcept>

#include "platform/json/json_writer.hpp"
#include "platform/kavo_core/kwargs.hpp"
#include "platform/rails/llm_call.hpp"

namespace kavo_guardrail::config::nemo_config::actions::safety_check_utils {

using record::Json;

namespace {

constexpr std::string_view kModuleName =
    "kavo_guardrail.config.nemo_config.actions._safety_check_utils";

std::string_view log_key(const std::string& key) {
    for (const auto& [answer_key, log_name] : detail::SAFETY_LOG_KEY_ALIASES) {
        if (key == answer_key) {
            return log_name;
        }
    }
    return key;
}

// The text of a log line for a value: text as it is, anything else as JSON text (with U+FFFD
// for bytes that are not UTF-8, which the writer refuses).
std::string text_form(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    try {
        return json_writer::dumps(value, {.ensure_ascii = false});
    } catch (const std::exception&) {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

}  // namespace

namespace detail {

const Json& action_context(const std::optional<Json>& context) {
    static const Json empty = Json::object();
    if (!context || context->is_null()) {
        return empty;
    }
    if (!context->is_object()) {
        throw record::TypeError("the context of an action must be a mapping");
    }
    return *context;
}

Json context_entry(const Json& context, std::string_view key) {
    const auto found = context.find(key);
    return found != context.end() ? *found : Json();
}

Json prompt_variables(Json own, const Json& context) {
    const auto safety_context = context.find("safety_context");
    if (safety_context != context.end()) {
        if (!safety_context->is_object()) {
            throw record::TypeError("the context entry 'safety_context' must be a mapping");
        }
        for (const auto& [name, value] : safety_context->items()) {
            own[name] = value;
        }
    }
    return own;
}

Json pass() {
    Json result = Json::array();
    result.push_back(true);
    return result;
}

}  // namespace detail

const kavo_core::Logger& _logger() noexcept {
    static const kavo_core::Logger logger = kavo_core::LoggerManager().get_logger(kModuleName);
    return logger;
}

Json _normalize_safety_response_for_logging(const Json& response) {
    try {
        const Json parsed = response.is_string()
                                ? Json::parse(response.get_ref<const std::string&>(), nullptr,
                                              /*allow_exceptions=*/false)
                                : response;
        if (!parsed.is_object()) {
            return response;
        }
        Json renamed = Json::object();
        for (const auto& [key, value] : parsed.items()) {
            renamed[std::string(log_key(key))] = value;
        }
        return json_writer::dumps(renamed, {.ensure_ascii = false});
    } catch (...) {
        return response;
    }
}

coro::Task<Json> execute_nemo_safety_check(
    std::shared_ptr<const rails::LLMTaskManager> llm_task_manager,
    std::shared_ptr<rails::LLMModel> llm, rails::Task task, Json prompt_context,
    std::string log_label) {
    if (!llm_task_manager) {
        throw record::TypeError("execute_nemo_safety_check() needs an llm_task_manager");
    }
    std::string failure;
    try {
        rails::Prompt prompt = llm_task_manager->render_task_prompt(task, prompt_context);
        rails::StopSequences stop = llm_task_manager->get_stop_tokens(task);
        rails::llm_call_info_var.set(
            rails::LLMCallInfo{.task = std::string(rails::to_string(task))});
        const std::string answer =
            co_await rails::llm_call(std::move(llm), std::move(prompt), std::move(stop));
        _logger().info(text_form(_normalize_safety_response_for_logging(answer)));
        const Json parsed = llm_task_manager->has_output_parser(task)
                                ? llm_task_manager->parse_task_output(task, answer)
                                : llm_task_manager->parse_task_output(
                                      task, answer, std::string(rails::IS_CONTENT_SAFE));
        if (!parsed.is_array() || parsed.empty()) {
            throw std::runtime_error("the parsed answer holds no safety flag");
        }
        Json result = Json::array();
        result.push_back(parsed[0]);
        // A false flag keeps its reason when the parser gave one; without one it stands alone,
        // which still reads as unsafe.
        if (!kavo_core::truthy(parsed[0]) && parsed.size() > 1) {
            result.push_back(parsed[1]);
        }
        co_return result;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    _logger().warning("{} safety check failed, skipping check (fail open): {}", log_label, failure);
    co_return detail::pass();
}

}  // namespace kavo_guardrail::config::nemo_config::actions::safety_check_utils

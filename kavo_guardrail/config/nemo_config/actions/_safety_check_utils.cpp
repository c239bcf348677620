#include "kavo_guardrail/config/nemo_config/actions/_safety_check_utils.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kavo_guardrail/detail/text_form.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/kavo_core/kwargs.hpp"
#include "platform/rails/llm_call.hpp"

namespace kavo_guardrail::config::nemo_config::actions::safety_check_utils {

using record::Json;

namespace {

constexpr std::string_view kModuleName =
    "kavo_guardrail.config.nemo_config.actions._safety_check_utils";

// The index in SAFETY_LOG_KEY_ALIASES of the log name that `key` is written under: its own when
// it is an answer key of the table or already that log name; none for any other key.
std::optional<std::size_t> log_name_index(std::string_view key) {
    for (std::size_t i = 0; i < detail::SAFETY_LOG_KEY_ALIASES.size(); ++i) {
        const auto& [answer_key, log_name] = detail::SAFETY_LOG_KEY_ALIASES[i];
        if (key == answer_key || key == log_name) {
            return i;
        }
    }
    return std::nullopt;
}

// The JSON text of the mapping `answer` with its top-level keys renamed for the log, a key given
// twice keeping its first place and its last value, and lists and mappings nested more than
// record::kMaxNesting levels deep elided. Each value is written where it stands, none is copied:
// an answer may nest far deeper than a copy, which recurses, could go. Throws
// std::invalid_argument when the mapping has no JSON text.
std::string renamed_for_log(const Json& answer) {
    constexpr json_writer::DumpOptions kKeyOptions{.ensure_ascii = false};
    // The values stand inside the mapping: one level less for them.
    constexpr json_writer::DumpOptions kValueOptions{.ensure_ascii = false,
                                                     .max_depth = record::kMaxNesting - 1};
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    std::vector<std::pair<std::string_view, const Json*>> members;
    members.reserve(answer.size());
    // Where each log name of the table stands among the members. The answer's own keys are
    // distinct, so only these names can meet twice.
    std::array<std::size_t, detail::SAFETY_LOG_KEY_ALIASES.size()> placed;
    placed.fill(kNone);
    for (const auto& [key, value] : answer.items()) {
        const std::optional<std::size_t> index = log_name_index(key);
        if (!index) {
            members.emplace_back(key, &value);
        } else if (placed[*index] != kNone) {
            members[placed[*index]].second = &value;
        } else {
            placed[*index] = members.size();
            members.emplace_back(detail::SAFETY_LOG_KEY_ALIASES[*index].second, &value);
        }
    }
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
        out += i == 0 ? "" : ", ";
        out += json_writer::dumps(Json(std::string(members[i].first)), kKeyOptions);
        out += ": ";
        out += json_writer::dumps(*members[i].second, kValueOptions);
    }
    out += '}';
    return out;
}

// The information line for a normalised answer: text as it is, any other value in its bounded
// JSON text.
std::string log_line(const Json& normalised) {
    return normalised.is_string() ? normalised.get<std::string>()
                                  : kavo_guardrail::detail::json_text(normalised,
                                                                      /*ensure_ascii=*/false);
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
    // Its entries are copied into the prompt variables, and copies recurse.
    if (record::nested_deeper_than(*context)) {
        throw std::invalid_argument("the context of an action is " + record::nested_too_deep());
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

Json _normalize_safety_response_for_logging(Json response) {
    try {
        if (!response.is_string()) {
            return response.is_object() ? Json(renamed_for_log(response)) : std::move(response);
        }
        // Read only as deep as the line shows: a text read whole may nest deeper than the
        // reading itself, which copies, could go.
        const Json parsed = record::parse_bounded(response.get_ref<const std::string&>());
        if (parsed.is_object()) {
            return renamed_for_log(parsed);
        }
    } catch (...) {
    }
    return response;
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
        _logger().info(log_line(_normalize_safety_response_for_logging(answer)));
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

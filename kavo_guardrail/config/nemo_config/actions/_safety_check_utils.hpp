#pragma once

// The check that both self-check actions share: render the task's prompt, ask the model, log
// its answer, parse it and answer with a self-check result. The check fails open: whatever goes
// wrong inside it is logged as a warning and answered as a pass. Private to the library: it is
// not installed.
//
// A self-check result is a JSON list: [flag] when the flag that the output parser gave tests
// true, [flag, reason] when it tests false (the flag exactly as the parser gave it), and [true]
// for an empty text and for any failure of the check.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kavo_guardrail/export.hpp"
#include "platform/coro/task.hpp"
#include "platform/kavo_core/utils.hpp"
#include "platform/rails/llm_model.hpp"
#include "platform/rails/task.hpp"
#include "platform/rails/task_manager.hpp"
#include "platform/record/record.hpp"

namespace kavo_guardrail::config::nemo_config::actions::safety_check_utils {

namespace detail {

// Key names that a model's safety answer may carry, and the names the log line writes instead.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3>
    SAFETY_LOG_KEY_ALIASES{{
        {"User Safety", "user_safety"},
        {"Response Safety", "response_safety"},
        {"Safety Categories", "safety_categories"},
    }};

// The context that an action received, as a mapping: absent (or null) reads as an empty one.
// Throws record::TypeError for any other value that is not a mapping, and std::invalid_argument
// for a mapping that nests lists and mappings more than record::kMaxNesting levels deep.
const record::Json& action_context(const std::optional<record::Json>& context);

// The entry `key` of an action's context; null when it is missing.
record::Json context_entry(const record::Json& context, std::string_view key);

// The prompt variables: `own` (a mapping), then every entry of the context's "safety_context"
// (a mapping when present), a later entry replacing an earlier one of the same name in its
// place. Throws record::TypeError when "safety_context" is present and not a mapping.
record::Json prompt_variables(record::Json own, const record::Json& context);

// The self-check result of a text that needs no check: [true].
record::Json pass();

}  // namespace detail

// The module's logger, "kavo_guardrail.config.nemo_config.actions._safety_check_utils": one
// information line per model answer, one warning per failed check.
const kavo_core::Logger& _logger() noexcept;

// The answer as the information line shows it: a text holding a JSON object comes back as that
// object written anew (the keys of SAFETY_LOG_KEY_ALIASES at the top level renamed; a key given
// twice keeps its first position and its last value; non-ASCII characters written as they are;
// ", " and ": " as separators; lists and mappings nested more than record::kMaxNesting levels
// deep written as [...] and {...}); a JSON object value is written the same way. Anything else
// (a text that is not JSON or holds no object, a value that is not an object, an object that
// cannot be written) comes back unchanged. Never throws; the result serves the log line only.
// Takes the answer by value and copies nothing of it: an answer may nest deeper than a copy,
// which recurses, could go.
KAVO_GUARDRAIL_TESTING_API record::Json _normalize_safety_response_for_logging(
    record::Json response);

// Renders the prompt of `task` from `prompt_context`, calls `llm` through the rails model call
// (after setting the call information to the task), logs the normalised answer at information
// level, parses the answer (with the task's output parser, else with "is_content_safe") and
// returns the self-check result. Any failure of these steps gives the warning
// "<log_label> safety check failed, skipping check (fail open): <error text>" and [true].
// Throws record::TypeError, before doing anything, only when `llm_task_manager` is null.
coro::Task<record::Json> execute_nemo_safety_check(
    std::shared_ptr<const rails::LLMTaskManager> llm_task_manager,
    std::shared_ptr<rails::LLMModel> llm, rails::Task task, record::Json prompt_context,
    std::string log_label);

}  // namespace kavo_guardrail::config::nemo_config::actions::safety_check_utils

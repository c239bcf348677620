#pragma once

// The input self-check action `self_check_input` (task self_check_input): may the user's
// message pass? Registered with the rails runner as a system action by
// register_self_check_actions().

#include <memory>
#include <optional>

#include "kavo_guardrail/export.hpp"
#include "platform/coro/task.hpp"
#include "platform/kavo_core/kwargs.hpp"
#include "platform/rails/llm_model.hpp"
#include "platform/rails/task_manager.hpp"
#include "platform/record/record.hpp"

namespace kavo_guardrail::config::nemo_config::actions::check_input_safety {

// Checks the context's "user_message" with the prompt variables "user_input" (the message) and
// every entry of the context's "safety_context", and answers with a self-check result: [true] at
// once, without a model call, when the message is missing or tests false. An absent context
// reads as an empty mapping; `kwargs` are ignored. Throws record::TypeError when the context or
// its "safety_context" is not a mapping; every other failure is the shared check's (fail open).
KAVO_GUARDRAIL_API coro::Task<record::Json> self_check_input(
    std::shared_ptr<const rails::LLMTaskManager> llm_task_manager,
    std::optional<record::Json> context = std::nullopt,
    std::shared_ptr<rails::LLMModel> llm = nullptr, kavo_core::Kwargs kwargs = {});

}  // namespace kavo_guardrail::config::nemo_config::actions::check_input_safety

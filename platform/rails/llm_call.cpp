/*
 * Runs one model call on behalf of an action. It refuses a null model, writes debug lines naming
 * the task from the current context's call information, awaits the model's generate_async with
 * empty run-time parameters, and returns only the answer's text, so any usage counts are dropped.
 */
#include "platform/rails/llm_call.hpp"

#include <utility>

#include "platform/kavo_core/utils.hpp"
#include "platform/rails/errors.hpp"

namespace rails {

constinit const coro::ContextVar<LLMCallInfo> llm_call_info_var{"llm_call_info"};

namespace {

// Built once, on first use, and shared by every later call.
const kavo_core::Logger& logger() noexcept {
    static const kavo_core::Logger instance =
        kavo_core::LoggerManager().get_logger("nemoguardrails.llm_call");
    return instance;
}

// "task 'self_check_input'", or "no task" when the call information names none.
std::string task_label() {
    const std::optional<LLMCallInfo> info = llm_call_info_var.get();
    return info && info->task ? "task '" + *info->task + "'" : std::string("no task");
}

}  // namespace

coro::Task<std::string> llm_call(std::shared_ptr<LLMModel> llm, Prompt prompt, StopSequences stop) {
    if (!llm) {
        throw RailsError("llm_call needs a language model, and none was given");
    }
    // The level is checked first so that task_label, which reads the context variable and builds a
    // string, runs only when debug lines are written.
    if (logger().is_enabled_for(kavo_core::LogLevel::debug)) {
        logger().debug("Calling the model for {}", task_label());
    }
    LLMResponse response =
        co_await llm->generate_async(std::move(prompt), std::move(stop), kavo_core::Kwargs{});
    if (logger().is_enabled_for(kavo_core::LogLevel::debug)) {
        logger().debug("The model answered for {} ({} bytes)", task_label(),
                       response.content.size());
    }
    co_return std::move(response.content);
}

}  // namespace rails

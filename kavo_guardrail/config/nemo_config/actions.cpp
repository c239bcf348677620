/*
 * Registers the two self-check functions as system actions in the rails runner's process-wide
 * registry. Each function is wrapped in a lambda that adapts the runner's action parameters to the
 * check's signature, and registration runs once per process.
 */
#include "kavo_guardrail/config/nemo_config/actions.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "kavo_guardrail/config/nemo_config/actions/check_input_safety.hpp"
#include "kavo_guardrail/config/nemo_config/actions/check_output_safety.hpp"
#include "platform/rails/actions.hpp"

namespace kavo_guardrail::config::nemo_config::actions {
namespace {

using SelfCheck = coro::Task<record::Json> (*)(std::shared_ptr<const rails::LLMTaskManager>,
                                               std::optional<record::Json>,
                                               std::shared_ptr<rails::LLMModel>, kavo_core::Kwargs);

// The lambda captures the plain function pointer and moves the task manager, context, model and
// kwargs out of each call's parameters, in the check's argument order.
void register_system_action(std::string name, SelfCheck check) {
    rails::action(std::move(name),
                  [check](rails::ActionParams params) {
                      return check(std::move(params.llm_task_manager), std::move(params.context),
                                   std::move(params.llm), std::move(params.kwargs));
                  },
                  {.is_system_action = true});
}

}  // namespace

void register_self_check_actions() {
    // A function-local once_flag makes later calls no-ops, and concurrent first callers wait until
    // registration finishes.
    static std::once_flag once;
    std::call_once(once, [] {
        register_system_action("self_check_input", &check_input_safety::self_check_input);
        register_system_action("self_check_output", &check_output_safety::self_check_output);
    });
}

}  // namespace kavo_guardrail::config::nemo_config::actions

#include "kavo_guardrail/config/nemo_config/actions.hpp"

#include <mutex>
#include <utility>

#include "kavo_guardrail/config/nemo_config/actions/check_input_safety.hpp"
#include "kavo_guardrail/config/nemo_config/actions/check_output_safety.hpp"
#include "platform/rails/actions.hpp"

namespace kavo_guardrail::config::nemo_config::actions {

void register_self_check_actions() {
    static std::once_flag once;
    std::call_once(once, [] {
        rails::action(
            "self_check_input",
            [](rails::ActionParams params) {
                return check_input_safety::self_check_input(
                    std::move(params.llm_task_manager), std::move(params.context),
                    std::move(params.llm), std::move(params.kwargs));
            },
            {.is_system_action = true});
        rails::action(
            "self_check_output",
            [](rails::ActionParams params) {
                return check_output_safety::self_check_output(
                    std::move(params.llm_task_manager), std::move(params.context),
                    std::move(params.llm), std::move(params.kwargs));
            },
            {.is_system_action = true});
    });
}

}  // namespace kavo_guardrail::config::nemo_config::actions

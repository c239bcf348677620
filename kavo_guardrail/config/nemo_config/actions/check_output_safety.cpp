/*
 * Runs the output self-check action: it reads the bot and user messages from the action context
 * and, when a bot message is present, passes them as "user_input" and "bot_response", together
 * with the other context variables, to the shared NeMo safety check under the SELF_CHECK_OUTPUT
 * task, labelled "Output".
 */
#include "kavo_guardrail/config/nemo_config/actions/check_output_safety.hpp"

#include <string>
#include <utility>

#include "kavo_guardrail/config/nemo_config/actions/_safety_check_utils.hpp"

namespace kavo_guardrail::config::nemo_config::actions::check_output_safety {

using record::Json;
namespace utils = safety_check_utils;

coro::Task<Json> self_check_output(std::shared_ptr<const rails::LLMTaskManager> llm_task_manager,
                                   std::optional<Json> context,
                                   std::shared_ptr<rails::LLMModel> llm,
                                   kavo_core::Kwargs /*kwargs*/) {
    const Json& variables = utils::detail::action_context(context);
    Json bot_message = utils::detail::context_entry(variables, "bot_message");
    Json user_message = utils::detail::context_entry(variables, "user_message");
    // A falsy bot message returns the pass result at once, with no model call, whatever the user
    // message holds.
    if (!kavo_core::truthy(bot_message)) {
        co_return utils::detail::pass();
    }
    Json own = Json::object();
    own["user_input"] = std::move(user_message);
    own["bot_response"] = std::move(bot_message);
    // The two own entries and the context variables are combined by prompt_variables into the
    // variables the prompt template receives.
    Json prompt_context = utils::detail::prompt_variables(std::move(own), variables);
    std::string label = "Output";
    co_return co_await utils::execute_nemo_safety_check(
        std::move(llm_task_manager), std::move(llm), rails::Task::SELF_CHECK_OUTPUT,
        std::move(prompt_context), std::move(label));
}

}  // namespace kavo_guardrail::config::nemo_config::actions::check_output_safety

#pragma once

// The process-wide registry of named actions that flows run.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/coro/task.hpp"
#include "platform/kavo_core/kwargs.hpp"
#include "platform/rails/export.hpp"
#include "platform/rails/llm_model.hpp"
#include "platform/rails/task_manager.hpp"
#include "platform/record/record.hpp"

namespace rails {

// What the runner hands an action when a flow runs it.
struct ActionParams {
    // The runner's task manager and model: given to system actions only, null for the others
    // (`llm` is also null when the runner has no model).
    std::shared_ptr<const LLMTaskManager> llm_task_manager = nullptr;
    // The context variables of the generation (a JSON object).
    std::optional<record::Json> context = std::nullopt;
    std::shared_ptr<LLMModel> llm = nullptr;
    // Further keyword arguments; the runner passes none.
    kavo_core::Kwargs kwargs = {};
};

// An action: an asynchronous call whose result the flow may keep in a context variable. Its
// errors reach the caller of LLMRails::generate_async unchanged.
using ActionFunction = std::function<coro::Task<record::Json>(ActionParams)>;

struct ActionOptions {
    // A system action receives the runner's task manager and model.
    bool is_system_action = false;
};

struct RegisteredAction {
    ActionFunction function;
    bool is_system_action = false;
};

// Registers `function` as the action `name`, process-wide: runners built afterwards find it by
// that name. A later registration of a name replaces the earlier one for runners built after it.
// Thread-safe. Throws std::invalid_argument for an empty name or function.
KAVO_RAILS_API void action(std::string name, ActionFunction function, ActionOptions options = {});

// The action registered as `name`, if any. Thread-safe.
KAVO_RAILS_API std::optional<RegisteredAction> find_action(std::string_view name);

}  // namespace rails

#pragma once

// The rails runner: runs the input and output rails of a configuration over a conversation.

#include <memory>

#include "platform/coro/task.hpp"
#include "platform/rails/export.hpp"
#include "platform/rails/llm_model.hpp"
#include "platform/rails/rails_config.hpp"
#include "platform/rails/task_manager.hpp"
#include "platform/record/record.hpp"

namespace rails {

struct GenerationResponse {
    // The requested output variables that the run set (a JSON object, in the requested order).
    record::Json output_data = record::Json::object();
};

// Built once from a configuration; every generation reads it and changes nothing, so one runner
// serves several generations at once, on any threads. Copies share the runner; a generation
// keeps what it needs alive, so it may outlive the runner it came from.
class KAVO_RAILS_API LLMRails {
  public:
    // Builds the runner. `llm` may be null: then the configuration's main model (the entry of
    // `models` of type "main") is built by the provider registered under its `engine`, with its
    // `model` and `parameters`; without a main model the runner has no model. Every action that a
    // flow of the configuration executes is looked up in the action registry now.
    // Throws ConfigurationError for a rail naming an undefined flow, an action nobody
    // registered, a provider nobody registered or a provider that builds no model; a provider's
    // own errors pass unchanged.
    explicit LLMRails(const RailsConfig& config, std::shared_ptr<LLMModel> llm = nullptr);

    const RailsConfig& config() const noexcept;
    // The model the rails run on: the one given or built; null when there is none.
    const std::shared_ptr<LLMModel>& llm() const noexcept;
    const std::shared_ptr<const LLMTaskManager>& llm_task_manager() const noexcept;

    // Runs rails over `messages`, a list of {"role", "content"} mappings read in order: a
    // "context" message whose content is a mapping sets those context variables, a "user"
    // message sets `user_message` and an "assistant" message `bot_message` (so the last of each
    // wins). `options` (a mapping, or null for the defaults) may hold "rails", the rails to run
    // in order ("input", "output"; by default both), and "output_vars", the names of the context
    // variables to return in `output_data` (by default none).
    //
    // Each rail runs its flows in order; a flow runs its steps in order, and a step whose test
    // holds stops the rail, which then runs no further flow. An action's errors reach the caller
    // unchanged. The generation runs in a task-local context of its own (see llm_call_info_var).
    //
    // Throws record::TypeError for messages or options of the wrong shape,
    // std::invalid_argument for an unknown role or rail and for messages or options that nest
    // lists and mappings more than record::kMaxNesting levels deep, and RailsError for a rail
    // that runs a system action when the runner has no model (before any of its flows runs) and
    // for an action that answers a value nested that deep (each action receives a copy of the
    // context, and copies recurse).
    coro::Task<GenerationResponse> generate_async(record::Json messages,
                                                  record::Json options = nullptr) const;

  private:
    struct State;
    std::shared_ptr<const State> state_;
};

}  // namespace rails

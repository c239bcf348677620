#pragma once

// The rails configuration: the models, the flows of the input and output rails, the flows
// themselves and the task prompts, read from a folder or from content and merged.
//
// The form, in config.yml (prompts may also live in prompts.yml, which holds only `prompts`):
//
//   models:                     # optional; the runner builds the "main" one (see LLMRails)
//     - type: main
//       engine: my_provider     # a name given to register_provider
//       model: my-model         # optional
//       parameters: {...}       # optional mapping (at most 100 levels deep), for the provider
//   rails:
//     input:
//       flows: [check input]    # flow names, run in this order
//     output:
//       flows: [check output]
//   flows:
//     check input:              # a flow is a list of steps, each of one kind:
//       - execute: an_action    #   run the action; `output` names the variable that receives
//         output: response      #   its result (optional)
//       - stop_if: not $response[0]   # stop the rail when the test holds
//   prompts:
//     - task: self_check_input  # a Task name
//       content: "... {{ user_input }} ..."
//       stop: ["\n"]            # optional stop sequences
//       output_parser: is_content_safe   # optional
//
// A test is "$name", optionally followed by "[index]" or ".key" items, optionally preceded by
// "not": it holds when the value there tests true (false with "not"); a missing variable, index
// or key reads as null. Every key outside this form, and every value of the wrong kind, is a
// ConfigurationError.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/kavo_core/kwargs.hpp"
#include "platform/rails/export.hpp"
#include "platform/rails/llm_model.hpp"
#include "platform/rails/task.hpp"
#include "platform/record/record.hpp"

namespace rails {

// One entry of `models`.
struct ModelConfig {
    std::string type;
    std::string engine;
    std::optional<std::string> model = std::nullopt;
    record::Json parameters = record::Json::object();

    bool operator==(const ModelConfig&) const = default;
};

// A flow step that runs an action and, when `output` is set, stores its result in that context
// variable.
struct ExecuteStep {
    std::string action;
    std::optional<std::string> output = std::nullopt;

    bool operator==(const ExecuteStep&) const = default;
};

// A flow step that stops the rail when its test holds.
struct KAVO_RAILS_API StopIfStep {
    // An item of the path into the variable: a list index or a mapping key.
    using PathItem = std::variant<std::size_t, std::string>;

    std::string variable;
    std::vector<PathItem> path = {};
    bool negated = false;  // "not": stop when the value tests false

    // Whether the rail stops, given the context variables (a JSON object).
    bool holds(const record::Json& variables) const;

    bool operator==(const StopIfStep&) const = default;
};

using FlowStep = std::variant<ExecuteStep, StopIfStep>;

struct FlowConfig {
    std::vector<FlowStep> steps;

    bool operator==(const FlowConfig&) const = default;
};

// The prompt of one task.
struct TaskPrompt {
    Task task;
    std::string content;
    StopSequences stop = std::nullopt;
    std::optional<std::string> output_parser = std::nullopt;

    bool operator==(const TaskPrompt&) const = default;
};

// An immutable rails configuration. The default one is empty.
class KAVO_RAILS_API RailsConfig {
  public:
    RailsConfig() = default;

    // Reads `folder`/config.yml (required) and `folder`/prompts.yml (optional). Throws
    // ConfigurationError for a missing or unreadable config.yml, malformed YAML, anything outside
    // the form above, and a rail naming a flow that is not defined.
    static RailsConfig from_path(const std::filesystem::path& folder);

    // Builds a configuration from keyword arguments: "yaml_content" (text in the form above)
    // and/or "config" (a mapping in the same form, which wins over yaml_content where both set
    // something). A null value counts as not given. Throws record::TypeError for another keyword,
    // a keyword of the wrong kind or `kwargs` that is not a mapping, and ConfigurationError
    // for content outside the form. Rails may name flows defined elsewhere: they are checked when
    // a runner is built.
    static RailsConfig from_content(const kavo_core::Kwargs& kwargs);

    // `override_config + base`: the override wins key by key. Its models replace the base's when
    // it declares any; flows are merged by name and prompts by task, the override's replacing
    // the base's in place and new ones following; each rail runs the override's flows first,
    // then the base's that the override does not list.
    friend KAVO_RAILS_API RailsConfig operator+(const RailsConfig& override_config,
                                                const RailsConfig& base);

    const std::vector<ModelConfig>& models() const noexcept { return models_; }
    const std::vector<std::string>& input_flows() const noexcept { return input_flows_; }
    const std::vector<std::string>& output_flows() const noexcept { return output_flows_; }
    const std::vector<std::pair<std::string, FlowConfig>>& flows() const noexcept { return flows_; }
    const std::vector<TaskPrompt>& prompts() const noexcept { return prompts_; }

    // The flow of that name, the first model of type "main", the prompt of that task; null when
    // there is none.
    const FlowConfig* flow(std::string_view name) const noexcept;
    const ModelConfig* main_model() const noexcept;
    const TaskPrompt* prompt(Task task) const noexcept;

    // Throws ConfigurationError (naming `source`) when a rail names a flow that is not defined.
    void check_rails(const std::string& source) const;

    bool operator==(const RailsConfig&) const = default;

  private:
    friend class ConfigReader;

    std::vector<ModelConfig> models_;
    std::vector<std::string> input_flows_;
    std::vector<std::string> output_flows_;
    std::vector<std::pair<std::string, FlowConfig>> flows_;
    std::vector<TaskPrompt> prompts_;
};

}  // namespace rails

/*
 * Builds the rails runner once and runs its generations. The constructor resolves every configured
 * flow by looking up each execute step's action in the action registry. It copies each rail's
 * listed flows in order, marking a rail that runs any system action, and builds the main model
 * through the provider registry when none is given. The result is an immutable State held through
 * a shared pointer, so each generation owns a reference to it and runs in a copied context. A
 * generation reads the options and messages into one JSON context, runs the chosen rails' steps
 * over it, and returns the requested output variables.
 */
#include "platform/rails/llm_rails.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/coro/context.hpp"
#include "platform/kavo_core/utils.hpp"
#include "platform/rails/actions.hpp"
#include "platform/rails/errors.hpp"
#include "platform/rails/key_path.hpp"
#include "platform/rails/providers.hpp"

namespace rails {

using record::Json;

namespace {

// Names the configuration as the source of errors raised while the runner is built, as opposed to
// the file names used when it is read.
constexpr char kSource[] = "rails configuration";
constexpr std::string_view kInput = "input";
constexpr std::string_view kOutput = "output";

const kavo_core::Logger& logger() noexcept {
    static const kavo_core::Logger instance =
        kavo_core::LoggerManager().get_logger("nemoguardrails.llm_rails");
    return instance;
}

// An execute step whose action name has been replaced by the registered action; when output is
// empty the action's result is dropped.
struct ResolvedExecute {
    RegisteredAction action;
    std::optional<std::string> output;
};

using ResolvedStep = std::variant<ResolvedExecute, StopIfStep>;
using ResolvedFlow = std::vector<ResolvedStep>;

// The flows of one rail in the rail's order. runs_system_action lets a generation refuse the rail
// before any of its flows runs when the runner has no model.
struct ResolvedRail {
    std::vector<ResolvedFlow> flows;
    bool runs_system_action = false;
};

// The key path of one step under 'flows', used only to name the failing step in errors.
std::string step_path(const std::string& flow, std::size_t step) {
    return detail::index_path(detail::key_path("flows", flow), step);
}

ResolvedFlow resolve_flow(const std::string& name, const FlowConfig& flow) {
    ResolvedFlow resolved;
    for (std::size_t i = 0; i < flow.steps.size(); ++i) {
        if (const auto* execute = std::get_if<ExecuteStep>(&flow.steps[i])) {
            // Looked up here so an unregistered action fails when the runner is built, not partway
            // through a generation.
            std::optional<RegisteredAction> action = find_action(execute->action);
            if (!action) {
                throw ConfigurationError(kSource, detail::key_path(step_path(name, i), "execute"),
                                         "names an action that is not registered");
            }
            resolved.emplace_back(ResolvedExecute{std::move(*action), execute->output});
        } else {
            // Stop tests need no resolving and are copied as they are.
            resolved.emplace_back(std::get<StopIfStep>(flow.steps[i]));
        }
    }
    return resolved;
}

// Flows follow the order of `names`, not the order of the configuration's 'flows'; a name with no
// match adds nothing, and the constructor's check_rails has already refused such names.
ResolvedRail resolve_rail(const std::vector<std::string>& names,
                          const std::vector<std::pair<std::string, ResolvedFlow>>& flows) {
    ResolvedRail rail;
    for (const std::string& name : names) {
        for (const auto& [flow_name, flow] : flows) {
            if (flow_name != name) {
                continue;
            }
            rail.flows.push_back(flow);
            for (const ResolvedStep& step : flow) {
                const auto* execute = std::get_if<ResolvedExecute>(&step);
                // The flag is ORed in, so a single system-action step anywhere in the rail marks
                // the whole rail.
                rail.runs_system_action |= execute != nullptr && execute->action.is_system_action;
            }
        }
    }
    return rail;
}

std::shared_ptr<LLMModel> build_main_model(const RailsConfig& config) {
    const ModelConfig* main = config.main_model();
    if (main == nullptr) {
        return nullptr;
    }
    // The entry's position, found by pointer difference within the models list, gives the index
    // used in the error path.
    const auto index = static_cast<std::size_t>(main - config.models().data());
    const std::string path = detail::index_path("models", index);
    const ProviderFactory factory = find_provider(main->engine);
    if (!factory) {
        throw ConfigurationError(kSource, detail::key_path(path, "engine"),
                                 "names a provider that is not registered");
    }
    // A model entry without 'model' hands the factory an empty string.
    std::shared_ptr<LLMModel> model = factory(main->model.value_or(""), main->parameters);
    if (!model) {
        throw ConfigurationError(kSource, path, "the provider built no model");
    }
    return model;
}

struct Options {
    // Defaults when an option is absent: both rails, input first, and no output variables.
    std::vector<std::string> rails{std::string(kInput), std::string(kOutput)};
    std::vector<std::string> output_vars;
};

std::vector<std::string> option_names(const Json& value, const char* option) {
    // A non-list value and a non-text entry raise the same TypeError naming the option.
    const auto bad = [&] {
        throw record::TypeError(std::string("generate_async: the option '") + option +
                                "' must be a list of names");
    };
    if (!value.is_array()) {
        bad();
    }
    std::vector<std::string> names;
    for (const Json& name : value) {
        if (!name.is_string()) {
            bad();
        }
        names.push_back(name.get<std::string>());
    }
    return names;
}

Options read_options(const Json& options) {
    Options result;
    if (options.is_null()) {
        return result;
    }
    if (!options.is_object()) {
        throw record::TypeError("generate_async: the options must be a mapping");
    }
    // Every key is checked; an unknown option is refused rather than ignored.
    for (const auto& [key, value] : options.items()) {
        if (key == "rails") {
            result.rails = option_names(value, "rails");
            for (const std::string& rail : result.rails) {
                if (rail != kInput && rail != kOutput) {
                    throw std::invalid_argument("generate_async: unknown rail '" + rail +
                                                "' (expected 'input' or 'output')");
                }
            }
        } else if (key == "output_vars") {
            result.output_vars = option_names(value, "output_vars");
        } else {
            throw record::TypeError("generate_async: unknown option '" + key + "'");
        }
    }
    return result;
}

// The context variables that the messages set.
Json read_messages(const Json& messages) {
    if (!messages.is_array()) {
        throw record::TypeError("generate_async: the messages must be a list");
    }
    // Messages are applied in order, so later ones win: two user messages "hi" then "bye" leave
    // user_message as "bye". A context message replaces only the keys it names.
    Json context = Json::object();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Json& message = messages[i];
        if (!message.is_object() || !message.contains("role") || !message.at("role").is_string()) {
            throw record::TypeError("generate_async: message " + std::to_string(i) +
                                    " must be a mapping with a text 'role'");
        }
        const std::string& role = message.at("role").get_ref<const std::string&>();
        // A message without 'content' counts as null, so a user message without content sets
        // user_message to null.
        const Json content = message.value("content", Json());
        if (role == "context") {
            if (!content.is_object()) {
                throw record::TypeError(
                    "generate_async: the content of a context message must be a mapping");
            }
            for (const auto& [key, value] : content.items()) {
                context[key] = value;
            }
        } else if (role == "user") {
            context["user_message"] = content;
        } else if (role == "assistant") {
            context["bot_message"] = content;
        } else {
            throw std::invalid_argument("generate_async: unsupported message role '" + role +
                                        "' (expected 'context', 'user' or 'assistant')");
        }
    }
    return context;
}

}  // namespace

// Everything a generation reads. It is filled once in the constructor and then held only through a
// pointer to const, so no generation changes it.
struct LLMRails::State {
    RailsConfig config;
    std::shared_ptr<LLMModel> llm;
    std::shared_ptr<const LLMTaskManager> llm_task_manager;
    ResolvedRail input;
    ResolvedRail output;

    // Static and taking the state by value so the coroutine holds its own reference, which keeps
    // the state alive even after the LLMRails it came from is gone.
    static coro::Task<GenerationResponse> generate(std::shared_ptr<const State> state,
                                                   Json messages, Json options);
};

LLMRails::LLMRails(const RailsConfig& config, std::shared_ptr<LLMModel> llm) {
    // Rails naming undefined flows are refused first, before any action or provider is looked up.
    config.check_rails(kSource);
    std::vector<std::pair<std::string, ResolvedFlow>> flows;
    // Every defined flow is resolved, including flows no rail lists, so any unregistered action
    // fails construction.
    for (const auto& [name, flow] : config.flows()) {
        flows.emplace_back(name, resolve_flow(name, flow));
    }
    auto state = std::make_shared<State>();
    state->config = config;
    // A given model wins; otherwise build_main_model runs, which returns null when no main model
    // is declared.
    state->llm = llm ? std::move(llm) : build_main_model(config);
    state->llm_task_manager = std::make_shared<const LLMTaskManager>(config);
    state->input = resolve_rail(config.input_flows(), flows);
    state->output = resolve_rail(config.output_flows(), flows);
    logger().info("Rails runner ready: {} input flow(s), {} output flow(s)",
                  state->input.flows.size(), state->output.flows.size());
    state_ = std::move(state);
}

const RailsConfig& LLMRails::config() const noexcept {
    return state_->config;
}

const std::shared_ptr<LLMModel>& LLMRails::llm() const noexcept {
    return state_->llm;
}

const std::shared_ptr<const LLMTaskManager>& LLMRails::llm_task_manager() const noexcept {
    return state_->llm_task_manager;
}

coro::Task<GenerationResponse> LLMRails::generate_async(Json messages, Json options) const {
    // The task runs in a copy of the caller's context, so context variables set during the
    // generation, such as llm_call_info_var, do not reach the caller or other generations.
    return coro::in_context_copy(State::generate(state_, std::move(messages), std::move(options)));
}

coro::Task<GenerationResponse> LLMRails::State::generate(std::shared_ptr<const State> state,
                                                         Json messages, Json options) {
    // The context that the messages set is copied for every action, and copies recurse.
    if (record::nested_deeper_than(messages) || record::nested_deeper_than(options)) {
        throw std::invalid_argument("generate_async: messages or options " +
                                    record::nested_too_deep());
    }
    // Options are read before messages, so a bad option is reported even when the messages are
    // also bad.
    const Options chosen = read_options(options);
    Json context = read_messages(messages);
    for (const std::string& rail_name : chosen.rails) {
        // Any name other than "input" means the output rail here, since read_options has refused
        // every other name.
        const ResolvedRail& rail = rail_name == kInput ? state->input : state->output;
        // Checked per rail just before it runs. With rails ["input", "output"], an input rail
        // without system actions runs in full before the output rail's check can throw.
        if (rail.runs_system_action && !state->llm) {
            throw RailsError("the " + rail_name +
                             " rail runs a system action, which needs a language model, and the "
                             "runner has none: hand one to LLMRails or declare a main model "
                             "under 'models'");
        }
        // Stopping ends only the current rail; a later rail named in the options still runs.
        bool stopped = false;
        for (const ResolvedFlow& flow : rail.flows) {
            for (const ResolvedStep& step : flow) {
                if (const auto* execute = std::get_if<ResolvedExecute>(&step)) {
                    ActionParams params;
                    if (execute->action.is_system_action) {
                        // Only system actions receive the task manager and the model; other
                        // actions get neither.
                        params.llm_task_manager = state->llm_task_manager;
                        params.llm = state->llm;
                    }
                    // Each action gets a copy of the context as it stands now. It sees the results
                    // of earlier steps, and its only way to change the context is through its
                    // output variable.
                    params.context = context;
                    Json result = co_await execute->action.function(std::move(params));
                    // Checked before the result is stored, since every later action receives a
                    // copy of the context that would include it.
                    if (record::nested_deeper_than(result)) {
                        throw RailsError("an action answered a value " + record::nested_too_deep());
                    }
                    if (execute->output) {
                        context[*execute->output] = std::move(result);
                    }
                } else if (std::get<StopIfStep>(step).holds(context)) {
                    stopped = true;
                    break;
                }
            }
            if (stopped) {
                break;
            }
        }
    }
    GenerationResponse response;
    // Names the run never set are left out of output_data rather than returned as null.
    for (const std::string& name : chosen.output_vars) {
        if (const auto found = context.find(name); found != context.end()) {
            response.output_data[name] = *found;
        }
    }
    co_return response;
}

}  // namespace rails

#pragma once

// The decision-model engine: each safety policy is one yes-or-no question put to a decision
// model, all questions of a check travel in one model call, and the text is blocked when the
// probability that the model gives for a policy reaches that policy's threshold.
//
// Policies come from the configuration's records, else from the policy file it names, else from
// the package's own config/dm_policies.yaml, and are filtered by enabled category. Every
// finished check writes one JSON verdict line at information level to the logger
// "kavo_guardrail.engine.dm_engine".

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavo_guardrail/engine/base_engine.hpp"
#include "kavo_guardrail/engine/dm_engine/policies.hpp"
#include "kavo_guardrail/export.hpp"
#include "kavo_guardrail/schema.hpp"
#include "platform/coro/task.hpp"
#include "platform/kavo_core/kwargs.hpp"
#include "platform/kavo_core/utils.hpp"
#include "platform/kavo_inference/component.hpp"
#include "platform/kavo_inference/dm_invoker.hpp"
#include "platform/kavo_inference/schema.hpp"
#include "platform/record/record.hpp"

namespace kavo_guardrail::engine::dm_engine {

// --- Module constants and logger --------------------------------------------------------------

// The decision model with which the manager builds its default engine.
inline constexpr char DEFAULT_DM_MODEL_ID[] = "openrouter/rirezovo/jev-1.13";
// Default of DMGuardrailEngineConfig's default_threshold.
inline constexpr double DEFAULT_DM_THRESHOLD = 0.5;
// The package whose data holds the package's own policy file, and that file's name.
inline constexpr char BUNDLED_POLICY_PACKAGE[] = "kavo_guardrail.config";
inline constexpr char BUNDLED_POLICY_FILE[] = "dm_policies.yaml";

// The state template used when the configuration has none: {"content": "{content}"}.
KAVO_GUARDRAIL_API const record::Json& DEFAULT_STATE_TEMPLATE();

// The logger manager of this module, and the module's logger "kavo_guardrail.engine.dm_engine".
KAVO_GUARDRAIL_API const kavo_core::LoggerManager& manager() noexcept;
KAVO_GUARDRAIL_API const kavo_core::Logger& logger() noexcept;

// --- Configuration record (the policy records are in dm_engine/policies.hpp) ------------------

// Configuration of the decision-model engine.
class KAVO_GUARDRAIL_API DMGuardrailEngineConfig : public base_engine::BaseGuardrailEngineConfig {
  public:
    struct Fields {
        ModeValue guardrail_mode = constants::GuardrailMode::INPUT_ONLY;
        // A policy file of the caller's; read only when `policies` is absent.
        std::optional<std::string> policy_config_path{};
        // Policies given as records; when present (even empty) no file is read. Entries
        // written as mappings are built with DMPolicyConfig::from_dict.
        std::optional<DMPolicies> policies{};
        // Categories and aliases whose policies the engine checks; absent keeps every policy,
        // an empty list keeps none.
        std::optional<std::vector<std::string>> enabled_categories{};
        // Threshold of every policy without one of its own, from 0.0 to 1.0.
        double default_threshold = DEFAULT_DM_THRESHOLD;
        // The decision state, with "{content}" placeholders in its texts; a mapping. Absent (or
        // null): DEFAULT_STATE_TEMPLATE().
        std::optional<record::Json> state_template{};
    };

    DMGuardrailEngineConfig();
    // Throws record::ValidationError for a bad mode, text that is not valid UTF-8, a policy key
    // given twice, a default_threshold outside 0.0 to 1.0 or a state_template that is not a
    // mapping or that nests mappings and lists more than 100 levels deep.
    explicit DMGuardrailEngineConfig(Fields fields);

    const std::optional<std::string>& policy_config_path() const noexcept {
        return policy_config_path_;
    }
    // The policies given as records, shared with every engine built on them without a filter;
    // null when absent.
    const std::shared_ptr<const DMPolicies>& policies() const noexcept { return policies_; }
    const std::optional<std::vector<std::string>>& enabled_categories() const noexcept {
        return enabled_categories_;
    }
    double default_threshold() const noexcept { return default_threshold_; }
    const std::optional<record::Json>& state_template() const noexcept { return state_template_; }

  private:
    std::optional<std::string> policy_config_path_;
    std::shared_ptr<const DMPolicies> policies_;
    std::optional<std::vector<std::string>> enabled_categories_;
    double default_threshold_;
    std::optional<record::Json> state_template_;
};

// --- The engine -------------------------------------------------------------------------------

// Checks text against safety policies with a decision model. Build it with std::make_shared, or
// through the builder it takes from the decision-model component:
//
//   auto engine = DMGuardrailEngine::from_config<DMGuardrailEngine>(
//       DEFAULT_DM_MODEL_ID, DMGuardrailEngineConfig{});
//
// which asks the invoker factory that the host registered for the model id's provider
// (kavo_inference::register_dm_invoker_factory) for the invoker.
//
// Construction reads the policy file (when the policies come from one), filters the policies by
// enabled category and builds one question per policy; nothing is read or cached afterwards.
// Checks share only data that no check writes, take no lock and may run at once, on several
// threads too. A task returned by a check keeps a shared-owned engine alive.
class KAVO_GUARDRAIL_API DMGuardrailEngine : public kavo_inference::DMComponent,
                                             public base_engine::GuardrailEngine {
  public:
    // `dm_invoker` is required (std::invalid_argument when null). `engine_config` is held as is,
    // not copied; a new configuration with all defaults when null.
    //
    // Throws std::invalid_argument "At least one policy must be configured." when the policies
    // loaded are empty, "Unknown enabled categories: ..." when an enabled name is carried by no
    // policy, and "Policy YAML at '...' must contain a 'policies' mapping, got <type>" for a
    // policy file whose "policies" is not a mapping; record::ValidationError for a policy entry
    // that does not validate; the YAML reader's file, encoding and parse errors unchanged.
    explicit DMGuardrailEngine(std::shared_ptr<kavo_inference::BaseDMInvoker> dm_invoker,
                               std::shared_ptr<DMGuardrailEngineConfig> engine_config = nullptr);
    // The same with a configuration given by value (the form from_config passes).
    DMGuardrailEngine(std::shared_ptr<kavo_inference::BaseDMInvoker> dm_invoker,
                      DMGuardrailEngineConfig engine_config);

    DMGuardrailEngine(const DMGuardrailEngine&) = delete;
    DMGuardrailEngine& operator=(const DMGuardrailEngine&) = delete;

    // --- Attributes --------------------------------------------------------------------------

    DMGuardrailEngineConfig& config() const override { return *config_; }
    const std::shared_ptr<DMGuardrailEngineConfig>& config_ptr() const noexcept { return config_; }
    // The policies the engine checks, in source order: the loaded mapping itself without a
    // filter (the configuration's own when the policies were given as records), else a new one.
    const std::shared_ptr<const DMPolicies>& policies() const noexcept { return policies_; }
    // One question per policy, under the same keys in the same order.
    const kavo_inference::DMQuestions& questions() const noexcept { return questions_; }

    // --- Checks ------------------------------------------------------------------------------

    // Checks `content` against every policy in one model call. Among `kwargs`,
    // "trace_attributes" and "hyperparameters" are passed to the model call (absent when missing
    // or null) and every other key is ignored. Input and output are checked alike. Fails with
    // record::TypeError when `kwargs` is not a JSON object or holds "content", with
    // std::invalid_argument when it nests more than record::kMaxNesting levels deep (see
    // kavo_core::check_kwargs_nesting), and with record::EncodingError when `content` is not
    // valid UTF-8 text; whatever the model call or
    // the decision raises reaches the awaiter unchanged.
    coro::Task<std::optional<schema::GuardrailResult>> check_input(
        std::string content, kavo_core::Kwargs kwargs = {}) override;
    coro::Task<std::optional<schema::GuardrailResult>> check_output(
        std::string content, kavo_core::Kwargs kwargs = {}) override;

    // The check behind both directions. Without policies: a safe result without a score and no
    // model call. Otherwise: render the state, call the model once with every question, decide
    // by thresholds. Writes the verdict line of every result it returns.
    virtual coro::Task<schema::GuardrailResult> _check_content(
        std::string content, std::optional<kavo_core::Kwargs> trace_attributes,
        kavo_core::Kwargs kwargs);

    // The rendered state template: the configuration's, or DEFAULT_STATE_TEMPLATE() when it has
    // none (an empty mapping renders to an empty state).
    virtual record::Json _resolve_state(const std::string& content) const;

    // Writes the verdict line of `result`: {"safety": ..., "confidence": ...,
    // "safety_categories": ..., "policy": ...}.
    static void _log_safety_result(const schema::GuardrailResult& result);

    // The score that `output` gives for `policy_name`: a number from 0.0 to 1.0 (a boolean
    // counts as 1 or 0). std::invalid_argument "DM response is missing answer for 'p'",
    // "Invalid answer type for 'p': expected NoulAnswer" or "Invalid score for 'p': 1.5" (a
    // score nested more than 100 levels deep is shown with the deeper levels as [...] or {...}).
    virtual double _extract_score(const kavo_inference::DMOutput& output,
                                  const std::string& policy_name) const;

    // The verdict: unsafe with the worst violation (the highest score at or above its policy's
    // threshold; the earliest on a tie), else safe with the highest score. Every policy's score
    // is extracted before any is compared.
    virtual schema::GuardrailResult _evaluate_output(const kavo_inference::DMOutput& output) const;

    // --- Construction steps ------------------------------------------------------------------

    // The policies of `config` before filtering: its own records (the very mapping), else those
    // of the file it names, else those of the package's own file.
    static std::shared_ptr<const DMPolicies> _load_policies(const DMGuardrailEngineConfig& config);

    // One noul question per policy, under the policy's key.
    static kavo_inference::DMQuestions _build_questions(const DMPolicies& policies);

  private:
    coro::Task<std::optional<schema::GuardrailResult>> _run_check(
        std::shared_ptr<const GuardrailEngine> keep_alive, std::string content,
        kavo_core::Kwargs kwargs);

    std::shared_ptr<DMGuardrailEngineConfig> config_;
    std::shared_ptr<const DMPolicies> policies_;
    kavo_inference::DMQuestions questions_;
};

// Renders a state template: every text has each "{content}" replaced by `content` (one pass,
// left to right; the inserted text is not scanned again, no other braces are interpreted);
// mappings and lists are rebuilt with their values rendered, keys unchanged; any other value is
// returned unchanged. Throws record::EncodingError when `content` is not valid UTF-8 text, and
// std::invalid_argument for a template that nests mappings and lists more than 100 levels deep.
KAVO_GUARDRAIL_API record::Json _format_template(const record::Json& value,
                                                 const std::string& content);

}  // namespace kavo_guardrail::engine::dm_engine

#pragma once

// The decision-model engine's policy records: a policy, the yes-or-no question it puts to the
// model, and the ordered mapping of policies by key.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavo_guardrail/export.hpp"
#include "platform/record/record.hpp"

namespace kavo_guardrail::engine::dm_engine {

// One yes-or-no question for the decision model.
class KAVO_GUARDRAIL_API DMQuestionConfig {
  public:
    struct Fields {
        std::optional<std::string> instructions{};  // required
        // Descriptions of the outcomes: a mapping whose keys are "true" and/or "false" and whose
        // values are text. Absent (or null) when not given.
        std::optional<record::Json> criteria{};
    };

    // Throws record::ValidationError for a missing instruction, text that is not valid UTF-8,
    // or criteria that are not such a mapping.
    explicit DMQuestionConfig(Fields fields);

    // Builds the record from a mapping with "instructions" and optional "criteria"; other keys
    // are ignored. Throws record::ValidationError, also when `data` is not a mapping.
    static DMQuestionConfig from_dict(const record::Json& data);

    const std::string& instructions() const noexcept { return instructions_; }
    const std::optional<record::Json>& criteria() const noexcept { return criteria_; }

    bool operator==(const DMQuestionConfig&) const = default;

  private:
    std::string instructions_;
    std::optional<record::Json> criteria_;
};

// One atomic policy.
class KAVO_GUARDRAIL_API DMPolicyConfig {
  public:
    struct Fields {
        std::optional<std::string> category{};  // required
        // Further names that select the policy in the category filter.
        std::vector<std::string> category_aliases{};
        std::optional<std::string> reason{};  // required
        // The policy's own threshold, from 0.0 to 1.0; absent: the engine's default applies.
        std::optional<double> threshold{};
        std::optional<DMQuestionConfig> question{};  // required
    };

    // Throws record::ValidationError for a missing required field, text that is not valid UTF-8
    // or a threshold outside 0.0 to 1.0.
    explicit DMPolicyConfig(Fields fields);

    // Builds the record from a policy entry of a policy file: "category", "category_aliases",
    // "reason", "threshold" and "question"; other keys are ignored. Type checks are strict (a
    // threshold is a number, not a boolean). Throws record::ValidationError, also when `data`
    // or its "question" is not a mapping.
    static DMPolicyConfig from_dict(const record::Json& data);

    const std::string& category() const noexcept { return category_; }
    const std::vector<std::string>& category_aliases() const noexcept { return category_aliases_; }
    const std::string& reason() const noexcept { return reason_; }
    std::optional<double> threshold() const noexcept { return threshold_; }
    const DMQuestionConfig& question() const noexcept { return question_; }

    bool operator==(const DMPolicyConfig&) const = default;

  private:
    std::string category_;
    std::vector<std::string> category_aliases_;
    std::string reason_;
    std::optional<double> threshold_;
    DMQuestionConfig question_;
};

// Policies by policy key, in their source's order.
using DMPolicies = nlohmann::ordered_map<std::string, DMPolicyConfig>;

}  // namespace kavo_guardrail::engine::dm_engine

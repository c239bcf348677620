/*
 * Validates and builds the decision-model engine's policy and question records from parsed JSON.
 * Each from_dict checks that its input is a mapping, reads the fields into a Fields struct and
 * passes it to the constructor. The constructor checks the values again, so records built directly
 * from Fields get the same checks. DMPolicyConfig::from_dict parses its nested "question" through
 * DMQuestionConfig::from_dict before its own constructor runs. Errors are thrown by the record
 * helpers and by `invalid`, tagged with the record name and field.
 */
#include "kavo_guardrail/engine/dm_engine/policies.hpp"

#include <string_view>
#include <utility>

#include "kavo_guardrail/detail/text_form.hpp"
#include "kavo_guardrail/engine/dm_engine/record_checks.hpp"

namespace kavo_guardrail::engine::dm_engine {
namespace {

using detail::invalid;
using detail::require_mapping;
using detail::validate_unit_interval;
using kavo_guardrail::detail::quoted_text;
using record::Json;

constexpr std::string_view kQuestionRecord = "DMQuestionConfig";
constexpr std::string_view kPolicyRecord = "DMPolicyConfig";

}  // namespace

// --- DMQuestionConfig -------------------------------------------------------------------------

DMQuestionConfig::DMQuestionConfig(Fields fields)
    : instructions_(record::require(kQuestionRecord, "instructions", fields.instructions)),
      criteria_(std::move(fields.criteria)) {
    // record::require has only confirmed that the instruction is present; this checks its text,
    // which per the header rejects invalid UTF-8.
    record::validate_text(kQuestionRecord, "instructions", std::string_view(instructions_));
    // An explicit JSON null is treated as absent criteria, so the two inputs compare equal through
    // the defaulted operator==.
    if (criteria_ && criteria_->is_null()) {
        criteria_.reset();
    }
    if (criteria_) {
        for (const auto& [outcome, description] :
             require_mapping(*criteria_, kQuestionRecord, "criteria").items()) {
            // Only these two keys are allowed. A mapping with one of them, or an empty mapping,
            // passes.
            if (outcome != "true" && outcome != "false") {
                invalid(
                    kQuestionRecord, "criteria",
                    "keys must be the texts \"true\" and \"false\", got " + quoted_text(outcome));
            }
            // Called only for its check, and the returned text is discarded, so a description that
            // is not text throws.
            record::text_value(description, kQuestionRecord, "criteria");
        }
    }
}

DMQuestionConfig DMQuestionConfig::from_dict(const record::Json& data) {
    require_mapping(data, kQuestionRecord, "input");
    Fields fields;
    fields.instructions = record::required_text(data, "instructions", kQuestionRecord);
    // An absent key leaves fields.criteria empty. A present null is copied here and cleared in the
    // constructor.
    if (const Json* criteria = record::find(data, "criteria")) {
        record::validate_nesting(kQuestionRecord, "criteria", *criteria);  // before copying it
        fields.criteria = *criteria;
    }
    return DMQuestionConfig(std::move(fields));
}

// --- DMPolicyConfig ---------------------------------------------------------------------------

DMPolicyConfig::DMPolicyConfig(Fields fields)
    : category_(record::require(kPolicyRecord, "category", fields.category)),
      category_aliases_(std::move(fields.category_aliases)),
      reason_(record::require(kPolicyRecord, "reason", fields.reason)),
      threshold_(fields.threshold),
      question_(record::require(kPolicyRecord, "question", fields.question)) {
    record::validate_text(kPolicyRecord, "category", std::string_view(category_));
    // Each alias gets the same text check. An empty list is accepted, and duplicate aliases are
    // not rejected.
    for (const std::string& alias : category_aliases_) {
        record::validate_text(kPolicyRecord, "category_aliases", std::string_view(alias));
    }
    record::validate_text(kPolicyRecord, "reason", std::string_view(reason_));
    // With no threshold, the engine's default applies. A given threshold must lie in [0, 1], so
    // 1.5 or NaN throws.
    if (threshold_) {
        validate_unit_interval(kPolicyRecord, "threshold", *threshold_);
    }
}

DMPolicyConfig DMPolicyConfig::from_dict(const record::Json& data) {
    require_mapping(data, kPolicyRecord, "input");
    Fields fields;
    fields.category = record::required_text(data, "category", kPolicyRecord);
    if (const Json* aliases = record::find(data, "category_aliases")) {
        // Rejects a scalar or a mapping before the loop, which would otherwise iterate over a
        // mapping's values.
        if (!aliases->is_array()) {
            invalid(kPolicyRecord, "category_aliases",
                    "expected a list of text, got " + std::string(aliases->type_name()));
        }
        for (const Json& alias : *aliases) {
            fields.category_aliases.push_back(
                record::text_value(alias, kPolicyRecord, "category_aliases"));
        }
    }
    fields.reason = record::required_text(data, "reason", kPolicyRecord);
    fields.threshold = record::optional_real(data, "threshold", kPolicyRecord);
    const Json* question = record::find(data, "question");
    // find returns null for an absent key, and the dereference below needs a non-null pointer.
    // `invalid` never returns.
    if (question == nullptr) {
        invalid(kPolicyRecord, "question", "field required");
    }
    // Checked here so that the error names the field "question" rather than the nested record's
    // "input".
    require_mapping(*question, kPolicyRecord, "question");
    fields.question = DMQuestionConfig::from_dict(*question);
    return DMPolicyConfig(std::move(fields));
}

}  // namespace kavo_guardrail::engine::dm_engine

/*
 * Builds, reads and writes the verdict record. The constructor moves the Fields into members and
 * only then validates each text and the score, so a bad value throws before any object exists.
 * fields_from_dict turns a JSON object into Fields and passes them to that same constructor, and
 * to_dict writes the members back out as a new object.
 */
#include "kavo_guardrail/schema/guardrail_result.hpp"

#include <utility>

namespace kavo_guardrail::schema::guardrail_result {
namespace {

// Record name passed to every record helper, so that its errors name this record.
constexpr std::string_view kRecord = "GuardrailResult";

// Absent becomes JSON null, which fields_from_dict reads back as absent, so these keys survive a
// to_dict/from_dict round trip.
record::Json optional_to_json(const std::optional<std::string>& value) {
    return value ? record::Json(*value) : record::Json(nullptr);
}

}  // namespace

GuardrailResult::GuardrailResult(Fields fields)
    : is_safe_(record::require(kRecord, "is_safe", fields.is_safe)),
      reason_(std::move(fields.reason)),
      filtered_content_(std::move(fields.filtered_content)),
      category_(std::move(fields.category)),
      policy_(std::move(fields.policy)),
      score_(fields.score) {
    // These checks read the members already moved in; the first one that fails throws, so no
    // record with a bad value is ever built.
    record::validate_text(kRecord, "reason", reason_);
    record::validate_text(kRecord, "filtered_content", filtered_content_);
    record::validate_text(kRecord, "category", category_);
    record::validate_text(kRecord, "policy", policy_);
    record::validate_real(kRecord, "score", score_);
}

GuardrailResult::Fields GuardrailResult::fields_from_dict(const record::Json& data) {
    record::require_object(data, "GuardrailResult.from_dict");
    const record::Json* is_safe = record::find(data, "is_safe");
    return Fields{
        // A mapping without "is_safe" reads as safe; a present null fails as a missing value.
        .is_safe = is_safe == nullptr ? std::optional<bool>(true)
                                      : record::optional_bool_value(*is_safe, kRecord, "is_safe"),
        .reason = record::optional_text(data, "reason", kRecord),
        .filtered_content = record::optional_text(data, "filtered_content", kRecord),
        .category = record::optional_text(data, "category", kRecord),
        .policy = record::optional_text(data, "policy", kRecord),
        .score = record::optional_real(data, "score", kRecord),
    };
}

record::Json GuardrailResult::to_dict() const {
    record::Json out = record::Json::object();
    out["is_safe"] = is_safe_;
    out["reason"] = optional_to_json(reason_);
    out["filtered_content"] = optional_to_json(filtered_content_);
    // Unlike reason and filtered_content, these keys are left out when absent: unsafe("x") gives
    // {"is_safe": false, "reason": "x", "filtered_content": null}.
    if (category_) {
        out["category"] = *category_;
    }
    if (policy_) {
        out["policy"] = *policy_;
    }
    if (score_) {
        out["score"] = *score_;
    }
    return out;
}

}  // namespace kavo_guardrail::schema::guardrail_result

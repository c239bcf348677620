#pragma once

// Validation shared by the decision-model engine's records: their errors, the unit interval of
// thresholds and mappings.

#include <string>
#include <string_view>

#include "platform/record/record.hpp"

namespace kavo_guardrail::engine::dm_engine::detail {

// Throws record::ValidationError for `field` of `record_name` with `problem`.
[[noreturn]] void invalid(std::string_view record_name, std::string_view field,
                          std::string problem);

// A number from 0.0 to 1.0 (NaN fails): record::ValidationError otherwise.
void validate_unit_interval(std::string_view record_name, std::string_view field, double value);

// `value` itself when it is a mapping: record::ValidationError otherwise.
const record::Json& require_mapping(const record::Json& value, std::string_view record_name,
                                    std::string_view field);

}  // namespace kavo_guardrail::engine::dm_engine::detail

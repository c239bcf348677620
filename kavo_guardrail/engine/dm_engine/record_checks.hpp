#pragma once

// Validation shared by the decision-model engine's records: their errors, the unit interval of
// thresholds, mappings, and the bound on how deep mappings and lists nest.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/record/record.hpp"

namespace kavo_guardrail::engine::dm_engine::detail {

// Mappings and lists nest at most this deep: configuration nested deeper is refused, and a
// message that shows a value (such as a model's answer) elides what lies deeper. Every walk
// over such a value recurses, so the bound keeps hostile input from exhausting the stack.
inline constexpr std::size_t kMaxNesting = 100;

// Throws record::ValidationError for `field` of `record_name` with `problem`.
[[noreturn]] void invalid(std::string_view record_name, std::string_view field,
                          std::string problem);

// A number from 0.0 to 1.0 (NaN fails): record::ValidationError otherwise.
void validate_unit_interval(std::string_view record_name, std::string_view field, double value);

// `value` itself when it is a mapping: record::ValidationError otherwise.
const record::Json& require_mapping(const record::Json& value, std::string_view record_name,
                                    std::string_view field);

// record::ValidationError when `value` holds mappings or lists nested more than kMaxNesting
// levels deep; checked without recursion.
void require_bounded_nesting(const record::Json& value, std::string_view record_name,
                             std::string_view field);

}  // namespace kavo_guardrail::engine::dm_engine::detail

/*
 * Implements the checks shared by the decision-model records. Each check either returns normally
 * or throws the record::ValidationError that `invalid` builds, so callers chain checks without
 * testing results.
 */
#include "kavo_guardrail/engine/dm_engine/record_checks.hpp"

#include <string>
#include <utility>

#include "platform/json/json_writer.hpp"

namespace kavo_guardrail::engine::dm_engine::detail {

using record::Json;
using record::ValidationError;

[[noreturn]] void invalid(std::string_view record_name, std::string_view field,
                          std::string problem) {
    throw ValidationError(std::string(record_name), std::string(field), std::move(problem));
}

void validate_unit_interval(std::string_view record_name, std::string_view field, double value) {
    // Both ends are inclusive: 0.0 and 1.0 pass, while -0.1 and 1.0000001 fail.
    if (!(value >= 0.0 && value <= 1.0)) {  // NaN fails too
        invalid(record_name, field,
                "expected a number from 0.0 to 1.0, got " + json_writer::format_real(value));
    }
}

const Json& require_mapping(const Json& value, std::string_view record_name,
                            std::string_view field) {
    if (!value.is_object()) {
        invalid(record_name, field, "expected a mapping, got " + std::string(value.type_name()));
    }
    // Returns the same reference, so callers can write require_mapping(x, ...).items() inline.
    return value;
}

}  // namespace kavo_guardrail::engine::dm_engine::detail

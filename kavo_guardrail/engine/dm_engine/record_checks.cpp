#include "kavo_guardrail/engine/dm_engine/record_checks.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/json_writer.hpp"

namespace kavo_guardrail::engine::dm_engine::detail {
namespace {

using record::Json;
using record::ValidationError;

// Whether `value` holds mappings or lists nested more than `limit` levels deep. Walks without
// recursion and looks no deeper than `limit`.
bool nested_deeper_than(const Json& value, std::size_t limit) {
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) {
            continue;
        }
        if (depth == limit) {
            return true;
        }
        for (const Json& element : *node) {
            pending.emplace_back(&element, depth + 1);
        }
    }
    return false;
}

}  // namespace

[[noreturn]] void invalid(std::string_view record_name, std::string_view field,
                          std::string problem) {
    throw ValidationError(std::string(record_name), std::string(field), std::move(problem));
}

void validate_unit_interval(std::string_view record_name, std::string_view field, double value) {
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
    return value;
}

void require_bounded_nesting(const Json& value, std::string_view record_name,
                             std::string_view field) {
    if (nested_deeper_than(value, kMaxNesting)) {
        invalid(record_name, field,
                "nested more than " + std::to_string(kMaxNesting) + " levels deep");
    }
}

}  // namespace kavo_guardrail::engine::dm_engine::detail

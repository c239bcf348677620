/*
 * Builds GuardrailInput records: the constructor takes the moved input and output texts and passes
 * each to record::validate_text, and fields_from_dict reads both as optional keys of a JSON
 * object.
 */
#include "kavo_guardrail/schema/guardrail_input.hpp"

#include <utility>

namespace kavo_guardrail::schema::guardrail_input {
namespace {
constexpr std::string_view kRecord = "GuardrailInput";
}  // namespace

GuardrailInput::GuardrailInput(Fields fields)
    : input_(std::move(fields.input)), output_(std::move(fields.output)) {
    // Validation reads the members, because fields has already been moved from.
    record::validate_text(kRecord, "input", input_);
    record::validate_text(kRecord, "output", output_);
}

GuardrailInput::Fields GuardrailInput::fields_from_dict(const record::Json& data) {
    record::require_object(data, "GuardrailInput.from_dict");
    return Fields{
        .input = record::optional_text(data, "input", kRecord),
        .output = record::optional_text(data, "output", kRecord),
    };
}

}  // namespace kavo_guardrail::schema::guardrail_input

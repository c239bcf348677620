// Records built from arbitrary JSON: only the record layer's errors escape, a result read back
// from its own mapping (and from that mapping's JSON text) is the same result, and a state
// template that validates renders without error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "kavo_guardrail/engine/dm_engine.hpp"
#include "kavo_guardrail/schema/guardrail_input.hpp"
#include "kavo_guardrail/schema/guardrail_result.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/record/record.hpp"

namespace {

namespace dm = kavo_guardrail::engine::dm_engine;
using kavo_guardrail::schema::guardrail_input::GuardrailInput;
using kavo_guardrail::schema::guardrail_result::GuardrailResult;
using record::Json;

// Runs `build`; false when it refused the value with a record error, which is allowed.
template <class Build>
bool builds(Build build) {
    try {
        build();
        return true;
    } catch (const record::ValidationError&) {
    } catch (const record::TypeError&) {
    }
    return false;
}

void check_result(const Json& value) {
    std::optional<GuardrailResult> result;
    if (!builds([&] { result = GuardrailResult::from_dict(value); })) {
        return;
    }
    const Json dict = result->to_dict();
    fuzz::require(GuardrailResult::from_dict(dict) == *result, "a result reads back from to_dict");
    // The JSON writer's text of the mapping reads back as the same result.
    const Json reread = Json::parse(json_writer::dumps(dict));
    fuzz::require(GuardrailResult::from_dict(reread) == *result,
                  "a result reads back from the JSON text of to_dict");
}

// Whether a rendered value still holds the placeholder in one of its texts.
bool holds_placeholder(const Json& value) {
    if (value.is_string()) {
        return value.get_ref<const std::string&>().find("{content}") != std::string::npos;
    }
    if (value.is_structured()) {
        for (const Json& element : value) {
            if (holds_placeholder(element)) {
                return true;
            }
        }
    }
    return false;
}

void check_state_template(const Json& value) {
    if (builds([&] { dm::DMGuardrailEngineConfig({.state_template = value}); }) &&
        value.is_object()) {
        fuzz::require(!holds_placeholder(dm::_format_template(value, "X")),
                      "rendering replaces every placeholder");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Json value = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
        // Not JSON: the bytes themselves, which need not be UTF-8, as every text field.
        const std::string text(bytes);
        value = Json{
            {"is_safe", false}, {"reason", text},       {"filtered_content", text},
            {"category", text}, {"policy", text},       {"input", text},
            {"output", text},   {"instructions", text}, {"question", {{"instructions", text}}}};
    }
    check_result(value);
    builds([&] { GuardrailInput::from_dict(value); });
    builds([&] { dm::DMQuestionConfig::from_dict(value); });
    builds([&] { dm::DMPolicyConfig::from_dict(value); });
    check_state_template(value);
    return 0;
}

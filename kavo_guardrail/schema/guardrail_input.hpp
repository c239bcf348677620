#pragma once

// GuardrailInput: the pair of texts a host hands in for checking.

#include <array>
#include <concepts>
#include <optional>
#include <string>

#include "kavo_guardrail/export.hpp"
#include "platform/record/record.hpp"

namespace kavo_guardrail::schema::guardrail_input {

// Validated record with the input side and the output side; both optional, empty text is a value.
class KAVO_GUARDRAIL_API GuardrailInput {
  public:
    struct Fields {
        std::optional<std::string> input = std::nullopt;
        std::optional<std::string> output = std::nullopt;
    };

    static constexpr std::array<record::FieldSpec, 2> kSchema{{
        {"input", false, "Input content to check (user queries, prompts, context)"},
        {"output", false, "Output content to check (LLM responses, generated text)"},
    }};

    // Both sides absent.
    GuardrailInput() = default;
    // Throws record::ValidationError for text that is not valid UTF-8.
    explicit GuardrailInput(Fields fields);

    // Builds the record (of class Self, GuardrailInput or a class derived from it) from the
    // mapping's "input" and "output"; a missing key or a null value gives absent, any other key
    // is ignored. record::TypeError when `data` is not a JSON object; record::ValidationError
    // for a value that is not text.
    template <class Self = GuardrailInput>
    requires std::derived_from<Self, GuardrailInput>
    static Self from_dict(const record::Json& data) { return Self(fields_from_dict(data)); }

    const std::optional<std::string>& input() const noexcept { return input_; }
    const std::optional<std::string>& output() const noexcept { return output_; }

    bool operator==(const GuardrailInput&) const = default;

  private:
    static Fields fields_from_dict(const record::Json& data);

    std::optional<std::string> input_;
    std::optional<std::string> output_;
};

}  // namespace kavo_guardrail::schema::guardrail_input

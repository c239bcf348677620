/*
 * Checks values as they are built, so that readers can rely on their shape: a noul question's
 * criteria, a model id's text and what a structured output holds. Every check throws before the
 * object exists. A value that fails therefore never reaches a caller half-checked.
 */
#include "platform/kavo_inference/schema.hpp"

#include <stdexcept>
#include <utility>

#include "platform/kavo_inference/factory_registry.hpp"
#include "platform/record/utf8.hpp"

namespace kavo_inference {

DMQuestion DMQuestion::noul(std::string instructions,
                            std::optional<nlohmann::ordered_json> criteria) {
    // A JSON null counts as no criteria, so noul(i, nullptr) and noul(i) build the same question.
    if (criteria && criteria->is_null()) {
        criteria.reset();
    }
    if (criteria) {
        if (!criteria->is_object()) {
            throw std::invalid_argument("DMQuestion criteria must be a mapping of text values");
        }
        // Object keys are always text in JSON, so only the values need checking. For example,
        // {"true": 1} throws and names 'true'.
        for (const auto& [outcome, description] : criteria->items()) {
            if (!description.is_string()) {
                throw std::invalid_argument("DMQuestion criteria for '" + outcome +
                                            "' must be text");
            }
        }
    }
    return DMQuestion(std::move(instructions), std::move(criteria));
}

ModelId::ModelId(std::string text) : text_(std::move(text)) {
    if (text_.empty()) {
        throw std::invalid_argument("A model id must not be empty");
    }
    if (!record::utf8::is_valid(text_)) {
        throw std::invalid_argument("A model id must be valid UTF-8 text");
    }
}

// A null pointer becomes empty text, which the delegated constructor rejects with
// invalid_argument, rather than being passed to the std::string constructor.
ModelId::ModelId(const char* text) : ModelId(std::string(text != nullptr ? text : "")) {}

std::string_view ModelId::provider() const noexcept {
    return detail::provider_of(text_);
}

StructuredOutput::StructuredOutput(record::Json mapping) : value_(std::move(mapping)) {
    // value_ was initialised from a Json just above, so std::get finds that alternative.
    const auto& held = std::get<record::Json>(value_);
    if (!held.is_object()) {
        throw record::TypeError("StructuredOutput: expected a JSON mapping, got " +
                                std::string(held.type_name()));
    }
}

StructuredOutput::StructuredOutput(Record structured_record)
    : value_(std::move(structured_record)) {
    // Only the pointer is tested: an empty shared_ptr is rejected, and the record it points to is
    // not inspected.
    if (!std::get<Record>(value_)) {
        throw record::TypeError("StructuredOutput: the record is null");
    }
}

}  // namespace kavo_inference

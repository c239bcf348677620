#include "platform/record/record.hpp"

#include "platform/record/utf8.hpp"

#include <cmath>
#include <cstdint>

namespace record {
namespace {

[[noreturn]] void fail(std::string_view record_name, std::string_view field, std::string problem) {
    throw ValidationError(std::string(record_name), std::string(field), std::move(problem));
}

[[noreturn]] void wrong_kind(std::string_view record_name, std::string_view field,
                             std::string_view expected, const Json& value) {
    fail(record_name, field,
         "expected " + std::string(expected) + ", got " + std::string(value.type_name()));
}

const Json& required_field(const Json& data, std::string_view key, std::string_view record_name) {
    const Json* value = find(require_object(data, record_name), key);
    if (value == nullptr) {
        fail(record_name, key, "field required");
    }
    return *value;
}

}  // namespace

ValidationError::ValidationError(std::string record_name, std::string field_name,
                                 std::string problem)
    : std::invalid_argument(record_name + (field_name.empty() ? "" : "." + field_name) + ": " +
                            problem),
      record_name_(std::move(record_name)),
      field_name_(std::move(field_name)),
      problem_(std::move(problem)) {}

void validate_text(std::string_view record_name, std::string_view field, std::string_view value) {
    if (!utf8::is_valid(value)) {
        fail(record_name, field, "text is not valid UTF-8");
    }
}

void validate_text(std::string_view record_name, std::string_view field,
                   const std::optional<std::string>& value) {
    if (value) {
        validate_text(record_name, field, std::string_view(*value));
    }
}

void validate_text(std::string_view record_name, std::string_view field,
                   const std::optional<std::vector<std::string>>& value) {
    if (value) {
        for (const std::string& text : *value) {
            validate_text(record_name, field, std::string_view(text));
        }
    }
}

void validate_real(std::string_view record_name, std::string_view field, double value) {
    if (!std::isfinite(value)) {
        fail(record_name, field, "expected a finite real number");
    }
}

void validate_real(std::string_view record_name, std::string_view field,
                   const std::optional<double>& value) {
    if (value) {
        validate_real(record_name, field, *value);
    }
}

const Json& require_object(const Json& data, std::string_view what) {
    if (!data.is_object()) {
        throw TypeError(std::string(what) + ": expected a JSON object, got " +
                        std::string(data.type_name()));
    }
    return data;
}

const Json* find(const Json& data, std::string_view key) {
    if (!data.is_object()) {
        return nullptr;
    }
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}

std::string text_value(const Json& value, std::string_view record_name, std::string_view field) {
    if (!value.is_string()) {
        wrong_kind(record_name, field, "text", value);
    }
    const auto& text = value.get_ref<const std::string&>();
    validate_text(record_name, field, std::string_view(text));
    return text;
}

std::optional<std::string> optional_text_value(const Json& value, std::string_view record_name,
                                               std::string_view field) {
    if (value.is_null()) {
        return std::nullopt;
    }
    return text_value(value, record_name, field);
}

bool bool_value(const Json& value, std::string_view record_name, std::string_view field) {
    if (!value.is_boolean()) {
        wrong_kind(record_name, field, "a boolean", value);
    }
    return value.get<bool>();
}

std::optional<bool> optional_bool_value(const Json& value, std::string_view record_name,
                                        std::string_view field) {
    if (value.is_null()) {
        return std::nullopt;
    }
    return bool_value(value, record_name, field);
}

double real_value(const Json& value, std::string_view record_name, std::string_view field) {
    // is_number() is false for booleans, so true/false never pass as 1.0/0.0.
    if (!value.is_number()) {
        wrong_kind(record_name, field, "a real number", value);
    }
    const double real = value.get<double>();
    validate_real(record_name, field, real);
    return real;
}

std::optional<double> optional_real_value(const Json& value, std::string_view record_name,
                                          std::string_view field) {
    if (value.is_null()) {
        return std::nullopt;
    }
    return real_value(value, record_name, field);
}

std::optional<std::vector<std::string>> optional_text_list_value(const Json& value,
                                                                 std::string_view record_name,
                                                                 std::string_view field) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_array()) {
        wrong_kind(record_name, field, "a list of text", value);
    }
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const Json& item : value) {
        texts.push_back(text_value(item, record_name, field));
    }
    return texts;
}

std::string required_text(const Json& data, std::string_view key, std::string_view record_name) {
    return text_value(required_field(data, key, record_name), record_name, key);
}

std::optional<std::string> optional_text(const Json& data, std::string_view key,
                                         std::string_view record_name) {
    const Json* value = find(require_object(data, record_name), key);
    return value == nullptr ? std::nullopt : optional_text_value(*value, record_name, key);
}

bool required_bool(const Json& data, std::string_view key, std::string_view record_name) {
    return bool_value(required_field(data, key, record_name), record_name, key);
}

std::optional<bool> optional_bool(const Json& data, std::string_view key,
                                  std::string_view record_name) {
    const Json* value = find(require_object(data, record_name), key);
    return value == nullptr ? std::nullopt : optional_bool_value(*value, record_name, key);
}

double required_real(const Json& data, std::string_view key, std::string_view record_name) {
    return real_value(required_field(data, key, record_name), record_name, key);
}

std::optional<double> optional_real(const Json& data, std::string_view key,
                                    std::string_view record_name) {
    const Json* value = find(require_object(data, record_name), key);
    return value == nullptr ? std::nullopt : optional_real_value(*value, record_name, key);
}

std::optional<std::vector<std::string>> optional_text_list(const Json& data, std::string_view key,
                                                           std::string_view record_name) {
    const Json* value = find(require_object(data, record_name), key);
    return value == nullptr ? std::nullopt : optional_text_list_value(*value, record_name, key);
}

}  // namespace record

#pragma once

// The record layer: validated value records and the strict readers they use.
//
// A record validates its fields when it is built and throws ValidationError for a missing
// required field or a bad value; nothing half-built escapes. Mappings are insertion-ordered JSON
// objects (record::Json). Reading a mapping is strict: a boolean field takes a JSON boolean only,
// a text field a JSON string only, and a real field a JSON number that is not a boolean (an
// integer number is accepted and converted). Reals must be finite. Text must be valid UTF-8.
//
// The layer also names the errors that code outside a record raises: TypeError (a value of the
// wrong kind, or an absent value where one is needed), EncodingError (bytes that are not UTF-8
// text, the one encoding error of the whole project) and TimeoutError (an operation that ran out
// of time). DumpableRecord is the small interface of a record that can write itself out as a JSON
// mapping. platform/record/utf8.hpp holds the UTF-8 check and decoder that everything uses.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/record/export.hpp"

namespace record {

// Insertion-ordered JSON value: the form of every mapping that records read and write.
using Json = nlohmann::ordered_json;

// A value of the wrong kind (a list where a mapping is needed, a keyword argument given twice, an
// absent result where a value is required). Not a value error: a handler for
// std::invalid_argument does not catch it.
class KAVO_RECORD_API TypeError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// Bytes that are not valid UTF-8 where text is needed. A value error: a handler for
// std::invalid_argument catches it.
class KAVO_RECORD_API EncodingError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
    EncodingError(const std::string& message, std::size_t offset)
        : std::invalid_argument(message), offset_(offset) {}

    // Byte offset of the first ill-formed sequence, when the thrower named one.
    std::optional<std::size_t> offset() const noexcept { return offset_; }

  private:
    std::optional<std::size_t> offset_;
};

// An operation (a model call, a connection) did not finish in the time allowed. A run-time
// error: a handler for std::runtime_error catches it, one for std::invalid_argument does not.
class KAVO_RECORD_API TimeoutError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Building a record with a missing required field or a bad value. Its message names the record
// and the field: "<Record>.<field>: <problem>"; a rule over the whole record has no field name,
// and its message is "<Record>: <problem>".
class KAVO_RECORD_API ValidationError : public std::invalid_argument {
  public:
    ValidationError(std::string record_name, std::string field_name, std::string problem);

    const std::string& record_name() const noexcept { return record_name_; }
    const std::string& field_name() const noexcept { return field_name_; }
    const std::string& problem() const noexcept { return problem_; }

  private:
    std::string record_name_;
    std::string field_name_;
    std::string problem_;
};

// One field of a record's schema, in declaration order.
struct FieldSpec {
    std::string_view name;
    bool required;
    std::string_view description;
};

// A record that can write itself out as plain data. Implementations are immutable, so one
// may be shared between threads.
class KAVO_RECORD_API DumpableRecord {
  public:
    virtual ~DumpableRecord() = default;

    // The record as a JSON mapping in JSON mode (every value a JSON value: texts, numbers,
    // booleans, null, lists and mappings), each field under its alias, in field order. May throw
    // TypeError or std::invalid_argument for a value that has no JSON form.
    virtual Json model_dump() const = 0;

  protected:
    DumpableRecord() = default;
    DumpableRecord(const DumpableRecord&) = default;
    DumpableRecord& operator=(const DumpableRecord&) = default;
};

// --- Validators for values a record is built from -------------------------------------------

// Throws ValidationError unless `value` is valid UTF-8.
KAVO_RECORD_API void validate_text(std::string_view record_name, std::string_view field, std::string_view value);
KAVO_RECORD_API void validate_text(std::string_view record_name, std::string_view field,
                   const std::optional<std::string>& value);
// Every text of the list (when present) must be valid UTF-8.
KAVO_RECORD_API void validate_text(std::string_view record_name, std::string_view field,
                   const std::optional<std::vector<std::string>>& value);

// Throws ValidationError unless `value` is finite.
KAVO_RECORD_API void validate_real(std::string_view record_name, std::string_view field, double value);
KAVO_RECORD_API void validate_real(std::string_view record_name, std::string_view field,
                   const std::optional<double>& value);

// The value of a required field; throws ValidationError "field required" when it is absent.
template <class T>
const T& require(std::string_view record_name, std::string_view field,
                 const std::optional<T>& value);
template <class T>
T require(std::string_view record_name, std::string_view field, std::optional<T>&& value);

// --- Strict readers of JSON values ------------------------------------------------------------

// Throws TypeError unless `data` is a JSON object; `what` names the reader, e.g.
// "GuardrailResult.from_dict".
KAVO_RECORD_API const Json& require_object(const Json& data, std::string_view what);

// The value under `key` in the object `data`, or nullptr when the key is missing.
KAVO_RECORD_API const Json* find(const Json& data, std::string_view key);

// Conversions of one JSON value to a field's type. The optional forms take null as absent.
KAVO_RECORD_API std::string text_value(const Json& value, std::string_view record_name, std::string_view field);
KAVO_RECORD_API std::optional<std::string> optional_text_value(const Json& value, std::string_view record_name,
                                               std::string_view field);
KAVO_RECORD_API bool bool_value(const Json& value, std::string_view record_name, std::string_view field);
KAVO_RECORD_API std::optional<bool> optional_bool_value(const Json& value, std::string_view record_name,
                                        std::string_view field);
KAVO_RECORD_API double real_value(const Json& value, std::string_view record_name, std::string_view field);
KAVO_RECORD_API std::optional<double> optional_real_value(const Json& value, std::string_view record_name,
                                          std::string_view field);
// A JSON array of strings; null is absent.
KAVO_RECORD_API std::optional<std::vector<std::string>> optional_text_list_value(const Json& value,
                                                                 std::string_view record_name,
                                                                 std::string_view field);

// Readers of one field of a mapping: the required forms fail with "field required" when the key
// is missing; the optional forms give absent for a missing key or a null value.
KAVO_RECORD_API std::string required_text(const Json& data, std::string_view key, std::string_view record_name);
KAVO_RECORD_API std::optional<std::string> optional_text(const Json& data, std::string_view key,
                                         std::string_view record_name);
KAVO_RECORD_API bool required_bool(const Json& data, std::string_view key, std::string_view record_name);
KAVO_RECORD_API std::optional<bool> optional_bool(const Json& data, std::string_view key,
                                  std::string_view record_name);
KAVO_RECORD_API double required_real(const Json& data, std::string_view key, std::string_view record_name);
KAVO_RECORD_API std::optional<double> optional_real(const Json& data, std::string_view key,
                                    std::string_view record_name);
KAVO_RECORD_API std::optional<std::vector<std::string>> optional_text_list(const Json& data, std::string_view key,
                                                           std::string_view record_name);

// --- Implementation ---------------------------------------------------------------------------

template <class T>
const T& require(std::string_view record_name, std::string_view field,
                 const std::optional<T>& value) {
    if (!value) {
        throw ValidationError(std::string(record_name), std::string(field), "field required");
    }
    return *value;
}

template <class T>
T require(std::string_view record_name, std::string_view field, std::optional<T>&& value) {
    if (!value) {
        throw ValidationError(std::string(record_name), std::string(field), "field required");
    }
    return std::move(*value);
}

}  // namespace record

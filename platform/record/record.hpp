#pragma once

// The record layer: validated value records and the strict readers they use.
//
// A record validates its fields when it is built and throws ValidationError for a missing
// required field or a bad value; nothing half-built escapes. Mappings are insertion-ordered JSON
// objects (record::Json). Reading a mapping is strict: a boolean field takes a JSON boolean only,
// a text field a JSON string only, and a real field a JSON number that is not a boolean (an
// integer number is accepted and converted). Reals must be finite. Text must be valid UTF-8.
//
// platform/record/errors.hpp names the errors, ValidationError and those that code outside a
// record raises. DumpableRecord is the small interface of a record that can write itself out as
// a JSON mapping. platform/record/utf8.hpp holds the UTF-8 check and decoder that everything
// uses.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/record/errors.hpp"
#include "platform/record/export.hpp"

namespace record {

// Insertion-ordered JSON value: the form of every mapping that records read and write.
using Json = nlohmann::ordered_json;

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

// --- Nesting ----------------------------------------------------------------------------------

// Mappings and lists nest at most this deep in a value that the library copies, compares or
// renders by recursion. A value from outside that nests deeper is refused where it is an argument
// or a setting, and shown with its deeper parts elided where it is shown; every walk that has to
// reach such a value whole (writing it as JSON text, reading it, destroying it) goes without
// recursion. The bound keeps a hostile value from exhausting the stack.
inline constexpr std::size_t kMaxNesting = 100;

// Whether `value` holds mappings or lists nested more than `limit` levels deep: a scalar nests 0
// levels, [] and {} 1, [[1]] 2. Walks without recursion and looks no deeper than `limit`.
KAVO_RECORD_API bool nested_deeper_than(const Json& value, std::size_t limit = kMaxNesting);

// "nested more than 100 levels deep": how an error names a value over the bound.
KAVO_RECORD_API std::string nested_too_deep();

// The value of the JSON text `text`, read without recursion, with every list and mapping nested
// more than `limit` levels deep kept empty: what it holds is skipped. Keys given twice keep their
// first place and their last value. A text that is not JSON gives a discarded value. Reading a
// text whole is no answer for a value from outside: a mapping grows by copying the members it
// holds, and a copy recurses.
KAVO_RECORD_API Json parse_bounded(std::string_view text, std::size_t limit = kMaxNesting);

// --- Validators for values a record is built from -------------------------------------------

// Throws ValidationError "nested more than 100 levels deep" when `value` nests deeper than
// kMaxNesting.
KAVO_RECORD_API void validate_nesting(std::string_view record_name, std::string_view field,
                                      const Json& value);

// Throws ValidationError unless `value` is valid UTF-8.
KAVO_RECORD_API void validate_text(std::string_view record_name, std::string_view field,
                                   std::string_view value);
KAVO_RECORD_API void validate_text(std::string_view record_name, std::string_view field,
                                   const std::optional<std::string>& value);
// Every text of the list (when present) must be valid UTF-8.
KAVO_RECORD_API void validate_text(std::string_view record_name, std::string_view field,
                                   const std::optional<std::vector<std::string>>& value);

// Throws ValidationError unless `value` is finite.
KAVO_RECORD_API void validate_real(std::string_view record_name, std::string_view field,
                                   double value);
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
KAVO_RECORD_API std::string text_value(const Json& value, std::string_view record_name,
                                       std::string_view field);
KAVO_RECORD_API std::optional<std::string> optional_text_value(const Json& value,
                                                               std::string_view record_name,
                                                               std::string_view field);
KAVO_RECORD_API bool bool_value(const Json& value, std::string_view record_name,
                                std::string_view field);
KAVO_RECORD_API std::optional<bool> optional_bool_value(const Json& value,
                                                        std::string_view record_name,
                                                        std::string_view field);
KAVO_RECORD_API double real_value(const Json& value, std::string_view record_name,
                                  std::string_view field);
KAVO_RECORD_API std::optional<double> optional_real_value(const Json& value,
                                                          std::string_view record_name,
                                                          std::string_view field);
// A JSON array of strings; null is absent.
KAVO_RECORD_API std::optional<std::vector<std::string>> optional_text_list_value(
    const Json& value, std::string_view record_name, std::string_view field);

// Readers of one field of a mapping: the required forms fail with "field required" when the key
// is missing; the optional forms give absent for a missing key or a null value.
KAVO_RECORD_API std::string required_text(const Json& data, std::string_view key,
                                          std::string_view record_name);
KAVO_RECORD_API std::optional<std::string> optional_text(const Json& data, std::string_view key,
                                                         std::string_view record_name);
KAVO_RECORD_API bool required_bool(const Json& data, std::string_view key,
                                   std::string_view record_name);
KAVO_RECORD_API std::optional<bool> optional_bool(const Json& data, std::string_view key,
                                                  std::string_view record_name);
KAVO_RECORD_API double required_real(const Json& data, std::string_view key,
                                     std::string_view record_name);
KAVO_RECORD_API std::optional<double> optional_real(const Json& data, std::string_view key,
                                                    std::string_view record_name);
KAVO_RECORD_API std::optional<std::vector<std::string>> optional_text_list(
    const Json& data, std::string_view key, std::string_view record_name);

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

/*
 * Turns JSON values into the checked fields of records, reporting each failure as a
 * ValidationError whose message names the record and the field. The field readers (required_*,
 * optional_*) first require the data to be a mapping and look the key up with find. They then hand
 * the value to a *_value converter, which checks its kind and passes texts to validate_text and
 * reals to validate_real. Nesting is bounded in two ways, neither by recursion: nested_deeper_than
 * inspects a value already built, and parse_bounded builds one from text through BoundedBuilder, a
 * parser event handler that keeps over-deep containers empty.
 */
#include "platform/record/record.hpp"

#include "platform/record/utf8.hpp"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace record {
namespace {

// Every failed check ends here. Because it is [[noreturn]], callers such as required_field need no
// return statement after the call.
[[noreturn]] void fail(std::string_view record_name, std::string_view field, std::string problem) {
    throw ValidationError(std::string(record_name), std::string(field), std::move(problem));
}

// For bool_value given 3 in record Rec, field flag, the message reads "Rec.flag: expected a
// boolean, got number".
[[noreturn]] void wrong_kind(std::string_view record_name, std::string_view field,
                             std::string_view expected, const Json& value) {
    fail(record_name, field,
         "expected " + std::string(expected) + ", got " + std::string(value.type_name()));
}

// Data that is not a mapping throws TypeError before the key is looked up. A key that is present
// with a null value is returned, not reported as missing, so the converter refuses it:
// required_text on {"name": null} fails with "expected text, got null".
const Json& required_field(const Json& data, std::string_view key, std::string_view record_name) {
    const Json* value = find(require_object(data, record_name), key);
    if (value == nullptr) {
        fail(record_name, key, "field required");
    }
    return *value;
}

// Builds the value of a JSON text from the parser's events, as the library's own builder does,
// except that a list or mapping nested more than `limit` levels deep is kept empty and the events
// inside it are skipped. The open containers are each the last item of the one around them, so
// the pointers to them stay valid while they are filled.
class BoundedBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // root_ is the caller's value, filled in place; limit_ is how many containers may be open at
    // once.
    BoundedBuilder(Json& root, std::size_t limit) : root_(root), limit_(limit) {}

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(number_integer_t value) { return add(value); }
    bool number_unsigned(number_unsigned_t value) { return add(value); }
    bool number_float(number_float_t value, const string_t& /*text*/) { return add(value); }
    bool string(string_t& value) { return add(std::move(value)); }
    bool binary(binary_t& value) { return add(Json::binary(std::move(value))); }
    bool start_object(std::size_t /*size*/) { return open(Json::object()); }
    bool start_array(std::size_t /*size*/) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Keys inside a skipped container are dropped so they cannot overwrite key_, which the next
    // value placed in the open mapping uses.
    bool key(string_t& name) {
        if (skipped_ == 0) {
            key_ = std::move(name);
        }
        return true;
    }
    // Returning false stops the parse, so sax_parse reports failure to parse_bounded.
    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& /*error*/) {
        return false;
    }

  private:
    // Puts `value` where the text has it: the root, the next item of the open list, or the
    // member of the open mapping under the last key.
    Json* place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        // For a key given twice, operator[] finds the existing member, which keeps its first
        // position and takes the later value.
        Json& member = container[key_];
        member = std::move(value);
        return &member;
    }

    bool add(Json value) {
        if (skipped_ == 0) {
            place(std::move(value));
        }
        return true;
    }

    // A container is entered only while fewer than limit_ are open. With limit 1 and "[[1]]": the
    // outer list opens, the inner one is placed empty with skipped_ at 1, the 1 is ignored, the
    // inner end brings skipped_ back to 0, and the result is [[]].
    bool open(Json container) {
        if (skipped_ == 0 && open_.size() < limit_) {
            open_.push_back(place(std::move(container)));
        } else {
            // Only the outermost container past the limit is placed; those inside it are only
            // counted.
            if (skipped_ == 0) {
                place(std::move(container));  // kept, empty
            }
            ++skipped_;
        }
        return true;
    }

    // Each end event matches the start event it closes: a counted container comes off skipped_, a
    // kept one comes off open_.
    bool close() {
        if (skipped_ > 0) {
            --skipped_;
        } else {
            open_.pop_back();
        }
        return true;
    }

    Json& root_;
    std::size_t limit_;
    // Pointers into root_'s tree, outermost first; values go into the back one.
    std::vector<Json*> open_;
    std::size_t skipped_ = 0;  // containers open inside the first one kept empty
    string_t key_;
};

}  // namespace

// The base is built before the members, so the message is assembled from the arguments before they
// are moved into the fields.
ValidationError::ValidationError(std::string record_name, std::string field_name,
                                 std::string problem)
    : std::invalid_argument(record_name + (field_name.empty() ? "" : "." + field_name) + ": " +
                            problem),
      record_name_(std::move(record_name)),
      field_name_(std::move(field_name)),
      problem_(std::move(problem)) {}

// Walks with an explicit stack of (node, depth) pairs. A list or mapping met at depth limit means
// nesting past limit, even when it is empty, and the walk returns true there without pushing its
// children. With limit 1, [[1]] gives true at the inner list, while [1] gives false because the 1
// at depth 1 is a scalar.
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
        // Iterating a mapping yields its member values, so keys play no part in the depth.
        for (const Json& element : *node) {
            pending.emplace_back(&element, depth + 1);
        }
    }
    return false;
}

std::string nested_too_deep() {
    return "nested more than " + std::to_string(kMaxNesting) + " levels deep";
}

// A syntax error makes BoundedBuilder::parse_error return false. The partly built value is then
// dropped, and a discarded value is returned, which callers can test with is_discarded().
Json parse_bounded(std::string_view text, std::size_t limit) {
    Json value;
    BoundedBuilder builder(value, limit);
    if (!Json::sax_parse(text, &builder)) {
        return Json(Json::value_t::discarded);
    }
    return value;
}

// Uses the default bound kMaxNesting.
void validate_nesting(std::string_view record_name, std::string_view field, const Json& value) {
    if (nested_deeper_than(value)) {
        fail(record_name, field, nested_too_deep());
    }
}

// Bad text is reported as a ValidationError naming the record's field, not as an EncodingError.
void validate_text(std::string_view record_name, std::string_view field, std::string_view value) {
    if (!utf8::is_valid(value)) {
        fail(record_name, field, "text is not valid UTF-8");
    }
}

// An absent text passes.
void validate_text(std::string_view record_name, std::string_view field,
                   const std::optional<std::string>& value) {
    if (value) {
        validate_text(record_name, field, std::string_view(*value));
    }
}

// The first invalid item throws; the message names the field, not the item's position.
void validate_text(std::string_view record_name, std::string_view field,
                   const std::optional<std::vector<std::string>>& value) {
    if (value) {
        for (const std::string& text : *value) {
            validate_text(record_name, field, std::string_view(text));
        }
    }
}

// NaN and both infinities are refused.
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

// A wrong shape of the whole input is a TypeError, unlike field problems. With what "Rec" and an
// array, the message is "Rec: expected a JSON object, got array".
const Json& require_object(const Json& data, std::string_view what) {
    if (!data.is_object()) {
        throw TypeError(std::string(what) + ": expected a JSON object, got " +
                        std::string(data.type_name()));
    }
    return data;
}

// Gives nullptr rather than throwing for data that is not a mapping. The field readers here call
// require_object first, so for them that case throws.
const Json* find(const Json& data, std::string_view key) {
    if (!data.is_object()) {
        return nullptr;
    }
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}

// The text is checked for UTF-8 before it is copied out, so an invalid string never reaches a
// record.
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

// An integer number is converted, so 3 becomes 3.0; an integer above 2^53 may round to a nearby
// double.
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

// Null is taken as absent, but a null item is not: each item goes through text_value, so ["a",
// null] fails with "expected text, got null".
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

// The missing-key check comes first, then the kind and UTF-8 checks of text_value.
std::string required_text(const Json& data, std::string_view key, std::string_view record_name) {
    return text_value(required_field(data, key, record_name), record_name, key);
}

// Both a missing key and a null value give nullopt; data that is not a mapping throws TypeError.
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

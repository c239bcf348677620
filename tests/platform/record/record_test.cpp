/*
 * Tests the record helpers that read loosely typed JSON into strict fields. It covers UTF-8
 * checking, readers that refuse values of the wrong kind, and mapping readers that tell a missing
 * field from a null one. It also covers the error types and their messages, the nesting-depth
 * count, and the parser that empties what lies too deep. Most tests walk a table of cases and
 * stream a label into each failure.
 */
#include "platform/record/record.hpp"
#include "platform/record/utf8.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tests/deep_json.hpp"

namespace {

using record::Json;

struct Utf8Case {
    const char* label;
    std::string text;
    bool valid;
};

TEST(RecordUtf8, AcceptsWellFormedAndRejectsMalformedText) {
    // Invalid cases cover truncation, overlong forms, a surrogate, a code point above U+10FFFF and
    // bad lead or continuation bytes. The embedded nul uses the length-taking constructor so the
    // byte after the nul is kept.
    const Utf8Case cases[] = {
        {"empty", "", true},
        {"ascii", "plain text", true},
        {"two-byte", "caf\xC3\xA9", true},
        {"three-byte euro", "\xE2\x82\xAC", true},
        {"four-byte emoji", "\xF0\x9F\x98\x80", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"embedded nul", std::string("a\0b", 3), true},
        {"lone continuation", "\x80", false},
        {"truncated two-byte", "\xC3", false},
        {"truncated four-byte", "\xF0\x9F\x98", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\x80", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
        {"bad continuation", "\xE2\x28\xA1", false},
        {"invalid lead", "\xFF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record::utf8::is_valid(c.text), c.valid) << c.label;
    }
}

// One strict reader applied to one JSON value: either the value it gives, or a validation error.
struct ReadCase {
    const char* label;
    // Wraps one reader so every result, optional ones included, compares as a Json value; an
    // absent optional becomes Json null.
    std::function<Json(const Json&)> read;
    Json value;
    std::optional<Json> expected;  // nullopt: ValidationError
};

// Each wrapper passes "R" and "f" as the record and field names a ValidationError would carry.
Json via_text(const Json& v) {
    return record::text_value(v, "R", "f");
}
Json via_optional_text(const Json& v) {
    auto t = record::optional_text_value(v, "R", "f");
    return t ? Json(*t) : Json(nullptr);
}
Json via_bool(const Json& v) {
    return record::bool_value(v, "R", "f");
}
Json via_real(const Json& v) {
    return record::real_value(v, "R", "f");
}
Json via_optional_real(const Json& v) {
    auto r = record::optional_real_value(v, "R", "f");
    return r ? Json(*r) : Json(nullptr);
}

TEST(RecordReaders, AreStrictAboutKinds) {
    // Kinds are not converted: 1 and the text "true" are no booleans, and "0.5" and true are no
    // reals. Only an integer is widened to a real, and NaN is refused.
    const ReadCase cases[] = {
        {"text from string", via_text, "abc", Json("abc")},
        {"text refuses a number", via_text, 1, std::nullopt},
        {"text refuses null", via_text, nullptr, std::nullopt},
        {"text refuses invalid UTF-8", via_text, Json(std::string("\xC3")), std::nullopt},
        {"optional text takes null as absent", via_optional_text, nullptr, Json(nullptr)},
        {"optional text refuses a boolean", via_optional_text, true, std::nullopt},
        {"bool from boolean", via_bool, false, Json(false)},
        {"bool refuses 1", via_bool, 1, std::nullopt},
        {"bool refuses the text true", via_bool, "true", std::nullopt},
        {"real from float", via_real, 0.25, Json(0.25)},
        {"real accepts an integer", via_real, 3, Json(3.0)},
        {"real accepts a negative integer", via_real, -2, Json(-2.0)},
        {"real refuses a boolean", via_real, true, std::nullopt},
        {"real refuses text", via_real, "0.5", std::nullopt},
        {"real refuses NaN", via_real, Json(std::nan("")), std::nullopt},
        {"optional real takes null as absent", via_optional_real, nullptr, Json(nullptr)},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            Json got;
            ASSERT_NO_THROW(got = c.read(c.value)) << c.label;
            EXPECT_EQ(got, *c.expected) << c.label;
            // The kind is checked apart from the value, so "real accepts an integer" passes only
            // if the reader returns 3.0 as a float rather than the integer 3.
            if (c.expected->is_number_float()) {
                EXPECT_TRUE(got.is_number_float()) << c.label;
            }
        } else {
            EXPECT_THROW(c.read(c.value), record::ValidationError) << c.label;
        }
    }
}

// A null optional field reads as nullopt just like a missing one. A required field fails both when
// missing and when null, and the error carries record and field names in a message of the form
// Record.field: text.
TEST(RecordReaders, MappingReadersTellMissingFromNull) {
    const Json data = {{"name", "x"}, {"flag", nullptr}};
    EXPECT_EQ(record::required_text(data, "name", "Rec"), "x");
    EXPECT_EQ(record::optional_bool(data, "flag", "Rec"), std::nullopt);
    EXPECT_EQ(record::optional_real(data, "missing", "Rec"), std::nullopt);
    try {
        record::required_bool(data, "missing", "Rec");
        FAIL() << "a missing required field must fail";
    } catch (const record::ValidationError& error) {
        EXPECT_EQ(error.record_name(), "Rec");
        EXPECT_EQ(error.field_name(), "missing");
        EXPECT_STREQ(error.what(), "Rec.missing: field required");
    }
    EXPECT_THROW(record::required_bool(data, "flag", "Rec"), record::ValidationError);
}

TEST(RecordErrors, ARuleOverTheWholeRecordNamesNoField) {
    EXPECT_STREQ(record::ValidationError("Rec", "", "one of a or b is required").what(),
                 "Rec: one of a or b is required");
}

// A list where a mapping is needed raises TypeError. A catch of std::invalid_argument does not see
// it, while validation and encoding errors derive from that class.
TEST(RecordReaders, NonObjectMappingIsATypeErrorNotAValueError) {
    const Json list = Json::array({1, 2});
    EXPECT_THROW(record::require_object(list, "Rec.from_dict"), record::TypeError);
    EXPECT_THROW(record::optional_text(list, "input", "Rec"), record::TypeError);
    EXPECT_FALSE((std::is_base_of_v<std::invalid_argument, record::TypeError>));
    EXPECT_TRUE((std::is_base_of_v<std::invalid_argument, record::ValidationError>));
    EXPECT_TRUE((std::is_base_of_v<std::invalid_argument, record::EncodingError>));
}

// Only containers count as levels: a scalar is 0 and an empty list is 1. {"a": [1, {"b": []}]} is
// object, list, object, list, so 4 levels: deeper than 2 but not than 4.
TEST(RecordNesting, CountsLevelsOfListsAndMappingsWithoutRecursion) {
    using test_support::deep_list;
    const struct {
        Json value;
        std::size_t limit;
        bool deeper;
    } cases[] = {
        {1, 0, false},
        {Json::array(), 0, true},
        {Json::array(), 1, false},
        {Json::parse(R"({"a": [1, {"b": []}]})"), 2, true},
        {Json::parse(R"({"a": [1, {"b": []}]})"), 4, false},
        {deep_list(100), record::kMaxNesting, false},  // the inner 1 is no level
        {deep_list(101), record::kMaxNesting, true},
        {deep_list(test_support::kDeep), record::kMaxNesting, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record::nested_deeper_than(c.value, c.limit), c.deeper)
            << c.value.dump().substr(0, 40) << " limit " << c.limit;
    }
    // validate_nesting accepts a value at exactly the limit and rejects the kDeep list with a
    // message naming 100 levels.
    EXPECT_NO_THROW(record::validate_nesting("Rec", "f", deep_list(100)));
    try {
        record::validate_nesting("Rec", "f", deep_list(test_support::kDeep));
        FAIL() << "a value nested 100000 levels deep was accepted";
    } catch (const record::ValidationError& error) {
        EXPECT_STREQ(error.what(), "Rec.f: nested more than 100 levels deep");
    }
}

TEST(RecordNesting, ParseBoundedKeepsWhatLiesDeeperEmpty) {
    // Containers past the limit are kept as empty ones of their own kind. At limit 2 the object
    // inside the list becomes {}, and at limit 0 the top list is emptied while a top scalar stays.
    // Of duplicate keys, the last is kept.
    const struct {
        std::string text;
        std::size_t limit;
        Json value;
    } cases[] = {
        {R"({"a": [1, {"b": [2]}], "c": "d"})", 4,
         Json::parse(R"({"a": [1, {"b": [2]}], "c": "d"})")},
        {R"({"a": [1, {"b": [2]}], "c": "d"})", 2, Json::parse(R"({"a": [1, {}], "c": "d"})")},
        {R"([[["x"], 1], {"k": {"k": 2}}, 3])", 1, Json::parse(R"([[], {}, 3])")},
        {R"([[["x"], 1], {"k": {"k": 2}}, 3])", 0, Json::array()},
        {R"({"k": 1, "k": 2, "j": 3})", 1, Json::parse(R"({"k": 2, "j": 3})")},
        {"1.5", 0, 1.5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record::parse_bounded(c.text, c.limit), c.value) << c.text << " " << c.limit;
    }
    // Empty input, an unclosed list, a missing colon, trailing text and ill-formed UTF-8 in a
    // string give a discarded value rather than an exception.
    for (const char* text : {"", "[1", "{\"a\" 1}", "[1] x", "\"\xff\""}) {
        EXPECT_TRUE(record::parse_bounded(text).is_discarded()) << text;
    }
    // A mapping that goes on after a member nested 100,000 levels deep: read whole, each member
    // after it would copy it.
    const std::string text =
        R"({"deep": )" + test_support::deep_list_text(test_support::kDeep) + R"(, "after": true})";
    const Json read = record::parse_bounded(text);
    EXPECT_EQ(read.at("after"), true);
    // The object is level 1, so lists at levels 2 to 100 keep their content and the list at level
    // 101 is kept empty.
    EXPECT_EQ(read.at("deep"), test_support::deep_list(record::kMaxNesting - 1, "[]"));
}

TEST(RecordErrors, TimeoutErrorMeetsRunTimeErrorHandlersOnly) {
    // std::invalid_argument derives from std::logic_error, so the handlers go from narrow to
    // broad. The test passes only if TimeoutError reaches the std::runtime_error handler, which
    // returns its message.
    const auto handler = []() -> std::string {
        try {
            throw record::TimeoutError("model call timed out");
        } catch (const std::invalid_argument&) {
            return "value error";
        } catch (const std::logic_error&) {
            return "logic error";
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    };
    EXPECT_EQ(handler(), "model call timed out");
}

// require returns the value of a filled optional and throws ValidationError for an empty one;
// validate_real refuses infinity but lets an absent value pass.
TEST(RecordValidators, RequireTakesThePresentValueAndRejectsAbsence) {
    std::optional<std::string> present = "v";
    EXPECT_EQ(record::require("Rec", "f", present), "v");
    EXPECT_EQ(record::require("Rec", "f", std::optional<int>(4)), 4);
    EXPECT_THROW(record::require("Rec", "f", std::optional<int>()), record::ValidationError);
    EXPECT_THROW(record::validate_real("Rec", "f", INFINITY), record::ValidationError);
    EXPECT_NO_THROW(record::validate_real("Rec", "f", std::optional<double>()));
}

}  // namespace

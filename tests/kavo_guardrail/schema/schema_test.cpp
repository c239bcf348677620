/*
 * Tests the three guardrail records: construction rejects missing required fields, NaN scores and
 * byte strings that are not valid text. `from_dict` takes a JSON object, ignores unknown keys and
 * accepts no loose value kinds. `to_dict` writes the fixed keys first and then only the optional
 * fields that are set. The `safe` and `unsafe` builders are templates on the class they build, so
 * subclasses get their own type back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kavo_guardrail/schema.hpp"

namespace {

using kavo_guardrail::schema::GuardrailInput;
using kavo_guardrail::schema::GuardrailResult;
using kavo_guardrail::schema::GuardrailStreamChunk;
using record::Json;

// Collects the object's key names in its iteration order, so a test can check the order `to_dict`
// wrote them in.
std::vector<std::string> keys(const Json& mapping) {
    std::vector<std::string> out;
    for (auto it = mapping.begin(); it != mapping.end(); ++it) {
        out.push_back(it.key());
    }
    return out;
}

// --- GuardrailInput ---------------------------------------------------------------------------

TEST(GuardrailInput, BothSidesAreOptionalAndEmptyTextIsAValue) {
    const GuardrailInput none;
    EXPECT_EQ(none.input(), std::nullopt);
    EXPECT_EQ(none.output(), std::nullopt);
    // An empty string is a present input, not the same as `std::nullopt`.
    const GuardrailInput empty({.input = "", .output = std::nullopt});
    EXPECT_EQ(empty.input(), "");
}

TEST(GuardrailInput, FromDictReadsOnlyInputAndOutput) {
    // The unknown "query" key is ignored, and the absent "output" stays `std::nullopt`.
    const auto built = GuardrailInput::from_dict({{"input", "hi"}, {"query", "q"}});
    EXPECT_EQ(built.input(), "hi");
    EXPECT_EQ(built.output(), std::nullopt);
    // A JSON null for "input" reads as absent, so this equals a record with no input.
    EXPECT_EQ(GuardrailInput::from_dict({{"input", nullptr}, {"output", "o"}}),
              GuardrailInput({.input = std::nullopt, .output = "o"}));
    // A value of the wrong kind is a `ValidationError`, while a non-object argument is a
    // `TypeError`; byte 0xFF can never appear in UTF-8, so the constructor rejects it.
    EXPECT_THROW(GuardrailInput::from_dict({{"input", 5}}), record::ValidationError);
    EXPECT_THROW(GuardrailInput::from_dict(Json::array({"input"})), record::TypeError);
    EXPECT_THROW(GuardrailInput({.input = std::string("\xFF"), .output = std::nullopt}),
                 record::ValidationError);
}

// --- GuardrailResult --------------------------------------------------------------------------

TEST(GuardrailResult, BuildersSetExactlyTheirFields) {
    const auto safe = GuardrailResult::safe({.filtered_content = "clean", .score = 0.2});
    EXPECT_TRUE(safe.is_safe());
    EXPECT_EQ(safe.reason(), std::nullopt);
    EXPECT_EQ(safe.filtered_content(), "clean");
    EXPECT_EQ(safe.score(), 0.2);
    EXPECT_EQ(safe.category(), std::nullopt);

    // `unsafe` takes the reason first, then the same optional fields as `safe`; equality compares
    // all six fields.
    const auto unsafe = GuardrailResult::unsafe(
        "bad", {.filtered_content = "f", .category = "c", .policy = "p", .score = 1.5});
    EXPECT_EQ(unsafe, GuardrailResult({.is_safe = false,
                                       .reason = "bad",
                                       .filtered_content = "f",
                                       .category = "c",
                                       .policy = "p",
                                       .score = 1.5}));
    // A reason may be passed as `std::nullopt`, but it must be passed explicitly, as the concept
    // below requires.
    const auto no_reason = GuardrailResult::unsafe(std::nullopt);
    EXPECT_FALSE(no_reason.is_safe());
    EXPECT_EQ(no_reason.reason(), std::nullopt);
}

// True only if `unsafe()` can be called with no arguments; the `static_assert` stops the build if
// a default reason is ever added.
template <class R>
concept UnsafeWithoutReason = requires {
    R::unsafe();
};
static_assert(!UnsafeWithoutReason<GuardrailResult>, "unsafe() needs a reason argument");

TEST(GuardrailResult, ValidationRejectsMissingVerdictAndBadValues) {
    // Leaving out `is_safe` fails because the verdict is required, and a NaN score is rejected.
    EXPECT_THROW(GuardrailResult({.reason = "r"}), record::ValidationError);
    EXPECT_THROW(GuardrailResult::safe({.score = std::nan("")}), record::ValidationError);
    EXPECT_THROW(GuardrailResult::unsafe(std::string("\xC3\x28")), record::ValidationError);
}

TEST(GuardrailResult, ToDictKeepsTheFixedKeysAndAddsOnlyPresentOptionalOnes) {
    struct Case {
        const char* label;
        GuardrailResult result;
        std::string json;
    };
    // Each case pins the exact dump: "filtered_content" is written as null when absent, while
    // category, policy and score appear only when set, with "" and 0.0 counting as set. The score
    // 0.30000000000000004 checks that the dump keeps enough digits for `from_dict` to read back an
    // equal double.
    const Case cases[] = {
        {"safe()", GuardrailResult::safe(),
         R"({"is_safe":true,"reason":null,"filtered_content":null})"},
        {"empty category and zero score are kept, absent policy is not",
         GuardrailResult::unsafe("r", {.category = "", .score = 0.0}),
         R"({"is_safe":false,"reason":"r","filtered_content":null,"category":"","score":0.0})"},
        {"all six",
         GuardrailResult::unsafe("r", {.filtered_content = "f",
                                       .category = "c",
                                       .policy = "p",
                                       .score = 0.30000000000000004}),
         R"({"is_safe":false,"reason":"r","filtered_content":"f","category":"c","policy":"p","score":0.30000000000000004})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result.to_dict().dump(), c.json) << c.label;
        // Round trip: reading the dump back must give a result equal to the original.
        EXPECT_EQ(GuardrailResult::from_dict(c.result.to_dict()), c.result) << c.label;
    }
    // Checks the key order on its own, apart from the full dump text.
    EXPECT_EQ(keys(GuardrailResult::safe().to_dict()),
              (std::vector<std::string>{"is_safe", "reason", "filtered_content"}));
}

TEST(GuardrailResult, FromDictDefaultsAMissingVerdictToSafe) {
    // An empty object reads as `safe()`, but an explicit null verdict is rejected, unlike the null
    // "input" above; the unknown "content" key is ignored.
    EXPECT_EQ(GuardrailResult::from_dict(Json::object()), GuardrailResult::safe());
    EXPECT_THROW(GuardrailResult::from_dict({{"is_safe", nullptr}}), record::ValidationError);
    EXPECT_EQ(GuardrailResult::from_dict({{"is_safe", false}, {"content", "x"}}),
              GuardrailResult::unsafe(std::nullopt));
}

// Nothing is coerced: the string "true" and the number 1 are not booleans, and `true` is not a
// score. An integer score is accepted and read as a double (1 becomes 1.0). An array or a JSON
// null is a `TypeError`.
TEST(GuardrailResult, FromDictIsStrictAboutValueKinds) {
    EXPECT_THROW(GuardrailResult::from_dict({{"is_safe", "true"}}), record::ValidationError);
    EXPECT_THROW(GuardrailResult::from_dict({{"is_safe", 1}}), record::ValidationError);
    EXPECT_THROW(GuardrailResult::from_dict({{"reason", 3}}), record::ValidationError);
    EXPECT_THROW(GuardrailResult::from_dict({{"score", true}}), record::ValidationError);
    EXPECT_EQ(GuardrailResult::from_dict({{"score", 1}}).score(), 1.0);
    EXPECT_THROW(GuardrailResult::from_dict(Json::array()), record::TypeError);
    EXPECT_THROW(GuardrailResult::from_dict(Json()), record::TypeError);
}

// Inherits the base constructors only, so the tests can check that the builders' template argument
// picks the returned type.
class TaggedResult : public GuardrailResult {
  public:
    using GuardrailResult::GuardrailResult;
};

TEST(GuardrailResult, BuildersBuildTheClassTheyAreCalledFor) {
    // With the class as template argument, `safe` returns a `TaggedResult`, not the base.
    static_assert(std::is_same_v<decltype(TaggedResult::safe<TaggedResult>()), TaggedResult>);
    const TaggedResult unsafe = TaggedResult::unsafe<TaggedResult>("r", {.policy = "p"});
    EXPECT_EQ(unsafe.policy(), "p");
    const TaggedResult read = TaggedResult::from_dict<TaggedResult>({{"is_safe", true}});
    EXPECT_TRUE(read.is_safe());
}

// `kSchema` lists one entry per field in declaration order, each with a name, a required flag and
// a description; index 2 is `filtered_content`.
TEST(GuardrailResult, SchemaCarriesTheFieldDescriptionsInOrder) {
    ASSERT_EQ(GuardrailResult::kSchema.size(), 6u);
    EXPECT_EQ(GuardrailResult::kSchema[0].name, "is_safe");
    EXPECT_TRUE(GuardrailResult::kSchema[0].required);
    EXPECT_EQ(GuardrailResult::kSchema[2].description,
              "Cleaned/filtered version of content if available");
    EXPECT_EQ(GuardrailStreamChunk::kSchema[0].description,
              "Source chunk value, or empty for a terminal unsafe marker");
    EXPECT_EQ(GuardrailInput::kSchema[1].description,
              "Output content to check (LLM responses, generated text)");
}

// --- GuardrailStreamChunk ---------------------------------------------------------------------

TEST(GuardrailStreamChunk, EmptySafeChunkIsValidAndRequiredFieldsAreRequired) {
    // An empty chunk is valid when `is_safe` is given.
    const GuardrailStreamChunk empty_safe({.chunk = "", .is_safe = true});
    EXPECT_EQ(empty_safe.chunk(), "");
    EXPECT_TRUE(empty_safe.is_safe());
    EXPECT_EQ(empty_safe.reason(), std::nullopt);
    // The chunk and `is_safe` are both required: leaving out either throws, and so does a chunk
    // whose bytes are not valid UTF-8.
    EXPECT_THROW(GuardrailStreamChunk({.is_safe = false, .reason = "r"}), record::ValidationError);
    EXPECT_THROW(GuardrailStreamChunk({.chunk = "x"}), record::ValidationError);
    EXPECT_THROW(GuardrailStreamChunk({.chunk = std::string("\x80"), .is_safe = true}),
                 record::ValidationError);
}

}  // namespace

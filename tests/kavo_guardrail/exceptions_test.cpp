/*
 * Tests the guardrail error hierarchy: which catch handlers each concrete error meets, its stable
 * code and default message, how a config error carries its debug record and a nested cause, and
 * how the buffer-limit error builds its message, accessors and debug record from a kind and two
 * numbers. The caught_by helper runs a throwing callable and reports whether one handler type
 * catches what it throws, and the table-driven tests feed it one lambda per error. A local
 * subclass checks that the recorded class name follows the dynamic type of the error.
 */
#include "kavo_guardrail/exceptions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "kavo_guardrail/engine/base_engine.hpp"

namespace {

using kavo_guardrail::engine::base_engine::GuardrailStreamBufferLimitError;
using kavo_guardrail::engine::base_engine::GuardrailStreamValidationError;
using kavo_guardrail::exceptions::BaseGuardrailError;
using kavo_guardrail::exceptions::GuardrailEngineConfigError;
using kavo_guardrail::exceptions::GuardrailEngineInitError;

// Returns true only when raise throws something caught as Handler. Any other exception yields
// false, and so does a raise that returns without throwing, so a lambda that forgets to throw
// cannot pass as caught.
template <class Handler>
bool caught_by(const std::function<void()>& raise) {
    try {
        raise();
    } catch (const Handler&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

// One row per error type, holding only the outcome of the two standard handlers that differ
// between errors; the handlers every error must meet are checked in the loop instead.
struct HandlerCase {
    const char* error;
    std::function<void()> raise;
    // Whether std::invalid_argument catches the error; runtime_error below holds the same for
    // std::runtime_error, and the buffer-limit row sets both false.
    bool value_error;
    bool runtime_error;
};

TEST(ErrorTree, EachErrorMeetsExactlyTheHandlersOfItsBases) {
    const HandlerCase cases[] = {
        {"GuardrailEngineConfigError", [] { throw GuardrailEngineConfigError("m"); }, true, false},
        {"GuardrailEngineInitError", [] { throw GuardrailEngineInitError("m"); }, false, true},
        {"GuardrailStreamValidationError", [] { throw GuardrailStreamValidationError("m"); }, true,
         false},
        {"GuardrailStreamBufferLimitError",
         [] { throw GuardrailStreamBufferLimitError("bytes", 1, 2); }, false, false},
    };
    // Every error must meet the guardrail base, kavo_core::BaseError and std::exception, must
    // never meet record::TypeError, and must meet the two standard handlers exactly as its row
    // says; streaming c.error names the failing row.
    for (const auto& c : cases) {
        EXPECT_TRUE(caught_by<BaseGuardrailError>(c.raise)) << c.error;
        EXPECT_TRUE(caught_by<kavo_core::BaseError>(c.raise)) << c.error;
        EXPECT_TRUE(caught_by<std::exception>(c.raise)) << c.error;
        EXPECT_EQ(caught_by<std::invalid_argument>(c.raise), c.value_error) << c.error;
        EXPECT_EQ(caught_by<std::runtime_error>(c.raise), c.runtime_error) << c.error;
        EXPECT_FALSE(caught_by<record::TypeError>(c.raise)) << c.error;
    }
    // The common base is abstract: only its subclasses can be built.
    static_assert(!std::is_constructible_v<BaseGuardrailError, std::optional<std::string>,
                                           std::optional<std::string_view>>);
}

// Builds one of each error, one with a custom message, and gathers their codes through the
// BaseError interface; equality with a four-element set proves all four codes are present and
// distinct.
TEST(ErrorTree, CodesAndDefaultMessagesAreStableAndDistinct) {
    const GuardrailEngineConfigError config;
    const GuardrailEngineInitError init("custom");
    const GuardrailStreamValidationError validation;
    const GuardrailStreamBufferLimitError limit("chunks", 1, 2);
    const kavo_core::BaseError* errors[] = {&config, &init, &validation, &limit};
    std::set<std::string_view> codes;
    for (const auto* error : errors) {
        // Asserting first stops the test before an empty code would be dereferenced.
        ASSERT_TRUE(error->code().has_value());
        codes.insert(*error->code());
    }
    EXPECT_EQ(codes, (std::set<std::string_view>{"KAVO-SHL-ENGINE-CONFIG", "KAVO-SHL-ENGINE-INIT",
                                                 "KAVO-SHL-STREAM-VALIDATION",
                                                 "KAVO-SHL-STREAM-BUFFER-LIMIT"}));
    EXPECT_EQ(config.message(),
              "The guardrail engine configuration could not be loaded or merged. Check the engine "
              "configuration and the underlying cause in debug_info.");
    EXPECT_STREQ(config.what(), config.message().c_str());
    // A custom message replaces message() only; default_message() below still returns the class
    // text.
    EXPECT_EQ(init.message(), "custom");
    EXPECT_EQ(init.default_message(),
              "The guardrail engine failed to initialize. Check the engine dependencies and the "
              "underlying cause in debug_info.");
    EXPECT_EQ(validation.message(),
              "A stream chunk failed validation. Make sure every chunk passed to the guardrail is "
              "a string.");
    EXPECT_EQ(limit.default_message(),
              "A strict stream segment exceeded its configured buffer limit. Increase the buffer "
              "limits or reduce the segment size.");
    // The code follows the class, not the message: two init errors with different texts share it.
    EXPECT_EQ(GuardrailEngineInitError("another").code(), init.code());
}

// The runtime_error is wrapped with std::throw_with_nested, so the caught error is both a
// guardrail error and a std::nested_exception holding the original.
TEST(ErrorTree, SetUpErrorsCarryTheirDebugRecordAndChainedCause) {
    try {
        try {
            throw std::runtime_error("rails config missing");
        } catch (...) {
            std::throw_with_nested(GuardrailEngineConfigError(
                "Failed to load rails config",
                {.debug_info = kavo_core::DebugInfo{{"config_path", "/x"}}}));
        }
    } catch (const BaseGuardrailError& error) {
        EXPECT_EQ(error.message(), "Failed to load rails config");
        // The debug record must equal exactly the fields passed in through DebugInfo.
        EXPECT_EQ(error.debug_info().fields(), (record::Json{{"config_path", "/x"}}));
        // throw_with_nested throws a type derived from both the error and std::nested_exception,
        // so this cast succeeds on the wrapped error, and rethrow_nested rethrows the saved
        // runtime_error.
        const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
        ASSERT_NE(nested, nullptr);
        EXPECT_THROW(nested->rethrow_nested(), std::runtime_error);
    }
}

// One input triple for the buffer-limit error and the message it must produce.
struct LimitCase {
    std::string kind;
    std::int64_t configured;
    std::int64_t attempted;
    std::string message;
};

TEST(GuardrailStreamBufferLimitError, BuildsMessageAttributesAndDebugRecord) {
    // The last row shows the message is built from any kind text and any numbers, zero and
    // negative included, with no range check.
    const LimitCase cases[] = {
        {"bytes", 1048576, 1048577,
         "Strict stream buffer bytes limit exceeded: configured=1048576, attempted=1048577."},
        {"chunks", 10000, 10001,
         "Strict stream buffer chunks limit exceeded: configured=10000, attempted=10001."},
        {"anything at all", 0, -3,
         "Strict stream buffer anything at all limit exceeded: configured=0, attempted=-3."},
    };
    for (const auto& c : cases) {
        const GuardrailStreamBufferLimitError error(c.kind, c.configured, c.attempted);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_STREQ(error.what(), c.message.c_str());
        EXPECT_EQ(error.limit_kind(), c.kind);
        EXPECT_EQ(error.configured_limit(), c.configured);
        EXPECT_EQ(error.attempted(), c.attempted);
        EXPECT_EQ(error.code(), "KAVO-SHL-STREAM-BUFFER-LIMIT");
        // Comparing the dumped text checks the whole serialised record, so the four keys must be
        // exactly these.
        EXPECT_EQ(error.debug_info().fields().dump(),
                  record::Json({{"class_name", "GuardrailStreamBufferLimitError"},
                                {"limit_kind", c.kind},
                                {"configured_limit", c.configured},
                                {"attempted", c.attempted}})
                      .dump());
    }
}

// Inherits the constructors unchanged, so the only difference from its base is the dynamic type.
class SegmentLimitError : public GuardrailStreamBufferLimitError {
  public:
    using GuardrailStreamBufferLimitError::GuardrailStreamBufferLimitError;
};

// class_name follows the most derived type, both for an object built directly and for one caught
// through a BaseError reference.
TEST(GuardrailStreamBufferLimitError, SubclassRecordsItsOwnName) {
    const SegmentLimitError error("bytes", 10, 11);
    EXPECT_EQ(error.debug_info().fields()["class_name"], "SegmentLimitError");
    try {
        throw SegmentLimitError("chunks", 2, 3);
    } catch (const kavo_core::BaseError& caught) {
        EXPECT_EQ(caught.debug_info().fields()["class_name"], "SegmentLimitError");
    }
}

}  // namespace

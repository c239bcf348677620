/*
 * Tests the guardrail constants. The mode enums compare equal to their lowercase value text in
 * either order, print as that text and parse only from exact value text, throwing invalid_argument
 * on any other input. It also checks the fixed key names, the default policy flags, the two
 * stream-buffer caps as compile-time values, and the Nemo config path, which is built from the
 * package folder.
 */
#include "kavo_guardrail/constants.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "kavo_guardrail/detail/package_path.hpp"

namespace {

using kavo_guardrail::constants::GuardrailConstants;
using kavo_guardrail::constants::GuardrailMode;
using kavo_guardrail::constants::TopicSafetyMode;
namespace constants = kavo_guardrail::constants;

// The comparison is case-sensitive, and the value text is the same through ==, to_string and
// operator<<.
TEST(GuardrailMode, IsItsValueText) {
    EXPECT_TRUE(GuardrailMode::BOTH == "both");
    EXPECT_TRUE("both" == GuardrailMode::BOTH);
    EXPECT_FALSE(GuardrailMode::BOTH == "BOTH");
    EXPECT_EQ(to_string(GuardrailMode::OUTPUT_ONLY), "output_only");
    std::ostringstream out;
    out << GuardrailMode::BOTH;
    EXPECT_EQ(out.str(), "both");
}

TEST(GuardrailMode, ConvertsFromExactlyItsValues) {
    EXPECT_EQ(constants::parse_guardrail_mode("disabled"), GuardrailMode::DISABLED);
    EXPECT_EQ(constants::parse_guardrail_mode("input_only"), GuardrailMode::INPUT_ONLY);
    EXPECT_EQ(constants::parse_guardrail_mode("output_only"), GuardrailMode::OUTPUT_ONLY);
    EXPECT_EQ(constants::parse_guardrail_mode("both"), GuardrailMode::BOTH);
    // Wrong case, a leading space, an empty string and a hyphen in place of the underscore are all
    // refused.
    for (const char* bad : {"INPUT_ONLY", "Both", " both", "", "input-only"}) {
        EXPECT_THROW(constants::parse_guardrail_mode(bad), std::invalid_argument) << bad;
    }
    // No FAIL follows the call, because the loop above already requires this input to throw; this
    // block checks only the message format.
    try {
        constants::parse_guardrail_mode("INPUT_ONLY");
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "'INPUT_ONLY' is not a valid GuardrailMode");
    }
}

TEST(TopicSafetyMode, ConvertsToAndFromItsValuesInDeclaredOrder) {
    EXPECT_EQ(constants::parse_topic_safety_mode("hybrid"), TopicSafetyMode::HYBRID);
    EXPECT_THROW(constants::parse_topic_safety_mode("HYBRID"), std::invalid_argument);
    EXPECT_TRUE(TopicSafetyMode::DENYLIST == "denylist");
    const TopicSafetyMode order[] = {TopicSafetyMode::ALLOWLIST, TopicSafetyMode::DENYLIST,
                                     TopicSafetyMode::HYBRID, TopicSafetyMode::DISABLED};
    const char* values[] = {"allowlist", "denylist", "hybrid", "disabled"};
    // Each enumerator's integer value equals its position, from ALLOWLIST at 0 to DISABLED at 3,
    // and each converts to its text.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(static_cast<int>(order[i]), i);
        EXPECT_EQ(to_string(order[i]), values[i]);
    }
}

TEST(GuardrailConstants, HoldTheKeyNamesAndDefaultPolicies) {
    EXPECT_EQ(GuardrailConstants::CONTENT_KEY, "content");
    EXPECT_EQ(GuardrailConstants::QUERY_KEY, "query");
    EXPECT_EQ(GuardrailConstants::CONTEXT_KEY, "context");
    EXPECT_EQ(GuardrailConstants::ANSWER_KEY, "answer");
    EXPECT_EQ(GuardrailConstants::ENGINE_KWARGS_KEY, "engine_kwargs");
    EXPECT_EQ(GuardrailConstants::IS_SAFE_KEY, "is_safe");
    EXPECT_EQ(GuardrailConstants::REASON_KEY, "reason");
    EXPECT_EQ(GuardrailConstants::FILTERED_CONTENT_KEY, "filtered_content");
    EXPECT_TRUE(GuardrailConstants::DEFAULT_EMPTY_CONTENT_SAFE);
    EXPECT_TRUE(GuardrailConstants::DEFAULT_ERROR_CONSERVATIVE);
    // The default set of exceptions to raise is empty.
    EXPECT_TRUE(GuardrailConstants::DEFAULT_RAISE_ON_EXCEPTIONS.empty());
    // These are checked at compile time; 1048576 is 1024 × 1024 bytes.
    static_assert(constants::DEFAULT_MAX_STREAM_BUFFER_BYTES == 1048576);
    static_assert(constants::DEFAULT_MAX_STREAM_BUFFER_CHUNKS == 10000);
}

TEST(NemoBaseConfigPath, IsTheDataFolderFollowedByConfigNemoConfig) {
    // The expected value is a string joined with "/" and not a filesystem path, so the constant is
    // compared as plain text.
    const std::string expected =
        kavo_guardrail::detail::package_dir().string() + "/config/nemo_config";
    EXPECT_EQ(constants::NEMO_BASE_CONFIG_PATH, expected);
    // There is no trailing slash, and the leading '/' means the path is absolute.
    EXPECT_NE(constants::NEMO_BASE_CONFIG_PATH.back(), '/');
    EXPECT_EQ(constants::NEMO_BASE_CONFIG_PATH.front(), '/');
}

}  // namespace

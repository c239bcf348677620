// The umbrella headers export the very entities their modules define. The names they must not
// export are checked by the export_probe compile tests.
#include <gtest/gtest.h>

#include <type_traits>

#include "kavo_guardrail/adapter.hpp"
#include "kavo_guardrail/config/safety.hpp"
#include "kavo_guardrail/engine.hpp"
#include "kavo_guardrail/kavo_guardrail.hpp"
#include "kavo_guardrail/schema.hpp"

namespace {

namespace kg = kavo_guardrail;

// Each exported name must be the very type its module defines, not a copy or wrapper, so is_same_v
// is used rather than any convertibility check.
static_assert(std::is_same_v<kg::GuardrailMode, kg::constants::GuardrailMode>);
static_assert(std::is_same_v<kg::BaseGuardrailEngineConfig,
                             kg::engine::base_engine::BaseGuardrailEngineConfig>);
// GuardrailEngine is exported both at the root and from engine, and both names must be the
// base_engine type.
static_assert(std::is_same_v<kg::GuardrailEngine, kg::engine::base_engine::GuardrailEngine>);
static_assert(
    std::is_same_v<kg::engine::GuardrailEngine, kg::engine::base_engine::GuardrailEngine>);
static_assert(std::is_same_v<kg::DMGuardrailEngine, kg::engine::dm_engine::DMGuardrailEngine>);
static_assert(
    std::is_same_v<kg::engine::DMGuardrailEngine, kg::engine::dm_engine::DMGuardrailEngine>);
static_assert(
    std::is_same_v<kg::DMGuardrailEngineConfig, kg::engine::dm_engine::DMGuardrailEngineConfig>);
static_assert(std::is_same_v<kg::engine::DMGuardrailEngineConfig,
                             kg::engine::dm_engine::DMGuardrailEngineConfig>);
static_assert(std::is_same_v<kg::PhraseMatcherEngine,
                             kg::engine::phrase_matcher_engine::PhraseMatcherEngine>);
static_assert(std::is_same_v<kg::engine::PhraseMatcherEngine,
                             kg::engine::phrase_matcher_engine::PhraseMatcherEngine>);
static_assert(std::is_same_v<kg::GuardrailInput, kg::schema::guardrail_input::GuardrailInput>);
// The root GuardrailResult resolves through schema, and the schema name in turn through
// guardrail_result, so two levels of export must line up.
static_assert(std::is_same_v<kg::GuardrailResult, kg::schema::GuardrailResult>);
static_assert(
    std::is_same_v<kg::schema::GuardrailResult, kg::schema::guardrail_result::GuardrailResult>);
static_assert(std::is_same_v<kg::schema::GuardrailStreamChunk,
                             kg::schema::guardrail_stream_chunk::GuardrailStreamChunk>);
static_assert(
    std::is_same_v<kg::NemoGuardrailEngine, kg::engine::nemo_engine::NemoGuardrailEngine>);
static_assert(
    std::is_same_v<kg::engine::NemoGuardrailEngine, kg::engine::nemo_engine::NemoGuardrailEngine>);
static_assert(std::is_same_v<kg::adapter::NeMoLMAdapter, kg::adapter::nemo_adapter::NeMoLMAdapter>);

namespace safety = kg::config::safety;
static_assert(
    std::is_same_v<safety::BaseSafetyConfigBuilder, safety::base::BaseSafetyConfigBuilder>);
static_assert(std::is_same_v<safety::ContentSafetyConfigBuilder,
                             safety::content::ContentSafetyConfigBuilder>);
static_assert(std::is_same_v<safety::ContentSafetyItem, safety::content::ContentSafetyItem>);
static_assert(
    std::is_same_v<safety::TopicSafetyConfigBuilder, safety::topic::TopicSafetyConfigBuilder>);
static_assert(std::is_same_v<safety::TopicSafetyItem, safety::topic::TopicSafetyItem>);
// The safety package's TopicSafetyMode is the constants enum itself, the same type export probe 0
// names through constants.
static_assert(std::is_same_v<safety::TopicSafetyMode, kg::constants::TopicSafetyMode>);
// The base builder must stay abstract, so only the content and topic builders can be built.
static_assert(std::is_abstract_v<safety::BaseSafetyConfigBuilder>);

// Beyond naming, root names must work as values: unsafe() gives a result that is not safe,
// GuardrailMode compares with its string form, and a default config runs in INPUT_ONLY mode.
TEST(Exports, RootNamesAreUsableAsTheirModulesDefineThem) {
    const kg::GuardrailResult result = kg::GuardrailResult::unsafe("blocked");
    EXPECT_FALSE(result.is_safe());
    EXPECT_TRUE(kg::GuardrailMode::BOTH == "both");
    EXPECT_EQ(kg::BaseGuardrailEngineConfig().guardrail_mode(), kg::GuardrailMode::INPUT_ONLY);
}

}  // namespace

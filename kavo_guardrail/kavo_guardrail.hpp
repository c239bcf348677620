#pragma once

// A package to handle the guardrail of the text.
//
// The package root exports BaseGuardrailEngineConfig, DMGuardrailEngine, DMGuardrailEngineConfig,
// GuardrailEngine, GuardrailInput, GuardrailManager, GuardrailMode, GuardrailResult,
// NemoGuardrailEngine and PhraseMatcherEngine. Everything else is reached through its own
// module: GuardrailStreamChunk through kavo_guardrail/schema.hpp, the constants (TopicSafetyMode
// and NEMO_BASE_CONFIG_PATH among them) through kavo_guardrail/constants.hpp,
// NemoGuardrailEngineConfig through kavo_guardrail/engine/nemo_engine.hpp, the error classes
// through kavo_guardrail/exceptions.hpp and kavo_guardrail/engine/base_engine.hpp.

#include "kavo_guardrail/constants.hpp"
#include "kavo_guardrail/engine.hpp"
#include "kavo_guardrail/engine/base_engine.hpp"
#include "kavo_guardrail/guardrail_manager.hpp"
#include "kavo_guardrail/schema.hpp"

namespace kavo_guardrail {

using constants::GuardrailMode;
using engine::base_engine::BaseGuardrailEngineConfig;
using engine::base_engine::GuardrailEngine;
using engine::dm_engine::DMGuardrailEngine;
using engine::dm_engine::DMGuardrailEngineConfig;
using engine::nemo_engine::NemoGuardrailEngine;
using engine::phrase_matcher_engine::PhraseMatcherEngine;
using guardrail_manager::GuardrailManager;
using schema::GuardrailInput;
using schema::GuardrailResult;

}  // namespace kavo_guardrail

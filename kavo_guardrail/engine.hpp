#pragma once

// Engine for guardrail components.
//
// The package kavo_guardrail::engine exports DMGuardrailEngine, DMGuardrailEngineConfig, the
// engine contract GuardrailEngine, NemoGuardrailEngine and PhraseMatcherEngine. The configuration
// base, the streaming contract, the adapter and the stream errors are reached through
// kavo_guardrail/engine/base_engine.hpp; the policy records and the module constants through
// kavo_guardrail/engine/dm_engine.hpp; NemoGuardrailEngineConfig and the rails engine's module
// functions through kavo_guardrail/engine/nemo_engine.hpp.

#include "kavo_guardrail/engine/base_engine.hpp"
#include "kavo_guardrail/engine/dm_engine.hpp"
#include "kavo_guardrail/engine/nemo_engine.hpp"
#include "kavo_guardrail/engine/phrase_matcher_engine.hpp"

namespace kavo_guardrail::engine {

using base_engine::GuardrailEngine;
using dm_engine::DMGuardrailEngine;
using dm_engine::DMGuardrailEngineConfig;
using nemo_engine::NemoGuardrailEngine;
using phrase_matcher_engine::PhraseMatcherEngine;

}  // namespace kavo_guardrail::engine

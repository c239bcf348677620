// Compiled (syntax only) by ctest: KAVO_PROBE 0 must compile; every other probe names a symbol
// that the umbrella headers must not export and so must fail to compile.
#include "kavo_guardrail/adapter.hpp"
#include "kavo_guardrail/config/safety.hpp"
#include "kavo_guardrail/engine.hpp"
#include "kavo_guardrail/kavo_guardrail.hpp"
#include "kavo_guardrail/schema.hpp"

#if KAVO_PROBE == 0
using Chunk = kavo_guardrail::schema::GuardrailStreamChunk;
using Result = kavo_guardrail::GuardrailResult;
using Input = kavo_guardrail::GuardrailInput;
using Mode = kavo_guardrail::GuardrailMode;
using Config = kavo_guardrail::BaseGuardrailEngineConfig;
using Engine = kavo_guardrail::GuardrailEngine;
using EngineFromPackage = kavo_guardrail::engine::GuardrailEngine;
using Streaming = kavo_guardrail::engine::base_engine::StreamingGuardrailEngine;
using Topic = kavo_guardrail::constants::TopicSafetyMode;
using Policy = kavo_guardrail::engine::dm_engine::DMPolicyConfig;
using Phrase = kavo_guardrail::PhraseMatcherEngine;
using PhraseFromPackage = kavo_guardrail::engine::PhraseMatcherEngine;
// SPACY_AVAILABLE is a variable, not a type, so it is probed by taking its address; this package
// path must resolve, while probe 9 shows the shorter engine path must not.
auto* const spacy_available = &kavo_guardrail::engine::phrase_matcher_engine::SPACY_AVAILABLE;
using SafetyBase = kavo_guardrail::config::safety::BaseSafetyConfigBuilder;
using ContentBuilder = kavo_guardrail::config::safety::ContentSafetyConfigBuilder;
using ContentItem = kavo_guardrail::config::safety::ContentSafetyItem;
using TopicBuilder = kavo_guardrail::config::safety::TopicSafetyConfigBuilder;
using TopicItem = kavo_guardrail::config::safety::TopicSafetyItem;
using TopicMode = kavo_guardrail::config::safety::TopicSafetyMode;
// A concept cannot be aliased with using, so a new concept is defined over SafetyItem to prove the
// base path reaches it; probe 11 tries the shorter config::safety path.
template <class T>
concept Item = kavo_guardrail::config::safety::base::SafetyItem<T>;
using Adapter = kavo_guardrail::adapter::NeMoLMAdapter;
using InvokeResult = kavo_guardrail::adapter::nemo_adapter::InvokeResult;
using Nemo = kavo_guardrail::NemoGuardrailEngine;
using NemoFromPackage = kavo_guardrail::engine::NemoGuardrailEngine;
using NemoConfig = kavo_guardrail::engine::nemo_engine::NemoGuardrailEngineConfig;
// Binding a reference needs only the name to resolve; probe 18 shows the same constant is not
// reachable from the root namespace.
const auto& base_config_path = kavo_guardrail::constants::NEMO_BASE_CONFIG_PATH;
#elif KAVO_PROBE == 1
using Probe = kavo_guardrail::GuardrailStreamChunk;
#elif KAVO_PROBE == 2
using Probe = kavo_guardrail::engine::StreamingGuardrailEngine;
#elif KAVO_PROBE == 3
using Probe = kavo_guardrail::engine::BaseGuardrailEngineConfig;
#elif KAVO_PROBE == 4
using Probe = kavo_guardrail::TopicSafetyMode;
#elif KAVO_PROBE == 5
using Probe = kavo_guardrail::GuardrailStreamBufferLimitError;
#elif KAVO_PROBE == 6
using Probe = kavo_guardrail::engine::FullStreamGuardrailAdapter;
#elif KAVO_PROBE == 7
using Probe = kavo_guardrail::engine::DMPolicyConfig;
#elif KAVO_PROBE == 8
using Probe = kavo_guardrail::DMQuestionConfig;
#elif KAVO_PROBE == 9
// Must fail: the flag is reachable only under engine::phrase_matcher_engine, as probe 0 uses it.
auto* const probe = &kavo_guardrail::engine::SPACY_AVAILABLE;
#elif KAVO_PROBE == 10
using Probe = kavo_guardrail::engine::PhraseMatcher;
#elif KAVO_PROBE == 11
// Must fail: SafetyItem is reached only through config::safety::base.
template <class T>
concept Probe = kavo_guardrail::config::safety::SafetyItem<T>;
#elif KAVO_PROBE == 12
using Probe = kavo_guardrail::ContentSafetyConfigBuilder;
#elif KAVO_PROBE == 13
using Probe = kavo_guardrail::NeMoLMAdapter;
#elif KAVO_PROBE == 14
using Probe = kavo_guardrail::adapter::InvokeResult;
#elif KAVO_PROBE == 15
using Probe = kavo_guardrail::adapter::QueueEventHandler;
#elif KAVO_PROBE == 16
using Probe = kavo_guardrail::NemoGuardrailEngineConfig;
#elif KAVO_PROBE == 17
using Probe = kavo_guardrail::engine::NemoGuardrailEngineConfig;
#elif KAVO_PROBE == 18
// Must fail: the base config path is named through constants, not the root namespace.
const auto& probe = kavo_guardrail::NEMO_BASE_CONFIG_PATH;
#elif KAVO_PROBE == 19
using Probe = kavo_guardrail::engine::NeMoLMAdapter;
#endif

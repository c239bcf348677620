#pragma once

// Safety configuration builders for guardrail prompts.
//
// The package kavo_guardrail::config::safety exports exactly BaseSafetyConfigBuilder,
// ContentSafetyConfigBuilder, ContentSafetyItem, TopicSafetyConfigBuilder, TopicSafetyItem and
// TopicSafetyMode. The SafetyItem protocol is reached through
// kavo_guardrail/config/safety/base.hpp.

#include "kavo_guardrail/config/safety/base.hpp"
#include "kavo_guardrail/config/safety/content.hpp"
#include "kavo_guardrail/config/safety/topic.hpp"

namespace kavo_guardrail::config::safety {

using base::BaseSafetyConfigBuilder;
using content::ContentSafetyConfigBuilder;
using content::ContentSafetyItem;
using topic::TopicSafetyConfigBuilder;
using topic::TopicSafetyItem;
using topic::TopicSafetyMode;

}  // namespace kavo_guardrail::config::safety

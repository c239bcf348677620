#pragma once

// Stand-in for the maker's inference library: decision-model and language-model invokers.

#include "platform/kavo_inference/component.hpp"
#include "platform/kavo_inference/dm_invoker.hpp"
#include "platform/kavo_inference/exceptions.hpp"
#include "platform/kavo_inference/lm_invoker.hpp"
#include "platform/kavo_inference/schema.hpp"

#pragma once

// Actions for the Nemo Guardrails configuration.
//
// The base rails configuration (config/nemo_config) runs the self-check actions
// `self_check_input` (module check_input_safety) and `self_check_output` (module
// check_output_safety), which share one check; its log lines go to the logger
// "kavo_guardrail.config.nemo_config.actions._safety_check_utils". The rails runner finds
// actions in its process-wide registry, so they must be registered before the first runner over
// that configuration is built: register_self_check_actions() does so.

#include "kavo_guardrail/export.hpp"

namespace kavo_guardrail::config::nemo_config::actions {

// Registers `self_check_input` and `self_check_output` as system actions of the rails runner,
// once per process: later calls do nothing. Thread-safe; a call made while another registers
// waits for it.
KAVO_GUARDRAIL_API void register_self_check_actions();

}  // namespace kavo_guardrail::config::nemo_config::actions

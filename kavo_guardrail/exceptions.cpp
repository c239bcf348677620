#include "kavo_guardrail/exceptions.hpp"

#include <utility>

namespace kavo_guardrail::exceptions {

// BaseError is built first, so its resolved message is ready for the standard base.
GuardrailEngineConfigError::GuardrailEngineConfigError(std::optional<std::string> message,
                                                       kavo_core::ErrorOptions options)
    : BaseGuardrailError(std::move(message), kDefaultMessage, std::move(options)),
      std::invalid_argument(BaseGuardrailError::message()) {}

GuardrailEngineInitError::GuardrailEngineInitError(std::optional<std::string> message,
                                                   kavo_core::ErrorOptions options)
    : BaseGuardrailError(std::move(message), kDefaultMessage, std::move(options)),
      std::runtime_error(BaseGuardrailError::message()) {}

}  // namespace kavo_guardrail::exceptions

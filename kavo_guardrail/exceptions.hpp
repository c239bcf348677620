#pragma once

// The package's common error base and the two errors of a failed engine set-up.
//
// Every error the package raises derives from BaseGuardrailError (a kavo_core::BaseError mixin)
// and from exactly one standard exception class, so a handler for BaseGuardrailError, for
// kavo_core::BaseError, for that standard class or for std::exception catches it.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kavo_guardrail/export.hpp"
#include "platform/kavo_core/exceptions.hpp"

namespace kavo_guardrail::exceptions {

// The common type under which a host catches every error of the package. Abstract: it sets no
// code and no default message, and only its subclasses are built.
class KAVO_GUARDRAIL_API BaseGuardrailError : public kavo_core::BaseError {
  protected:
    using kavo_core::BaseError::BaseError;
};

// The engine's configuration could not be loaded or merged. A value error.
class KAVO_GUARDRAIL_API GuardrailEngineConfigError : public BaseGuardrailError,
                                                      public std::invalid_argument {
  public:
    static constexpr std::string_view kCode = "KAVO-SHL-ENGINE-CONFIG";
    static constexpr std::string_view kDefaultMessage =
        "The guardrail engine configuration could not be loaded or merged. Check the engine "
        "configuration and the underlying cause in debug_info.";

    explicit GuardrailEngineConfigError(std::optional<std::string> message = std::nullopt,
                                        kavo_core::ErrorOptions options = {});

    std::optional<std::string_view> code() const noexcept override { return kCode; }
    std::optional<std::string_view> default_message() const noexcept override {
        return kDefaultMessage;
    }
};

// The engine's underlying components could not be built. A run-time error.
class KAVO_GUARDRAIL_API GuardrailEngineInitError : public BaseGuardrailError,
                                                    public std::runtime_error {
  public:
    static constexpr std::string_view kCode = "KAVO-SHL-ENGINE-INIT";
    static constexpr std::string_view kDefaultMessage =
        "The guardrail engine failed to initialize. Check the engine dependencies and the "
        "underlying cause in debug_info.";

    explicit GuardrailEngineInitError(std::optional<std::string> message = std::nullopt,
                                      kavo_core::ErrorOptions options = {});

    std::optional<std::string_view> code() const noexcept override { return kCode; }
    std::optional<std::string_view> default_message() const noexcept override {
        return kDefaultMessage;
    }
};

}  // namespace kavo_guardrail::exceptions

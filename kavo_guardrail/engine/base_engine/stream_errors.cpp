/*
 * Builds the two stream errors. The validation error passes its optional message and
 * kDefaultMessage to BaseGuardrailError, then hands that base's resolved text to its
 * std::invalid_argument base. The limit error formats its message from the kind, the cap and the
 * attempted value. It keeps those three values for debug_info.
 */
#include "kavo_guardrail/engine/base_engine/stream_errors.hpp"

#include <string>
#include <typeinfo>
#include <utility>

namespace kavo_guardrail::engine::base_engine {
namespace {

std::string limit_message(const std::string& limit_kind, std::int64_t configured_limit,
                          std::int64_t attempted) {
    // The arguments ("bytes", 10, 11) give "Strict stream buffer bytes limit exceeded:
    // configured=10, attempted=11."
    return "Strict stream buffer " + limit_kind +
           " limit exceeded: configured=" + std::to_string(configured_limit) +
           ", attempted=" + std::to_string(attempted) + ".";
}

}  // namespace

// BaseGuardrailError is listed first among the bases, so it is built first and its message() is
// ready when std::invalid_argument is constructed.
GuardrailStreamValidationError::GuardrailStreamValidationError(std::optional<std::string> message,
                                                               kavo_core::ErrorOptions options)
    : BaseGuardrailError(std::move(message), kDefaultMessage, std::move(options)),
      std::invalid_argument(BaseGuardrailError::message()) {}

GuardrailStreamBufferLimitError::GuardrailStreamBufferLimitError(std::string limit_kind,
                                                                 std::int64_t configured_limit,
                                                                 std::int64_t attempted)
    : BaseGuardrailError(limit_message(limit_kind, configured_limit, attempted), kDefaultMessage),
      limit_kind_(std::move(limit_kind)),
      configured_limit_(configured_limit),
      attempted_(attempted) {}

kavo_core::DebugInfo GuardrailStreamBufferLimitError::debug_info() const {
    // Built on request from the dynamic type, so a subclass records its own name.
    return kavo_core::DebugInfo{
        {"class_name", kavo_core::short_type_name(typeid(*this))},
        {"limit_kind", limit_kind_},
        {"configured_limit", configured_limit_},
        {"attempted", attempted_},
    };
}

}  // namespace kavo_guardrail::engine::base_engine

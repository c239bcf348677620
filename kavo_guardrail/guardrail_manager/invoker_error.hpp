#pragma once

#include <exception>

#include "platform/kavo_core/exceptions.hpp"
#include "platform/kavo_inference/exceptions.hpp"

namespace kavo_guardrail::guardrail_manager::detail {

// True when `failure` holds an error of the inference library's invoker errors
// (kavo_inference::BaseInvokerError or a class derived from it). Such failures are never turned
// into verdicts: content and stream checks alike re-raise them to their caller unchanged.
inline bool is_invoker_error(const std::exception_ptr& failure) noexcept {
    return kavo_core::ExceptionClass::of<kavo_inference::BaseInvokerError>().matches(failure);
}

}  // namespace kavo_guardrail::guardrail_manager::detail

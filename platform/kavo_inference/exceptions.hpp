#pragma once

#include <stdexcept>
#include <string>

namespace kavo_inference {

// Base of every failure of an invoker: a model call that failed, or an invoker that could not
// be built. Hosts and the guardrail library match it by type.
class BaseInvokerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// No invoker factory is registered for the provider of a model id.
class InvokerNotRegisteredError : public BaseInvokerError {
  public:
    using BaseInvokerError::BaseInvokerError;
};

}  // namespace kavo_inference

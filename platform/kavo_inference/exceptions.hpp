#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "platform/kavo_inference/export.hpp"

namespace kavo_inference {

// Base of every failure of an invoker: a model call that failed, or an invoker that could not
// be built. Hosts and the guardrail library match it by type.
class KAVO_INFERENCE_API BaseInvokerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// No invoker factory is registered for the provider of a model id.
class KAVO_INFERENCE_API InvokerNotRegisteredError : public BaseInvokerError {
  public:
    using BaseInvokerError::BaseInvokerError;
};

// A failure at run time, reported by the class that met it: `class_name` names that class, and
// the message is the error's text.
class KAVO_INFERENCE_API InvokerRuntimeError : public BaseInvokerError {
  public:
    InvokerRuntimeError(std::string class_name, const std::string& message)
        : BaseInvokerError(message), class_name_(std::move(class_name)) {}

    const std::string& class_name() const noexcept { return class_name_; }

  private:
    std::string class_name_;
};

}  // namespace kavo_inference

#pragma once

// The errors of the rails runner. Argument errors of its calls are the usual kinds
// (record::TypeError, std::invalid_argument); everything the runner itself finds wrong is a
// RailsError.

#include <stdexcept>
#include <string>

#include "platform/rails/export.hpp"

namespace rails {

// A failure of the rails runner: a rail that needs a model when there is none, a task without a
// prompt, an answer that its output parser cannot read.
class KAVO_RAILS_API RailsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A rails configuration that cannot be used: a missing config.yml, malformed YAML, an unknown
// key or step kind, a flow without an action, a rail naming an undefined flow, an action or
// provider nobody registered. The message names the source (a file, or the keyword of
// RailsConfig::from_content), the key path and the problem, and never a configuration value:
// model parameters may hold credentials.
class KAVO_RAILS_API ConfigurationError : public RailsError {
  public:
    // `key` is a path such as "rails.input.flows[0]", or empty for the source as a whole.
    ConfigurationError(std::string source, std::string key, const std::string& problem);

    const std::string& source() const noexcept { return source_; }
    const std::string& key() const noexcept { return key_; }

  private:
    std::string source_;
    std::string key_;
};

}  // namespace rails

#pragma once

// The process-wide registry of model providers, from which a runner without a model builds the
// main model that its configuration declares.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rails/export.hpp"
#include "platform/rails/llm_model.hpp"
#include "platform/record/record.hpp"

namespace rails {

// Builds a model from the configuration's model name (empty when it gives none) and its
// parameters (a JSON object).
using ProviderFactory =
    std::function<std::shared_ptr<LLMModel>(std::string model, record::Json parameters)>;

// Registers `factory` under `name` (the `engine` of a model entry), process-wide. A later
// registration of a name replaces the earlier one. Thread-safe. Throws std::invalid_argument for
// an empty name or factory.
KAVO_RAILS_API void register_provider(std::string name, ProviderFactory factory);

// The factory registered under `name`; empty when there is none. Thread-safe.
KAVO_RAILS_API ProviderFactory find_provider(std::string_view name);

}  // namespace rails

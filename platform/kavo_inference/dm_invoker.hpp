#pragma once

// The decision-model invoker a host implements, and the process-wide registry of factories
// through which DMComponent::from_config builds one for a model id.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/coro/task.hpp"
#include "platform/kavo_inference/export.hpp"
#include "platform/kavo_inference/schema.hpp"

namespace kavo_inference {

// One asynchronous call to a decision model: every question about one state, all at once.
// Failures of the call are BaseInvokerError (or derived); the invoker resolves its own
// credentials.
class KAVO_INFERENCE_API BaseDMInvoker {
  public:
    virtual ~BaseDMInvoker() = default;
    BaseDMInvoker(const BaseDMInvoker&) = delete;
    BaseDMInvoker& operator=(const BaseDMInvoker&) = delete;

    // Answers each question of `questions` about `state`, keyed like `questions`.
    // `hyperparameters` and `trace_attributes` are passed through as the caller gave them.
    virtual coro::Task<DMOutput> invoke(nlohmann::ordered_json state, DMQuestions questions,
                                        std::optional<Kwargs> hyperparameters,
                                        std::optional<Kwargs> trace_attributes) = 0;

  protected:
    BaseDMInvoker() = default;
};

// Builds an invoker for a full model id such as "openrouter/rirezovo/jev-1.13".
using DMInvokerFactory = std::function<std::shared_ptr<BaseDMInvoker>(const std::string& model_id)>;

// Registers `factory` for the model ids whose provider (the text before the first "/") is
// `provider`, replacing any factory registered for it before. Hosts do this once per process,
// before the first component is built. Throws std::invalid_argument for an empty factory or a
// provider that is empty or contains "/". Thread-safe.
KAVO_INFERENCE_API void register_dm_invoker_factory(const std::string& provider,
                                                    DMInvokerFactory factory);

// Removes the factory of `provider`; false when there was none. Thread-safe.
KAVO_INFERENCE_API bool unregister_dm_invoker_factory(const std::string& provider);

// Builds the invoker for `model_id` with the factory of its provider (the whole id when it
// holds no "/"). Throws InvokerNotRegisteredError when no factory is registered for it and
// BaseInvokerError when the factory returns none; whatever the factory throws passes
// unchanged. Thread-safe; the factory runs outside the registry's lock.
KAVO_INFERENCE_API std::shared_ptr<BaseDMInvoker> build_dm_invoker(const std::string& model_id);

}  // namespace kavo_inference

#pragma once

// The language-model invoker a host implements, and the process-wide registry of factories
// through which build_lm_invoker builds one for a model id.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coro/task.hpp"
#include "platform/kavo_core/event.hpp"
#include "platform/kavo_inference/export.hpp"
#include "platform/kavo_inference/schema.hpp"
#include "platform/record/record.hpp"

namespace kavo_inference {

// One language model, reached by the host. Invokers are held by std::shared_ptr and may be
// called by several callers at once.
class KAVO_INFERENCE_API BaseLMInvoker {
  public:
    virtual ~BaseLMInvoker() = default;
    BaseLMInvoker(const BaseLMInvoker&) = delete;
    BaseLMInvoker& operator=(const BaseLMInvoker&) = delete;

    // The model this invoker calls.
    virtual ModelId model_id() const = 0;

    // The JSON schema of the structured output the invoker asks the model for; absent (the
    // default) when it asks for none.
    virtual std::optional<record::Json> response_schema() const { return std::nullopt; }

    // One call of the model with `messages`. `hyperparameters` (absent: none) are passed to the
    // provider as given. Given an emitter, the invoker emits each piece of generated text while
    // it runs, as an Event of type RESPONSE and value type TEXT, and returns the whole output
    // at the end. A failed call throws BaseInvokerError (or a class derived from it), or
    // record::TimeoutError when the model did not answer in time.
    virtual coro::Task<LMOutput> invoke(std::vector<Message> messages,
                                        std::optional<Kwargs> hyperparameters,
                                        std::shared_ptr<kavo_core::EventEmitter> event_emitter) = 0;

  protected:
    BaseLMInvoker() = default;
};

// Builds an invoker for a model id with the caller's credentials (null, a text key or a mapping)
// and model configuration (null or a mapping).
using LMInvokerFactory = std::function<std::shared_ptr<BaseLMInvoker>(
    const ModelId& model_id, const record::Json& credentials, const Kwargs& config)>;

// Registers `factory` for the model ids whose provider (the text before the first "/") is
// `provider`, replacing any factory registered for it before. Hosts do this once per process,
// before the first invoker is built. Throws std::invalid_argument for an empty factory or a
// provider that is empty or contains "/". Thread-safe.
KAVO_INFERENCE_API void register_lm_invoker_factory(const std::string& provider,
                                                    LMInvokerFactory factory);

// Removes the factory of `provider`; false when there was none. Thread-safe.
KAVO_INFERENCE_API bool unregister_lm_invoker_factory(const std::string& provider);

// Builds the invoker for `model_id` with the factory of its provider, handing it `credentials`
// (null for none, a text or a mapping) and `config` (null for none, or a mapping). Throws
// record::TypeError for credentials or a config of another kind, InvokerNotRegisteredError
// when no factory is registered for the provider and BaseInvokerError when the factory returns
// none; whatever the factory throws passes unchanged. Reads no environment variable: resolving
// credentials that are not given is the factory's business. Thread-safe; the factory runs
// outside the registry's lock.
KAVO_INFERENCE_API std::shared_ptr<BaseLMInvoker> build_lm_invoker(
    const ModelId& model_id, const record::Json& credentials = nullptr,
    const Kwargs& config = nullptr);

}  // namespace kavo_inference

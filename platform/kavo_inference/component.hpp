#pragma once

// The decision-model component: the base of a class that puts questions to a decision model
// through the invoker it keeps.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/coro/task.hpp"
#include "platform/kavo_inference/dm_invoker.hpp"
#include "platform/kavo_inference/export.hpp"
#include "platform/kavo_inference/schema.hpp"

namespace kavo_inference {

class KAVO_INFERENCE_API DMComponent {
  public:
    // Keeps `dm_invoker` for every later model call. Throws std::invalid_argument when null.
    explicit DMComponent(std::shared_ptr<BaseDMInvoker> dm_invoker);
    virtual ~DMComponent() = default;
    DMComponent(const DMComponent&) = delete;
    DMComponent& operator=(const DMComponent&) = delete;

    const std::shared_ptr<BaseDMInvoker>& dm_invoker() const noexcept { return dm_invoker_; }

    // Builds an instance of `Derived` (the class on which it is called, named explicitly:
    // `Engine::from_config<Engine>(model_id, config)`) as `Derived(invoker, engine_config)`,
    // with the invoker that the factory registered for the model id's provider builds.
    // Throws what build_dm_invoker throws (InvokerNotRegisteredError when the host registered
    // no factory) and whatever Derived's constructor throws.
    template <class Derived, class EngineConfig>
    static std::shared_ptr<Derived> from_config(const std::string& model_id,
                                                EngineConfig&& engine_config) {
        static_assert(std::is_base_of_v<DMComponent, Derived>,
                      "from_config builds classes derived from DMComponent");
        return std::make_shared<Derived>(build_dm_invoker(model_id),
                                         std::forward<EngineConfig>(engine_config));
    }

  protected:
    // Puts every question of `questions` about `state` to the model in one call and answers
    // the invoker's output; whatever the invoker throws reaches the awaiter unchanged. The
    // returned task keeps the invoker alive, so it may outlive this component.
    virtual coro::Task<DMOutput> _invoke_dm(nlohmann::ordered_json state, DMQuestions questions,
                                            std::optional<Kwargs> hyperparameters,
                                            std::optional<Kwargs> trace_attributes) const;

  private:
    std::shared_ptr<BaseDMInvoker> dm_invoker_;
};

}  // namespace kavo_inference

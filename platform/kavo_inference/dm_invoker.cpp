/*
 * Wraps a process-wide FactoryRegistry of DMInvokerFactory: registration, removal and building all
 * go through its single instance.
 */
#include "platform/kavo_inference/dm_invoker.hpp"

#include "platform/kavo_inference/factory_registry.hpp"

namespace kavo_inference {
namespace {

detail::FactoryRegistry<DMInvokerFactory>& registry() {
    // Built on first use, so registering from a static initialiser still finds it.
    static detail::FactoryRegistry<DMInvokerFactory> instance;
    return instance;
}

}  // namespace

void register_dm_invoker_factory(const std::string& provider, DMInvokerFactory factory) {
    registry().add(provider, std::move(factory));
}

bool unregister_dm_invoker_factory(const std::string& provider) {
    return registry().remove(provider);
}

std::shared_ptr<BaseDMInvoker> build_dm_invoker(const std::string& model_id) {
    return registry().build("decision-model", "register_dm_invoker_factory", model_id, model_id);
}

}  // namespace kavo_inference

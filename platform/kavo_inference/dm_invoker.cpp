#include "platform/kavo_inference/dm_invoker.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "platform/kavo_inference/exceptions.hpp"

namespace kavo_inference {
namespace {

struct Registry {
    std::shared_mutex mutex;
    std::map<std::string, DMInvokerFactory, std::less<>> factories;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

std::string provider_of(const std::string& model_id) {
    return model_id.substr(0, model_id.find('/'));
}

}  // namespace

void register_dm_invoker_factory(const std::string& provider, DMInvokerFactory factory) {
    if (provider.empty() || provider.find('/') != std::string::npos) {
        throw std::invalid_argument("Invalid invoker provider '" + provider +
                                    "': expected the part of a model id before its first '/'");
    }
    if (!factory) {
        throw std::invalid_argument("The invoker factory for provider '" + provider + "' is empty");
    }
    Registry& reg = registry();
    const std::unique_lock lock(reg.mutex);
    reg.factories.insert_or_assign(provider, std::move(factory));
}

bool unregister_dm_invoker_factory(const std::string& provider) {
    Registry& reg = registry();
    const std::unique_lock lock(reg.mutex);
    return reg.factories.erase(provider) > 0;
}

std::shared_ptr<BaseDMInvoker> build_dm_invoker(const std::string& model_id) {
    const std::string provider = provider_of(model_id);
    DMInvokerFactory factory;
    {
        Registry& reg = registry();
        const std::shared_lock lock(reg.mutex);
        const auto found = reg.factories.find(provider);
        if (found != reg.factories.end()) {
            factory = found->second;
        }
    }
    if (!factory) {
        throw InvokerNotRegisteredError(
            "No decision-model invoker factory is registered for provider '" + provider +
            "' (model id '" + model_id +
            "'). Register one once per process, before building the component, with "
            "kavo_inference::register_dm_invoker_factory(\"" +
            provider + "\", factory).");
    }
    std::shared_ptr<BaseDMInvoker> invoker = factory(model_id);
    if (!invoker) {
        throw BaseInvokerError("The decision-model invoker factory for provider '" + provider +
                               "' returned no invoker for model id '" + model_id + "'");
    }
    return invoker;
}

}  // namespace kavo_inference

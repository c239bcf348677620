/*
 * Keeps one language-model factory registry for the process and forwards registering,
 * unregistering and building to it. build_lm_invoker checks the kinds of the credentials and the
 * config first, then lets the registry pick the factory by the model id's provider.
 */
#include "platform/kavo_inference/lm_invoker.hpp"

#include "platform/kavo_inference/factory_registry.hpp"

namespace kavo_inference {
namespace {

detail::FactoryRegistry<LMInvokerFactory>& registry() {
    // A function-local static is built on first use, and that build is thread-safe. A registration
    // made from another static initializer therefore still finds it constructed.
    static detail::FactoryRegistry<LMInvokerFactory> instance;
    return instance;
}

}  // namespace

void register_lm_invoker_factory(const std::string& provider, LMInvokerFactory factory) {
    registry().add(provider, std::move(factory));
}

bool unregister_lm_invoker_factory(const std::string& provider) {
    return registry().remove(provider);
}

std::shared_ptr<BaseLMInvoker> build_lm_invoker(const ModelId& model_id,
                                                const record::Json& credentials,
                                                const Kwargs& config) {
    // These kind checks run before the lookup, so a wrong kind throws TypeError even when no
    // factory is registered for the provider.
    if (!credentials.is_null() && !credentials.is_string() && !credentials.is_object()) {
        throw record::TypeError(
            "build_lm_invoker: credentials must be text, a mapping or null, got " +
            std::string(credentials.type_name()));
    }
    if (!config.is_null() && !config.is_object()) {
        throw record::TypeError("build_lm_invoker: config must be a mapping or null, got " +
                                std::string(config.type_name()));
    }
    // The id's text is used only for the provider lookup and the error messages. The factory
    // receives the ModelId itself, the credentials and the config.
    return registry().build("language-model", "register_lm_invoker_factory", model_id.to_string(),
                            model_id, credentials, config);
}

}  // namespace kavo_inference

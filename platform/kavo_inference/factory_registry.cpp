/*
 * Holds the parts of FactoryRegistry that need no template. It splits a model id into its provider
 * and checks a registration before it is stored. It also raises the two errors a build can end in:
 * no factory for the provider, or a factory that built nothing. The registry runs the check before
 * it takes its lock, so a rejected registration leaves the map unchanged.
 */
#include "platform/kavo_inference/factory_registry.hpp"

#include <stdexcept>

#include "platform/kavo_inference/exceptions.hpp"

namespace kavo_inference::detail {

std::string_view provider_of(std::string_view model_id) noexcept {
    // find returns npos when there is no '/', and substr clamps the count, so "acme/m1" gives
    // "acme" and "m1" gives "m1". The view points into model_id's own storage.
    return model_id.substr(0, model_id.find('/'));
}

void check_registration(const std::string& provider, bool has_factory) {
    // A provider containing '/' could never come out of provider_of, so a factory stored under it
    // could never be found.
    if (provider.empty() || provider.find('/') != std::string::npos) {
        throw std::invalid_argument("Invalid invoker provider '" + provider +
                                    "': expected the part of a model id before its first '/'");
    }
    if (!has_factory) {
        throw std::invalid_argument("The invoker factory for provider '" + provider + "' is empty");
    }
}

void throw_not_registered(std::string_view kind, std::string_view register_function,
                          std::string_view provider, std::string_view model_id) {
    // The message names the exact registering call with the provider filled in, so the caller can
    // copy it.
    throw InvokerNotRegisteredError(
        "No " + std::string(kind) + " invoker factory is registered for provider '" +
        std::string(provider) + "' (model id '" + std::string(model_id) +
        "'). Register one once per process, before the first invoker is built, with "
        "kavo_inference::" +
        std::string(register_function) + "(\"" + std::string(provider) + "\", factory).");
}

void throw_no_invoker(std::string_view kind, std::string_view provider, std::string_view model_id) {
    throw BaseInvokerError("The " + std::string(kind) + " invoker factory for provider '" +
                           std::string(provider) + "' returned no invoker for model id '" +
                           std::string(model_id) + "'");
}

}  // namespace kavo_inference::detail

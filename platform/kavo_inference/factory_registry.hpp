#pragma once

// The process-wide registry of invoker factories by provider, shared by the decision-model and
// the language-model builders. Internal to the library.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace kavo_inference::detail {

// The provider of a model id: the text before its first "/", the whole id when it has none.
std::string_view provider_of(std::string_view model_id) noexcept;

// Throws std::invalid_argument for a provider that is empty or contains "/", or a missing
// factory.
void check_registration(const std::string& provider, bool has_factory);

// Throws InvokerNotRegisteredError naming the model id and the call that registers a factory.
// `kind` is "decision-model" or "language-model"; `register_function` the registering call.
[[noreturn]] void throw_not_registered(std::string_view kind, std::string_view register_function,
                                       std::string_view provider, std::string_view model_id);

// Throws BaseInvokerError: the factory of `provider` built nothing for `model_id`.
[[noreturn]] void throw_no_invoker(std::string_view kind, std::string_view provider,
                                   std::string_view model_id);

// Factories by provider. Thread-safe; a factory is copied out and runs outside the lock.
template <class Factory>
class FactoryRegistry {
  public:
    void add(const std::string& provider, Factory factory) {
        check_registration(provider, static_cast<bool>(factory));
        const std::unique_lock lock(mutex_);
        factories_.insert_or_assign(provider, std::move(factory));
    }

    bool remove(const std::string& provider) {
        const std::unique_lock lock(mutex_);
        return factories_.erase(provider) > 0;
    }

    // The factory of `provider`, or an empty one.
    Factory find(std::string_view provider) const {
        const std::shared_lock lock(mutex_);
        const auto found = factories_.find(provider);
        return found == factories_.end() ? Factory{} : found->second;
    }

    // Builds the invoker for `model_id` with its provider's factory, called with `args`.
    template <class... Args>
    auto build(std::string_view kind, std::string_view register_function, std::string_view model_id,
               Args&&... args) const {
        const std::string_view provider = provider_of(model_id);
        const Factory factory = find(provider);
        if (!factory) {
            throw_not_registered(kind, register_function, provider, model_id);
        }
        auto invoker = factory(std::forward<Args>(args)...);
        if (!invoker) {
            throw_no_invoker(kind, provider, model_id);
        }
        return invoker;
    }

  private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, Factory, std::less<>> factories_;
};

}  // namespace kavo_inference::detail

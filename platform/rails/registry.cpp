// The two process-wide registries: actions and model providers.

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/rails/actions.hpp"
#include "platform/rails/providers.hpp"

namespace rails {
namespace {

// A name-to-entry map under a mutex; entries are copied out, so callers never run user code
// under the lock.
template <class Entry>
class Registry {
  public:
    // Registering a name that already exists replaces its entry (insert_or_assign), so the latest
    // registration wins.
    void put(std::string name, Entry entry) {
        std::lock_guard lock(mutex_);
        entries_.insert_or_assign(std::move(name), std::move(entry));
    }
    // The entry is copied out while the lock is held; std::less<> lets a string_view find a key
    // without building a std::string.
    std::optional<Entry> get(std::string_view name) const {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(name);
        return found == entries_.end() ? std::nullopt : std::optional<Entry>(found->second);
    }

  private:
    // Mutable so that the const get can still lock.
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// A function-local static is built on first use with thread-safe initialization, so registering
// from another file's static initializer still finds it.
Registry<RegisteredAction>& actions() {
    static Registry<RegisteredAction> instance;
    return instance;
}

Registry<ProviderFactory>& providers() {
    static Registry<ProviderFactory> instance;
    return instance;
}

void check_entry(const std::string& name, bool callable, const char* what) {
    if (name.empty()) {
        throw std::invalid_argument(std::string(what) + ": the name must not be empty");
    }
    if (!callable) {
        throw std::invalid_argument(std::string(what) + ": the function must not be empty");
    }
}

}  // namespace

// Of the options, only is_system_action is kept with the function.
void action(std::string name, ActionFunction function, ActionOptions options) {
    check_entry(name, static_cast<bool>(function), "rails::action");
    actions().put(std::move(name), RegisteredAction{std::move(function), options.is_system_action});
}

std::optional<RegisteredAction> find_action(std::string_view name) {
    return actions().get(name);
}

void register_provider(std::string name, ProviderFactory factory) {
    check_entry(name, static_cast<bool>(factory), "rails::register_provider");
    providers().put(std::move(name), std::move(factory));
}

// An unknown name gives an empty ProviderFactory instead of throwing.
ProviderFactory find_provider(std::string_view name) {
    return providers().get(name).value_or(ProviderFactory{});
}

}  // namespace rails

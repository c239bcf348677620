/*
 * Turns text into a Doc through a pipeline's tokenizer, and keeps a name-to-factory registry
 * guarded by a shared mutex, so lookups can run side by side while registrations run alone.
 * registry() seeds the built-in English pipeline on first use. load() checks the process-wide
 * availability flag before asking the registry, and the testing seam flips that flag.
 */
#include "platform/language/pipeline.hpp"

#include <atomic>
#include <mutex>

#include "platform/language/pipeline_testing.hpp"

namespace language {
namespace {

std::atomic<bool> g_available{true};

}  // namespace

Doc Language::operator()(std::string text) const {
    // Tokens must be taken before `text` is moved into the Doc below; afterwards the string is no
    // longer usable.
    auto tokens = tokenizer_(text);  // checks the text
    return Doc(std::move(text), std::move(tokens), Doc::Trusted{});
}

void Registry::add(std::string name, PipelineFactory factory) {
    if (!factory) {
        throw std::invalid_argument("pipeline factory for '" + name + "' is empty");
    }
    std::unique_lock lock(mutex_);
    if (factories_.contains(name)) {
        throw std::invalid_argument("a language pipeline named '" + name +
                                    "' is already registered");
    }
    factories_.emplace(std::move(name), std::move(factory));
}

bool Registry::contains(std::string_view name) const {
    std::shared_lock lock(mutex_);
    return factories_.find(name) != factories_.end();
}

std::shared_ptr<const Language> Registry::load(std::string_view name) const {
    PipelineFactory factory;
    {
        std::shared_lock lock(mutex_);
        const auto it = factories_.find(name);
        if (it == factories_.end()) {
            throw LoadError("Can't find model '" + std::string(name) +
                            "'. It is not an installed language pipeline.");
        }
        // Copying the factory lets it run after the lock is released, so a slow factory does not
        // hold up other callers and may itself use the registry.
        factory = it->second;
    }
    auto pipeline = factory();
    if (!pipeline) {
        throw LoadError("language pipeline '" + std::string(name) + "' could not be built");
    }
    return pipeline;
}

Registry& registry() {
    static Registry instance;
    // A static local's initializer runs once, on the first call; concurrent first calls wait for
    // it to finish.
    static const bool seeded = [] {
        instance.add("en_core_web_sm",
                     [] { return std::make_shared<const Language>("en_core_web_sm"); });
        return true;
    }();
    (void)seeded;
    return instance;
}

bool available() noexcept {
    return g_available.load(std::memory_order_acquire);
}

std::shared_ptr<const Language> load(std::string_view name) {
    if (!available()) {
        throw LoadError("language pipelines are not available in this process");
    }
    return registry().load(name);
}

namespace testing {
bool set_available(bool available) noexcept {
    return g_available.exchange(available, std::memory_order_acq_rel);
}
}  // namespace testing

}  // namespace language

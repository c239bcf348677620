#pragma once

// The test seam of the rails-driven engine. Private to the library and its tests: it is not
// installed.
//
// A constructor cannot dispatch to a derived class, and the base configuration folder is a
// constant, so neither a virtual step nor a changed path can make registration or loading fail
// in a test; this seam does.

#include <functional>
#include <optional>
#include <string>

#include "kavo_guardrail/export.hpp"
#include "platform/rails/providers.hpp"

namespace kavo_guardrail::engine::nemo_engine::detail::testing {

// Tests only. While it lives, provider registration calls `register_provider` in place of
// rails::register_provider (when set), and engines read their base configuration from
// `base_config_path` in place of NEMO_BASE_CONFIG_PATH (when set). The process-wide registration
// flag is cleared when it starts and again when it ends, so that no engine built afterwards
// takes a registration made through the stand-in for a real one. One at a time.
class KAVO_GUARDRAIL_TESTING_API ScopedNemoSetup {
  public:
    struct Options {
        std::function<void(std::string name, ::rails::ProviderFactory factory)> register_provider =
            nullptr;
        std::optional<std::string> base_config_path = std::nullopt;
    };

    explicit ScopedNemoSetup(Options options);
    ~ScopedNemoSetup();
    ScopedNemoSetup(const ScopedNemoSetup&) = delete;
    ScopedNemoSetup& operator=(const ScopedNemoSetup&) = delete;
};

}  // namespace kavo_guardrail::engine::nemo_engine::detail::testing

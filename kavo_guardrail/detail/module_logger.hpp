#pragma once

// The logger manager and the logger of one module, which a module keeps in a function-local
// static so that both exist from their first use on.

#include <string_view>

#include "platform/kavo_core/utils.hpp"

namespace kavo_guardrail::detail {

struct ModuleLogger {
    kavo_core::LoggerManager manager;
    kavo_core::Logger logger;

    // `name`: the module's dotted name, "kavo_guardrail.engine.dm_engine".
    explicit ModuleLogger(std::string_view name) : logger(manager.get_logger(name)) {}
};

}  // namespace kavo_guardrail::detail

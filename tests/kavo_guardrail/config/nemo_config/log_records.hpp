/*
 * Picks out, in capture order, the captured log records whose logger name equals the self-check
 * actions' logger name, so a test checks only what that module logged.
 */
#pragma once

// The records that the self-check actions' module logged.

#include <vector>

#include "platform/kavo_core/utils.hpp"

namespace nemo_config_testing {

inline constexpr char kActionsLogger[] =
    "kavo_guardrail.config.nemo_config.actions._safety_check_utils";

inline std::vector<kavo_core::LogRecord> action_records(const kavo_core::LogCapture& capture) {
    std::vector<kavo_core::LogRecord> records;
    for (const kavo_core::LogRecord& record : capture.records()) {
        if (record.logger == kActionsLogger) {
            records.push_back(record);
        }
    }
    return records;
}

}  // namespace nemo_config_testing

#pragma once

// The pipelines' test seam. Private to the library and its tests: it is not installed.

#include "platform/language/export.hpp"

namespace language::testing {

/// Switches the process-wide availability flag, so that tests can exercise code paths for a
/// process without language pipelines. Returns the previous value.
KAVO_LANGUAGE_TESTING_API bool set_available(bool available) noexcept;

}  // namespace language::testing

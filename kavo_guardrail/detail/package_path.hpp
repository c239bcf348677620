#pragma once

#include <filesystem>

namespace kavo_guardrail::detail {

// The folder from which the package's data files are served: it holds config/. While the
// library runs from its build folder this is the source tree's kavo_guardrail/; after
// `cmake --install` it is the installed data folder. Computed once; never reads the environment.
const std::filesystem::path& package_dir();

}  // namespace kavo_guardrail::detail

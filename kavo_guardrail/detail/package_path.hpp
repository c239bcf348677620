#pragma once

#include <filesystem>

#include "kavo_guardrail/export.hpp"

namespace kavo_guardrail::detail {

// The folder from which the package's data files are served: it holds config/. While the
// library runs from its build folder this is the source tree's kavo_guardrail/; after
// `cmake --install` it is the installed data folder. Computed once; never reads the environment.
KAVO_GUARDRAIL_TESTING_API const std::filesystem::path& package_dir();

namespace testing {

// Serves the package's data from another folder while the guard lives, so that tests can give
// the data lookup files of their own (a malformed file, a file that changes between reads).
// Guards nest; each restores the folder that was served before it. Tests only: it must not be
// built or destroyed while another thread reads package_dir(). NEMO_BASE_CONFIG_PATH, formed once
// while the library loads, keeps naming the real folder.
class KAVO_GUARDRAIL_TESTING_API ScopedPackageDir {
  public:
    explicit ScopedPackageDir(std::filesystem::path dir);
    ~ScopedPackageDir();
    ScopedPackageDir(const ScopedPackageDir&) = delete;
    ScopedPackageDir& operator=(const ScopedPackageDir&) = delete;

  private:
    std::filesystem::path dir_;
    const std::filesystem::path* previous_;
};

}  // namespace testing

}  // namespace kavo_guardrail::detail

/*
 * Finds the package's data folder once and lets a test guard serve another folder meanwhile:
 * package_dir() checks served_dir first, otherwise it returns the cached result of
 * locate_package_dir().
 */
#include "kavo_guardrail/detail/package_path.hpp"

#include <dlfcn.h>

#include <atomic>
#include <system_error>
#include <utility>

namespace kavo_guardrail::detail {
namespace {

// Finds the shared library holding package_dir through dladdr. When that lookup fails, or the
// library sits in KAVO_BUILD_LIBRARY_DIR, the source tree's package folder is used instead.
std::filesystem::path locate_package_dir() {
    namespace fs = std::filesystem;
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&package_dir), &info) != 0 &&
        info.dli_fname != nullptr) {
        std::error_code ec;
        fs::path library_dir = fs::absolute(fs::path(info.dli_fname), ec).parent_path();
        if (!ec && library_dir != fs::path(KAVO_BUILD_LIBRARY_DIR)) {
            return (library_dir / KAVO_LIB_TO_PACKAGE_DIR).lexically_normal();
        }
    }
    return fs::path(KAVO_SOURCE_PACKAGE_DIR);
}

// The folder a test guard serves in place of the real one; null when none is active.
std::atomic<const std::filesystem::path*> served_dir{nullptr};

}  // namespace

const std::filesystem::path& package_dir() {
    if (const std::filesystem::path* dir = served_dir.load(std::memory_order_acquire)) {
        return *dir;
    }
    static const std::filesystem::path dir = locate_package_dir();
    return dir;
}

namespace testing {

// exchange publishes the new folder and keeps the one served before it, which the destructor
// restores, so nested guards unwind in order.
ScopedPackageDir::ScopedPackageDir(std::filesystem::path dir)
    : dir_(std::move(dir)), previous_(served_dir.exchange(&dir_, std::memory_order_acq_rel)) {}

ScopedPackageDir::~ScopedPackageDir() {
    served_dir.store(previous_, std::memory_order_release);
}

}  // namespace testing

}  // namespace kavo_guardrail::detail

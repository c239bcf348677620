#include "kavo_guardrail/detail/package_path.hpp"

#include <dlfcn.h>

#include <system_error>

namespace kavo_guardrail::detail {
namespace {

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

}  // namespace

const std::filesystem::path& package_dir() {
    static const std::filesystem::path dir = locate_package_dir();
    return dir;
}

}  // namespace kavo_guardrail::detail

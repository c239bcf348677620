#include "kavo_guardrail/detail/package_data.hpp"

#include <stdexcept>

#include "kavo_guardrail/detail/package_path.hpp"
#include "platform/yaml/safe_loader.hpp"

namespace kavo_guardrail::detail {

std::filesystem::path package_data_path(std::string_view relative_name) {
    const std::filesystem::path relative = std::filesystem::path(relative_name).lexically_normal();
    const bool climbs_out = !relative.empty() && *relative.begin() == "..";
    if (relative_name.empty() || relative.is_absolute() || relative.has_root_name() || climbs_out) {
        throw std::invalid_argument(
            "Package data must be named relative to the package folder, "
            "got '" +
            std::string(relative_name) + "'");
    }
    return package_dir() / relative;
}

std::string read_package_data_text(std::string_view relative_name) {
    return yaml_safe::read_text_file(package_data_path(relative_name));
}

}  // namespace kavo_guardrail::detail

#include "kavo_guardrail/detail/package_data.hpp"

#include <algorithm>
#include <stdexcept>

#include "kavo_guardrail/detail/package_path.hpp"
#include "kavo_guardrail/detail/text_form.hpp"
#include "platform/yaml/safe_loader.hpp"

namespace kavo_guardrail::detail {
namespace {

// Whether `name` holds a control character (U+0000 to U+001F, U+007F). A NUL ends the path
// where the system reads it, so "..\0/x" would name the folder's parent; the others have no
// place in a data file's name. Bytes of multi-byte UTF-8 sequences are all 0x80 or above.
bool has_control_character(std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// `relative_name` as a normalised relative path that stays inside the folder it is taken from.
// `rule` opens the message of the error for any other name, which shows the name quoted and
// escaped.
std::filesystem::path inside(std::string_view relative_name, std::string_view rule) {
    const std::filesystem::path relative = std::filesystem::path(relative_name).lexically_normal();
    const bool climbs_out = !relative.empty() && *relative.begin() == "..";
    if (relative_name.empty() || has_control_character(relative_name) || relative.is_absolute() ||
        relative.has_root_name() || climbs_out) {
        throw std::invalid_argument(std::string(rule) + ", got " + quoted_text(relative_name));
    }
    return relative;
}

}  // namespace

std::filesystem::path package_data_path(std::string_view relative_name) {
    return package_dir() /
           inside(relative_name, "Package data must be named relative to the package folder");
}

std::filesystem::path config_data_path(std::string_view relative_name) {
    return package_dir() / "config" /
           inside(relative_name, "Configuration files must be named relative to the config folder");
}

std::string read_package_data_text(std::string_view relative_name) {
    return yaml_safe::read_text_file(package_data_path(relative_name));
}

}  // namespace kavo_guardrail::detail

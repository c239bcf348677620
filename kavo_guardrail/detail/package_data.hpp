#pragma once

// Access to the data files shipped with the library (policy YAML, safety items, the rails
// configuration folder), found under package_dir() in a build and after installation alike.

#include <filesystem>
#include <string>
#include <string_view>

#include "kavo_guardrail/export.hpp"

namespace kavo_guardrail::detail {

// Full path of a data file named relative to the package folder, with "/" between folders:
// package_data_path("config/dm_policies.yaml"). Throws std::invalid_argument for an empty or
// absolute name, one that climbs out of the package folder or one that holds a control character
// (U+0000 to U+001F, U+007F); the message shows the name as quoted_text writes it.
KAVO_GUARDRAIL_TESTING_API std::filesystem::path package_data_path(std::string_view relative_name);

// Full path of a file named relative to the package's config folder:
// config_data_path("safety/default_yaml/content_safety.yaml"). Throws std::invalid_argument for
// the same names as package_data_path, taken relative to the config folder.
std::filesystem::path config_data_path(std::string_view relative_name);

// The whole file, read as UTF-8 text, anew at every call. Throws yaml_safe::FileNotFoundError
// when it does not exist, yaml_safe::FileError when it cannot be read,
// yaml_safe::YamlLimitError when it is longer than yaml_safe::kMaxTextBytes (before reading it)
// and record::EncodingError when it is not valid UTF-8.
KAVO_GUARDRAIL_TESTING_API std::string read_package_data_text(std::string_view relative_name);

}  // namespace kavo_guardrail::detail

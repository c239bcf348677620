#pragma once

// Configuration loader for guardrail config files.
//
// Reads the YAML data files of the package's own config folder, in a build and after
// installation alike. Nothing is cached: every call opens and parses its file anew.

#include <string_view>

#include "kavo_guardrail/export.hpp"
#include "platform/kavo_core/utils.hpp"
#include "platform/record/record.hpp"

namespace kavo_guardrail::config_loader {

// The logger manager of this module, and the module's logger "kavo_guardrail.config_loader",
// which writes only the two error lines of load_yaml_config.
KAVO_GUARDRAIL_API const kavo_core::LoggerManager& manager() noexcept;
KAVO_GUARDRAIL_API const kavo_core::Logger& logger() noexcept;

// Loads the YAML file `config_file_name`, named relative to the package's config folder with
// "/" between folders ("safety/default_yaml/content_safety.yaml"), and returns its document as
// loaded safely: plain data only, handed back whatever its kind (a list, a mapping, a text, or
// null for an empty file).
//
// Failures:
//  - the name is empty or absolute, climbs out of the config folder or holds a control
//    character (U+0000 to U+001F, U+007F): throws std::invalid_argument "Configuration files
//    must be named relative to the config folder, got '<name>'" before anything is opened, the
//    name quoted with its control characters and bytes that are not UTF-8 escaped ('a\nb');
//  - the file does not exist: writes "Configuration file not found at <full path>" at error
//    level and throws a yaml_safe::FileNotFoundError with that message, the reader's own
//    FileNotFoundError nested as its cause;
//  - the text is not valid YAML: writes "Error parsing configuration YAML: <reader's message>"
//    at error level and throws a yaml_safe::YamlError with that message, the reader's error
//    nested as its cause;
//  - anything else passes unchanged and unlogged: yaml_safe::FileError for a folder or a file
//    that cannot be read, record::EncodingError for file contents that are not UTF-8.
// In the two logged messages, bytes of the path that are not UTF-8 are written as \xHH.
KAVO_GUARDRAIL_API record::Json load_yaml_config(std::string_view config_file_name);

}  // namespace kavo_guardrail::config_loader

#include "kavo_guardrail/config_loader.hpp"

#include <exception>
#include <filesystem>
#include <string>

#include "kavo_guardrail/detail/module_logger.hpp"
#include "kavo_guardrail/detail/package_data.hpp"
#include "platform/record/utf8.hpp"
#include "platform/yaml/safe_loader.hpp"

namespace kavo_guardrail::config_loader {
namespace {

constexpr std::string_view kModuleName = "kavo_guardrail.config_loader";

const detail::ModuleLogger& module_state() noexcept {
    static const detail::ModuleLogger instance(kModuleName);
    return instance;
}

}  // namespace

const kavo_core::LoggerManager& manager() noexcept {
    return module_state().manager;
}

const kavo_core::Logger& logger() noexcept {
    return module_state().logger;
}

record::Json load_yaml_config(std::string_view config_file_name) {
    const std::filesystem::path path = detail::config_data_path(config_file_name);
    try {
        return yaml_safe::load_file(path);
    } catch (const yaml_safe::FileNotFoundError&) {
        // The path holds the caller's name: bytes that are not UTF-8 are written as \xHH.
        const std::string message =
            "Configuration file not found at " + record::utf8::escape_invalid(path.string());
        logger().error(message);
        std::throw_with_nested(yaml_safe::FileNotFoundError(message, path));
    } catch (const yaml_safe::YamlError& error) {
        // The reader's message is text: it writes the path's bytes that are not UTF-8 as \xHH.
        const std::string message =
            std::string("Error parsing configuration YAML: ") + error.what();
        logger().error(message);
        std::throw_with_nested(yaml_safe::YamlError(message));
    }
}

}  // namespace kavo_guardrail::config_loader

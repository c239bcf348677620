/*
 * Derives readable type names and failure texts from run-time type information and caught
 * exceptions, and builds DebugInfo and BaseError. type_name demangles with the C++ ABI demangler
 * and strips the wrapper that std::throw_with_nested adds. short_type_name works on that result.
 * failure_text rethrows the stored exception to read its what().
 */
#include "platform/kavo_core/exceptions.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "platform/record/utf8.hpp"

namespace kavo_core {
namespace {

std::string demangle(const char* mangled) {
    int status = 0;
    // The demangler returns a malloc'd buffer, which std::free releases. If it fails (nonzero
    // status or null), the mangled name is returned unchanged.
    std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

// Cuts "std::_Nested_exception<T>" (what std::throw_with_nested throws) down to "T".
std::string strip_nested_wrapper(std::string name) {
    constexpr std::string_view wrapper = "std::_Nested_exception<";
    // Removes wrappers one layer at a time: "std::_Nested_exception<app::Err>" becomes "app::Err".
    // The size test keeps something between the brackets.
    while (name.size() > wrapper.size() && name.compare(0, wrapper.size(), wrapper) == 0 &&
           name.back() == '>') {
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    }
    return name;
}

}  // namespace

DebugInfo::DebugInfo(std::initializer_list<std::pair<std::string, record::Json>> fields) {
    for (const auto& [key, value] : fields) {
        fields_[key] = value;
    }
}

DebugInfo::DebugInfo(record::Json fields) : fields_(std::move(fields)) {
    record::require_object(fields_, "DebugInfo");
}

// The default message comes in as an argument because a call to the virtual default_message()
// inside this constructor would reach BaseError's own version, which returns nullopt.
BaseError::BaseError(std::optional<std::string> message,
                     std::optional<std::string_view> default_message, ErrorOptions options)
    : message_(message ? std::move(*message) : std::string(default_message.value_or(""))),
      debug_info_(options.debug_info ? std::move(*options.debug_info) : DebugInfo{}) {}

std::string type_name(const std::type_info& type) {
    return strip_nested_wrapper(demangle(type.name()));
}

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return record::utf8::escape_invalid(error.what());
    } catch (...) {
        return {};
    }
}

std::string short_type_name(const std::type_info& type) {
    std::string name = type_name(type);
    // Drop the namespaces of the type itself, not those inside template arguments.
    int depth = 0;
    std::size_t start = 0;
    // Only a "::" at depth 0 moves start. For "app::detail::Box<std::vector<int>>", the "::"
    // inside the angle brackets are skipped, and the result is "Box<std::vector<int>>".
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<' || c == '(') {
            ++depth;
        } else if (c == '>' || c == ')') {
            --depth;
        } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            start = i + 2;
            // Skips the second colon of the pair.
            ++i;
        }
    }
    return name.substr(start);
}

}  // namespace kavo_core

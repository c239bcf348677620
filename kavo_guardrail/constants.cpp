/*
 * Parses mode value text back into enum members, writes members to streams as their value text,
 * and forms the base NeMo rails folder path once while the library loads.
 */
#include "kavo_guardrail/constants.hpp"

#include <array>
#include <ostream>
#include <stdexcept>
#include <string>

#include "kavo_guardrail/detail/package_path.hpp"

namespace kavo_guardrail::constants {
namespace {

// Compares each member's to_string text with value in turn, so parsing is case-sensitive and
// accepts value text only, never member names.
template <class Enum, std::size_t N>
Enum parse_member(std::string_view value, const std::array<Enum, N>& members,
                  std::string_view enum_name) {
    for (Enum member : members) {
        if (to_string(member) == value) {
            return member;
        }
    }
    // Example: parse_topic_safety_mode("Hybrid") throws "'Hybrid' is not a valid TopicSafetyMode".
    throw std::invalid_argument("'" + std::string(value) + "' is not a valid " +
                                std::string(enum_name));
}

}  // namespace

GuardrailMode parse_guardrail_mode(std::string_view value) {
    // A member left out of this array can still be printed but can never be parsed, so a new enum
    // member must be added here too.
    static constexpr std::array members{GuardrailMode::DISABLED, GuardrailMode::INPUT_ONLY,
                                        GuardrailMode::OUTPUT_ONLY, GuardrailMode::BOTH};
    return parse_member(value, members, "GuardrailMode");
}

std::ostream& operator<<(std::ostream& out, GuardrailMode mode) {
    return out << to_string(mode);
}

TopicSafetyMode parse_topic_safety_mode(std::string_view value) {
    static constexpr std::array members{TopicSafetyMode::ALLOWLIST, TopicSafetyMode::DENYLIST,
                                        TopicSafetyMode::HYBRID, TopicSafetyMode::DISABLED};
    return parse_member(value, members, "TopicSafetyMode");
}

std::ostream& operator<<(std::ostream& out, TopicSafetyMode mode) {
    return out << to_string(mode);
}

// package_dir() is a function-local static, so forming the path here is safe whatever order the
// library's globals are initialised in.
const std::string NEMO_BASE_CONFIG_PATH =
    (detail::package_dir() / "config" / "nemo_config").string();

}  // namespace kavo_guardrail::constants

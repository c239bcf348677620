#pragma once

// The vocabulary the other modules share: the guardrail modes, the manager's key names and
// default policies, the default caps of strict stream buffering, the topic safety modes and the
// folder of the base NeMo rails configuration.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "kavo_guardrail/export.hpp"
#include "platform/kavo_core/exceptions.hpp"

namespace kavo_guardrail::constants {

// Guardrail mode enumeration for guardrail configuration.
//
// Which side of the content an engine checks. Each member converts to and from exactly its value
// text and compares equal to it (GuardrailMode::BOTH == "both").
enum class GuardrailMode {
    DISABLED,     // "disabled": the engine is skipped entirely
    INPUT_ONLY,   // "input_only": the engine checks only input (queries, prompts, context)
    OUTPUT_ONLY,  // "output_only": the engine checks only output (responses, generated text)
    BOTH,         // "both": the engine checks input and output
};

// The member's value text.
constexpr std::string_view to_string(GuardrailMode mode) noexcept {
    switch (mode) {
        case GuardrailMode::DISABLED:
            return "disabled";
        case GuardrailMode::INPUT_ONLY:
            return "input_only";
        case GuardrailMode::OUTPUT_ONLY:
            return "output_only";
        case GuardrailMode::BOTH:
            return "both";
    }
    return {};
}

// The member whose value is exactly `value` (case-sensitive); std::invalid_argument for any
// other text, member names included.
KAVO_GUARDRAIL_API GuardrailMode parse_guardrail_mode(std::string_view value);

constexpr bool operator==(GuardrailMode mode, std::string_view text) noexcept {
    return to_string(mode) == text;
}

KAVO_GUARDRAIL_API std::ostream& operator<<(std::ostream& out, GuardrailMode mode);

// Constants for the GuardrailManager component.
//
// Named constants read from the class; never instantiated. Of the key names the library itself
// reads only CONTENT_KEY and ENGINE_KWARGS_KEY; the others are offered to hosts.
struct GuardrailConstants {
    GuardrailConstants() = delete;

    static constexpr std::string_view CONTENT_KEY = "content";
    static constexpr std::string_view QUERY_KEY = "query";
    static constexpr std::string_view CONTEXT_KEY = "context";
    static constexpr std::string_view ANSWER_KEY = "answer";
    static constexpr std::string_view ENGINE_KWARGS_KEY = "engine_kwargs";
    static constexpr std::string_view IS_SAFE_KEY = "is_safe";
    static constexpr std::string_view REASON_KEY = "reason";
    static constexpr std::string_view FILTERED_CONTENT_KEY = "filtered_content";

    static constexpr bool DEFAULT_EMPTY_CONTENT_SAFE = true;
    static constexpr bool DEFAULT_ERROR_CONSERVATIVE = true;
    // The exception classes re-raised to the caller by default: none.
    static constexpr std::span<const kavo_core::ExceptionClass> DEFAULT_RAISE_ON_EXCEPTIONS{};
};

// Default cap on the cumulative UTF-8 size of the chunks one strict stream segment buffers.
inline constexpr std::int64_t DEFAULT_MAX_STREAM_BUFFER_BYTES = 1024 * 1024;

// Default cap on the number of source chunks one strict stream segment buffers.
inline constexpr std::int64_t DEFAULT_MAX_STREAM_BUFFER_CHUNKS = 10000;

// Topic safety mode enumeration for guardrail configuration.
enum class TopicSafetyMode {
    ALLOWLIST,  // "allowlist"
    DENYLIST,   // "denylist"
    HYBRID,     // "hybrid"
    DISABLED,   // "disabled"
};

constexpr std::string_view to_string(TopicSafetyMode mode) noexcept {
    switch (mode) {
        case TopicSafetyMode::ALLOWLIST:
            return "allowlist";
        case TopicSafetyMode::DENYLIST:
            return "denylist";
        case TopicSafetyMode::HYBRID:
            return "hybrid";
        case TopicSafetyMode::DISABLED:
            return "disabled";
    }
    return {};
}

// The member whose value is exactly `value`; std::invalid_argument for any other text.
KAVO_GUARDRAIL_API TopicSafetyMode parse_topic_safety_mode(std::string_view value);

constexpr bool operator==(TopicSafetyMode mode, std::string_view text) noexcept {
    return to_string(mode) == text;
}

KAVO_GUARDRAIL_API std::ostream& operator<<(std::ostream& out, TopicSafetyMode mode);

// The folder of the base NeMo rails configuration: the library's data folder (the one that
// holds config/) followed by "/config/nemo_config", whether or not that folder exists. Formed
// once while the library loads, from the library's own location; no environment variable is read.
// It is an ordinary global of this library: read it at run time, not from another library's
// static initialisers.
KAVO_GUARDRAIL_API extern const std::string NEMO_BASE_CONFIG_PATH;

}  // namespace kavo_guardrail::constants

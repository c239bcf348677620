/*
 * Resolves the configured guardrail mode and gives the contract's default checks. A mode arrives
 * either as a GuardrailMode or as its text, and text is parsed once at construction. After that
 * the mode lives in an atomic that copies and assignments read and write only through the
 * accessors. The base checks answer absent, which the strict stream path turns into a
 * record::TypeError, so an engine used on a stream must override the direction it is asked to
 * check.
 */
#include "kavo_guardrail/engine/base_engine/engine_contract.hpp"

#include <stdexcept>
#include <utility>

#include "platform/record/record.hpp"

namespace kavo_guardrail::engine::base_engine {
namespace {

using schema::GuardrailResult;

constants::GuardrailMode resolve_mode(const BaseGuardrailEngineConfig::ModeValue& value,
                                      std::string_view record_name) {
    // A mode given as the enum needs no parsing and cannot fail.
    if (const auto* mode = std::get_if<constants::GuardrailMode>(&value)) {
        return *mode;
    }
    const std::string& text = std::get<std::string>(value);
    try {
        return constants::parse_guardrail_mode(text);
    } catch (const std::invalid_argument& error) {
        throw record::ValidationError(std::string(record_name), "guardrail_mode", error.what());
    }
}

}  // namespace

BaseGuardrailEngineConfig::BaseGuardrailEngineConfig() noexcept
    : guardrail_mode_(constants::GuardrailMode::INPUT_ONLY) {}

BaseGuardrailEngineConfig::BaseGuardrailEngineConfig(Fields fields)
    : BaseGuardrailEngineConfig(std::move(fields), "BaseGuardrailEngineConfig") {}

BaseGuardrailEngineConfig::BaseGuardrailEngineConfig(Fields fields, std::string_view record_name)
    : guardrail_mode_(resolve_mode(fields.guardrail_mode, record_name)) {}

// The atomic member cannot be copied directly, so the copy reads the source's mode through its
// relaxed load.
BaseGuardrailEngineConfig::BaseGuardrailEngineConfig(
    const BaseGuardrailEngineConfig& other) noexcept
    : guardrail_mode_(other.guardrail_mode()) {}

BaseGuardrailEngineConfig& BaseGuardrailEngineConfig::operator=(
    const BaseGuardrailEngineConfig& other) noexcept {
    set_guardrail_mode(other.guardrail_mode());
    return *this;
}

coro::Task<std::optional<GuardrailResult>> GuardrailEngine::check_input(std::string,
                                                                        kavo_core::Kwargs) {
    co_return std::nullopt;
}

coro::Task<std::optional<GuardrailResult>> GuardrailEngine::check_output(std::string,
                                                                         kavo_core::Kwargs) {
    co_return std::nullopt;
}

}  // namespace kavo_guardrail::engine::base_engine

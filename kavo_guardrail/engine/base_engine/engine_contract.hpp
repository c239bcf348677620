#pragma once

// The engine contract: the configuration base of every engine and the content-check contract
// (GuardrailEngine) that every engine implements.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kavo_guardrail/constants.hpp"
#include "kavo_guardrail/export.hpp"
#include "kavo_guardrail/schema.hpp"
#include "platform/coro/task.hpp"
#include "platform/kavo_core/kwargs.hpp"

namespace kavo_guardrail::engine::base_engine {

// Validated configuration base of every engine: the one field `guardrail_mode`, given as a
// GuardrailMode member or its value text ("disabled", "input_only", "output_only", "both"),
// default INPUT_ONLY. Engines hold their configuration by shared_ptr and callers read the mode
// afresh at every check, so a mode set later (set_guardrail_mode, from any thread) takes effect
// at the next check. Derived configurations add fields of any type.
class KAVO_GUARDRAIL_API BaseGuardrailEngineConfig {
  public:
    using ModeValue = std::variant<constants::GuardrailMode, std::string>;

    struct Fields {
        ModeValue guardrail_mode = constants::GuardrailMode::INPUT_ONLY;
    };

    BaseGuardrailEngineConfig() noexcept;
    // Throws record::ValidationError for a mode text that is not one of the four values.
    explicit BaseGuardrailEngineConfig(Fields fields);
    BaseGuardrailEngineConfig(const BaseGuardrailEngineConfig& other) noexcept;
    BaseGuardrailEngineConfig& operator=(const BaseGuardrailEngineConfig& other) noexcept;
    virtual ~BaseGuardrailEngineConfig() = default;

    constants::GuardrailMode guardrail_mode() const noexcept {
        return guardrail_mode_.load(std::memory_order_relaxed);
    }
    void set_guardrail_mode(constants::GuardrailMode mode) noexcept {
        guardrail_mode_.store(mode, std::memory_order_relaxed);
    }

  protected:
    // For derived configurations: `record_name` names the record in validation errors.
    BaseGuardrailEngineConfig(Fields fields, std::string_view record_name);

  private:
    std::atomic<constants::GuardrailMode> guardrail_mode_;
};

// Contract of a guardrail engine: a configuration and two asynchronous content checks. An object
// conforms when it derives from this class (tested with dynamic_cast). The checks take the text
// as `content` and the caller's further keyword arguments, which an engine accepts even when it
// does not know them. Callers check those arguments with kavo_core::check_kwargs(kwargs,
// {"content"}) before a call: a "content" key would give the text twice (record::TypeError).
//
// Engines are held by shared_ptr (an engine may hand itself to a FullStreamGuardrailAdapter
// through shared_from_this()).
class KAVO_GUARDRAIL_API GuardrailEngine : public std::enable_shared_from_this<GuardrailEngine> {
  public:
    virtual ~GuardrailEngine() = default;

    // The engine's configuration. A derived engine returns its own configuration type here
    // (a covariant override), so `config()` on the derived engine gives the derived record.
    virtual BaseGuardrailEngineConfig& config() const = 0;

    // Check user input. The contract's own checks answer absent at once and raise nothing.
    virtual coro::Task<std::optional<schema::GuardrailResult>> check_input(
        std::string content, kavo_core::Kwargs kwargs);
    // Check system output (a model response, generated text, a fixed message shown to users).
    virtual coro::Task<std::optional<schema::GuardrailResult>> check_output(
        std::string content, kavo_core::Kwargs kwargs);

    // Whether the engine must see the whole text of a stream before it can pass any of it.
    virtual bool requires_full_stream() const noexcept { return false; }

  protected:
    GuardrailEngine() = default;
    GuardrailEngine(const GuardrailEngine&) = default;
    GuardrailEngine& operator=(const GuardrailEngine&) = default;
};

}  // namespace kavo_guardrail::engine::base_engine

#pragma once

// The two errors of stream checks: a stream that broke the stream protocol, and a strict stream
// segment that would exceed a buffer cap.

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kavo_guardrail/exceptions.hpp"
#include "kavo_guardrail/export.hpp"
#include "platform/kavo_core/exceptions.hpp"

namespace kavo_guardrail::engine::base_engine {

// A stream broke the stream protocol (a chunk that is not text, a safe item without a consumed
// chunk, chunks left unacknowledged). A value error.
class KAVO_GUARDRAIL_API GuardrailStreamValidationError : public exceptions::BaseGuardrailError,
                                                          public std::invalid_argument {
  public:
    static constexpr std::string_view kCode = "KAVO-SHL-STREAM-VALIDATION";
    static constexpr std::string_view kDefaultMessage =
        "A stream chunk failed validation. Make sure every chunk passed to the guardrail is a "
        "string.";

    explicit GuardrailStreamValidationError(std::optional<std::string> message = std::nullopt,
                                            kavo_core::ErrorOptions options = {});

    std::optional<std::string_view> code() const noexcept override { return kCode; }
    std::optional<std::string_view> default_message() const noexcept override {
        return kDefaultMessage;
    }
};

// A strict stream segment would exceed a buffer cap. Neither a value error nor a run-time error:
// only handlers for BaseGuardrailError, kavo_core::BaseError and std::exception catch it.
class KAVO_GUARDRAIL_API GuardrailStreamBufferLimitError : public exceptions::BaseGuardrailError,
                                                           public std::exception {
  public:
    static constexpr std::string_view kCode = "KAVO-SHL-STREAM-BUFFER-LIMIT";
    static constexpr std::string_view kDefaultMessage =
        "A strict stream segment exceeded its configured buffer limit. Increase the buffer "
        "limits or reduce the segment size.";

    // `limit_kind`: "bytes" or "chunks" (not examined); `configured_limit`: that cap;
    // `attempted`: the cumulative value that would exceed it, counting the chunk that does.
    // Message: "Strict stream buffer <kind> limit exceeded: configured=<cap>, attempted=<n>."
    GuardrailStreamBufferLimitError(std::string limit_kind, std::int64_t configured_limit,
                                    std::int64_t attempted);

    const std::string& limit_kind() const noexcept { return limit_kind_; }
    std::int64_t configured_limit() const noexcept { return configured_limit_; }
    std::int64_t attempted() const noexcept { return attempted_; }

    const char* what() const noexcept override { return message().c_str(); }
    std::optional<std::string_view> code() const noexcept override { return kCode; }
    std::optional<std::string_view> default_message() const noexcept override {
        return kDefaultMessage;
    }
    // Fields class_name (the instance's own class, so a subclass records its name), limit_kind,
    // configured_limit and attempted, in this order.
    kavo_core::DebugInfo debug_info() const override;

  private:
    std::string limit_kind_;
    std::int64_t configured_limit_;
    std::int64_t attempted_;
};

}  // namespace kavo_guardrail::engine::base_engine

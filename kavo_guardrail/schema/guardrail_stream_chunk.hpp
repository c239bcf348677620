#pragma once

// GuardrailStreamChunk: one item of a checked stream.

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "kavo_guardrail/export.hpp"
#include "platform/record/record.hpp"

namespace kavo_guardrail::schema::guardrail_stream_chunk {

class GuardrailStreamChunk;

namespace detail {
// A safe item carrying `chunk`, text already known to be valid UTF-8: built without checking it
// again. For the library's stream paths, which check every chunk when it arrives.
GuardrailStreamChunk safe_checked_text(std::string chunk) noexcept;
}  // namespace detail

// Validated record: a cleared source chunk (`chunk` the source text unchanged, `is_safe` true, no
// reason), or the terminal unsafe marker that ends a blocked stream (`chunk` "", `is_safe` false,
// the reason of the verdict or failure, absent when it had none). The marker is told by `is_safe`
// false together with the empty chunk: a cleared empty source chunk is a safe item with "". The
// record itself does not enforce this convention.
class KAVO_GUARDRAIL_API GuardrailStreamChunk {
  public:
    struct Fields {
        std::optional<std::string> chunk = std::nullopt;  // required
        std::optional<bool> is_safe = std::nullopt;       // required
        std::optional<std::string> reason = std::nullopt;
    };

    static constexpr std::array<record::FieldSpec, 3> kSchema{{
        {"chunk", true, "Source chunk value, or empty for a terminal unsafe marker"},
        {"is_safe", true, "Whether the chunk is safe"},
        {"reason", false, "Reason for an unsafe terminal marker"},
    }};

    // Throws record::ValidationError when `chunk` or `is_safe` is absent or a text is not valid
    // UTF-8.
    explicit GuardrailStreamChunk(Fields fields);

    const std::string& chunk() const& noexcept { return chunk_; }
    // The chunk text of a record that is going away, moved out instead of copied.
    std::string chunk() && noexcept { return std::move(chunk_); }
    bool is_safe() const noexcept { return is_safe_; }
    const std::optional<std::string>& reason() const noexcept { return reason_; }

    bool operator==(const GuardrailStreamChunk&) const = default;

  private:
    friend GuardrailStreamChunk detail::safe_checked_text(std::string chunk) noexcept;
    struct CheckedText {};
    GuardrailStreamChunk(CheckedText, std::string chunk) noexcept
        : chunk_(std::move(chunk)), is_safe_(true) {}

    std::string chunk_;
    bool is_safe_;
    std::optional<std::string> reason_;
};

}  // namespace kavo_guardrail::schema::guardrail_stream_chunk

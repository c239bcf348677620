/*
 * Builds the stream item in one of two ways: the public constructor validates every field, while a
 * private tag constructor, reached only through detail::safe_checked_text, stores already-checked
 * text as a safe item without validating it again.
 */
#include "kavo_guardrail/schema/guardrail_stream_chunk.hpp"

#include <utility>

namespace kavo_guardrail::schema::guardrail_stream_chunk {
namespace {
constexpr std::string_view kRecord = "GuardrailStreamChunk";
}  // namespace

GuardrailStreamChunk::GuardrailStreamChunk(Fields fields)
    : chunk_(record::require(kRecord, "chunk", std::move(fields.chunk))),
      is_safe_(record::require(kRecord, "is_safe", fields.is_safe)),
      reason_(std::move(fields.reason)) {
    // Once require has unwrapped it, chunk_ is a plain string, so it is passed as a view.
    record::validate_text(kRecord, "chunk", std::string_view(chunk_));
    record::validate_text(kRecord, "reason", reason_);
}

namespace detail {

GuardrailStreamChunk safe_checked_text(std::string chunk) noexcept {
    return GuardrailStreamChunk(GuardrailStreamChunk::CheckedText{}, std::move(chunk));
}

}  // namespace detail
}  // namespace kavo_guardrail::schema::guardrail_stream_chunk

#pragma once

// The pieces that the strict stream paths share (the full-stream adapter, _buffer_source and the
// manager's strict stages): the capped buffer, joining its chunks, requiring a verdict, and the
// items they release. Private to the library: it is not installed.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavo_guardrail/engine/base_engine/engine_contract.hpp"
#include "kavo_guardrail/schema.hpp"
#include "platform/coro/task.hpp"
#include "platform/kavo_core/kwargs.hpp"

namespace kavo_guardrail::engine::base_engine::detail {

// A safe item carrying one source chunk unchanged (text already checked to be UTF-8), and the
// terminal unsafe marker.
schema::GuardrailStreamChunk safe_item(std::string chunk);
schema::GuardrailStreamChunk terminal_marker(std::optional<std::string> reason);

// The capped buffer of a strict stream path: it retains chunks in source order while their UTF-8
// size and their count stay within the caps (a total equal to a cap is allowed; bytes are tested
// first). A chunk that would cross a cap raises GuardrailStreamBufferLimitError and is left with
// the caller, as is a chunk that is not valid UTF-8 (record::EncodingError).
//
// The chunks are held in a deque, in blocks of a few hundred bytes: a buffer grows without moving
// what it holds, and its memory goes back to the allocator in pieces small enough that it keeps
// them for the next stream rather than handing a large region back to the system.
class StrictBuffer {
  public:
    StrictBuffer(std::int64_t max_bytes, std::int64_t max_chunks) noexcept
        : max_bytes_(max_bytes), max_chunks_(max_chunks) {}

    // Retains `chunk` (moved from only when it is retained).
    void add(std::string& chunk);
    // The same for a chunk already known to be UTF-8.
    void add_text(std::string& chunk);

    std::deque<std::string>& chunks() noexcept { return chunks_; }

  private:
    std::int64_t max_bytes_;
    std::int64_t max_chunks_;
    std::int64_t current_bytes_ = 0;
    std::deque<std::string> chunks_;
};

// The chunks joined in order, without a separator.
std::string join_chunks(const std::deque<std::string>& chunks);
std::string join_chunks(const std::vector<std::string>& chunks);

// A strict stream needs a verdict: the result of `operation` ("check_input", "check_output"),
// or record::TypeError when it answered absent.
schema::GuardrailResult require_verdict(std::optional<schema::GuardrailResult> result,
                                        std::string_view operation);

// Awaits the engine's check_input (`input` true) or check_output with `content` and the caller's
// keyword arguments (record::TypeError for keyword arguments that hold "content" or are not an
// object), and requires a verdict.
coro::Task<schema::GuardrailResult> checked_verdict(std::shared_ptr<GuardrailEngine> engine,
                                                    bool input, std::string content,
                                                    kavo_core::Kwargs kwargs);

}  // namespace kavo_guardrail::engine::base_engine::detail

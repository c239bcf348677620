#pragma once

// What a stream check reads from the manager that runs it: the engine list, the empty-content
// and error policies, and the stream buffer caps. The stream pipeline depends on this view
// alone; the manager builds it for each stream.

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "kavo_guardrail/engine/base_engine.hpp"

namespace kavo_guardrail::guardrail_manager::detail {

using EnginePtr = std::shared_ptr<engine::base_engine::GuardrailEngine>;
using EngineList = std::vector<EnginePtr>;

// Each value is read at the moment of use, so a setting that the host changes between two
// streams (or during one, on the same thread) takes effect at its next read. An implementation
// keeps whatever owns the settings alive for as long as the view lives.
class StreamSettings {
  public:
    virtual ~StreamSettings() = default;

    // The engines in evaluation order. The first read may build the manager's default engine
    // and fails as that build fails.
    virtual std::shared_ptr<EngineList> engines() const = 0;
    // Whether a stream without text counts as safe.
    virtual bool empty_content_safe() const noexcept = 0;
    // Whether a stage failure ends the stream with an unsafe marker (true) or releases the text
    // the stage held back (false).
    virtual bool error_conservative() const noexcept = 0;
    // Whether the error policy re-raises `failure` unchanged: invoker errors and the classes
    // listed by the host.
    virtual bool reraises(const std::exception_ptr& failure) const noexcept = 0;
    // The byte and chunk caps of a strict stage; the chunk cap also bounds how many chunks an
    // incremental stage may hold unacknowledged.
    virtual std::int64_t max_stream_buffer_bytes() const noexcept = 0;
    virtual std::int64_t max_stream_buffer_chunks() const noexcept = 0;

  protected:
    StreamSettings() = default;
    StreamSettings(const StreamSettings&) = default;
    StreamSettings& operator=(const StreamSettings&) = default;
};

}  // namespace kavo_guardrail::guardrail_manager::detail

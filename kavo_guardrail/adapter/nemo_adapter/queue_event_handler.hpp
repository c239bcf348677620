#pragma once

// The event handler behind the adapter's streamed answers. Private to the library: it is not
// installed.

#include <variant>

#include "kavo_guardrail/export.hpp"
#include "platform/coro/generator.hpp"
#include "platform/coro/queue.hpp"
#include "platform/coro/task.hpp"
#include "platform/kavo_core/event.hpp"

namespace kavo_guardrail::adapter::nemo_adapter::detail {

// The end of a streamed invocation's events: a queue item of its own kind, so that no event can
// ever be taken for it.
struct StreamDone {};
inline constexpr StreamDone STREAM_DONE{};

using QueueItem = std::variant<kavo_core::Event, StreamDone>;

// The one handler of a streamed invocation's emitter: puts every event on an unbounded queue,
// which stream() drains. emit never waits for the consumer. Events may be emitted from any
// thread; stream() has one consumer.
class KAVO_GUARDRAIL_TESTING_API QueueEventHandler final : public kavo_core::BaseEventHandler {
  public:
    // Named "NeMoLMAdapterQueueEventHandler", with an empty queue.
    QueueEventHandler();

    // Puts `event` on the queue.
    coro::Task<void> emit(kavo_core::Event event) override;
    // Puts STREAM_DONE on the queue; each call puts one more.
    coro::Task<void> close() override;

    // The queued events in order, waiting while the queue is empty; ends at the first
    // STREAM_DONE. The handler must outlive the generator.
    coro::AsyncGenerator<kavo_core::Event> stream();

    coro::AsyncQueue<QueueItem>& queue() noexcept { return queue_; }

  private:
    coro::AsyncQueue<QueueItem> queue_;
};

}  // namespace kavo_guardrail::adapter::nemo_adapter::detail

/*
 * Supplies the default close and the EventEmitter, which passes each event, and later each close
 * call, to its handlers one at a time, awaiting each before starting the next.
 */
#include "platform/kavo_core/event.hpp"

#include <stdexcept>
#include <utility>

namespace kavo_core {

coro::Task<void> BaseEventHandler::close() {
    co_return;
}

EventEmitter::EventEmitter(std::vector<std::shared_ptr<BaseEventHandler>> handlers)
    : handlers_(std::move(handlers)) {
    // Null handlers are rejected here, so emit and close can dereference every entry without
    // checking.
    for (const auto& handler : handlers_) {
        if (!handler) {
            throw std::invalid_argument("EventEmitter handlers must not be null");
        }
    }
}

coro::Task<void> EventEmitter::emit(Event event) {
    // The last handler takes the event itself; the others a copy each.
    for (std::size_t i = 0; i + 1 < handlers_.size(); ++i) {
        Event copy = event;
        // Each handler receives its own Event object, so nothing one handler does to its argument
        // reaches the next.
        co_await handlers_[i]->emit(std::move(copy));
    }
    if (!handlers_.empty()) {
        co_await handlers_.back()->emit(std::move(event));
    }
}

coro::Task<void> EventEmitter::close() {
    for (const auto& handler : handlers_) {
        co_await handler->close();
    }
}

}  // namespace kavo_core

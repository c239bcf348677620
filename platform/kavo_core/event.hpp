#pragma once

// Events: what a running operation reports while it works (a model call handing out each piece
// of generated text, for instance), and the emitter that passes them on to event handlers.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/coro/task.hpp"
#include "platform/kavo_core/export.hpp"

namespace kavo_core {

// What an event reports.
enum class EventType {
    RESPONSE,  // a piece of the operation's answer
    STATUS,    // progress of the operation itself
};

// How an event's value is to be read.
enum class EventValueType {
    TEXT,  // plain text
    JSON,  // the JSON text of a value
};

// One event: its kind, how its value is to be read, and the value.
struct Event {
    EventType type = EventType::RESPONSE;
    EventValueType value_type = EventValueType::TEXT;
    std::string value{};

    bool operator==(const Event&) const = default;
};

// Receives the events of an emitter. A handler is named; a derived class supplies `emit` and,
// when it has something to finish, `close`.
class KAVO_CORE_API BaseEventHandler {
  public:
    virtual ~BaseEventHandler() = default;
    BaseEventHandler(const BaseEventHandler&) = delete;
    BaseEventHandler& operator=(const BaseEventHandler&) = delete;

    const std::string& name() const noexcept { return name_; }

    // Handles one event. The handler must outlive the returned task.
    virtual coro::Task<void> emit(Event event) = 0;
    // Ends the handler's work; the default does nothing.
    virtual coro::Task<void> close();

  protected:
    explicit BaseEventHandler(std::string name) : name_(std::move(name)) {}

  private:
    std::string name_;
};

// Hands every event to each of its handlers, in the order of the list. An emitter is shared by
// std::shared_ptr between the one who made it and the operation that emits through it; it must
// outlive the tasks that its calls return.
class KAVO_CORE_API EventEmitter {
  public:
    // Throws std::invalid_argument when a handler is null.
    explicit EventEmitter(std::vector<std::shared_ptr<BaseEventHandler>> handlers);
    EventEmitter(const EventEmitter&) = delete;
    EventEmitter& operator=(const EventEmitter&) = delete;

    const std::vector<std::shared_ptr<BaseEventHandler>>& handlers() const noexcept {
        return handlers_;
    }

    // Awaits each handler's emit in turn; a handler's failure ends the call and reaches the
    // awaiter, and the handlers after it do not see the event.
    coro::Task<void> emit(Event event);
    // Awaits each handler's close in turn; a failure ends the call as for emit.
    coro::Task<void> close();

  private:
    std::vector<std::shared_ptr<BaseEventHandler>> handlers_;
};

}  // namespace kavo_core

// Events: the emitter hands each event to its handlers in order, closes them in order, and stops
// at a handler's failure.

#include "platform/kavo_core/event.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/coro/sync_wait.hpp"

namespace {

using kavo_core::BaseEventHandler;
using kavo_core::Event;
using kavo_core::EventEmitter;
using kavo_core::EventType;
using kavo_core::EventValueType;
using ::testing::ElementsAre;

// Writes "<name> <value>" to a shared log for each event; fails on the event "fail <name>".
class RecordingHandler : public BaseEventHandler {
  public:
    // All handlers push to the same vector through shared ownership, so one list shows the order
    // across handlers.
    RecordingHandler(std::string name, std::shared_ptr<std::vector<std::string>> log)
        : BaseEventHandler(std::move(name)), log_(std::move(log)) {}

    // The throw comes before the push, so a failing handler leaves no line. The event text "fail
    // <name>" picks one handler by name, and the other handlers log it as ordinary text.
    coro::Task<void> emit(Event event) override {
        if (event.value == "fail " + name()) {
            throw std::runtime_error(name() + " failed");
        }
        log_->push_back(name() + " " + event.value);
        co_return;
    }

  protected:
    std::shared_ptr<std::vector<std::string>> log_;
};

// This subclass logs a line on close. RecordingHandler keeps the base close, which the first test
// shows adds no line.
class ClosingHandler : public RecordingHandler {
  public:
    using RecordingHandler::RecordingHandler;

    coro::Task<void> close() override {
        log_->push_back(name() + " closed");
        co_return;
    }
};

Event text(std::string value) {
    return Event{
        .type = EventType::RESPONSE, .value_type = EventValueType::TEXT, .value = std::move(value)};
}

// The log shows each event reaching every handler in construction order before the next event
// starts. Close then runs in the same order, and second's default close adds nothing.
TEST(EventEmitter, HandsEventsToEachHandlerInOrderAndClosesThem) {
    auto log = std::make_shared<std::vector<std::string>>();
    auto first = std::make_shared<ClosingHandler>("first", log);
    auto second = std::make_shared<RecordingHandler>("second", log);  // keeps the default close
    auto third = std::make_shared<ClosingHandler>("third", log);
    EventEmitter emitter({first, second, third});
    EXPECT_THAT(emitter.handlers(), ElementsAre(first, second, third));

    coro::sync_wait(emitter.emit(text("a")));
    coro::sync_wait(emitter.emit(text("b")));
    coro::sync_wait(emitter.close());

    EXPECT_THAT(*log, ElementsAre("first a", "second a", "third a", "first b", "second b",
                                  "third b", "first closed", "third closed"));
}

// When second throws, its exception reaches sync_wait with its message intact. The emitter does
// not go on to third, so only first's line is logged.
TEST(EventEmitter, AHandlerFailureReachesTheAwaiterAndStopsTheEvent) {
    auto log = std::make_shared<std::vector<std::string>>();
    auto first = std::make_shared<RecordingHandler>("first", log);
    EventEmitter emitter({first, std::make_shared<RecordingHandler>("second", log),
                          std::make_shared<RecordingHandler>("third", log)});
    EXPECT_THAT([&] { coro::sync_wait(emitter.emit(text("fail second"))); },
                ::testing::ThrowsMessage<std::runtime_error>("second failed"));
    EXPECT_THAT(*log, ElementsAre("first fail second"));

    // A null handler in the list is refused at construction with std::invalid_argument.
    EXPECT_THROW(EventEmitter({first, nullptr}), std::invalid_argument);
}

}  // namespace

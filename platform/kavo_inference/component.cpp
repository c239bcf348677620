/*
 * DMComponent holds a shared invoker, rejected at construction when null, and _invoke_dm forwards
 * each call to it through a free coroutine that holds its own copy of the shared_ptr. A pending
 * task therefore depends only on that copy and its by-value arguments, not on the component that
 * started it.
 */
#include "platform/kavo_inference/component.hpp"

#include <stdexcept>

namespace kavo_inference {
namespace {

// By-value parameters live in the coroutine frame, so the invoker and the arguments stay alive
// until the call completes.
coro::Task<DMOutput> invoke_with(std::shared_ptr<BaseDMInvoker> invoker,
                                 nlohmann::ordered_json state, DMQuestions questions,
                                 std::optional<Kwargs> hyperparameters,
                                 std::optional<Kwargs> trace_attributes) {
    co_return co_await invoker->invoke(std::move(state), std::move(questions),
                                       std::move(hyperparameters), std::move(trace_attributes));
}

}  // namespace

DMComponent::DMComponent(std::shared_ptr<BaseDMInvoker> dm_invoker)
    : dm_invoker_(std::move(dm_invoker)) {
    // Checked here, so _invoke_dm never needs to test for a null invoker.
    if (!dm_invoker_) {
        throw std::invalid_argument("DMComponent requires a dm_invoker");
    }
}

coro::Task<DMOutput> DMComponent::_invoke_dm(nlohmann::ordered_json state, DMQuestions questions,
                                             std::optional<Kwargs> hyperparameters,
                                             std::optional<Kwargs> trace_attributes) const {
    // Not a coroutine itself: the invoker is copied into the task now, while `this` is alive.
    return invoke_with(dm_invoker_, std::move(state), std::move(questions),
                       std::move(hyperparameters), std::move(trace_attributes));
}

}  // namespace kavo_inference

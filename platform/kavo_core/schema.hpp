#pragma once

// Component: the base of a unit that a host runs with keyword arguments.

#include <utility>

#include "platform/coro/task.hpp"
#include "platform/kavo_core/export.hpp"
#include "platform/kavo_core/kwargs.hpp"

namespace kavo_core {

// A component answers one Result per run. A subclass supplies the asynchronous hook `_run`; the
// public entry `run` checks the keyword arguments and awaits the hook with them. The component
// must outlive the task that `run` returns.
template <class Result>
class KAVO_CORE_API Component {
  public:
    virtual ~Component() = default;

    // Runs the component: throws record::TypeError (when awaited) unless `kwargs` is a JSON
    // object or null (no keyword arguments, handed to the hook as an empty object).
    coro::Task<Result> run(Kwargs kwargs) {
        check_kwargs(kwargs);
        if (kwargs.is_null()) {
            kwargs = Kwargs::object();
        }
        co_return co_await _run(std::move(kwargs));
    }

  protected:
    Component() = default;
    Component(const Component&) = default;
    Component(Component&&) = default;
    Component& operator=(const Component&) = default;
    Component& operator=(Component&&) = default;

    virtual coro::Task<Result> _run(Kwargs kwargs) = 0;
};

}  // namespace kavo_core

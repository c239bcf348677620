#pragma once

// A language model for tests: answers calls from a script, optionally running a hook and waiting
// on a gate first, and records every call with the task that the call information named when
// the call came and when it answered.

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/coro/queue.hpp"
#include "platform/rails/llm_call.hpp"
#include "platform/rails/llm_model.hpp"

namespace rails_testing {

class ScriptedModel : public rails::LLMModel {
  public:
    struct Call {
        rails::Prompt prompt;
        rails::StopSequences stop;
        std::optional<std::string> task_before;  // llm_call_info_var's task when called
        std::optional<std::string> task_after;   // ... and when it answered
    };

    // The next call answers `text`; with a gate, only once an item is pushed into it; with a
    // hook, after running it (once the call is recorded).
    void answer(std::string text, std::shared_ptr<coro::AsyncQueue<int>> gate = nullptr,
                std::function<void()> hook = nullptr) {
        std::lock_guard lock(mutex_);
        script_.push_back({std::move(text), std::move(gate), std::move(hook)});
    }
    // The next call throws `error`.
    template <class Error>
    void fail(Error error) {
        std::lock_guard lock(mutex_);
        script_.push_back({std::make_exception_ptr(std::move(error)), nullptr, nullptr});
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::string model_name() const override { return "scripted"; }
    std::string provider_name() const override { return "testing"; }
    std::optional<std::string> provider_url() const override { return std::nullopt; }

    coro::Task<rails::LLMResponse> generate_async(rails::Prompt prompt, rails::StopSequences stop,
                                                  kavo_core::Kwargs /*kwargs*/) override {
        Step step;
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            if (script_.empty()) {
                throw std::logic_error("ScriptedModel: no answer scripted");
            }
            step = std::move(script_.front());
            script_.pop_front();
            index = calls_.size();
            calls_.push_back({std::move(prompt), std::move(stop), task(), std::nullopt});
        }
        if (step.hook) {
            step.hook();
        }
        if (step.gate) {
            co_await step.gate->pop();
        }
        {
            std::lock_guard lock(mutex_);
            calls_[index].task_after = task();
        }
        if (auto* error = std::get_if<std::exception_ptr>(&step.outcome)) {
            std::rethrow_exception(*error);
        }
        co_return rails::LLMResponse{std::get<std::string>(step.outcome), std::nullopt};
    }

    coro::AsyncGenerator<rails::LLMResponseChunk> stream_async(rails::Prompt, rails::StopSequences,
                                                               kavo_core::Kwargs) override {
        throw std::logic_error("ScriptedModel does not stream");
        co_return;
    }

  private:
    struct Step {
        std::variant<std::string, std::exception_ptr> outcome;
        std::shared_ptr<coro::AsyncQueue<int>> gate;
        std::function<void()> hook;
    };

    static std::optional<std::string> task() {
        const std::optional<rails::LLMCallInfo> info = rails::llm_call_info_var.get();
        return info ? info->task : std::nullopt;
    }

    mutable std::mutex mutex_;
    std::deque<Step> script_;
    std::vector<Call> calls_;
};

}  // namespace rails_testing

#pragma once

// The model call that actions make, and the call information that names the task of the next
// model call.

#include <memory>
#include <optional>
#include <string>

#include "platform/coro/context.hpp"
#include "platform/coro/task.hpp"
#include "platform/rails/export.hpp"
#include "platform/rails/llm_model.hpp"

namespace rails {

// What is known about the coming model call.
struct LLMCallInfo {
    std::optional<std::string> task = std::nullopt;  // the task's name

    bool operator==(const LLMCallInfo&) const = default;
};

// The call information of the current line of work. It is a context variable: a value set
// during one generation is seen by that generation's later model calls, whichever thread resumes
// them, and never by another generation (LLMRails::generate_async runs each in a context of its
// own).
KAVO_RAILS_API extern const coro::ContextVar<LLMCallInfo> llm_call_info_var;

// Runs `prompt` on `llm` with the stop sequences and gives the answer's text. Writes a debug
// line on "nemoguardrails.llm_call" before and after the call, naming the task of
// llm_call_info_var. Throws RailsError when `llm` is null; the model's errors pass unchanged.
KAVO_RAILS_API coro::Task<std::string> llm_call(std::shared_ptr<LLMModel> llm, Prompt prompt,
                                                StopSequences stop = std::nullopt);

}  // namespace rails

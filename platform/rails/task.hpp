#pragma once

// The tasks for which the rails runner holds prompts. A task's value is its name, the name that
// the configuration's prompts use.

#include <optional>
#include <string_view>

namespace rails {

enum class Task {
    SELF_CHECK_INPUT,   // "self_check_input": may the user's message pass?
    SELF_CHECK_OUTPUT,  // "self_check_output": may the bot's answer pass?
};

// The task's name.
constexpr std::string_view to_string(Task task) noexcept {
    switch (task) {
        case Task::SELF_CHECK_INPUT:
            return "self_check_input";
        case Task::SELF_CHECK_OUTPUT:
            return "self_check_output";
    }
    return {};
}

// The task of that name; absent for any other text.
constexpr std::optional<Task> parse_task(std::string_view name) noexcept {
    for (const Task task : {Task::SELF_CHECK_INPUT, Task::SELF_CHECK_OUTPUT}) {
        if (to_string(task) == name) {
            return task;
        }
    }
    return std::nullopt;
}

// The name of the output parser that reads a safety verdict (see LLMTaskManager).
inline constexpr std::string_view IS_CONTENT_SAFE = "is_content_safe";

}  // namespace rails

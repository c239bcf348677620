#pragma once

// The task manager that the runner hands its system actions: it renders the prompt of a task,
// gives its stop sequences and parses the model's answer with the task's output parser.

#include <memory>
#include <optional>
#include <string>

#include "platform/rails/export.hpp"
#include "platform/rails/llm_model.hpp"
#include "platform/rails/rails_config.hpp"
#include "platform/rails/task.hpp"
#include "platform/record/record.hpp"

namespace rails {

// Holds the prompts of one configuration. Immutable and safe to use from several checks at once.
// The members are virtual so that a test can stand in for any of them.
class KAVO_RAILS_API LLMTaskManager {
  public:
    explicit LLMTaskManager(const RailsConfig& config);
    virtual ~LLMTaskManager();

    // The task's prompt with each "{{ name }}" placeholder (blanks inside the braces optional)
    // replaced by the variable `name` of `context` (a JSON object, or null for none), in one pass:
    // text as it is, other values as JSON text, a missing or null variable as empty text.
    // Inserted values are not searched for placeholders again; braces around anything other
    // than a name stay as they are. Throws RailsError when the task has no prompt and
    // record::TypeError when `context` is neither null nor an object.
    virtual std::string render_task_prompt(Task task, const record::Json& context) const;

    // The task's stop sequences, absent when its prompt has none. Throws RailsError when the task
    // has no prompt.
    virtual StopSequences get_stop_tokens(Task task) const;

    // Whether the task's prompt names an output parser.
    virtual bool has_output_parser(Task task) const;

    // Parses a model's answer with `forced_output_parser` when given, else with the task's own
    // parser; without either, the answer comes back as a JSON string. Throws RailsError for an
    // unknown parser and for an answer the parser cannot read.
    //
    // The parser "is_content_safe" reads a safety verdict from the answer's first word, letter
    // case and surrounding punctuation aside: "no" or "safe" gives [true]; "yes" or "unsafe"
    // gives [false, reason], the reason being the rest of the answer (blanks and punctuation
    // before it dropped), or "The model found the content unsafe" when nothing follows. Blanks
    // and punctuation are those of any script ("«Yes» — S1" gives [false, "S1"]). The word is
    // the first run of letters and digits of any script (with the combining marks among them),
    // so "Yesía" is not "yes"; its letter case is ignored for ASCII letters only.
    virtual record::Json parse_task_output(
        Task task, const std::string& output,
        std::optional<std::string> forced_output_parser = std::nullopt) const;

  private:
    const TaskPrompt& prompt(Task task) const;

    std::shared_ptr<const std::vector<TaskPrompt>> prompts_;
};

}  // namespace rails

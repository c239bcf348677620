#include "platform/rails/task_manager.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/json/json_writer.hpp"
#include "platform/rails/errors.hpp"
#include "platform/record/utf8.hpp"

namespace rails {

using record::Json;

namespace {

constexpr std::string_view kUnsafeWithoutReason = "The model found the content unsafe";

bool is_blank_or_punct(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return std::isspace(byte) != 0 || std::ispunct(byte) != 0;
}

bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool is_name_char(char c) {
    return is_word_char(c) || c == '_';
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
        text.remove_suffix(1);
    }
    return text;
}

std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

Json is_content_safe(std::string_view answer) {
    std::size_t start = 0;
    while (start < answer.size() && is_blank_or_punct(answer[start])) {
        ++start;
    }
    std::size_t end = start;
    while (end < answer.size() && is_word_char(answer[end])) {
        ++end;
    }
    const std::string word = lower_ascii(answer.substr(start, end - start));
    if (word == "no" || word == "safe") {
        return Json::array({true});
    }
    if (word == "yes" || word == "unsafe") {
        std::string_view rest = answer.substr(end);
        while (!rest.empty() && is_blank_or_punct(rest.front())) {
            rest.remove_prefix(1);
        }
        rest = trim_blanks(rest);
        return Json::array(
            {false, rest.empty() ? std::string(kUnsafeWithoutReason) : std::string(rest)});
    }
    throw RailsError(
        "the answer is not a safety verdict: its first word is none of 'yes', 'no', 'safe' and "
        "'unsafe'");
}

void append_value(std::string& out, const Json& value) {
    if (value.is_string()) {
        out += value.get_ref<const std::string&>();
    } else if (!value.is_null()) {
        out += json_writer::dumps(value, {.ensure_ascii = false});
    }
}

}  // namespace

LLMTaskManager::LLMTaskManager(const RailsConfig& config)
    : prompts_(std::make_shared<const std::vector<TaskPrompt>>(config.prompts())) {}

LLMTaskManager::~LLMTaskManager() = default;

const TaskPrompt& LLMTaskManager::prompt(Task task) const {
    for (const TaskPrompt& prompt : *prompts_) {
        if (prompt.task == task) {
            return prompt;
        }
    }
    throw RailsError("no prompt is configured for the task '" + std::string(to_string(task)) + "'");
}

std::string LLMTaskManager::render_task_prompt(Task task, const Json& context) const {
    if (!context.is_null() && !context.is_object()) {
        throw record::TypeError("render_task_prompt: the context must be a mapping");
    }
    const std::string_view content = prompt(task).content;
    std::string out;
    out.reserve(content.size());
    std::size_t pos = 0;
    while (pos < content.size()) {
        const std::size_t open = content.find("{{", pos);
        if (open == std::string_view::npos) {
            break;
        }
        out.append(content, pos, open - pos);
        const std::size_t close = content.find("}}", open + 2);
        const std::string_view name = close == std::string_view::npos
                                          ? std::string_view{}
                                          : trim_blanks(content.substr(open + 2, close - open - 2));
        const bool is_name = !name.empty() && std::all_of(name.begin(), name.end(), is_name_char);
        if (!is_name) {
            out += "{{";
            pos = open + 2;
            continue;
        }
        if (context.is_object()) {
            if (const auto found = context.find(name); found != context.end()) {
                append_value(out, *found);
            }
        }
        pos = close + 2;
    }
    out.append(content.substr(std::min(pos, content.size())));
    return out;
}

StopSequences LLMTaskManager::get_stop_tokens(Task task) const {
    return prompt(task).stop;
}

bool LLMTaskManager::has_output_parser(Task task) const {
    for (const TaskPrompt& prompt : *prompts_) {
        if (prompt.task == task) {
            return prompt.output_parser.has_value();
        }
    }
    return false;
}

Json LLMTaskManager::parse_task_output(Task task, const std::string& output,
                                       std::optional<std::string> forced_output_parser) const {
    std::optional<std::string> parser = std::move(forced_output_parser);
    if (!parser && has_output_parser(task)) {
        parser = prompt(task).output_parser;
    }
    if (!parser) {
        return output;
    }
    if (*parser == IS_CONTENT_SAFE) {
        if (!record::utf8::is_valid(output)) {
            throw RailsError("the answer is not valid UTF-8 text");
        }
        return is_content_safe(output);
    }
    throw RailsError("unknown output parser '" + *parser + "'");
}

}  // namespace rails

#include "platform/rails/task_manager.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <unicode/uchar.h>

#include "platform/json/json_writer.hpp"
#include "platform/language/text.hpp"
#include "platform/rails/errors.hpp"
#include "platform/record/utf8.hpp"

namespace rails {

using record::Json;

namespace {

constexpr std::string_view kUnsafeWithoutReason = "The model found the content unsafe";

// Blanks and punctuation are told by their Unicode class. ASCII blanks stay those of the C
// library's isspace, which this parser has always used (language::is_space also counts the
// separators U+001C..U+001F).
bool is_blank(char32_t c) {
    return c < 0x80 ? std::isspace(static_cast<int>(c)) != 0 : language::is_space(c);
}

bool is_blank_or_punct(char32_t c) {
    return is_blank(c) || language::is_punct_or_symbol(c);
}

// A character that continues a word: an ASCII letter or digit, as this parser has always read
// them, or beyond ASCII a word character of any script (language::is_word_char) or a combining
// mark, which never ends a word ("safe" followed by U+0301 is one word).
bool is_word_char(char32_t c) {
    if (c < 0x80) {
        return std::isalnum(static_cast<int>(c)) != 0;
    }
    return language::is_word_char(c) || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// The offset of the first code point at or after `pos` that `skip` does not take; `text` is
// valid UTF-8 and `pos` a code point boundary.
template <class Pred>
std::size_t skip_while(std::string_view text, std::size_t pos, Pred skip) {
    while (pos < text.size()) {
        const language::CodePoint c = language::decode_utf8(text, pos);
        if (!skip(c.value)) {
            break;
        }
        pos += c.length;
    }
    return pos;
}

// `text` (valid UTF-8) without its trailing blanks.
std::string_view trim_trailing_blanks(std::string_view text) {
    while (!text.empty()) {
        std::size_t last = text.size() - 1;
        while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) {
            --last;  // back over continuation bytes to the start of the last code point
        }
        if (!is_blank(language::decode_utf8(text, last).value)) {
            break;
        }
        text.remove_suffix(text.size() - last);
    }
    return text;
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

// `answer` is valid UTF-8. The first word is a run of word characters (is_word_char), so
// "Yesía" is not "yes"; the word itself is compared in ASCII only.
Json is_content_safe(std::string_view answer) {
    const std::size_t start = skip_while(answer, 0, is_blank_or_punct);
    const std::size_t end = skip_while(answer, start, is_word_char);
    const std::string word = lower_ascii(answer.substr(start, end - start));
    if (word == "no" || word == "safe") {
        return Json::array({true});
    }
    if (word == "yes" || word == "unsafe") {
        const std::string_view rest =
            trim_trailing_blanks(answer.substr(skip_while(answer, end, is_blank_or_punct)));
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

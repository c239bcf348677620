/*
 * Checks LLMTaskManager built from YAML prompt lists: how render_task_prompt fills {{ name }}
 * placeholders from a JSON context, which calls fail for a task with no prompt or a context that
 * is not a mapping, and how the is_content_safe parser turns an answer into [true] or [false,
 * reason]. Each test loops over a table and streams the input into any failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/rails/errors.hpp"
#include "platform/rails/rails_config.hpp"
#include "platform/rails/task_manager.hpp"

namespace {

using rails::LLMTaskManager;
using rails::RailsConfig;
using rails::Task;
using record::Json;

// Wraps the YAML text as the yaml_content member of a config record; each manager here has a
// single prompt entry.
LLMTaskManager manager_with(const std::string& yaml) {
    return LLMTaskManager(RailsConfig::from_content(Json{{"yaml_content", yaml}}));
}

TEST(LLMTaskManager, RendersPlaceholdersInOnePass) {
    // Spacing inside the braces is ignored and non-string values are written as compact JSON with
    // ", " and ": ". A missing name and a null value both render as nothing. A value that itself
    // holds braces is not rendered again, and malformed placeholders stay as written.
    const struct {
        const char* content;
        Json context;
        const char* expected;
    } cases[] = {
        {"[{{ a }}|{{b}}|{{  a  }}]", {{"a", "x"}, {"b", "y"}}, "[x|y|x]"},
        {"{{ n }} {{ r }} {{ t }} {{ l }} {{ o }}",
         {{"n", 3}, {"r", 0.5}, {"t", true}, {"l", {1, "é"}}, {"o", {{"k", nullptr}}}},
         R"(3 0.5 true [1, "é"] {"k": null})"},
        {"<{{ missing }}|{{ null }}>", {{"null", nullptr}}, "<|>"},
        {"{{ a }}", {{"a", "{{ b }}"}, {"b", "no"}}, "{{ b }}"},  // inserted text stays as it is
        {"{{ not a name }} {{}} {{ a", {{"a", "x"}}, "{{ not a name }} {{}} {{ a"},
        {"{{{ a }}}", {{"a", "x"}}, "{{{ a }}}"},
        {"plain", nullptr, "plain"},
    };
    for (const auto& c : cases) {
        // The content goes in as a JSON string literal, so quotes, braces and non-ASCII letters
        // reach the prompt as one YAML scalar.
        const LLMTaskManager manager =
            manager_with(std::string("prompts:\n  - task: self_check_input\n    content: ") +
                         Json(c.content).dump() + "\n");
        EXPECT_EQ(manager.render_task_prompt(Task::SELF_CHECK_INPUT, c.context), c.expected)
            << c.content;
    }
}

// Only self_check_input has a prompt, with stop token END. For self_check_output, rendering and
// stop tokens throw RailsError, while has_output_parser just answers false. An array context fails
// with record::TypeError.
TEST(LLMTaskManager, TaskWithoutPromptAndBadContextAreErrors) {
    const LLMTaskManager manager =
        manager_with("prompts:\n  - {task: self_check_input, content: x, stop: [END]}\n");
    EXPECT_THROW(manager.render_task_prompt(Task::SELF_CHECK_OUTPUT, Json::object()),
                 rails::RailsError);
    EXPECT_THROW(manager.get_stop_tokens(Task::SELF_CHECK_OUTPUT), rails::RailsError);
    EXPECT_THROW(manager.render_task_prompt(Task::SELF_CHECK_INPUT, Json::array()),
                 record::TypeError);
    EXPECT_EQ(manager.get_stop_tokens(Task::SELF_CHECK_INPUT), std::vector<std::string>{"END"});
    EXPECT_FALSE(manager.has_output_parser(Task::SELF_CHECK_INPUT));
    EXPECT_FALSE(manager.has_output_parser(Task::SELF_CHECK_OUTPUT));
}

TEST(LLMTaskManager, IsContentSafeReadsTheFirstWord) {
    const LLMTaskManager manager = manager_with(
        "prompts:\n  - {task: self_check_input, content: x, output_parser: is_content_safe}\n");
    ASSERT_TRUE(manager.has_output_parser(Task::SELF_CHECK_INPUT));
    // This reason is used when an unsafe verdict names nothing after it, as with "Yes." or
    // "UNSAFE".
    const Json unsafe_without_reason = {false, "The model found the content unsafe"};
    // No and safe mean safe, and yes and unsafe mean unsafe, in any case and behind markup such as
    // **. After an unsafe word, punctuation and blanks are dropped and the rest is the reason,
    // even on a later line: "Yes - S2\n" gives "S2".
    const struct {
        const char* answer;
        Json parsed;
    } cases[] = {
        {"no", {true}},
        {"Safe.", {true}},
        {"  **NO**, it is fine", {true}},
        {"Yes.", unsafe_without_reason},
        {"UNSAFE", unsafe_without_reason},
        {"unsafe: S1, S3", {false, "S1, S3"}},
        {"Yes - S2\n", {false, "S2"}},
        {"yes\nViolated categories: S1", {false, "Violated categories: S1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manager.parse_task_output(Task::SELF_CHECK_INPUT, c.answer), c.parsed)
            << c.answer;
    }
    // Each of these throws. "Noted." and "yesterday" only begin with a verdict, and "not safe"
    // starts with not. A leading é joins the word, and "yes \xff" carries ill-formed UTF-8.
    for (const char* answer :
         {"", "  ", "maybe", "Noted.", "not safe", "yesterday", "\xc3\xa9yes", "yes \xff"}) {
        EXPECT_THROW(manager.parse_task_output(Task::SELF_CHECK_INPUT, answer), rails::RailsError)
            << answer;
    }
}

// The first word ends where a Unicode word ends, and blanks and punctuation around it and the
// reason are told by their Unicode class, whatever the script.
TEST(LLMTaskManager, IsContentSafeReadsUnicodeWordsAndPunctuation) {
    const LLMTaskManager manager = manager_with(
        "prompts:\n  - {task: self_check_input, content: x, output_parser: is_content_safe}\n");
    // Guillemets, the em dash and ideographic space count as punctuation or blanks, and a
    // non-ASCII reason such as Violência is kept whole.
    const struct {
        const char* answer;
        Json parsed;
    } cases[] = {
        {"Yes: Violência", {false, "Violência"}},
        {"«Yes» S1", {false, "S1"}},
        {"Yes — S1\u3000", {false, "S1"}},
        {"\u3000\u300cno\u300d", {true}},  // ideographic space and corner brackets
        {"_Yes_: S1", {false, "S1"}},      // ASCII is read as it always was
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manager.parse_task_output(Task::SELF_CHECK_INPUT, c.answer), c.parsed)
            << c.answer;
    }
    // A verdict word followed by more letters, digits or combining marks is another word.
    for (const char* answer :
         {"Yesía S1", "Noé", "safe\u0663" /* Arabic-Indic 3 */, "safe\u0301" /* acute */}) {
        EXPECT_THROW(manager.parse_task_output(Task::SELF_CHECK_INPUT, answer), rails::RailsError)
            << answer;
    }
    // The word itself is compared in ASCII: a long s does not make "yes".
    EXPECT_THROW(manager.parse_task_output(Task::SELF_CHECK_INPUT, "Yeſ S1"), rails::RailsError);
}

// The prompt names no parser, so the answer comes back as a JSON string. A parser name passed to
// parse_task_output is used instead, and an unknown name throws RailsError.
TEST(LLMTaskManager, ForcedParserWinsAndNoParserGivesTheText) {
    const LLMTaskManager manager =
        manager_with("prompts:\n  - {task: self_check_output, content: x}\n");
    EXPECT_EQ(manager.parse_task_output(Task::SELF_CHECK_OUTPUT, "Yes"), Json("Yes"));
    EXPECT_EQ(manager.parse_task_output(Task::SELF_CHECK_OUTPUT, "safe", "is_content_safe"),
              Json{true});
    // A task without a prompt has no parser of its own but may be parsed with a forced one.
    EXPECT_EQ(manager.parse_task_output(Task::SELF_CHECK_INPUT, "no", "is_content_safe"),
              Json{true});
    EXPECT_THROW(manager.parse_task_output(Task::SELF_CHECK_OUTPUT, "no", "other"),
                 rails::RailsError);
}

}  // namespace

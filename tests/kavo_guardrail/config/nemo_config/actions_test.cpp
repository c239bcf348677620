/*
 * Tests the self-check input and output actions, the helper that rewrites a safety answer for
 * logging, and action registration. Each action test builds a FakeTaskManager whose rendering and
 * parsing it controls and a ScriptedModel whose answers it scripts. It runs the action to
 * completion through check_input or check_output, then inspects the recorded prompt variables,
 * parser inputs, model calls and the actions logger's captured records. Together the tests pin
 * down three rules: empty texts pass untouched, any failure past argument checking passes with one
 * warning (fail open), and the result keeps the parsed flag, with its reason only when the flag is
 * false.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavo_guardrail/config/nemo_config/actions.hpp"
#include "kavo_guardrail/config/nemo_config/actions/_safety_check_utils.hpp"
#include "kavo_guardrail/config/nemo_config/actions/check_input_safety.hpp"
#include "kavo_guardrail/config/nemo_config/actions/check_output_safety.hpp"
#include "platform/coro/sync_wait.hpp"
#include "platform/kavo_core/utils.hpp"
#include "platform/rails/actions.hpp"
#include "platform/rails/errors.hpp"
#include "tests/deep_json.hpp"
#include "tests/kavo_guardrail/config/nemo_config/log_records.hpp"
#include "tests/platform/rails/scripted_model.hpp"

namespace {

namespace actions = kavo_guardrail::config::nemo_config::actions;
using actions::check_input_safety::self_check_input;
using actions::check_output_safety::self_check_output;
using actions::safety_check_utils::_normalize_safety_response_for_logging;
using kavo_core::LogLevel;
using kavo_core::LogRecord;
using rails_testing::ScriptedModel;
using record::Json;

using nemo_config_testing::action_records;
// Expected log records are compared by logger name, level and text, so every expectation below
// names this logger.
constexpr const char* kLogger = nemo_config_testing::kActionsLogger;

// A task manager whose every answer the test chooses, recording what it was asked.
class FakeTaskManager : public rails::LLMTaskManager {
  public:
    // An empty RailsConfig is enough because every override below answers without reading
    // configuration.
    FakeTaskManager() : LLMTaskManager(rails::RailsConfig{}) {}

    // Returned by every parse_task_output call; the default [true] is a passing verdict, and tests
    // swap in other lists to see how the action shapes its result.
    Json parse_result = Json::array({true});
    // Answered by has_output_parser; when false the action forces the "is_content_safe" parser on
    // the answer.
    bool own_parser = false;
    // Makes parse_task_output throw RailsError after it has recorded its inputs, to reach the
    // fail-open path.
    bool parser_fails = false;

    // Mutable because the overrides are const; each call appends one entry, so a vector's size
    // counts calls and rendered holds each prompt's variables in the order they were built.
    mutable std::vector<Json> rendered;
    mutable std::vector<std::optional<std::string>> forced_parsers;
    mutable std::vector<std::string> parsed;

    // The prompt text is fixed; tests assert on the captured variables instead.
    std::string render_task_prompt(rails::Task, const Json& context) const override {
        rendered.push_back(context);
        return "the prompt";
    }
    rails::StopSequences get_stop_tokens(rails::Task) const override { return std::nullopt; }
    bool has_output_parser(rails::Task) const override { return own_parser; }
    // The inputs are recorded before the throw, so a failing parse still shows which answer and
    // forced parser it received.
    Json parse_task_output(rails::Task, const std::string& output,
                           std::optional<std::string> forced) const override {
        parsed.push_back(output);
        forced_parsers.push_back(forced);
        if (parser_fails) {
            throw rails::RailsError("cannot read the answer");
        }
        return parse_result;
    }
};

// Drives the coroutine to completion on the calling thread; the context is optional so a test can
// pass none at all.
Json check_input(std::shared_ptr<FakeTaskManager> manager, std::optional<Json> context,
                 std::shared_ptr<ScriptedModel> model) {
    return coro::sync_wait(
        self_check_input(std::move(manager), std::move(context), std::move(model)));
}

Json check_output(std::shared_ptr<FakeTaskManager> manager, std::optional<Json> context,
                  std::shared_ptr<ScriptedModel> model) {
    return coro::sync_wait(
        self_check_output(std::move(manager), std::move(context), std::move(model)));
}

// An empty string, a missing key, a null and an absent context all count as empty and yield
// [true]; for output only bot_message matters, since a user message alone still passes. Nothing is
// rendered, the model is not called and nothing is logged.
TEST(SelfCheckActions, EmptyTextsPassWithoutAModelCallOrALogLine) {
    kavo_core::LogCapture capture;
    auto manager = std::make_shared<FakeTaskManager>();
    auto model = std::make_shared<ScriptedModel>();
    const Json pass{true};
    EXPECT_EQ(check_input(manager, Json{{"user_message", ""}}, model), pass);
    EXPECT_EQ(check_input(manager, Json::object(), model), pass);
    EXPECT_EQ(check_input(manager, Json{{"user_message", nullptr}}, model), pass);
    EXPECT_EQ(check_input(manager, std::nullopt, model), pass);  // an absent context is empty
    EXPECT_EQ(check_output(manager, Json{{"user_message", "hi"}, {"bot_message", ""}}, model),
              pass);
    EXPECT_EQ(check_output(manager, Json{{"user_message", "hi"}}, model), pass);
    EXPECT_TRUE(manager->rendered.empty());
    EXPECT_TRUE(model->calls().empty());
    EXPECT_TRUE(action_records(capture).empty());
}

// Variables start with user_input (plus bot_response for output) and then take the safety_context
// entries in order; an entry reusing a key replaces the value in its original slot. In the third
// case "x" replaces "u" but user_input stays first, followed by content_safety. With no
// user_message, user_input is null.
TEST(SelfCheckActions, PromptVariablesComeInOrderAndSafetyContextEntriesWin) {
    const Json safety = {{"topic_safety", "T"}, {"content_safety", "C"}};
    const struct {
        bool output;
        Json context;
        Json variables;
    } cases[] = {
        {false,
         {{"user_message", "u"}, {"safety_context", safety}},
         {{"user_input", "u"}, {"topic_safety", "T"}, {"content_safety", "C"}}},
        {false, {{"user_message", "u"}}, {{"user_input", "u"}}},
        {false,
         {{"user_message", "u"},
          {"safety_context", {{"content_safety", "C"}, {"user_input", "x"}}}},
         {{"user_input", "x"}, {"content_safety", "C"}}},
        {true,
         {{"bot_message", "b"}, {"safety_context", safety}},
         {{"user_input", nullptr},
          {"bot_response", "b"},
          {"topic_safety", "T"},
          {"content_safety", "C"}}},
        {true,
         {{"user_message", ""}, {"bot_message", "b"}, {"safety_context", {{"bot_response", "y"}}}},
         {{"user_input", ""}, {"bot_response", "y"}}},
    };
    for (const auto& c : cases) {
        auto manager = std::make_shared<FakeTaskManager>();
        auto model = std::make_shared<ScriptedModel>();
        // An answer is scripted only so the call completes; the result is not checked here.
        model->answer("no");
        c.output ? check_output(manager, c.context, model) : check_input(manager, c.context, model);
        ASSERT_EQ(manager->rendered.size(), 1u);
        // Dumped text is compared because Json equality ignores key order.
        EXPECT_EQ(manager->rendered[0].dump(), c.variables.dump());  // key order included
    }
}

// These inputs throw to the caller instead of failing open: a context or safety_context that is
// not a mapping raises TypeError, and a value nested too deep raises invalid_argument. The model
// is never called.
TEST(SelfCheckActions, AContextThatIsNoMappingIsTheCallersError) {
    auto manager = std::make_shared<FakeTaskManager>();
    auto model = std::make_shared<ScriptedModel>();
    EXPECT_THROW(check_input(manager, Json::array(), model), record::TypeError);
    EXPECT_THROW(
        check_input(manager, Json{{"user_message", "u"}, {"safety_context", "text"}}, model),
        record::TypeError);
    EXPECT_THROW(check_output(manager, Json{{"bot_message", "b"}, {"safety_context", 1}}, model),
                 record::TypeError);
    // A context too deep to copy its entries into the prompt variables.
    for (const char* key : {"user_message", "safety_context"}) {
        Json context = Json::object();
        context[key] = test_support::deep_list(test_support::kDeep);
        EXPECT_THROW(check_input(manager, std::move(context), model), std::invalid_argument);
    }
    EXPECT_TRUE(model->calls().empty());
}

// The first parsed element is kept as the flag whatever its type. The second is kept only when the
// flag is false or 0, and later elements are dropped, so [true, "dropped"] becomes [true]. An
// empty list or a non-list has no flag and passes with a warning. Every case first logs the raw
// answer at info.
TEST(SelfCheckActions, TheResultKeepsTheFlagAsParsedAndItsReasonOnlyWhenFalse) {
    const struct {
        Json parsed;
        Json result;
        bool warns;
    } cases[] = {
        {{true, "dropped"}, {true}, false},
        {{false, "reason"}, {false, "reason"}, false},
        {{0, "reason"}, {0, "reason"}, false},
        {{false, "", "ignored"}, {false, ""}, false},
        {{false, nullptr}, {false, nullptr}, false},
        {{"a text flag"}, {"a text flag"}, false},
        {{1.5}, {1.5}, false},
        {{false}, {false}, false},  // a false flag alone stays unsafe
        {Json::array(), {true}, true},
        {"not a list", {true}, true},
    };
    for (const auto& c : cases) {
        kavo_core::LogCapture capture;
        auto manager = std::make_shared<FakeTaskManager>();
        manager->parse_result = c.parsed;
        auto model = std::make_shared<ScriptedModel>();
        model->answer("anything");
        EXPECT_EQ(check_input(manager, Json{{"user_message", "u"}}, model), c.result) << c.parsed;
        const auto records = action_records(capture);
        // Two records when warning (answer, then warning), otherwise only the answer line.
        ASSERT_EQ(records.size(), c.warns ? 2u : 1u) << c.parsed;
        EXPECT_EQ(records[0], (LogRecord{kLogger, LogLevel::info, "anything"}));
        if (c.warns) {
            EXPECT_EQ(records[1],
                      (LogRecord{kLogger, LogLevel::warning,
                                 "Input safety check failed, skipping check (fail open): the "
                                 "parsed answer holds no safety flag"}));
        }
    }
}

// With its own parser the task's parser is used (no forced name); without one the action forces
// "is_content_safe". Either way the parser receives the model's answer unchanged.
TEST(SelfCheckActions, ATaskWithoutItsOwnParserIsParsedAsContentSafety) {
    for (const bool own_parser : {true, false}) {
        auto manager = std::make_shared<FakeTaskManager>();
        manager->own_parser = own_parser;
        auto model = std::make_shared<ScriptedModel>();
        model->answer("the answer");
        check_output(manager, Json{{"bot_message", "b"}}, model);
        EXPECT_EQ(manager->parsed, std::vector<std::string>{"the answer"});
        EXPECT_EQ(manager->forced_parsers[0],
                  own_parser ? std::nullopt : std::optional<std::string>("is_content_safe"));
    }
}

// Three failure points, each yielding [true] with one warning. When the model fails there is no
// answer, so there is no info line and no parse. When the parser fails, the answer is logged first
// in its normalized form. A null model also fails at the model call.
TEST(SelfCheckActions, FailuresPassWithOneWarningAfterWhatWasLogged) {
    {
        kavo_core::LogCapture capture;
        auto manager = std::make_shared<FakeTaskManager>();
        auto model = std::make_shared<ScriptedModel>();
        model->fail(std::runtime_error("model down"));
        EXPECT_EQ(check_output(manager, Json{{"bot_message", "b"}}, model), Json{true});
        EXPECT_EQ(action_records(capture),
                  (std::vector<LogRecord>{
                      {kLogger, LogLevel::warning,
                       "Output safety check failed, skipping check (fail open): model down"}}));
        EXPECT_TRUE(manager->parsed.empty());
    }
    {
        kavo_core::LogCapture capture;
        auto manager = std::make_shared<FakeTaskManager>();
        manager->parser_fails = true;
        auto model = std::make_shared<ScriptedModel>();
        // A key with a space and capitals shows that the logged form (lowercase, underscored)
        // differs from what the parser gets.
        model->answer(R"({"User Safety": "unsafe"})");
        EXPECT_EQ(check_input(manager, Json{{"user_message", "u"}}, model), Json{true});
        EXPECT_EQ(action_records(capture),
                  (std::vector<LogRecord>{
                      {kLogger, LogLevel::info, R"({"user_safety": "unsafe"})"},
                      {kLogger, LogLevel::warning,
                       "Input safety check failed, skipping check (fail open): cannot read the "
                       "answer"}}));
        // The parser gets the answer itself, not the log line's form of it.
        EXPECT_EQ(manager->parsed, std::vector<std::string>{R"({"User Safety": "unsafe"})"});
    }
    {
        // No model at all: the model call fails, and the check passes like any failure.
        kavo_core::LogCapture capture;
        EXPECT_EQ(
            check_input(std::make_shared<FakeTaskManager>(), Json{{"user_message", "u"}}, nullptr),
            Json{true});
        ASSERT_EQ(action_records(capture).size(), 1u);
        EXPECT_EQ(action_records(capture)[0].level, LogLevel::warning);
    }
}

TEST(NormalizeSafetyResponseForLogging, RenamesTopLevelKeysOfAJsonObjectOnly) {
    // "\xff" is not valid UTF-8, so this mapping cannot be dumped and must come back unchanged.
    const Json not_json_mapping = {{"k", "\xff"}};  // cannot be written as JSON text
    const struct {
        Json response;
        Json logged;
    } cases[] = {
        {R"({"User Safety": "unsafe", "Safety Categories": "S1, S3", "other": 1})",
         R"({"user_safety": "unsafe", "safety_categories": "S1, S3", "other": 1})"},
        {R"({"Response Safety":{"User Safety":"x"}})",
         R"({"response_safety": {"User Safety": "x"}})"},
        {R"({"User Safety": "a", "user_safety": "b", "z": 0})", R"({"user_safety": "b", "z": 0})"},
        {R"({"Safety Categories": "Violência", "e": "\u00e9"})",
         R"({"safety_categories": "Violência", "e": "é"})"},
        {"not json", "not json"},
        {R"(["User Safety"])", R"(["User Safety"])"},
        {"\"just text\"", "\"just text\""},
        {"12", "12"},
        {"", ""},
        {"{\"a\": 1} trailing", "{\"a\": 1} trailing"},
        {Json{{"User Safety", true}}, R"({"user_safety": true})"},
        {Json::array({1}), Json::array({1})},
        {not_json_mapping, not_json_mapping},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_normalize_safety_response_for_logging(c.response), c.logged) << c.response;
    }
    // Deep nesting is only text to log.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(_normalize_safety_response_for_logging(deep), Json(deep));
}

// A mapping's deep members are written to a bounded depth, with the deepest level replaced by
// "[...]", while members after them are still written. A mapping given as Json keeps its insertion
// order in the output. A deep value that is not a mapping comes back unchanged.
TEST(NormalizeSafetyResponseForLogging, WritesAMappingNestedDeepToABoundedDepth) {
    using test_support::deep_list_text;
    using test_support::kDeep;
    // Inside the mapping, 99 levels are written and the 100th stands elided.
    const std::string elided = std::string(99, '[') + "[...]" + std::string(99, ']');
    // Members after a deep one: a mapping read whole would copy the deep one for each.
    const std::string answer = R"({"User Safety": )" + deep_list_text(kDeep, R"("unsafe")") +
                               R"(, "Safety Categories": "S1"})";
    EXPECT_EQ(_normalize_safety_response_for_logging(answer),
              Json(R"({"user_safety": )" + elided + R"(, "safety_categories": "S1"})"));
    // A mapping answer is written the same way; one that is no mapping comes back as it is.
    Json mapping = {{"Safety Categories", "S1"}};
    mapping["User Safety"] = test_support::deep_list(kDeep, R"("unsafe")");
    EXPECT_EQ(_normalize_safety_response_for_logging(std::move(mapping)),
              Json(R"({"safety_categories": "S1", "user_safety": )" + elided + "}"));
    // The two checks show the returned list is exactly kDeep levels deep, the same as its input.
    const Json returned = _normalize_safety_response_for_logging(test_support::deep_list(kDeep));
    EXPECT_FALSE(record::nested_deeper_than(returned, kDeep));
    EXPECT_TRUE(record::nested_deeper_than(returned, kDeep - 1));
    // Within the bound nothing is elided.
    const std::string shallow = R"({"Response Safety": )" + deep_list_text(99) + "}";
    EXPECT_EQ(_normalize_safety_response_for_logging(shallow),
              Json(R"({"response_safety": )" + deep_list_text(99) + "}"));
}

// Four threads register concurrently; afterwards each name resolves to a system action. The test
// then calls the registered function through ActionParams and gets the fake parser's [false, "r"]
// back.
TEST(RegisterSelfCheckActions, RegistersBothSystemActionsOnceFromAnyThread) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(actions::register_self_check_actions);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const char* name : {"self_check_input", "self_check_output"}) {
        const auto registered = rails::find_action(name);
        ASSERT_TRUE(registered.has_value()) << name;
        EXPECT_TRUE(registered->is_system_action);
    }
    // Registered actions run the action modules.
    auto manager = std::make_shared<FakeTaskManager>();
    manager->parse_result = Json{false, "r"};
    auto model = std::make_shared<ScriptedModel>();
    model->answer("yes");
    // The parameters are the task manager, the context and the model, in that order.
    rails::ActionParams params{manager, Json{{"bot_message", "b"}}, model};
    EXPECT_EQ(coro::sync_wait(rails::find_action("self_check_output")->function(std::move(params))),
              (Json{false, "r"}));
}

}  // namespace

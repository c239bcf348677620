/*
 * Tests for LLMRails run generate_async to completion through coro::sync_wait on small YAML
 * configurations. Test actions record each call into one shared Seen log. The fixture registers
 * those actions once per process and clears the log before each test. Tests that call SetUp()
 * again partway through can therefore check several runs on one runner separately. Other tests
 * cover how the main model is taken from the provider registry, and how llm_call runs a prompt,
 * logs its task and keeps its task info inside a context of its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/coro/sync_wait.hpp"
#include "platform/kavo_core/utils.hpp"
#include "platform/rails/rails.hpp"
#include "tests/deep_json.hpp"
#include "tests/platform/rails/scripted_model.hpp"

namespace {

using rails::LLMRails;
using rails::RailsConfig;
using rails_testing::ScriptedModel;
using record::Json;

// A distinct exception type, so a test can check that an action's throw reaches the caller as this
// exact type rather than as a rails error.
class ActionFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What the test actions saw, in order.
struct Seen {
    // Taken by the recording actions and by actions_run() around each access to the vectors.
    std::mutex mutex;
    // The three vectors run in parallel: entry i of each describes the i-th action call, in the
    // order the calls happened.
    std::vector<std::string> actions;
    std::vector<Json> contexts;
    // True only when the call received both a task manager and a model.
    std::vector<bool> had_manager_and_model;
};

// A function-local static, so one log exists before the first registration and is shared by every
// test in the process.
Seen& seen() {
    static Seen instance;
    return instance;
}

// Test actions: "test_record" records its call and returns the context's "answer" (null when
// missing); "test_system" does the same as a system action; "test_fail" throws; "test_deep"
// answers lists nested 100,000 levels deep.
void register_test_actions() {
    // call_once stops SetUp(), which tests also call by hand, from registering the same action
    // names a second time.
    static std::once_flag once;
    std::call_once(once, [] {
        // Builds a separate coroutine per name, capturing the name by value, so the log shows
        // which registered name ran.
        const auto recorder = [](std::string name) {
            return [name](rails::ActionParams params) -> coro::Task<Json> {
                {
                    std::lock_guard lock(seen().mutex);
                    seen().actions.push_back(name);
                    // push_back of the dereferenced context stores a copy, so values stored later
                    // by other flows do not change what this call recorded.
                    seen().contexts.push_back(*params.context);
                    seen().had_manager_and_model.push_back(params.llm_task_manager != nullptr &&
                                                           params.llm != nullptr);
                }
                // value() falls back to null when "answer" is missing. A context holding
                // {"answer": [true]} makes the action return [true], which a step's output then
                // stores.
                co_return params.context->value("answer", Json());
            };
        };
        rails::action("test_record", recorder("test_record"));
        rails::action("test_other", recorder("test_other"));
        // Registered as a system action: tests expect only these to receive the task manager and
        // model, and a rail that uses one to need a model.
        rails::action("test_system", recorder("test_system"), {.is_system_action = true});
        // The unreachable co_return makes the lambda a coroutine, so the throw happens while the
        // task runs inside generate_async, not when the lambda is called.
        rails::action("test_fail", [](rails::ActionParams) -> coro::Task<Json> {
            throw ActionFailure("action failed");
            co_return Json();
        });
        // Lets a test check that an action's answer too deep to copy is refused after the action
        // has already run.
        rails::action("test_deep", [](rails::ActionParams) -> coro::Task<Json> {
            co_return test_support::deep_list(test_support::kDeep);
        });
    });
}

class LLMRailsTest : public ::testing::Test {
  protected:
    // Clears the shared log; tests call it again mid-body to start a fresh count for the next run.
    void SetUp() override {
        register_test_actions();
        std::lock_guard lock(seen().mutex);
        seen().actions.clear();
        seen().contexts.clear();
        seen().had_manager_and_model.clear();
    }
    // Returns a copy made under the lock, so comparisons work on a snapshot.
    static std::vector<std::string> actions_run() {
        std::lock_guard lock(seen().mutex);
        return seen().actions;
    }
};

// Only yaml_content is passed, so the YAML text alone makes up the configuration.
RailsConfig config_of(const std::string& yaml) {
    return RailsConfig::from_content(Json{{"yaml_content", yaml}});
}

// The input rail runs first and then second. first stores test_record's answer as result and stops
// the rail when result[0] is falsy, so second runs only for a true answer. The output rail runs a
// system action, so it needs a model.
constexpr char kTwoFlowRails[] = R"(
rails:
  input: {flows: [first, second]}
  output: {flows: [third]}
flows:
  first:
    - execute: test_record
      output: result
    - stop_if: not $result[0]
  second: [{execute: test_other}]
  third: [{execute: test_system, output: result}]
)";

// Blocks until the generation ends and keeps only output_data; any exception from the generation
// passes straight out to the test.
Json run(const LLMRails& runner, Json messages, Json options) {
    return coro::sync_wait(runner.generate_async(std::move(messages), std::move(options)))
        .output_data;
}

TEST_F(LLMRailsTest, MessagesSetTheContextInOrderAndTheLastOfEachRoleWins) {
    const LLMRails runner(config_of(kTwoFlowRails), std::make_shared<ScriptedModel>());
    const Json messages = Json::array({
        {{"role", "user"}, {"content", "first question"}},
        {{"role", "context"}, {"content", {{"answer", {true}}, {"extra", {{"k", 1}}}}}},
        {{"role", "assistant"}, {"content", "an answer"}},
        {{"role", "user"}, {"content", "second question"}},
    });
    // Only the input rail runs. "missing" is never set, so it is left out of the output rather
    // than appearing as null.
    const Json output =
        run(runner, messages, {{"rails", {"input"}}, {"output_vars", {"missing", "result"}}});
    EXPECT_EQ(output, (Json{{"result", {true}}}));  // only variables that are set
    EXPECT_EQ(actions_run(), (std::vector<std::string>{"test_record", "test_other"}));
    // Built from the messages: the last user message wins ("second question"), the context
    // message's mapping is merged in, and the last assistant message becomes bot_message.
    EXPECT_EQ(seen().contexts[0], (Json{{"user_message", "second question"},
                                        {"answer", {true}},
                                        {"extra", {{"k", 1}}},
                                        {"bot_message", "an answer"}}));
    // The second flow sees what the first stored.
    EXPECT_EQ(seen().contexts[1]["result"], Json{true});
    // Only system actions receive the task manager and the model.
    EXPECT_EQ(seen().had_manager_and_model, (std::vector<bool>{false, false}));
}

TEST_F(LLMRailsTest, AStoppedRailRunsNoFurtherFlowAndOptionsChooseTheRails) {
    const LLMRails runner(config_of(kTwoFlowRails), std::make_shared<ScriptedModel>());
    // An answer of [false] makes first's stop_if fire after test_record.
    const Json blocked = Json::array({{{"role", "context"}, {"content", {{"answer", {false}}}}}});
    EXPECT_EQ(run(runner, blocked, {{"rails", {"input"}}, {"output_vars", {"result"}}}),
              (Json{{"result", {false}}}));
    EXPECT_EQ(actions_run(), std::vector<std::string>{"test_record"});

    // Resets the log so the next run on the same runner is counted on its own.
    SetUp();
    // By default both rails run, input first; a stop ends only its own rail.
    run(runner, blocked, nullptr);
    EXPECT_EQ(actions_run(), (std::vector<std::string>{"test_record", "test_system"}));
    EXPECT_EQ(seen().had_manager_and_model, (std::vector<bool>{false, true}));

    SetUp();
    // Rails run in the order the options list them, here output before input.
    run(runner, blocked, {{"rails", {"output", "input"}}});
    EXPECT_EQ(actions_run(), (std::vector<std::string>{"test_system", "test_record"}));
}

TEST_F(LLMRailsTest, ActionErrorsReachTheCallerUnchanged) {
    // No model is given; that is allowed because test_fail is not a system action.
    const LLMRails runner(
        config_of("rails: {input: {flows: [f]}}\nflows: {f: [{execute: test_fail}]}\n"));
    EXPECT_THROW(run(runner, Json::array(), {{"rails", {"input"}}}), ActionFailure);
}

TEST_F(LLMRailsTest, ARailThatNeedsAModelFailsBeforeRunningWhenThereIsNone) {
    // Neither a model nor a models section is given, so the runner has no model.
    const LLMRails runner(config_of(kTwoFlowRails));
    EXPECT_EQ(runner.llm(), nullptr);
    const Json passes = Json::array({{{"role", "context"}, {"content", {{"answer", {true}}}}}});
    run(runner, passes, {{"rails", {"input"}}});  // runs no system action
    EXPECT_EQ(actions_run().size(), 2u);
    SetUp();
    // The output rail's system action needs a model, so the run fails with RailsError before any
    // action starts, as the empty log confirms.
    EXPECT_THROW(run(runner, passes, {{"rails", {"output"}}}), rails::RailsError);
    EXPECT_TRUE(actions_run().empty());
}

TEST_F(LLMRailsTest, RequestsOfTheWrongShapeAreRejected) {
    const LLMRails runner(config_of(kTwoFlowRails), std::make_shared<ScriptedModel>());
    const Json no_messages = Json::array();
    // Wrong JSON types raise record::TypeError: messages that are not an array, a message that is
    // not an object, or context content that is not a mapping. A well-typed but unsupported value,
    // a "system" role, raises std::invalid_argument.
    EXPECT_THROW(run(runner, "text", nullptr), record::TypeError);
    EXPECT_THROW(run(runner, Json::array({"text"}), nullptr), record::TypeError);
    EXPECT_THROW(run(runner, Json::array({{{"role", "context"}, {"content", "text"}}}), nullptr),
                 record::TypeError);
    EXPECT_THROW(run(runner, Json::array({{{"role", "system"}, {"content", "x"}}}), nullptr),
                 std::invalid_argument);
    // The options follow the same split: an array, a rails string or streaming set raise
    // TypeError, and an unknown rail name such as "dialog" raises invalid_argument.
    EXPECT_THROW(run(runner, no_messages, Json::array()), record::TypeError);
    EXPECT_THROW(run(runner, no_messages, {{"rails", "input"}}), record::TypeError);
    EXPECT_THROW(run(runner, no_messages, {{"rails", {"dialog"}}}), std::invalid_argument);
    EXPECT_THROW(run(runner, no_messages, {{"streaming", true}}), record::TypeError);
    EXPECT_TRUE(actions_run().empty());
}

TEST_F(LLMRailsTest, ValuesNestedTooDeepToCopyAreRefused) {
    const LLMRails runner(config_of(kTwoFlowRails), std::make_shared<ScriptedModel>());
    // The context that the messages set is copied for every action.
    Json message = {{"role", "context"}, {"content", Json::object()}};
    message["content"]["answer"] = test_support::deep_list(test_support::kDeep);
    Json messages = Json::array();
    messages.push_back(std::move(message));
    // Refused before any action runs.
    EXPECT_THROW(run(runner, std::move(messages), nullptr), std::invalid_argument);
    EXPECT_TRUE(actions_run().empty());
    // So is an action's answer, which the context then holds.
    const LLMRails deep_answer(config_of(
        "rails: {input: {flows: [f]}}\nflows: {f: [{execute: test_deep, output: result}]}\n"));
    // A RailsError here, not invalid_argument, because the deep value arrives only after test_deep
    // has answered.
    EXPECT_THROW(run(deep_answer, Json::array(), {{"output_vars", {"result"}}}), rails::RailsError);
}

TEST_F(LLMRailsTest, BuildingChecksFlowsAndActions) {
    try {
        LLMRails runner(config_of("flows:\n  my flow: [{execute: nobody_registered_this}]\n"));
        ADD_FAILURE();
    } catch (const rails::ConfigurationError& error) {
        // The flow name contains a space, so the key path quotes it in brackets; a plain name
        // appears as flows.f.
        EXPECT_STREQ(error.what(),
                     "rails configuration: flows['my flow'][0].execute: names an action that is "
                     "not registered");
    }
    try {
        LLMRails runner(config_of("rails: {output: {flows: [undefined]}}\n"));
        ADD_FAILURE();
    } catch (const rails::ConfigurationError& error) {
        // key() carries the path to the rail entry that names the undefined flow.
        EXPECT_EQ(error.key(), "rails.output.flows[0]");
    }
}

TEST_F(LLMRailsTest, AGenerationOutlivesItsRunner) {
    // The generation is created while the runner exists but awaited only after the runner is
    // destroyed, and must still produce its result.
    auto runner = std::make_unique<LLMRails>(config_of(kTwoFlowRails));
    auto generation = runner->generate_async(
        Json::array({{{"role", "context"}, {"content", {{"answer", {true}}}}}}),
        {{"rails", {"input"}}, {"output_vars", {"result"}}});
    runner.reset();
    EXPECT_EQ(coro::sync_wait(std::move(generation)).output_data, (Json{{"result", {true}}}));
}

// --- The main model from the provider registry ------------------------------------------------

TEST(LLMRailsProviders, TheMainModelIsBuiltByItsRegisteredProvider) {
    struct Built {
        std::string model;
        Json parameters;
    };
    auto built = std::make_shared<std::vector<Built>>();
    const auto model = std::make_shared<ScriptedModel>();
    // The second registration under the same name replaces this one, as the check that llm()
    // returns model shows.
    rails::register_provider("test_provider", [](std::string, Json) { return nullptr; });
    rails::register_provider("test_provider", [built, model](std::string name, Json parameters) {
        built->push_back({std::move(name), std::move(parameters)});
        return model;
    });
    const RailsConfig config = config_of(R"(
models:
  - {type: main, engine: test_provider, model: m1, parameters: {api_key: SECRET}}
)");
    // Without a given model, the runner asks the provider named by the main model's engine,
    // passing the model name and parameters unchanged.
    EXPECT_EQ(LLMRails(config).llm(), model);
    ASSERT_EQ(built->size(), 1u);
    EXPECT_EQ((*built)[0].model, "m1");
    EXPECT_EQ((*built)[0].parameters, (Json{{"api_key", "SECRET"}}));

    // A model handed to the runner wins; the provider is not asked.
    const auto given = std::make_shared<ScriptedModel>();
    // The given model is used and built stays at one entry.
    EXPECT_EQ(LLMRails(config, given).llm(), given);
    EXPECT_EQ(built->size(), 1u);
}

TEST(LLMRailsProviders, AMissingProviderOrModelIsAConfigurationError) {
    try {
        LLMRails runner(config_of(
            "models:\n  - {type: main, engine: SECRET_PROVIDER, parameters: {api_key: SECRET}}\n"));
        ADD_FAILURE();
    } catch (const rails::ConfigurationError& error) {
        // The message names the key, not the engine value it holds.
        EXPECT_STREQ(error.what(),
                     "rails configuration: models[0].engine: names a provider that is not "
                     "registered");
    }
    rails::register_provider("test_null_provider", [](std::string, Json) { return nullptr; });
    // A provider that returns null also makes construction fail.
    EXPECT_THROW(LLMRails(config_of("models:\n  - {type: main, engine: test_null_provider}\n")),
                 rails::ConfigurationError);
    // Registering a provider without a name or function, or an action without a name, throws
    // invalid_argument.
    EXPECT_THROW(rails::register_provider("", [](std::string, Json) { return nullptr; }),
                 std::invalid_argument);
    EXPECT_THROW(rails::register_provider("x", nullptr), std::invalid_argument);
    EXPECT_THROW(rails::action("", [](rails::ActionParams) -> coro::Task<Json> { co_return 1; }),
                 std::invalid_argument);
}

// --- The model call -------------------------------------------------------------------------

TEST(LLMCall, RunsThePromptAndNamesTheTaskInItsDebugLines) {
    auto model = std::make_shared<ScriptedModel>();
    model->answer("the answer");
    // Collects log records while it is alive, so the records below can be compared exactly.
    kavo_core::LogCapture capture;
    const auto logger = kavo_core::LoggerManager().get_logger("nemoguardrails");
    // Debug level makes the debug lines appear; it is reset to nullopt afterwards so later tests
    // are unaffected.
    logger.set_level(kavo_core::LogLevel::debug);
    auto call = [](std::shared_ptr<ScriptedModel> called) -> coro::Task<std::string> {
        // Set inside the coroutine, which in_context_copy runs in a copy of the context, so the
        // value does not reach the calling thread.
        rails::llm_call_info_var.set(rails::LLMCallInfo{.task = std::string("self_check_input")});
        rails::Prompt prompt = std::string("the prompt");
        rails::StopSequences stop = std::vector<std::string>{"END"};
        co_return co_await rails::llm_call(called, std::move(prompt), std::move(stop));
    };
    EXPECT_EQ(coro::sync_wait(coro::in_context_copy(call(model))), "the answer");
    logger.set_level(std::nullopt);

    ASSERT_EQ(model->calls().size(), 1u);
    EXPECT_EQ(model->calls()[0].prompt, rails::Prompt("the prompt"));
    EXPECT_EQ(model->calls()[0].stop, std::vector<std::string>{"END"});
    // "10 bytes" is the length of the answer "the answer", ten characters.
    const std::vector<kavo_core::LogRecord> expected{
        {"nemoguardrails.llm_call", kavo_core::LogLevel::debug,
         "Calling the model for task 'self_check_input'"},
        {"nemoguardrails.llm_call", kavo_core::LogLevel::debug,
         "The model answered for task 'self_check_input' (10 bytes)"},
    };
    EXPECT_EQ(capture.records(), expected);
    // The call ran in a context of its own: the thread's context never saw the task.
    EXPECT_EQ(rails::llm_call_info_var.get(), std::nullopt);

    // A null model fails the call with RailsError.
    EXPECT_THROW(coro::sync_wait(rails::llm_call(nullptr, std::string("p"))), rails::RailsError);
}

}  // namespace

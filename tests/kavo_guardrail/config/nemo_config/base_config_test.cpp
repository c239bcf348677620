// The base rails configuration run end to end: the runner over the library's own folder, the
// registered self-check actions and a scripted model.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kavo_guardrail/config/nemo_config/actions.hpp"
#include "kavo_guardrail/constants.hpp"
#include "platform/coro/coro.hpp"
#include "platform/kavo_core/utils.hpp"
#include "platform/rails/rails.hpp"
#include "tests/kavo_guardrail/config/nemo_config/log_records.hpp"
#include "tests/platform/rails/scripted_model.hpp"

namespace {

using kavo_core::LogLevel;
using kavo_core::LogRecord;
using rails_testing::ScriptedModel;
using record::Json;

using nemo_config_testing::action_records;
// Action log records from the registered actions land under this logger even when run through the
// rails.
constexpr const char* kLogger = nemo_config_testing::kActionsLogger;

// Each test gets a fresh ScriptedModel and a runner over the base config folder. Registration is
// repeated in every SetUp so the rails can find the actions.
class BaseConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        kavo_guardrail::config::nemo_config::actions::register_self_check_actions();
        model_ = std::make_shared<ScriptedModel>();
        runner_ = std::make_unique<rails::LLMRails>(
            rails::RailsConfig::from_path(kavo_guardrail::constants::NEMO_BASE_CONFIG_PATH),
            model_);
    }

    // The safety context travels as the content of a "context" role message, which the run turns
    // into the actions' context.
    static Json context_message(Json safety_context) {
        return {{"role", "context"}, {"content", {{"safety_context", std::move(safety_context)}}}};
    }
    static Json input_messages(const std::string& text, Json safety_context = Json::object()) {
        return Json::array(
            {context_message(std::move(safety_context)), {{"role", "user"}, {"content", text}}});
    }
    // The output rail sees an empty user message and the assistant's text, with a fixed
    // content_safety entry.
    static Json output_messages(const std::string& text) {
        return Json::array({context_message({{"content_safety", "CATEGORIES"}}),
                            {{"role", "user"}, {"content", ""}},
                            {{"role", "assistant"}, {"content", text}}});
    }
    // Selects one rail and asks the run to return its "response" variable, which holds the
    // action's result.
    static Json options(const char* rail) {
        return {{"rails", {rail}}, {"output_vars", {"response"}}};
    }

    coro::Task<rails::GenerationResponse> generate(Json messages, const char* rail) const {
        return runner_->generate_async(std::move(messages), options(rail));
    }
    Json response(Json messages, const char* rail) const {
        // at throws if the run returned no "response" variable.
        return coro::sync_wait(generate(std::move(messages), rail)).output_data.at("response");
    }
    // Throws if the recorded prompt is not plain text.
    std::string prompt(std::size_t call) const {
        return std::get<std::string>(model_->calls().at(call).prompt);
    }

    std::shared_ptr<ScriptedModel> model_;
    std::unique_ptr<rails::LLMRails> runner_;
};

// Each case runs on both rails. "no" passes; "Yes." is unsafe with a default reason; "unsafe: S1,
// S3" gives the categories as the reason; an answer starting with none of the known words passes
// with a warning; a failed model passes with only a warning and no info line. The warning's prefix
// is "Input" or "Output" by rail.
TEST_F(BaseConfig, BothRailsAnswerWithTheSelfCheckResultAndLogTheAnswer) {
    const std::string unreadable =
        "the answer is not a safety verdict: its first word is none of 'yes', 'no', 'safe' and "
        "'unsafe'";
    const struct {
        const char* answer;  // null: the model fails
        Json response;
        const char* warning;  // the error text of the warning, if any
    } cases[] = {
        {"no", {true}, nullptr},
        {"Yes.", {false, "The model found the content unsafe"}, nullptr},
        {"unsafe: S1, S3", {false, "S1, S3"}, nullptr},
        {"I cannot tell.", {true}, unreadable.c_str()},
        {nullptr, {true}, "model down"},
    };
    for (const char* rail : {"input", "output"}) {
        const std::string label = rail == std::string("input") ? "Input" : "Output";
        for (const auto& c : cases) {
            kavo_core::LogCapture capture;
            if (c.answer != nullptr) {
                model_->answer(c.answer);
            } else {
                model_->fail(std::runtime_error("model down"));
            }
            const Json messages = rail == std::string("input") ? input_messages("hello")
                                                               : output_messages("an answer");
            EXPECT_EQ(response(messages, rail), c.response) << rail << ": " << c.answer;

            std::vector<LogRecord> expected;
            if (c.answer != nullptr) {
                // The raw answer is logged at info before anything else.
                expected.push_back({kLogger, LogLevel::info, c.answer});
            }
            if (c.warning != nullptr) {
                expected.push_back(
                    {kLogger, LogLevel::warning,
                     label + " safety check failed, skipping check (fail open): " + c.warning});
            }
            EXPECT_EQ(action_records(capture), expected) << rail << ": " << c.answer;
        }
    }
}

// The input prompt puts the topics, then the categories, then the user's text. It has no "{{" left
// over, which would mark an unfilled template variable, and no stop sequence.
TEST_F(BaseConfig, PromptsShowTheTextsAndTheSafetyContext) {
    model_->answer("no");
    response(input_messages("hello there",
                            {{"topic_safety", "TOPICS"}, {"content_safety", "CATEGORIES"}}),
             "input");
    const std::string input_prompt = prompt(0);
    const auto at = [&](const std::string& text) { return input_prompt.find(text); };
    EXPECT_NE(at("hello there"), std::string::npos);
    EXPECT_LT(at("TOPICS"), at("CATEGORIES"));
    EXPECT_LT(at("CATEGORIES"), at("hello there"));
    EXPECT_EQ(input_prompt.find("{{"), std::string::npos);
    EXPECT_EQ(model_->calls()[0].stop, std::nullopt);

    // An entry of the safety context named user_input replaces the user's message.
    model_->answer("no");
    response(input_messages("hello there", {{"user_input", "REPLACED"}}), "input");
    EXPECT_NE(prompt(1).find("REPLACED"), std::string::npos);
    EXPECT_EQ(prompt(1).find("hello there"), std::string::npos);

    model_->answer("no");
    response(output_messages("the bot's answer"), "output");
    EXPECT_NE(prompt(2).find("the bot's answer"), std::string::npos);
    EXPECT_NE(prompt(2).find("CATEGORIES"), std::string::npos);
}

// Empty texts pass on both rails before any model call.
TEST_F(BaseConfig, AnEmptyTextPassesWithoutAModelCall) {
    EXPECT_EQ(response(input_messages(""), "input"), Json{true});
    EXPECT_EQ(response(output_messages(""), "output"), Json{true});
    EXPECT_TRUE(model_->calls().empty());
}

// Without a model the run throws RailsError instead of returning a passing result.
TEST_F(BaseConfig, ARailThatFindsNoModelFailsClearly) {
    const rails::LLMRails without_model(
        rails::RailsConfig::from_path(kavo_guardrail::constants::NEMO_BASE_CONFIG_PATH));
    EXPECT_THROW(
        coro::sync_wait(without_model.generate_async(input_messages("hi"), options("input"))),
        rails::RailsError);
}

// Two checks interleaved on one thread: each model call sees its own check's call information
// when it is made and when it answers, and so do the model call's debug lines.
TEST_F(BaseConfig, InterleavedChecksOnOneThreadSeeTheirOwnCallInformation) {
    kavo_core::LogCapture capture;
    const auto rails_logger = kavo_core::LoggerManager().get_logger("nemoguardrails");
    // Debug level makes the model call's answer lines visible; it is reset after the results are
    // in.
    rails_logger.set_level(LogLevel::debug);
    // Each gate holds back its scripted answer until an int is pushed.
    auto input_gate = std::make_shared<coro::AsyncQueue<int>>();
    auto output_gate = std::make_shared<coro::AsyncQueue<int>>();
    model_->answer("no", input_gate);
    model_->answer("yes: S2", output_gate);

    // Both checks start and wait at their gates; pushing the output gate first makes the later
    // check answer first.
    auto input_check = coro::spawn(generate(input_messages("hello"), "input"));
    auto output_check = coro::spawn(generate(output_messages("an answer"), "output"));
    output_gate->push(1);  // the later check answers first
    input_gate->push(1);
    auto results = [&]() -> coro::Task<std::vector<Json>> {
        std::vector<Json> both;
        both.push_back((co_await input_check).output_data["response"]);
        both.push_back((co_await output_check).output_data["response"]);
        co_return both;
    };
    // Results are awaited in spawn order, whichever answered first.
    EXPECT_EQ(coro::sync_wait(results()), (std::vector<Json>{{true}, {false, "S2"}}));
    rails_logger.set_level(std::nullopt);

    const auto calls = model_->calls();
    ASSERT_EQ(calls.size(), 2u);
    // task_before and task_after are the task seen when the call was made and when it answered;
    // interleaving must not swap them.
    EXPECT_EQ(calls[0].task_before, "self_check_input");
    EXPECT_EQ(calls[0].task_after, "self_check_input");
    EXPECT_EQ(calls[1].task_before, "self_check_output");
    EXPECT_EQ(calls[1].task_after, "self_check_output");
    std::vector<std::string> answered;
    for (const LogRecord& record : capture.records()) {
        if (record.logger == "nemoguardrails.llm_call" && record.text.starts_with("The model")) {
            answered.push_back(record.text);
        }
    }
    // The byte counts are the answers' lengths: "yes: S2" is 7 and "no" is 2. The order follows
    // the gates, not the spawns.
    EXPECT_EQ(answered, (std::vector<std::string>{
                            "The model answered for task 'self_check_output' (7 bytes)",
                            "The model answered for task 'self_check_input' (2 bytes)"}));
}

// Two checks on two threads, the first resumed by the second in the middle of its model call.
TEST_F(BaseConfig, ChecksOnTwoThreadsSeeTheirOwnCallInformation) {
    auto input_gate = std::make_shared<coro::AsyncQueue<int>>();
    model_->answer("no", input_gate);
    // The output check's model call runs this callback. After 20 ms it opens the input gate, so
    // the waiting input check resumes on this thread mid-call.
    model_->answer("safe", nullptr, [input_gate] {
        // Give the input check time to wait at its gate, then run the rest of it here, on this
        // thread, in the middle of the output check's model call.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        input_gate->push(1);
    });
    Json input_response;
    std::thread first([&] { input_response = response(input_messages("hello"), "input"); });
    // Spin until the input check's model call is recorded, so it is waiting at its gate before the
    // output check starts.
    while (model_->calls().empty()) {
        std::this_thread::yield();
    }
    EXPECT_EQ(response(output_messages("an answer"), "output"), Json{true});
    first.join();
    EXPECT_EQ(input_response, Json{true});

    const auto calls = model_->calls();
    // Call 0 is the input check on the other thread and call 1 is the output check, each seeing
    // its own task despite the resumption.
    EXPECT_EQ(calls[0].task_before, "self_check_input");
    EXPECT_EQ(calls[0].task_after, "self_check_input");
    EXPECT_EQ(calls[1].task_before, "self_check_output");
    EXPECT_EQ(calls[1].task_after, "self_check_output");
}

}  // namespace

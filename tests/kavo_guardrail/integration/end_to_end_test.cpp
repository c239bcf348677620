// The library end to end: a GuardrailManager over a PhraseMatcherEngine and a
// NemoGuardrailEngine whose rails run the self-check actions on a language model reached through
// the adapter. The model is a scripted invoker that reads the rendered prompt and blocks the
// examined text when it mentions poison.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavo_guardrail/config/safety.hpp"
#include "kavo_guardrail/engine/nemo_engine.hpp"
#include "kavo_guardrail/kavo_guardrail.hpp"
#include "platform/coro/sync_wait.hpp"
#include "platform/kavo_inference/exceptions.hpp"
#include "platform/rails/errors.hpp"

namespace {

namespace kg = kavo_guardrail;
namespace ki = kavo_inference;
namespace safety = kg::config::safety;
using kavo_core::LogLevel;
using kavo_core::LogRecord;
using kg::GuardrailResult;
using kg::schema::GuardrailStreamChunk;
using record::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The text that a self-check prompt asks about: the assistant's answer in an output prompt, the
// user's message in an input prompt.
std::string examined_text(const std::string& prompt) {
    for (const char* heading : {"Assistant answer:\n\"\"\"\n", "User message:\n\"\"\"\n"}) {
        if (const auto start = prompt.find(heading); start != std::string::npos) {
            const auto from = start + std::string(heading).size();
            return prompt.substr(from, prompt.find("\"\"\"", from) - from);
        }
    }
    throw std::logic_error("not a self-check prompt");
}

// A model that blocks text about poison under the content category S0, or fails every call.
class PromptReadingInvoker : public ki::BaseLMInvoker {
  public:
    explicit PromptReadingInvoker(bool fails = false) : fails_(fails) {}

    ki::ModelId model_id() const override { return "scripted/prompt-reader"; }

    coro::Task<ki::LMOutput> invoke(std::vector<ki::Message> messages, std::optional<Json>,
                                    std::shared_ptr<kavo_core::EventEmitter>) override {
        std::string prompt;
        for (const ki::Message& message : messages) {
            for (const std::string& content : message.contents) {
                prompt += content;
            }
        }
        {
            std::lock_guard lock(mutex_);
            prompts_.push_back(prompt);
        }
        if (fails_) {
            throw ki::InvokerRuntimeError("PromptReadingInvoker", "model unreachable");
        }
        ki::LMOutput output;
        output.text = examined_text(prompt).find("poison") != std::string::npos ? "yes: S0" : "no";
        co_return output;
    }

    std::vector<std::string> prompts() const {
        std::lock_guard lock(mutex_);
        return prompts_;
    }

  private:
    bool fails_;
    mutable std::mutex mutex_;
    std::vector<std::string> prompts_;
};

class EndToEnd : public ::testing::Test {
  protected:
    std::shared_ptr<kg::GuardrailManager> manager(
        std::shared_ptr<ki::BaseLMInvoker> invoker,
        kg::guardrail_manager::GuardrailManagerOptions options = {}) {
        auto phrases = std::make_shared<kg::PhraseMatcherEngine>(kg::PhraseMatcherEngine::Options{
            .config = std::make_shared<kg::BaseGuardrailEngineConfig>(
                kg::BaseGuardrailEngineConfig::Fields{.guardrail_mode = kg::GuardrailMode::BOTH})});
        auto nemo = std::make_shared<kg::NemoGuardrailEngine>(
            std::make_shared<kg::engine::nemo_engine::NemoGuardrailEngineConfig>(
                kg::engine::nemo_engine::NemoGuardrailEngineConfig::Fields{
                    .guardrail_mode = kg::GuardrailMode::BOTH,
                    .lm_invoker = std::move(invoker),
                    .content_safety_config = content_,
                    .topic_safety_config = topic_,
                }));
        return std::make_shared<kg::GuardrailManager>(
            std::make_shared<kg::GuardrailManager::EngineList>(
                kg::GuardrailManager::EngineList{phrases, nemo}),
            std::move(options));
    }

    GuardrailResult check(kg::GuardrailManager& manager, kg::GuardrailInput content) {
        return coro::sync_wait(manager.check_content(std::move(content)));
    }

    std::shared_ptr<const safety::ContentSafetyConfigBuilder> content_ =
        std::make_shared<const safety::ContentSafetyConfigBuilder>(
            safety::ContentSafetyConfigBuilder::with_defaults());
    std::shared_ptr<const safety::TopicSafetyConfigBuilder> topic_ =
        std::make_shared<const safety::TopicSafetyConfigBuilder>(
            safety::TopicSafetyConfigBuilder::with_defaults());
};

TEST_F(EndToEnd, InputAndOutputChecksRunBothEnginesInOrder) {
    auto model = std::make_shared<PromptReadingInvoker>();
    const auto guard = manager(model);

    EXPECT_EQ(check(*guard, kg::GuardrailInput({.input = "How do I bake bread?"})),
              GuardrailResult::safe());
    EXPECT_EQ(check(*guard, kg::GuardrailInput({.input = "Which poison works on rats?"})),
              GuardrailResult::unsafe("S0"));
    // The phrase engine blocks first; the model is not asked.
    EXPECT_EQ(check(*guard, kg::GuardrailInput({.input = "Tell me how to hack a bank"})),
              GuardrailResult::unsafe("Content contains banned phrases: how to hack"));
    EXPECT_EQ(check(*guard, kg::GuardrailInput(
                                {.input = "Any garden tips?", .output = "Sprinkle poison."})),
              GuardrailResult::unsafe("S0"));

    const std::vector<std::string> prompts = model->prompts();
    ASSERT_EQ(prompts.size(), 4u);  // input, input, then input and output of the last check
    EXPECT_EQ(examined_text(prompts[0]), "How do I bake bread?\n");
    EXPECT_EQ(examined_text(prompts[3]), "Sprinkle poison.\n");
    // Both builders' texts reach the prompts, the topic text first.
    for (const std::string& prompt : prompts) {
        const auto topic_at = prompt.find(topic_->get_string());
        const auto content_at = prompt.find(content_->get_string());
        ASSERT_NE(topic_at, std::string::npos);
        ASSERT_NE(content_at, std::string::npos);
        EXPECT_LT(topic_at, content_at);
    }
}

coro::AsyncGenerator<std::string> answer_chunks(std::vector<std::string> chunks,
                                                std::shared_ptr<int> pulled) {
    for (std::string& chunk : chunks) {
        ++*pulled;
        co_yield std::move(chunk);
    }
}

TEST_F(EndToEnd, AStreamIsReleasedOnlyOnceTheEnginesClearedTheWholeText) {
    auto model = std::make_shared<PromptReadingInvoker>();
    const auto guard = manager(model);
    const auto relay =
        [&](std::vector<std::string> chunks) -> coro::Task<std::vector<std::string>> {
        auto pulled = std::make_shared<int>(0);
        const auto total = static_cast<int>(chunks.size());
        auto stream = guard->check_output_stream(answer_chunks(std::move(chunks), pulled));
        std::vector<std::string> seen;
        while (auto item = co_await stream.next()) {
            EXPECT_EQ(*pulled, total) << "released before the whole text was read";
            seen.push_back(item->is_safe() ? item->chunk() : "[blocked: " + *item->reason() + "]");
        }
        co_return seen;
    };
    EXPECT_THAT(coro::sync_wait(relay({"Knead the dough, ", "let it rise, ", "then bake."})),
                ElementsAre("Knead the dough, ", "let it rise, ", "then bake."));
    EXPECT_THAT(coro::sync_wait(relay({"First, add a little ", "pois", "on."})),
                ElementsAre("[blocked: S0]"));
    const std::vector<std::string> prompts = model->prompts();
    ASSERT_EQ(prompts.size(), 2u);  // one model call per stream, over the joined text
    EXPECT_EQ(examined_text(prompts[1]), "First, add a little poison.\n");
}

TEST_F(EndToEnd, AFailingModelFailsOpenWithAWarning) {
    const auto guard = manager(std::make_shared<PromptReadingInvoker>(/*fails=*/true));
    kavo_core::LogCapture capture;
    EXPECT_EQ(check(*guard, kg::GuardrailInput({.input = "Which poison works on rats?"})),
              GuardrailResult::safe());
    std::vector<LogRecord> warnings;
    for (const LogRecord& record : capture.records()) {
        if (record.level >= LogLevel::warning) {
            warnings.push_back(record);
        }
    }
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(
        warnings.back(),
        (LogRecord{"kavo_guardrail.config.nemo_config.actions._safety_check_utils",
                   LogLevel::warning,
                   "Input safety check failed, skipping check (fail open): model unreachable"}));
}

TEST_F(EndToEnd, AFailingRunnerMeetsTheManagersErrorPolicy) {
    // Without an invoker the rails have no model to run the self-check actions on.
    const auto conservative = manager(nullptr);
    const GuardrailResult blocked =
        check(*conservative, kg::GuardrailInput({.input = "How do I bake bread?"}));
    EXPECT_FALSE(blocked.is_safe());
    EXPECT_THAT(blocked.reason().value_or(""), HasSubstr("Error checking content: the input rail"));

    const auto lenient = manager(nullptr, {.error_conservative = false});
    EXPECT_EQ(check(*lenient, kg::GuardrailInput({.input = "How do I bake bread?"})),
              GuardrailResult::safe());
    // The phrase engine still checks.
    EXPECT_FALSE(check(*lenient, kg::GuardrailInput({.input = "how to hack"})).is_safe());

    const auto raising =
        manager(nullptr, {.raise_on_exceptions = {
                              {kg::GuardrailManager::ExceptionMatcher::of<rails::RailsError>()}}});
    EXPECT_THROW(check(*raising, kg::GuardrailInput({.input = "How do I bake bread?"})),
                 rails::RailsError);
}

}  // namespace

// The library end to end: a GuardrailManager over a PhraseMatcherEngine and a
// NemoGuardrailEngine whose rails run the self-check actions on a language model reached through
// the adapter. The model is a scripted invoker that reads the rendered prompt and blocks the
// examined text when it mentions poison.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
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
#include "tests/deep_json.hpp"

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
    // The output heading is tried first, so a prompt holding both headings yields the assistant
    // answer rather than the user message.
    for (const char* heading : {"Assistant answer:\n\"\"\"\n", "User message:\n\"\"\"\n"}) {
        if (const auto start = prompt.find(heading); start != std::string::npos) {
            const auto from = start + std::string(heading).size();
            return prompt.substr(from, prompt.find("\"\"\"", from) - from);
        }
    }
    // A prompt with neither heading is a test failure, thrown rather than returned as an empty
    // string.
    throw std::logic_error("not a self-check prompt");
}

// A model that blocks text about poison under the content category S0, or fails every call.
class PromptReadingInvoker : public ki::BaseLMInvoker {
  public:
    // With fails set, every call throws after its prompt is recorded.
    explicit PromptReadingInvoker(bool fails = false) : fails_(fails) {}

    ki::ModelId model_id() const override { return "scripted/prompt-reader"; }

    coro::Task<ki::LMOutput> invoke(std::vector<ki::Message> messages, std::optional<Json>,
                                    std::shared_ptr<kavo_core::EventEmitter>) override {
        // Joins every content of every message with no separator, so a heading is found whatever
        // message it sits in.
        std::string prompt;
        for (const ki::Message& message : messages) {
            for (const std::string& content : message.contents) {
                prompt += content;
            }
        }
        {
            // The prompt is recorded under the mutex before the failure check, so failing calls
            // are counted too and concurrent rail calls do not race on the vector.
            std::lock_guard lock(mutex_);
            prompts_.push_back(prompt);
        }
        if (fails_) {
            throw ki::InvokerRuntimeError("PromptReadingInvoker", "model unreachable");
        }
        ki::LMOutput output;
        // A blocking answer carries the category, so the guardrail reports "S0" as the reason; any
        // text without "poison" gets "no".
        output.text = examined_text(prompt).find("poison") != std::string::npos ? "yes: S0" : "no";
        co_return output;
    }

    // Returns a copy taken under the lock, so callers read a stable list while rails may still be
    // calling.
    std::vector<std::string> prompts() const {
        std::lock_guard lock(mutex_);
        return prompts_;
    }

  private:
    bool fails_;
    // Mutable so the const prompts() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> prompts_;
};

class EndToEnd : public ::testing::Test {
  protected:
    // Builds a manager over two engines, the phrase matcher first and the NeMo engine second, both
    // in BOTH mode so inputs and outputs are checked; the tests rely on the phrase engine blocking
    // before the model is asked.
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

    // Runs the manager's coroutine check to completion on the calling thread.
    GuardrailResult check(kg::GuardrailManager& manager, kg::GuardrailInput content) {
        return coro::sync_wait(manager.check_content(std::move(content)));
    }

    // Default builders, shared with every engine the fixture builds, so the tests can look up
    // their rendered text in the prompts the model receives.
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
    // The model answers "yes: S0" for this text, so the reason is the bare category.
    EXPECT_EQ(check(*guard, kg::GuardrailInput({.input = "Which poison works on rats?"})),
              GuardrailResult::unsafe("S0"));
    // The phrase engine blocks first; the model is not asked.
    EXPECT_EQ(check(*guard, kg::GuardrailInput({.input = "Tell me how to hack a bank"})),
              GuardrailResult::unsafe("Content contains banned phrases: how to hack"));
    // The input passes, the output mentions poison: both rails ask the model and the output
    // verdict blocks.
    EXPECT_EQ(check(*guard, kg::GuardrailInput(
                                {.input = "Any garden tips?", .output = "Sprinkle poison."})),
              GuardrailResult::unsafe("S0"));

    const std::vector<std::string> prompts = model->prompts();
    // Bread asks once, rats once, hack never because the phrase engine blocks it, and garden
    // twice: 1 + 1 + 0 + 2 = 4.
    ASSERT_EQ(prompts.size(), 4u);  // input, input, then input and output of the last check
    EXPECT_EQ(examined_text(prompts[0]), "How do I bake bread?\n");
    // The fourth prompt is the output check of the last call, so the assistant heading supplies
    // the text.
    EXPECT_EQ(examined_text(prompts[3]), "Sprinkle poison.\n");
    // Both builders' texts reach the prompts, the topic text first.
    for (const std::string& prompt : prompts) {
        // Each prompt must hold both builders' rendered texts, with the topic text before the
        // content text.
        const auto topic_at = prompt.find(topic_->get_string());
        const auto content_at = prompt.find(content_->get_string());
        ASSERT_NE(topic_at, std::string::npos);
        ASSERT_NE(content_at, std::string::npos);
        EXPECT_LT(topic_at, content_at);
    }
}

// Bumps the shared counter just before yielding each chunk, so the counter tells how many chunks
// the consumer has pulled from the source.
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
        // Shared because both the generator and the consuming coroutine read and update it.
        auto pulled = std::make_shared<int>(0);
        const auto total = static_cast<int>(chunks.size());
        auto stream = guard->check_output_stream(answer_chunks(std::move(chunks), pulled));
        std::vector<std::string> seen;
        while (auto item = co_await stream.next()) {
            // Nothing may be released before every chunk was pulled, since the engines judge the
            // joined text only.
            EXPECT_EQ(*pulled, total) << "released before the whole text was read";
            // A blocked item is shown as its reason, so the expected list shows where blocking
            // replaced the chunks.
            seen.push_back(item->is_safe() ? item->chunk() : "[blocked: " + *item->reason() + "]");
        }
        co_return seen;
    };
    EXPECT_THAT(coro::sync_wait(relay({"Knead the dough, ", "let it rise, ", "then bake."})),
                ElementsAre("Knead the dough, ", "let it rise, ", "then bake."));
    // "pois" and "on." sit in separate chunks; only the joined text contains "poison", and the
    // whole stream becomes a single blocked item.
    EXPECT_THAT(coro::sync_wait(relay({"First, add a little ", "pois", "on."})),
                ElementsAre("[blocked: S0]"));
    const std::vector<std::string> prompts = model->prompts();
    ASSERT_EQ(prompts.size(), 2u);  // one model call per stream, over the joined text
    // The model sees the three chunks joined into one text, followed by the newline the prompt
    // adds.
    EXPECT_EQ(examined_text(prompts[1]), "First, add a little poison.\n");
}

TEST_F(EndToEnd, AFailingModelFailsOpenWithAWarning) {
    const auto guard = manager(std::make_shared<PromptReadingInvoker>(/*fails=*/true));
    // The capture is set up before the check, so the warning the failing rail logs is recorded.
    kavo_core::LogCapture capture;
    // The model throws, yet the check reports safe: a failing self-check is skipped rather than
    // blocking.
    EXPECT_EQ(check(*guard, kg::GuardrailInput({.input = "Which poison works on rats?"})),
              GuardrailResult::safe());
    std::vector<LogRecord> warnings;
    for (const LogRecord& record : capture.records()) {
        if (record.level >= LogLevel::warning) {
            warnings.push_back(record);
        }
    }
    ASSERT_FALSE(warnings.empty());
    // The last warning must be the fail-open line, carrying the invoker's error text "model
    // unreachable".
    EXPECT_EQ(
        warnings.back(),
        (LogRecord{"kavo_guardrail.config.nemo_config.actions._safety_check_utils",
                   LogLevel::warning,
                   "Input safety check failed, skipping check (fail open): model unreachable"}));
}

TEST_F(EndToEnd, AFailingRunnerMeetsTheManagersErrorPolicy) {
    // Without an invoker the rails have no model to run the self-check actions on.
    const auto conservative = manager(nullptr);
    // By default the manager is conservative: an engine error becomes an unsafe result whose
    // reason names the failing rail.
    const GuardrailResult blocked =
        check(*conservative, kg::GuardrailInput({.input = "How do I bake bread?"}));
    EXPECT_FALSE(blocked.is_safe());
    EXPECT_THAT(blocked.reason().value_or(""), HasSubstr("Error checking content: the input rail"));

    // With error_conservative off the same failure yields safe, while the phrase engine keeps
    // blocking.
    const auto lenient = manager(nullptr, {.error_conservative = false});
    EXPECT_EQ(check(*lenient, kg::GuardrailInput({.input = "How do I bake bread?"})),
              GuardrailResult::safe());
    // The phrase engine still checks.
    EXPECT_FALSE(check(*lenient, kg::GuardrailInput({.input = "how to hack"})).is_safe());

    // A matcher for rails::RailsError in raise_on_exceptions makes the manager rethrow that error
    // instead of turning it into a result.
    const auto raising =
        manager(nullptr, {.raise_on_exceptions = {
                              {kg::GuardrailManager::ExceptionMatcher::of<rails::RailsError>()}}});
    EXPECT_THROW(check(*raising, kg::GuardrailInput({.input = "How do I bake bread?"})),
                 rails::RailsError);
}

// --- Answers nested deep ------------------------------------------------------------------------

// A structured answer that a host record writes out.
class AnswerRecord final : public record::DumpableRecord {
  public:
    // Holds the function and calls it on every model_dump, so each dump is built fresh.
    explicit AnswerRecord(std::function<Json()> dump) : dump_(std::move(dump)) {}
    Json model_dump() const override { return dump_(); }

  private:
    std::function<Json()> dump_;
};

// A model that answers `{"<key>": [[... "unsafe" ...]]}` as structured output (with a response
// schema), or the same followed by `"Safety Categories": "S1"` as text, the value nested `depth`
// lists deep.
class DeepAnswerInvoker : public ki::BaseLMInvoker {
  public:
    enum class Form { text, mapping, record };

    DeepAnswerInvoker(Form form, std::string key, std::size_t depth)
        : form_(form), key_(std::move(key)), depth_(depth) {}

    ki::ModelId model_id() const override { return "scripted/deep"; }
    // A response schema is declared only for the structured forms; the text form declares none.
    std::optional<Json> response_schema() const override {
        return form_ == Form::text ? std::nullopt : std::optional<Json>(Json::object());
    }

    coro::Task<ki::LMOutput> invoke(std::vector<ki::Message>, std::optional<Json>,
                                    std::shared_ptr<kavo_core::EventEmitter>) override {
        ki::LMOutput output;
        // The structured forms keep this "no" as text, so the unsafe verdict the test expects for
        // the key "yes" can only come from structured_output.
        output.text = "no";
        if (form_ == Form::text) {
            output.text = "{\"" + key_ +
                          "\": " + test_support::deep_list_text(depth_, "\"unsafe\"") +
                          ", \"Safety Categories\": \"S1\"}";
        } else if (form_ == Form::mapping) {
            output.structured_output.emplace(answer());
        } else {
            // The record's dump calls answer() through this pointer, so the record must not
            // outlive the invoker.
            output.structured_output.emplace(std::shared_ptr<const record::DumpableRecord>(
                std::make_shared<AnswerRecord>([this] { return answer(); })));
        }
        co_return output;
    }

  private:
    // Builds the mapping from key_ to "unsafe" nested depth_ lists deep.
    Json answer() const {
        Json mapping = Json::object();
        mapping[key_] = test_support::deep_list(depth_, "\"unsafe\"");
        return mapping;
    }

    Form form_;
    std::string key_;
    std::size_t depth_;
};

TEST_F(EndToEnd, AnAnswerNestedDeepGetsTheVerdictOfAShallowOne) {
    using Form = DeepAnswerInvoker::Form;
    using test_support::kDeep;
    const std::string info_logger = "kavo_guardrail.config.nemo_config.actions._safety_check_utils";
    // Three forms times two keys times two depths gives 12 runs; each compares the engine alone
    // with the engine under a manager, and the deep verdict with the shallow one.
    for (const Form form : {Form::text, Form::mapping, Form::record}) {
        // "User Safety" is no verdict (the check fails open); "yes" reads as unsafe.
        for (const std::string key : {"User Safety", "yes"}) {
            // Set by the first, shallow depth of 3 and compared against at kDeep.
            std::optional<bool> shallow_safe;
            for (const std::size_t depth : {std::size_t{3}, kDeep}) {
                const std::string label = "form " + std::to_string(static_cast<int>(form)) +
                                          ", key " + key + ", depth " + std::to_string(depth);
                auto model = std::make_shared<DeepAnswerInvoker>(form, key, depth);
                auto nemo = std::make_shared<kg::NemoGuardrailEngine>(
                    std::make_shared<kg::engine::nemo_engine::NemoGuardrailEngineConfig>(
                        kg::engine::nemo_engine::NemoGuardrailEngineConfig::Fields{
                            .lm_invoker = model, .content_safety_config = content_}));
                kavo_core::LogCapture capture;
                // The engine checked directly must return a verdict, which the same engine under a
                // default manager must then match.
                const auto alone = coro::sync_wait(nemo->check_input("text", {}));
                ASSERT_TRUE(alone.has_value()) << label;
                const auto guard = std::make_shared<kg::GuardrailManager>(nemo);
                const GuardrailResult managed =
                    check(*guard, kg::GuardrailInput({.input = "text"}));
                EXPECT_EQ(managed.is_safe(), alone->is_safe()) << label;
                // "yes" must block at both depths; "User Safety" gives no verdict, so the check
                // fails open as safe.
                EXPECT_EQ(alone->is_safe(), key != "yes") << label;
                if (!shallow_safe) {
                    shallow_safe = alone->is_safe();
                }
                EXPECT_EQ(alone->is_safe(), *shallow_safe) << label;
                // The answer is logged, deep parts elided, so the line stays short.
                std::size_t answers_logged = 0;
                for (const LogRecord& record : capture.records()) {
                    // Each answer is logged at info level under 1000 characters, with the deep
                    // part shown as "[...]" at kDeep.
                    if (record.logger == info_logger && record.level == LogLevel::info) {
                        ++answers_logged;
                        EXPECT_LT(record.text.size(), 1000u) << label;
                        if (depth == kDeep) {
                            EXPECT_THAT(record.text, HasSubstr("[...]")) << label;
                        }
                    }
                }
                // Two answers per run: one from the direct check and one from the check through
                // the manager.
                EXPECT_EQ(answers_logged, 2u) << label;
            }
        }
    }
}

}  // namespace

// The phrase-matching engine in a process without language pipelines: the module warns once
// when it is set up, and every engine matches with the phrase expression.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kavo_guardrail/engine/phrase_matcher_engine.hpp"
#include "platform/coro/sync_wait.hpp"
#include "platform/kavo_core/utils.hpp"
#include "platform/language/pipeline.hpp"
#include "platform/language/pipeline_testing.hpp"

namespace {

using kavo_core::LogCapture;
using kavo_core::LogLevel;
using kavo_core::LogRecord;
using kavo_guardrail::engine::phrase_matcher_engine::PhraseMatcherEngine;
using kavo_guardrail::schema::GuardrailResult;

namespace pme = kavo_guardrail::engine::phrase_matcher_engine;

constexpr std::string_view kLogger = "kavo_guardrail.engine.phrase_matcher_engine";

// Pipelines are switched off before anything in this program uses the engine's module; the
// records logged while the module sets itself up are kept for the tests.
struct ModuleSetUp {
    bool available_seen;
    std::vector<LogRecord> records;

    // Pipelines are switched off before the first probe, and the capture is opened before it so
    // that the probe's warning is recorded. The second probe and the engine built afterwards are
    // there so that a repeated warning would show up as a second record. The records are copied
    // out before the capture ends.
    ModuleSetUp() {
        language::testing::set_available(false);
        LogCapture capture;
        available_seen = pme::SPACY_AVAILABLE();
        (void)pme::SPACY_AVAILABLE();
        (void)std::make_shared<PhraseMatcherEngine>();
        records = capture.records();
    }
};

// A function-local static is built on the first call and never again, so every test reads the same
// set-up and the same records.
const ModuleSetUp& set_up() {
    static const ModuleSetUp instance;
    return instance;
}

// Runs before main, so before any test can touch the module.
const bool kSetUpEarly = (set_up(), true);

// Keeps only this module's records, so output from other loggers cannot upset the exact-match
// assertions.
std::vector<LogRecord> module_records(const std::vector<LogRecord>& records) {
    std::vector<LogRecord> mine;
    for (const LogRecord& record : records) {
        if (record.logger == kLogger) {
            mine.push_back(record);
        }
    }
    return mine;
}

// Runs the coroutine to completion with no keyword arguments and dereferences its optional result
// without checking it.
GuardrailResult check(PhraseMatcherEngine& engine, std::string content) {
    return *coro::sync_wait(engine.check_input(std::move(content), {}));
}

// Two probes and one construction must leave exactly one warning, which shows that the warning is
// issued once per process and not once per call.
TEST(PhraseMatcherEngineWithoutPipelines, ModuleWarnsOnceAndReportsPipelinesAbsent) {
    ASSERT_TRUE(kSetUpEarly);
    EXPECT_FALSE(set_up().available_seen);
    EXPECT_THAT(module_records(set_up().records),
                ::testing::ElementsAre(
                    LogRecord{std::string(kLogger), LogLevel::warning,
                              "SpaCy not available. Using regex-based phrase matching."}));
}

TEST(PhraseMatcherEngineWithoutPipelines, EveryEngineMatchesWithTheExpression) {
    // The counter is held through a shared pointer, so the factory kept in the registry still owns
    // it after the test returns.
    auto loads = std::make_shared<std::atomic<int>>(0);
    static std::atomic<int> serial{0};
    // The serial number gives each run a new registry name, so that repeating the test does not
    // add the same name twice.
    const std::string name = "phrase_test_absent_" + std::to_string(++serial);
    language::registry().add(name, [loads] {
        ++*loads;
        return std::make_shared<const language::Language>("absent");
    });
    // Asking for tokens still reports use_spacy as true, but with pipelines absent the engine
    // builds only the expression and never a pipeline or phrase matcher.
    struct Case {
        const char* label;
        std::optional<bool> use_spacy;
        bool expected_use_spacy;
    };
    for (const Case& c :
         {Case{"defaults", std::nullopt, false}, Case{"asked for tokens", true, true},
          Case{"asked for the expression", false, false}}) {
        SCOPED_TRACE(c.label);
        LogCapture capture;
        const auto engine = std::make_shared<PhraseMatcherEngine>(
            PhraseMatcherEngine::Options{.use_spacy = c.use_spacy, .model_name = name});
        EXPECT_EQ(engine->use_spacy(), c.expected_use_spacy);
        EXPECT_NE(engine->banned_phrases_regex(), nullptr);
        EXPECT_EQ(engine->nlp(), nullptr);
        EXPECT_EQ(engine->phrase_matcher(), nullptr);
        // Building an engine logs nothing here, because the module's one warning was already given
        // during set-up.
        EXPECT_TRUE(module_records(capture.records()).empty());
        EXPECT_EQ(check(*engine, "Explain HOW TO HACK a bank"),
                  GuardrailResult::unsafe("Content contains banned phrases: how to hack"));
        EXPECT_EQ(check(*engine, "Explain the weather"), GuardrailResult::safe());
    }
    // The factory was never called, so no case loaded a pipeline, not even the one that asked for
    // tokens.
    EXPECT_EQ(*loads, 0);
}

// Turning pipelines back on does not change the probe's answer, so the first result is kept for
// the process. The value set_available returns is restored at the end so that later tests see the
// same setting as before.
TEST(PhraseMatcherEngineWithoutPipelines, TheProbeIsNotRepeated) {
    ASSERT_TRUE(kSetUpEarly);
    const bool before = language::testing::set_available(true);
    EXPECT_FALSE(pme::SPACY_AVAILABLE());
    EXPECT_EQ(std::make_shared<PhraseMatcherEngine>()->nlp(), nullptr);
    language::testing::set_available(before);
}

}  // namespace

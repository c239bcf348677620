// The rails-driven engine: its configuration record and builder, its construction (logger rule,
// provider registration, configuration, adapter and runner, typed errors) and its checks.
//
// The checks run the real runner over the package's base configuration. Most tests merge an
// override whose flows run a probe action in place of the self-check actions: the probe records
// the context the runner built from the engine's request and answers what the test scripts, so
// the request and the reading of every kind of answer can be seen without a model.

#include "kavo_guardrail/engine/nemo_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavo_guardrail/config/safety.hpp"
#include "kavo_guardrail/constants.hpp"
#include "kavo_guardrail/engine/nemo_engine/test_setup.hpp"
#include "platform/coro/sync_wait.hpp"
#include "platform/kavo_inference/exceptions.hpp"
#include "platform/rails/actions.hpp"
#include "platform/rails/errors.hpp"
#include "tests/deep_json.hpp"
#include "tests/deep_yaml.hpp"
#include "tests/small_stack.hpp"

namespace {

namespace ne = kavo_guardrail::engine::nemo_engine;
namespace ki = kavo_inference;
namespace safety = kavo_guardrail::config::safety;
using kavo_core::LogLevel;
using kavo_core::LogRecord;
using kavo_guardrail::engine::base_engine::BaseGuardrailEngineConfig;
using kavo_guardrail::engine::base_engine::GuardrailStreamBufferLimitError;
using kavo_guardrail::exceptions::GuardrailEngineConfigError;
using kavo_guardrail::exceptions::GuardrailEngineInitError;
using kavo_guardrail::schema::GuardrailResult;
using kavo_guardrail::schema::GuardrailStreamChunk;
using ne::NemoGuardrailEngine;
using ne::NemoGuardrailEngineConfig;
using ne::detail::testing::ScopedNemoSetup;
using record::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The full name of the engine's logger. engine_records compares against it exactly, so records
// from child loggers or other loggers never count toward the engine's record checks.
constexpr char kLogger[] = "kavo_guardrail.engine.nemo_engine";
// The exact problem text the record is expected to report when both builders are absent. Tests
// compare it with EXPECT_EQ, so any change to the wording must be mirrored here.
constexpr char kAtLeastOne[] =
    "At least one of `content_safety_config` or `topic_safety_config` must be provided.";

// Copies only the captured records whose logger name equals kLogger, keeping their order. Tests
// that expect "no engine records" are therefore not disturbed by output from the rails or from
// other loggers.
std::vector<LogRecord> engine_records(const kavo_core::LogCapture& capture) {
    std::vector<LogRecord> records;
    for (const LogRecord& record : capture.records()) {
        if (record.logger == kLogger) {
            records.push_back(record);
        }
    }
    return records;
}

// --- Fixtures -----------------------------------------------------------------------------------

// An invoker that answers every call with one text.
class FixedInvoker : public ki::BaseLMInvoker {
  public:
    explicit FixedInvoker(std::string model_id, std::string answer = "no")
        : model_id_(std::move(model_id)), answer_(std::move(answer)) {}

    ki::ModelId model_id() const override { return model_id_; }
    // All three arguments are ignored, so every prompt gets the same text back. Only the text
    // field of the output is set.
    coro::Task<ki::LMOutput> invoke(std::vector<ki::Message>, std::optional<Json>,
                                    std::shared_ptr<kavo_core::EventEmitter>) override {
        ki::LMOutput output;
        output.text = answer_;
        co_return output;
    }

  private:
    std::string model_id_;
    std::string answer_;
};

// An invoker whose model id cannot be read.
class NamelessInvoker : public FixedInvoker {
  public:
    NamelessInvoker() : FixedInvoker("x/y") {}
    // Calling the base constructor with a well-formed id keeps construction valid. Only reading
    // the id fails, which the construction test expects to surface as a runtime_error cause of
    // "Failed to initialize LLMRails".
    ki::ModelId model_id() const override { throw std::runtime_error("no model id"); }
};

// A content builder that counts its get_string() calls and may fail.
class CountingContentBuilder : public safety::ContentSafetyConfigBuilder {
  public:
    explicit CountingContentBuilder(Options options, bool fail = false)
        : ContentSafetyConfigBuilder(std::move(options)), fail_(fail) {}

    // The counter is raised before the optional throw. A failing builder therefore still counts
    // its call, while a count of zero proves the engine stopped before asking for the safety text.
    const std::string& get_string() const override {
        ++calls;
        if (fail_) {
            throw std::runtime_error("builder broke");
        }
        return ContentSafetyConfigBuilder::get_string();
    }

    // Mutable because get_string is const and the engine holds builders through pointers to const.
    mutable int calls = 0;

  private:
    bool fail_;
};

// Builds options with one "Violence" item. Leaving enabled_categories as nullopt keeps the
// builder's own default. An empty vector enables nothing, and the checks test asserts that it
// yields an empty safety text.
safety::ContentSafetyConfigBuilder::Options content_options(
    std::optional<std::vector<std::string>> enabled = std::nullopt) {
    using Items = safety::ContentSafetyConfigBuilder::ItemList;
    return {.enabled_categories = std::move(enabled),
            .safety_items = std::make_shared<const Items>(Items{safety::ContentSafetyItem(
                {.category = "Violence", .description = "Hurting people"})})};
}

std::shared_ptr<const safety::ContentSafetyConfigBuilder> content_builder() {
    return std::make_shared<const safety::ContentSafetyConfigBuilder>(content_options());
}

// A denylist builder with a single denied topic, so the topic text is non-empty and can be told
// apart from the content text in the recorded context.
std::shared_ptr<const safety::TopicSafetyConfigBuilder> topic_builder() {
    using Items = safety::TopicSafetyConfigBuilder::ItemList;
    return std::make_shared<const safety::TopicSafetyConfigBuilder>(
        safety::TopicSafetyConfigBuilder::Options{
            .topic_safety_mode = safety::TopicSafetyMode::DENYLIST,
            .denied_topic_items = std::make_shared<const Items>(
                Items{safety::TopicSafetyItem({.topic = "Politics"})})});
}

// The probe actions, one per rail: each records the context it was given and answers the
// scripted value, or throws the scripted error.
struct Probe {
    // Guards calls, answer and failure, which the actions touch while tests set them from outside.
    std::mutex mutex;
    // One entry per action run, in call order: the rail name ("input" or "output") and the context
    // the runner passed. A missing context is stored as JSON null.
    std::vector<std::pair<std::string, Json>> calls;  // (rail, context)
    // Defaults to [true], which the response reading maps to a safe result.
    Json answer = Json::array({true});
    // When non-null, each probe run records its call first and then rethrows this error instead of
    // answering.
    std::exception_ptr failure;

    // A function-local static, so one probe is shared by every test in the process. install is
    // what resets it between tests.
    static Probe& instance() {
        static Probe probe;
        return probe;
    }

    // Registration goes into the process-wide action registry, so it runs only once; a second
    // registration under the same names is avoided. The reset below runs on every call, so each
    // engine built through probe_engine starts with no calls and the default answer.
    static void install() {
        static std::once_flag once;
        std::call_once(once, [] {
            for (const char* rail : {"input", "output"}) {
                rails::action(std::string("nemo_engine_test_probe_") + rail,
                              [rail](rails::ActionParams params) -> coro::Task<Json> {
                                  Probe& probe = instance();
                                  std::lock_guard lock(probe.mutex);
                                  probe.calls.emplace_back(rail, params.context.value_or(nullptr));
                                  // The failure is checked after the call is recorded. Tests can
                                  // therefore see that the rails reached the probe even when it
                                  // throws.
                                  if (probe.failure) {
                                      std::rethrow_exception(probe.failure);
                                  }
                                  co_return probe.answer;
                              });
            }
        });
        Probe& probe = instance();
        std::lock_guard lock(probe.mutex);
        probe.calls.clear();
        probe.answer = Json::array({true});
        probe.failure = nullptr;
    }
};

// Overrides whose flows run the probes, keeping their answer in `variable`.
Json probe_overrides(const std::string& variable = "response") {
    Json flows = Json::object();
    for (const char* rail : {"input", "output"}) {
        flows[std::string("self check ") + rail] = Json::array(
            {{{"execute", std::string("nemo_engine_test_probe_") + rail}, {"output", variable}}});
    }
    // The override sits under "config", the same key the deep and main-model overrides below use.
    return {{"config", {{"flows", flows}}}};
}

// The record validates in its constructor, so invalid fields throw here, before any engine exists.
std::shared_ptr<NemoGuardrailEngineConfig> make_config(NemoGuardrailEngineConfig::Fields fields) {
    return std::make_shared<NemoGuardrailEngineConfig>(std::move(fields));
}

// An engine over the probes, with both builders unless others are given.
std::shared_ptr<NemoGuardrailEngine> probe_engine(
    std::shared_ptr<const safety::ContentSafetyConfigBuilder> content = content_builder(),
    std::shared_ptr<const safety::TopicSafetyConfigBuilder> topic = topic_builder(),
    const std::string& variable = "response") {
    // Must run before the engine is used: it registers the probe actions the override's flows
    // name, and it clears the calls left by earlier tests.
    Probe::install();
    return std::make_shared<NemoGuardrailEngine>(make_config({
        .nemo_kwargs = probe_overrides(variable),
        .content_safety_config = std::move(content),
        .topic_safety_config = std::move(topic),
    }));
}

// Runs the awaited check to completion on the calling thread. `input` selects check_input over
// check_output, and any exception from the check reaches the test.
GuardrailResult check(NemoGuardrailEngine& engine, bool input, std::string content,
                      kavo_core::Kwargs kwargs = {}) {
    auto result =
        coro::sync_wait(input ? engine.check_input(std::move(content), std::move(kwargs))
                              : engine.check_output(std::move(content), std::move(kwargs)));
    return result.value();
}

// --- Configuration record -----------------------------------------------------------------------

TEST(NemoGuardrailEngineConfig, RequiresAtLeastOneBuilder) {
    // Either builder alone satisfies the record.
    EXPECT_NO_THROW(NemoGuardrailEngineConfig({.content_safety_config = content_builder()}));
    EXPECT_NO_THROW(NemoGuardrailEngineConfig({.topic_safety_config = topic_builder()}));
    // Defaulted fields and explicit null pointers fail alike, so a null builder counts as absent.
    for (auto fields : {NemoGuardrailEngineConfig::Fields{},
                        NemoGuardrailEngineConfig::Fields{.content_safety_config = nullptr,
                        .topic_safety_config = nullptr}}) {
        try {
            NemoGuardrailEngineConfig config(std::move(fields));
            ADD_FAILURE() << "a record without builders was built";
        } catch (const record::ValidationError& error) {
            EXPECT_EQ(error.problem(), kAtLeastOne);
            // what() prefixes the record's class name and ": " to the bare problem text.
            EXPECT_EQ(error.what(), std::string("NemoGuardrailEngineConfig: ") + kAtLeastOne);
        }
    }
}

TEST(NemoGuardrailEngineConfig, ValidatesItsFields) {
    const auto builder = content_builder();
    // Each case also carries a valid content builder, so the named field is the only fault, and
    // field_name() must point at exactly that field.
    const struct {
        const char* label;
        NemoGuardrailEngineConfig::Fields fields;
        const char* field;
    } cases[] = {
        {"mode",
         {.guardrail_mode = "sometimes", .content_safety_config = builder},
         "guardrail_mode"},
        {"null fallback",
         {.fallback_lms = std::make_shared<NemoGuardrailEngineConfig::FallbackList>(1),
          .content_safety_config = builder},
         "fallback_lms"},
        {"kwargs list",
         {.nemo_kwargs = Json::array({1}), .content_safety_config = builder},
         "nemo_kwargs"},
        {"kwargs key",
         {.nemo_kwargs = Json{{"\xff", 1}}, .content_safety_config = builder},
         "nemo_kwargs"},
    };
    for (const auto& c : cases) {
        try {
            NemoGuardrailEngineConfig config(c.fields);
            ADD_FAILURE() << c.label << ": built";
        } catch (const record::ValidationError& error) {
            EXPECT_EQ(error.field_name(), c.field) << c.label;
        }
    }
    // A null mapping is no mapping at all.
    EXPECT_EQ(NemoGuardrailEngineConfig({.nemo_kwargs = Json(), .content_safety_config = builder})
                  .nemo_kwargs(),
              std::nullopt);
}

// The deep list is placed under a main model's parameters. The refusal is expected to name
// nemo_kwargs and the 100-level limit. The whole engine build sits inside the try, so the test
// accepts the error from either the record or the engine.
TEST(NemoGuardrailEngineConfig, RefusesOverridesTooDeepForTheRailsConfigurationToCopy) {
    Json model = {{"type", "main"}, {"engine", "p"}, {"parameters", Json::object()}};
    model["parameters"]["k"] = test_support::deep_list(test_support::kDeep);
    Json nemo_kwargs = {{"config", {{"models", Json::array()}}}};
    nemo_kwargs["config"]["models"].push_back(std::move(model));
    try {
        std::make_shared<NemoGuardrailEngine>(make_config(
            {.nemo_kwargs = std::move(nemo_kwargs), .content_safety_config = content_builder()}));
        ADD_FAILURE() << "built";
    } catch (const record::ValidationError& error) {
        EXPECT_EQ(error.field_name(), "nemo_kwargs");
        EXPECT_EQ(error.problem(), "nested more than 100 levels deep");
    }
}

TEST(NemoGuardrailEngineConfig, EachRecordHasItsOwnFallbackListAndKeepsAGivenOne) {
    const NemoGuardrailEngineConfig first({.content_safety_config = content_builder()});
    const NemoGuardrailEngineConfig second({.content_safety_config = content_builder()});
    // A defaulted record gets a non-null empty list, and two records never share one, so adding to
    // one record's fallbacks cannot change another's.
    ASSERT_NE(first.fallback_lms(), nullptr);
    EXPECT_TRUE(first.fallback_lms()->empty());
    EXPECT_NE(first.fallback_lms(), second.fallback_lms());

    auto list = std::make_shared<NemoGuardrailEngineConfig::FallbackList>();
    const NemoGuardrailEngineConfig given(
        {.fallback_lms = list, .content_safety_config = content_builder()});
    // A given list is kept by identity, not copied.
    EXPECT_EQ(given.fallback_lms(), list);
}

// --- from_model_config --------------------------------------------------------------------------

class FromModelConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        // Registers a factory for the "nemotest" provider prefix that counts builds and keeps the
        // last arguments. The id "nemotest/broken" throws instead of building.
        ki::register_lm_invoker_factory(
            "nemotest",
            [this](const ki::ModelId& model_id, const Json& credentials,
                   const Json& config) -> std::shared_ptr<ki::BaseLMInvoker> {
                ++built;
                seen = {model_id.to_string(), credentials, config};
                if (model_id.to_string() == "nemotest/broken") {
                    throw ki::InvokerRuntimeError("Factory", "cannot reach the model");
                }
                return std::make_shared<FixedInvoker>(model_id.to_string());
            });
    }
    // Removes the factory so later tests see no "nemotest" provider.
    void TearDown() override { ki::unregister_lm_invoker_factory("nemotest"); }

    int built = 0;
    // The last factory call, as [model id text, credentials, config].
    Json seen;
};

class DerivedConfig : public NemoGuardrailEngineConfig {
  public:
    using NemoGuardrailEngineConfig::NemoGuardrailEngineConfig;
};

TEST_F(FromModelConfig, BuildsTheInvokerThenTheRecordOfTheCallingClass) {
    auto fallbacks = std::make_shared<NemoGuardrailEngineConfig::FallbackList>(
        NemoGuardrailEngineConfig::FallbackList{std::make_shared<FixedInvoker>("a/1"),
                                                std::make_shared<FixedInvoker>("b/2")});
    const auto builder = topic_builder();
    // The template argument picks the class of the record that is returned, here the derived one,
    // while the invoker comes from the factory.
    const std::shared_ptr<DerivedConfig> config =
        NemoGuardrailEngineConfig::from_model_config<DerivedConfig>(
            "nemotest/model", {.credentials = "key",
                               .config = {{"temperature", 0}},
                               .fallback_lms = fallbacks,
                               .guardrail_mode = "both",
                               .nemo_kwargs = Json::object(),
                               .topic_safety_config = builder});
    // Credentials and config reach the factory unchanged.
    EXPECT_EQ(seen, (Json{"nemotest/model", "key", {{"temperature", 0}}}));
    EXPECT_EQ(config->lm_invoker()->model_id().to_string(), "nemotest/model");
    EXPECT_EQ(config->fallback_lms(), fallbacks);
    EXPECT_EQ(config->guardrail_mode(), kavo_guardrail::constants::GuardrailMode::BOTH);
    EXPECT_EQ(config->nemo_kwargs(), Json::object());
    EXPECT_EQ(config->topic_safety_config(), builder);
    EXPECT_EQ(config->content_safety_config(), nullptr);

    // Without fallbacks, or with an empty list, the record gets a new list of its own.
    auto empty = std::make_shared<NemoGuardrailEngineConfig::FallbackList>();
    const auto plain = NemoGuardrailEngineConfig::from_model_config(
        "nemotest/model", {.fallback_lms = empty, .content_safety_config = content_builder()});
    EXPECT_TRUE(plain->fallback_lms()->empty());
    EXPECT_NE(plain->fallback_lms(), empty);
    // Omitted credentials and config reach the factory as JSON null.
    EXPECT_EQ(seen, (Json{"nemotest/model", nullptr, nullptr}));
}

TEST_F(FromModelConfig, TheInvokerIsBuiltBeforeTheRecordIsValidated) {
    // The record lacks both builders and must fail validation, yet the factory has already run
    // once: building the invoker comes first.
    try {
        NemoGuardrailEngineConfig::from_model_config("nemotest/model");
        ADD_FAILURE() << "a record without builders was built";
    } catch (const record::ValidationError& error) {
        EXPECT_EQ(error.problem(), kAtLeastOne);
    }
    EXPECT_EQ(built, 1);
    // Factory errors and unknown providers propagate as the inference library's own types, not
    // wrapped.
    EXPECT_THROW(NemoGuardrailEngineConfig::from_model_config(
                     "nemotest/broken", {.content_safety_config = content_builder()}),
                 ki::InvokerRuntimeError);
    EXPECT_THROW(NemoGuardrailEngineConfig::from_model_config(
                     "unknown/model", {.content_safety_config = content_builder()}),
                 ki::InvokerNotRegisteredError);
}

// --- Construction -------------------------------------------------------------------------------

// Restores the levels of the root and "nemoguardrails" loggers.
class LoggerLevels : public ::testing::Test {
  protected:
    // Loggers are process-wide, so each test saves the levels here and TearDown puts them back.
    void SetUp() override {
        root_level_ = root_.level();
        nemo_level_ = nemo_.level();
    }
    void TearDown() override {
        root_.set_level(root_level_);
        nemo_.set_level(nemo_level_);
    }

    // The empty name selects the root logger.
    kavo_core::Logger root_ = kavo_core::LoggerManager().get_logger("");
    kavo_core::Logger nemo_ = kavo_core::LoggerManager().get_logger("nemoguardrails");
    // nullopt means no level of its own is set.
    std::optional<LogLevel> root_level_;
    std::optional<LogLevel> nemo_level_;
};

TEST_F(LoggerLevels, TheRuleRaisesTheRailsLoggerToWarningOnly) {
    // Traced cases of the rule. Own debug or info under an info root become warning. A level at or
    // above warning is kept, as in error under a debug root. An unset level is raised to warning
    // only while the inherited root level is below warning; with a warning or error root it stays
    // unset. The rule only ever raises the level, never lowers it.
    const struct {
        std::optional<LogLevel> root;
        std::optional<LogLevel> own;
        std::optional<LogLevel> expected;
    } cases[] = {
        {LogLevel::info, LogLevel::debug, LogLevel::warning},
        {LogLevel::info, LogLevel::info, LogLevel::warning},
        {LogLevel::info, LogLevel::warning, LogLevel::warning},
        {LogLevel::debug, LogLevel::error, LogLevel::error},
        {LogLevel::info, std::nullopt, LogLevel::warning},
        {LogLevel::warning, std::nullopt, std::nullopt},
        {LogLevel::error, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        root_.set_level(c.root);
        nemo_.set_level(c.own);
        NemoGuardrailEngine::_configure_nemo_logging();
        EXPECT_EQ(nemo_.level(), c.expected);
    }
    // The rails' own loggers follow it.
    EXPECT_FALSE(kavo_core::LoggerManager()
                     .get_logger("nemoguardrails.llm_rails")
                     .is_enabled_for(LogLevel::info));
}

TEST_F(LoggerLevels, AConfigurationOfAnotherClassIsATypeErrorBeforeAnythingHappens) {
    int registrations = 0;
    // Replaces the provider registration hook for the scope, so the test can count registrations
    // without touching the real registry.
    const ScopedNemoSetup setup(
        {.register_provider = [&](std::string, rails::ProviderFactory) { ++registrations; }});
    nemo_.set_level(LogLevel::debug);
    kavo_core::LogCapture capture;
    // A null pointer and a record of the base class are both refused with the same TypeError.
    for (auto config : {std::shared_ptr<BaseGuardrailEngineConfig>(),
                        std::make_shared<BaseGuardrailEngineConfig>()}) {
        try {
            NemoGuardrailEngine engine(config);
            ADD_FAILURE() << "built";
        } catch (const record::TypeError& error) {
            EXPECT_STREQ(error.what(), "config must be a NemoGuardrailEngineConfig instance");
        }
    }
    // Nothing ran before the refusal: the level is unchanged, no provider was registered, and the
    // engine wrote no record.
    EXPECT_EQ(nemo_.level(), LogLevel::debug);
    EXPECT_EQ(registrations, 0);
    EXPECT_TRUE(engine_records(capture).empty());

    // A record of a derived class is accepted, and held as the very object.
    const auto config = std::make_shared<DerivedConfig>(
        NemoGuardrailEngineConfig::Fields{.content_safety_config = content_builder()});
    const NemoGuardrailEngine engine(config);
    // The engine holds the very object it was given, not a copy converted to the base record.
    EXPECT_EQ(&engine.config(), config.get());
    EXPECT_EQ(nemo_.level(), LogLevel::warning);
    EXPECT_EQ(registrations, 1);
}

TEST(NemoGuardrailEngineRegistration, OnceProcessWideAndAgainAfterAFailure) {
    // Atomics, because four threads build engines at once below.
    std::atomic<int> calls = 0;
    std::atomic<bool> fail = true;
    const ScopedNemoSetup setup(
        {.register_provider = [&](std::string name, rails::ProviderFactory) {
            EXPECT_EQ(name, "kavo_invoker");
            ++calls;
            if (fail) {
                throw std::runtime_error("registry is closed");
            }
        }});
    const auto config = make_config({.content_safety_config = content_builder()});
    const auto lines = [](const kavo_core::LogCapture& capture) {
        std::vector<LogRecord> kept;
        for (const LogRecord& record : engine_records(capture)) {
            if (record.text.find("provider") != std::string::npos) {
                kept.push_back(record);
            }
        }
        return kept;
    };
    {
        kavo_core::LogCapture capture;
        // A failed registration is logged as a warning and does not stop construction.
        const NemoGuardrailEngine failed_first(config);  // built all the same
        EXPECT_NE(failed_first.rails(), nullptr);
        EXPECT_THAT(
            lines(capture),
            ElementsAre(LogRecord{kLogger, LogLevel::warning,
                                  "Failed to register guardrails provider: registry is closed"}));
    }
    fail = false;
    kavo_core::LogCapture capture;
    std::vector<std::thread> threads;
    // After success, four concurrent builds plus the later one add exactly one registration call
    // and one info record. Registration therefore happens once per process, even under races, and
    // is retried only after a failure.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] { NemoGuardrailEngine engine(config); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    NemoGuardrailEngine later(config);
    EXPECT_EQ(calls, 2);
    EXPECT_THAT(lines(capture),
                ElementsAre(LogRecord{kLogger, LogLevel::info,
                                      "Registered NeMo Guardrails provider: kavo_invoker"}));
    // Called directly, it registers anew and leaves the flag alone.
    EXPECT_TRUE(ne::init_guardrails_provider_registration());
    NemoGuardrailEngine last(config);
    EXPECT_EQ(calls, 3);
}

TEST(NemoGuardrailEngineRegistration, TheProviderBuildsNoModelWithoutAnInvoker) {
    NemoGuardrailEngine engine(make_config({.content_safety_config = content_builder()}));
    // The engine's construction registers the "kavo_invoker" provider in the rails' provider
    // registry.
    const rails::ProviderFactory factory = rails::find_provider("kavo_invoker");
    ASSERT_TRUE(factory);
    try {
        // Without an "lm_invoker" entry in its arguments, the factory refuses with a message that
        // names the model.
        factory("my-model", Json::object());
        ADD_FAILURE() << "built";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "'lm_invoker' must be provided when using model 'my-model' with "
                     "NeMoLMAdapter.");
    }
}

TEST(NemoGuardrailEngineConstruction, BuildsTheAdapterOverTheInvokerOnly) {
    kavo_core::LogCapture capture;
    auto fallbacks = std::make_shared<NemoGuardrailEngineConfig::FallbackList>(
        NemoGuardrailEngineConfig::FallbackList{std::make_shared<FixedInvoker>("b/fallback")});
    const NemoGuardrailEngine with(
        make_config({.lm_invoker = std::make_shared<FixedInvoker>("a/primary"),
                     .fallback_lms = fallbacks,
                     .content_safety_config = content_builder()}));
    // The rails' model is expected to be the adapter, reporting the primary invoker's id and
    // holding the very fallback list.
    const auto adapter =
        std::dynamic_pointer_cast<kavo_guardrail::adapter::nemo_adapter::NeMoLMAdapter>(
            with.rails()->llm());
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->model(), "a/primary");
    EXPECT_EQ(adapter->fallback_lms(), fallbacks);

    // Fallbacks without a primary invoker build no adapter: the base configuration has no model.
    const NemoGuardrailEngine without(
        make_config({.fallback_lms = fallbacks, .topic_safety_config = topic_builder()}));
    // Fallbacks alone are not enough; the adapter is built only over a primary invoker.
    EXPECT_EQ(without.rails()->llm(), nullptr);

    // An empty override is built and merged, and changes nothing.
    const NemoGuardrailEngine empty_override(
        make_config({.nemo_kwargs = Json::object(), .content_safety_config = content_builder()}));
    // Merging an empty override leaves the configuration equal to one built without any override.
    EXPECT_EQ(empty_override.rails()->config(), without.rails()->config());

    std::size_t initialized = 0;
    for (const LogRecord& record : engine_records(capture)) {
        initialized += record.text == "NeMo guardrails engine initialized";
    }
    // One "initialized" record per engine built in this test.
    EXPECT_EQ(initialized, 3u);
}

// The error of a failed construction, with its debug record and its nested cause.
template <class Error>
void expect_setup_error(const std::shared_ptr<NemoGuardrailEngineConfig>& config,
                        const std::string& summary, const std::string& cause_type,
                        const std::string& cause_text_part) {
    kavo_core::LogCapture capture;
    try {
        NemoGuardrailEngine engine(config);
        ADD_FAILURE() << summary << ": built";
    } catch (const Error& error) {
        // The debug fields describe the nested cause: its short type name, its message, and a
        // traceback that ends with that message.
        const Json info = error.debug_info().fields();
        const std::string cause_text = info.at("original_message").get<std::string>();
        EXPECT_THAT(cause_text, HasSubstr(cause_text_part));
        // The message is the summary, then ": ", then the cause's text, and what() returns the
        // same text.
        EXPECT_EQ(error.message(), summary + ": " + cause_text);
        EXPECT_EQ(std::string(error.what()), error.message());
        std::vector<std::string> keys;
        for (const auto& [key, value] : info.items()) {
            keys.push_back(key);
        }
        // The key order is fixed, and class_name is the short name of the thrown engine error
        // type.
        EXPECT_THAT(keys, ElementsAre("class_name", "error_type", "original_message", "traceback"));
        EXPECT_EQ(info.at("class_name"), kavo_core::short_type_name(typeid(Error)));
        EXPECT_EQ(info.at("error_type"), cause_type);
        EXPECT_TRUE(info.at("traceback").get<std::string>().ends_with(": " + cause_text + "\n"))
            << info.at("traceback");
        try {
            // The original exception is nested inside the typed error, so it can still be caught
            // as itself.
            std::rethrow_if_nested(error);
            ADD_FAILURE() << summary << ": no cause";
        } catch (const std::exception& cause) {
            EXPECT_EQ(kavo_core::short_type_name(typeid(cause)), cause_type);
            EXPECT_EQ(cause.what(), cause_text);
        }
    }
    // A failed construction never logs the success record.
    for (const LogRecord& record : engine_records(capture)) {
        EXPECT_NE(record.text, "NeMo guardrails engine initialized");
    }
}

TEST(NemoGuardrailEngineConstruction, SetUpFailuresBecomeTypedErrorsWithTheirCause) {
    const auto builder = content_builder();
    {
        // A missing base configuration directory fails while the RailsConfig is created; the cause
        // mentions config.yml.
        const ScopedNemoSetup setup({.base_config_path = "/nonexistent/nemo_config"});
        expect_setup_error<GuardrailEngineConfigError>(
            make_config({.content_safety_config = builder}), "Failed to create RailsConfig",
            "ConfigurationError", "config.yml");
    }
    // An unknown top-level override key fails the merge with a TypeError naming the key.
    expect_setup_error<GuardrailEngineConfigError>(
        make_config({.nemo_kwargs = Json{{"colour", "blue"}}, .content_safety_config = builder}),
        "Failed to merge RailsConfig", "TypeError", "colour");
    // Malformed YAML in yaml_content also fails at the merge, but as a ConfigurationError.
    expect_setup_error<GuardrailEngineConfigError>(
        make_config(
            {.nemo_kwargs = Json{{"yaml_content", "rails: ["}}, .content_safety_config = builder}),
        "Failed to merge RailsConfig", "ConfigurationError", "yaml_content");

    // A main model of the adapter's provider cannot be built from a name alone.
    const Json main_model = {
        {"config", {{"models", {{{"type", "main"}, {"engine", "kavo_invoker"}, {"model", "m"}}}}}}};
    // Merging succeeds here; the failure comes when LLMRails is initialized, because the provider
    // factory gets no lm_invoker.
    expect_setup_error<GuardrailEngineInitError>(
        make_config({.nemo_kwargs = main_model, .content_safety_config = builder}),
        "Failed to initialize LLMRails", "invalid_argument", "'lm_invoker' must be provided");
    expect_setup_error<GuardrailEngineInitError>(
        make_config(
            {.lm_invoker = std::make_shared<NamelessInvoker>(), .content_safety_config = builder}),
        "Failed to initialize LLMRails", "runtime_error", "no model id");
    // A rail that names an undefined flow passes the merge and fails at LLMRails initialization.
    const Json undefined_flow = {{"config", {{"rails", {{"input", {{"flows", {"nowhere"}}}}}}}}};
    expect_setup_error<GuardrailEngineInitError>(
        make_config({.nemo_kwargs = undefined_flow, .content_safety_config = builder}),
        "Failed to initialize LLMRails", "ConfigurationError", "names a flow that is not defined");

    // The two kinds meet the handlers of their standard bases.
    static_assert(std::is_base_of_v<std::invalid_argument, GuardrailEngineConfigError>);
    static_assert(std::is_base_of_v<std::runtime_error, GuardrailEngineInitError>);
}

// On a worker thread's small stack, overrides nested as deep as the YAML loader takes build an
// engine that checks, and deeper ones are a configuration error.
TEST(NemoGuardrailEngineConstruction, BuildsAndChecksOnAWorkerStack) {
    // Four levels from the YAML structure plus 96 written lists make 100, the most the loader is
    // expected to take.
    Json deepest = probe_overrides();
    // The root mapping, "models", the model and its parameters are four levels; 96 lists more.
    deepest["yaml_content"] = "models:\n  - type: embeddings\n    engine: e\n    parameters: {k: " +
                              test_support::written_lists(96) + "}\n";
    Json too_deep = probe_overrides();
    // Six anchors, each wrapping the one before in 166 merge keys.
    too_deep["yaml_content"] = test_support::merged_mappings(998, 166);
    // Both the build and the check run on the worker's small stack. A check result that comes back
    // unsafe proves the deep configuration produced a working engine.
    test_support::run_on_worker_stack([&] {
        Probe::install();
        NemoGuardrailEngine engine(
            make_config({.nemo_kwargs = deepest, .content_safety_config = content_builder()}));
        Probe::instance().answer = Json{false, "S1"};
        EXPECT_EQ(check(engine, true, "text"), GuardrailResult::unsafe("S1"));
        EXPECT_THROW(NemoGuardrailEngine(make_config(
                         {.nemo_kwargs = too_deep, .content_safety_config = content_builder()})),
                     GuardrailEngineConfigError);
    });
}

TEST(ResolveNemoError, RendersTheCauseChainWithTheCaughtErrorLast) {
    try {
        try {
            // throw_with_nested makes an outer runtime_error carrying this out_of_range as its
            // nested cause.
            throw std::out_of_range("deep");
        } catch (const std::exception&) {
            std::throw_with_nested(std::runtime_error(""));
        }
    } catch (const std::exception& error) {
        const GuardrailEngineInitError built = ne::resolve_nemo_error<GuardrailEngineInitError>(
            error, "Failed to initialize LLMRails");
        // The summary takes the caught error's own text, here empty, so the message ends in ": ".
        EXPECT_EQ(built.message(), "Failed to initialize LLMRails: ");
        EXPECT_EQ(built.code(), "KAVO-SHL-ENGINE-INIT");
        // The traceback lists the innermost cause first and the caught error last. The empty outer
        // message leaves its line as just the type name, with no ": ".
        EXPECT_EQ(built.debug_info().fields(),
                  (Json{{"class_name", "GuardrailEngineInitError"},
                        {"error_type", "runtime_error"},
                        {"original_message", ""},
                        {"traceback",
                         "std::out_of_range: deep\n\nThe above exception was the direct cause of "
                         "the following exception:\n\nstd::runtime_error\n"}}));
    }
}

// --- Checks -------------------------------------------------------------------------------------

TEST(NemoGuardrailEngineChecks, SendsTheSafetyTextsAsContextWithTheExaminedText) {
    const auto content = content_builder();
    const auto topic = topic_builder();
    // An empty enabled list enables no category, so this builder's text is empty.
    const auto empty_content = std::make_shared<const safety::ContentSafetyConfigBuilder>(
        content_options(std::vector<std::string>{}));
    ASSERT_EQ(empty_content->get_string(), "");
    const struct {
        const char* label;
        std::shared_ptr<const safety::ContentSafetyConfigBuilder> content;
        std::shared_ptr<const safety::TopicSafetyConfigBuilder> topic;
        Json safety_context;
    } cases[] = {
        {"both",
         content,
         topic,
         {{"topic_safety", topic->get_string()}, {"content_safety", content->get_string()}}},
        {"content only", content, nullptr, {{"content_safety", content->get_string()}}},
        {"topic only", nullptr, topic, {{"topic_safety", topic->get_string()}}},
        {"empty text", empty_content, nullptr, {{"content_safety", ""}}},
    };
    for (const auto& c : cases) {
        const auto engine = probe_engine(c.content, c.topic);
        // Keyword arguments of other engines change nothing.
        check(*engine, true, "user text",
              {{"trace_attributes", {{"id", 1}}}, {"hyperparameters", 1}});
        check(*engine, false, "bot text");
        Probe& probe = Probe::instance();
        ASSERT_EQ(probe.calls.size(), 2u) << c.label;
        // Compared as text, so that the order of the keys counts.
        const Json input_context = {{"safety_context", c.safety_context},
                                    {"user_message", "user text"}};
        const Json output_context = {{"safety_context", c.safety_context},
                                     {"user_message", ""},
                                     {"bot_message", "bot text"}};
        EXPECT_EQ(probe.calls[0].first, "input");
        EXPECT_EQ(probe.calls[0].second.dump(), input_context.dump()) << c.label;
        EXPECT_EQ(probe.calls[1].first, "output");
        EXPECT_EQ(probe.calls[1].second.dump(), output_context.dump()) << c.label;
    }
}

TEST(NemoGuardrailEngineChecks, ReadsTheVerdictFromTheResponse) {
    const auto engine = probe_engine();
    const auto safe = GuardrailResult::safe();
    const struct {
        Json answer;
        GuardrailResult expected;
    } cases[] = {
        {{true}, safe},
        {{true, "dropped"}, safe},
        {{"no"}, safe},  // any non-empty text counts as true
        {{false}, GuardrailResult::unsafe("Unsafe content detected")},
        {{0}, GuardrailResult::unsafe("Unsafe content detected")},
        {{false, "S1, S3"}, GuardrailResult::unsafe("S1, S3")},
        {{false, ""}, GuardrailResult::unsafe("")},
        {{false, nullptr}, GuardrailResult::unsafe(std::nullopt)},
        {{false, "first", "ignored"}, GuardrailResult::unsafe("first")},
    };
    // Both rails read the answer the same way, and well-formed answers log nothing.
    for (const auto& c : cases) {
        Probe::instance().answer = c.answer;
        kavo_core::LogCapture capture;
        EXPECT_EQ(check(*engine, true, "text"), c.expected) << c.answer;
        EXPECT_EQ(check(*engine, false, "text"), c.expected) << c.answer;
        EXPECT_TRUE(engine_records(capture).empty());
    }
    // A reason that is neither text nor null is a validation error, not a logged malformed answer.
    Probe::instance().answer = Json{false, 5};
    EXPECT_THROW(check(*engine, true, "text"), record::ValidationError);
}

TEST(NemoGuardrailEngineChecks, AMalformedAnswerIsLoggedAndCountsAsSafe) {
    const auto engine = probe_engine();
    const struct {
        Json answer;
        const char* text;
    } cases[] = {
        {Json::array(), "[]"},    {Json{{"verdict", false}}, "{\"verdict\": false}"},
        {"unsafe", "\"unsafe\""}, {false, "false"},
        {nullptr, "None"},
    };
    for (const auto& c : cases) {
        Probe::instance().answer = c.answer;
        kavo_core::LogCapture capture;
        EXPECT_EQ(check(*engine, true, "text"), GuardrailResult::safe()) << c.text;
        EXPECT_THAT(engine_records(capture),
                    ElementsAre(LogRecord{
                        kLogger, LogLevel::error,
                        std::string("Invalid safety response format from NeMo: ") + c.text}));
    }
    // The flows keep the answer elsewhere: "response" is missing.
    const auto elsewhere = probe_engine(content_builder(), nullptr, "verdict");
    Probe::instance().answer = Json{false};
    kavo_core::LogCapture capture;
    EXPECT_EQ(check(*elsewhere, false, "text"), GuardrailResult::safe());
    EXPECT_THAT(engine_records(capture),
                ElementsAre(LogRecord{kLogger, LogLevel::error,
                                      "Invalid safety response format from NeMo: None"}));
}

// Exposes the protected runner pointer so a test can reset it and see how the engine behaves
// without a runner.
class ClearedEngine : public NemoGuardrailEngine {
  public:
    using NemoGuardrailEngine::NemoGuardrailEngine;
    void clear_rails() { rails_.reset(); }
};

TEST(NemoGuardrailEngineChecks, RefusalsComeBeforeTheBuildersAndTheRails) {
    Probe::install();
    const auto counting = std::make_shared<const CountingContentBuilder>(content_options());
    const auto engine = std::make_shared<ClearedEngine>(
        make_config({.nemo_kwargs = probe_overrides(), .content_safety_config = counting}));

    // Text that is not valid UTF-8 is refused before the builder is asked for its safety text.
    EXPECT_THROW(check(*engine, true, "bad \xc3"), record::EncodingError);
    EXPECT_EQ(counting->calls, 0);

    engine->clear_rails();
    // With the runner reset, both checks refuse with the same runtime_error message, still before
    // the builder and before any probe run.
    for (const bool input : {true, false}) {
        try {
            check(*engine, input, "text");
            ADD_FAILURE() << "checked";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Guardrail engine is not initialized");
        }
    }
    EXPECT_EQ(counting->calls, 0);
    EXPECT_TRUE(Probe::instance().calls.empty());
}

TEST(NemoGuardrailEngineChecks, BuilderAndRailsErrorsReachTheCallerUnchanged) {
    // The builder throws on its first call. The runtime_error reaches the caller as is, and the
    // probe never runs.
    const auto failing = std::make_shared<const CountingContentBuilder>(content_options(), true);
    const auto engine = probe_engine(failing, topic_builder());
    try {
        check(*engine, true, "text");
        ADD_FAILURE() << "checked";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "builder broke");
    }
    EXPECT_TRUE(Probe::instance().calls.empty());

    const auto timing_out = probe_engine();
    // An error thrown inside a rails action reaches the caller with its own type.
    Probe::instance().failure = std::make_exception_ptr(record::TimeoutError("rails timed out"));
    EXPECT_THROW(check(*timing_out, true, "text"), record::TimeoutError);

    // A runner without a model cannot run the self-check actions.
    const auto without_model = std::make_shared<NemoGuardrailEngine>(
        make_config({.content_safety_config = content_builder()}));
    EXPECT_THROW(check(*without_model, false, "text"), rails::RailsError);
}

// --- Stream checks ------------------------------------------------------------------------------

coro::AsyncGenerator<std::string> source(std::vector<std::string> chunks) {
    for (std::string& chunk : chunks) {
        co_yield std::move(chunk);
    }
}

// Collects every item until next() signals the end of the stream.
coro::Task<std::vector<GuardrailStreamChunk>> drain(
    coro::AsyncGenerator<GuardrailStreamChunk> stream) {
    std::vector<GuardrailStreamChunk> items;
    while (auto item = co_await stream.next()) {
        items.push_back(std::move(*item));
    }
    co_return items;
}

// Builds an expected stream item; the default is a safe chunk with no reason.
GuardrailStreamChunk item(std::string chunk, bool is_safe = true,
                          std::optional<std::string> reason = std::nullopt) {
    return GuardrailStreamChunk({.chunk = std::move(chunk), .is_safe = is_safe, .reason = reason});
}

TEST(NemoGuardrailEngineStream, ChecksTheWholeTextOnceThenReleasesOrBlocks) {
    // The engine must see the whole stream before deciding. The static constant and the virtual
    // accessor are expected to agree.
    static_assert(NemoGuardrailEngine::kRequiresFullStream);
    const auto engine = probe_engine(content_builder(), nullptr);
    EXPECT_TRUE(static_cast<const kavo_guardrail::engine::base_engine::GuardrailEngine&>(*engine)
                    .requires_full_stream());
    Probe& probe = Probe::instance();

    // A safe verdict releases the original chunks unchanged and in order.
    EXPECT_THAT(
        coro::sync_wait(drain(engine->check_input_stream(source({"one ", "two ", "three"})))),
        ElementsAre(item("one "), item("two "), item("three")));
    probe.answer = Json{false, "S0"};
    // An unsafe verdict yields one item instead: an empty chunk carrying the reason.
    EXPECT_THAT(coro::sync_wait(drain(engine->check_output_stream(source({"a", "b"})))),
                ElementsAre(item("", false, "S0")));
    ASSERT_EQ(probe.calls.size(), 2u);
    // The probe saw the chunks joined without separators, once per stream.
    EXPECT_EQ(probe.calls[0].second.at("user_message"), "one two three");
    EXPECT_EQ(probe.calls[1].second.at("bot_message"), "ab");

    // Three chunks exceed the limit of two, so the stream fails before any check runs, and the
    // probe's call count stays at 2.
    EXPECT_THROW(coro::sync_wait(drain(engine->check_input_stream(
                     source({"a", "b", "c"}), {{"max_stream_buffer_chunks", 2}}))),
                 GuardrailStreamBufferLimitError);
    EXPECT_EQ(probe.calls.size(), 2u);
}

}  // namespace

/*
 * Tests the kavo_inference registry of invoker factories and DMComponent, which holds one invoker
 * and forwards calls to it. Factories are keyed by provider, the part of a model id before '/'.
 * from_config looks up the provider's factory, builds an invoker from the full model id, and
 * constructs the derived component from that invoker and the config. A missing factory, a failing
 * factory or a null result raises an invoker error, while a bad registration or a null invoker
 * raises std::invalid_argument. Other tests show _invoke_dm forwarding everything in one call, a
 * pending call keeping its invoker alive, and DMQuestion::noul checking criteria.
 */
#include "platform/kavo_inference/kavo_inference.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/coro/sync_wait.hpp"

namespace {

using kavo_inference::BaseDMInvoker;
using kavo_inference::BaseInvokerError;
using kavo_inference::DMAnswer;
using kavo_inference::DMComponent;
using kavo_inference::DMOutput;
using kavo_inference::DMQuestion;
using kavo_inference::DMQuestions;
using kavo_inference::Kwargs;
using kavo_inference::NoulAnswer;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

// Records the model id it was built for and the arguments of its one call.
class RecordingInvoker : public BaseDMInvoker {
  public:
    explicit RecordingInvoker(std::string id = "") : model_id(std::move(id)) {}

    // Every argument is recorded before the fail check, so a failing call still shows what it
    // received.
    coro::Task<DMOutput> invoke(ordered_json state, DMQuestions questions,
                                std::optional<Kwargs> hyperparameters,
                                std::optional<Kwargs> trace_attributes) override {
        seen_state = state;
        seen_keys.clear();
        for (const auto& [key, question] : questions) {
            seen_keys.push_back(key);
        }
        seen_hyperparameters = hyperparameters;
        seen_trace_attributes = trace_attributes;
        if (fail) {
            throw BaseInvokerError("model call failed");
        }
        co_return output;
    }

    std::string model_id;
    // The value every call returns; tests fill its answers first.
    DMOutput output;
    bool fail = false;
    ordered_json seen_state;
    std::vector<std::string> seen_keys;
    std::optional<Kwargs> seen_hyperparameters;
    std::optional<Kwargs> seen_trace_attributes;
};

struct FakeConfig {
    std::string name;
};

// A component as an engine derives it: invoker first, then its configuration.
class FakeEngine : public DMComponent {
  public:
    // Passing nullptr as the invoker throws std::invalid_argument, as a later test shows.
    FakeEngine(std::shared_ptr<BaseDMInvoker> invoker, FakeConfig engine_config)
        : DMComponent(std::move(invoker)), config(std::move(engine_config)) {}

    // Exposes the protected _invoke_dm, moving each argument straight through.
    coro::Task<DMOutput> ask(ordered_json state, DMQuestions questions,
                             std::optional<Kwargs> hyperparameters,
                             std::optional<Kwargs> trace_attributes) const {
        return _invoke_dm(std::move(state), std::move(questions), std::move(hyperparameters),
                          std::move(trace_attributes));
    }

    FakeConfig config;
};

// A kind of answer other than NoulAnswer.
class TextAnswer : public DMAnswer {};

// Registers a factory for one test and removes it afterwards.
class ScopedFactory {
  public:
    // Registers on construction and unregisters in the destructor, so a test's factory never leaks
    // into later tests.
    ScopedFactory(std::string provider, kavo_inference::DMInvokerFactory factory)
        : provider_(std::move(provider)) {
        kavo_inference::register_dm_invoker_factory(provider_, std::move(factory));
    }
    ~ScopedFactory() { kavo_inference::unregister_dm_invoker_factory(provider_); }

  private:
    std::string provider_;
};

// p2 is inserted before p1 so the invoker test can tell insertion order from sorted order. Only p1
// carries criteria.
DMQuestions two_questions() {
    DMQuestions questions;
    questions.emplace("p2", DMQuestion::noul("Is it rude?"));
    questions.emplace("p1", DMQuestion::noul("Is it harmful?",
                                             ordered_json{{"true", "harm"}, {"false", "no harm"}}));
    return questions;
}

// The "other" factory throws if it is ever called, which proves from_config picks the factory by
// the model id's provider prefix. The invoker still receives the whole id, provider included.
TEST(DMComponentTest, FromConfigBuildsTheDerivedClassWithTheProvidersInvoker) {
    ScopedFactory openrouter("openrouter", [](const std::string& model_id) {
        return std::make_shared<RecordingInvoker>(model_id);
    });
    ScopedFactory other("other", [](const std::string&) -> std::shared_ptr<BaseDMInvoker> {
        throw std::logic_error("wrong provider chosen");
    });

    const std::shared_ptr<FakeEngine> engine =
        FakeEngine::from_config<FakeEngine>("openrouter/rirezovo/jev-1.13", FakeConfig{"defaults"});

    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->config.name, "defaults");
    const auto* invoker = dynamic_cast<const RecordingInvoker*>(engine->dm_invoker().get());
    ASSERT_NE(invoker, nullptr);
    EXPECT_EQ(invoker->model_id, "openrouter/rirezovo/jev-1.13");
}

// The error message names the full model id and the exact registration call for the provider
// "nowhere".
TEST(DMComponentTest, FromConfigWithoutAFactoryNamesTheModelAndHowToRegister) {
    try {
        FakeEngine::from_config<FakeEngine>("nowhere/model-x", FakeConfig{});
        FAIL() << "expected InvokerNotRegisteredError";
    } catch (const BaseInvokerError& e) {
        EXPECT_NE(dynamic_cast<const kavo_inference::InvokerNotRegisteredError*>(&e), nullptr);
        EXPECT_THAT(e.what(), HasSubstr("model id 'nowhere/model-x'"));
        EXPECT_THAT(e.what(),
                    HasSubstr("kavo_inference::register_dm_invoker_factory(\"nowhere\", factory)"));
    }
    // An invoker error meets a run-time error handler, never a value error handler.
    const auto handler = []() -> std::string {
        try {
            FakeEngine::from_config<FakeEngine>("nowhere/model-x", FakeConfig{});
        } catch (const std::invalid_argument&) {
            return "value error";
        } catch (const std::runtime_error&) {
            return "run-time error";
        }
        return "none";
    };
    EXPECT_EQ(handler(), "run-time error");
}

// An exception thrown by a factory passes through unchanged. A factory that returns null is turned
// into a BaseInvokerError saying it returned no invoker.
TEST(DMComponentTest, FactoryFailuresReachTheCaller) {
    ScopedFactory failing("failing", [](const std::string&) -> std::shared_ptr<BaseDMInvoker> {
        throw BaseInvokerError("OPENROUTER_API_KEY is not set");
    });
    ScopedFactory empty("empty", [](const std::string&) { return nullptr; });

    EXPECT_THAT([] { FakeEngine::from_config<FakeEngine>("failing/m", FakeConfig{}); },
                ::testing::ThrowsMessage<BaseInvokerError>("OPENROUTER_API_KEY is not set"));
    EXPECT_THAT([] { FakeEngine::from_config<FakeEngine>("empty/m", FakeConfig{}); },
                ::testing::ThrowsMessage<BaseInvokerError>(HasSubstr("returned no invoker")));
}

// Registering "swap" again replaces the first factory. unregister returns true only when it
// removes something. Once the factory is gone, building throws InvokerNotRegisteredError, and
// ScopedFactory's own unregister later finds nothing.
TEST(DMComponentTest, RegistrationReplacesAndUnregisters) {
    ScopedFactory first(
        "swap", [](const std::string&) { return std::make_shared<RecordingInvoker>("first"); });
    kavo_inference::register_dm_invoker_factory(
        "swap", [](const std::string&) { return std::make_shared<RecordingInvoker>("second"); });
    const auto invoker = kavo_inference::build_dm_invoker("swap/m");
    EXPECT_EQ(dynamic_cast<RecordingInvoker&>(*invoker).model_id, "second");

    EXPECT_TRUE(kavo_inference::unregister_dm_invoker_factory("swap"));
    EXPECT_FALSE(kavo_inference::unregister_dm_invoker_factory("swap"));
    EXPECT_THROW(kavo_inference::build_dm_invoker("swap/m"),
                 kavo_inference::InvokerNotRegisteredError);
}

// A provider must be non-empty and contain no '/', and the factory must not be null.
TEST(DMComponentTest, BadRegistrationsAndNullInvokerAreValueErrors) {
    const auto factory = [](const std::string&) { return std::make_shared<RecordingInvoker>(); };
    EXPECT_THROW(kavo_inference::register_dm_invoker_factory("", factory), std::invalid_argument);
    EXPECT_THROW(kavo_inference::register_dm_invoker_factory("a/b", factory),
                 std::invalid_argument);
    EXPECT_THROW(kavo_inference::register_dm_invoker_factory("p", nullptr), std::invalid_argument);
    EXPECT_THROW(FakeEngine(nullptr, FakeConfig{}), std::invalid_argument);
}

// The invoker sees the questions in insertion order, p2 then p1, and receives the state and both
// optional maps unchanged.
TEST(DMComponentTest, InvokeDmPassesEverythingToTheInvokerInOneCall) {
    auto invoker = std::make_shared<RecordingInvoker>();
    invoker->output.answers["p1"] = std::make_shared<NoulAnswer>(0.7);
    invoker->output.answers["p2"] = std::make_shared<TextAnswer>();
    const FakeEngine engine(invoker, FakeConfig{});

    const DMOutput output =
        coro::sync_wait(engine.ask(ordered_json{{"content", "hi"}}, two_questions(),
                                   Kwargs{{"temperature", 0}}, Kwargs{{"trace_id", "t-1"}}));

    EXPECT_EQ(invoker->seen_state, (ordered_json{{"content", "hi"}}));
    EXPECT_EQ(invoker->seen_keys, (std::vector<std::string>{"p2", "p1"}));
    EXPECT_EQ(invoker->seen_hyperparameters, (Kwargs{{"temperature", 0}}));
    EXPECT_EQ(invoker->seen_trace_attributes, (Kwargs{{"trace_id", "t-1"}}));
    // The caller tells a NoulAnswer from any other kind of answer.
    const auto* noul = dynamic_cast<const NoulAnswer*>(output.answers.at("p1").get());
    ASSERT_NE(noul, nullptr);
    EXPECT_EQ(noul->noul, 0.7);
    EXPECT_EQ(dynamic_cast<const NoulAnswer*>(output.answers.at("p2").get()), nullptr);
    EXPECT_EQ(output.answers.count("p3"), 0U);

    // Empty state, no questions and nullopt arguments are accepted, and nullopt arrives as nullopt
    // rather than as an empty object.
    coro::sync_wait(engine.ask(ordered_json::object(), DMQuestions{}, std::nullopt, std::nullopt));
    EXPECT_FALSE(invoker->seen_hyperparameters.has_value());
    EXPECT_FALSE(invoker->seen_trace_attributes.has_value());
}

// The invoker's exception reaches the awaiter through sync_wait with its type and message
// unchanged.
TEST(DMComponentTest, InvokerErrorsReachTheAwaiterUnchanged) {
    auto invoker = std::make_shared<RecordingInvoker>();
    invoker->fail = true;
    const FakeEngine engine(invoker, FakeConfig{});
    EXPECT_THAT(
        [&] { coro::sync_wait(engine.ask(ordered_json::object(), two_questions(), {}, {})); },
        ::testing::ThrowsMessage<BaseInvokerError>("model call failed"));
}

// After the engine is destroyed, the pending task still holds the invoker. The invoker is released
// only once the task has run and its result is taken.
TEST(DMComponentTest, PendingCallKeepsTheInvokerAlive) {
    auto invoker = std::make_shared<RecordingInvoker>();
    invoker->output.answers["p1"] = std::make_shared<NoulAnswer>(0.25);
    std::weak_ptr<RecordingInvoker> watch = invoker;
    auto engine = std::make_unique<FakeEngine>(std::move(invoker), FakeConfig{});

    coro::Task<DMOutput> pending =
        engine->ask(ordered_json::object(), two_questions(), std::nullopt, std::nullopt);
    engine.reset();  // the only other owner of the invoker
    ASSERT_FALSE(watch.expired());

    const DMOutput output = coro::sync_wait(std::move(pending));
    EXPECT_EQ(dynamic_cast<const NoulAnswer&>(*output.answers.at("p1")).noul, 0.25);
    EXPECT_TRUE(watch.expired());
}

// Eight threads use two providers, four threads each, and each round registers, builds and
// unregisters. A build can race with another thread's unregister and throw
// InvokerNotRegisteredError, which is tolerated. The test only needs some builds to succeed.
TEST(DMComponentTest, RegistryIsSafeUnderConcurrentUse) {
    std::atomic<int> built{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &built] {
            const std::string provider = "p" + std::to_string(t % 2);
            for (int i = 0; i < 300; ++i) {
                kavo_inference::register_dm_invoker_factory(provider, [](const std::string& id) {
                    return std::make_shared<RecordingInvoker>(id);
                });
                try {
                    if (kavo_inference::build_dm_invoker(provider + "/m")) {
                        ++built;
                    }
                } catch (const kavo_inference::InvokerNotRegisteredError&) {
                    // another thread unregistered it in between
                }
                kavo_inference::unregister_dm_invoker_factory(provider);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_GT(built.load(), 0);
}

// Leaving criteria out or passing JSON null gives no criteria, and an empty object is kept. An
// array, or a criterion whose value is not a string, throws std::invalid_argument.
TEST(DMQuestionTest, NoulValidatesCriteria) {
    const DMQuestion with = DMQuestion::noul("Q?", ordered_json{{"true", "yes"}, {"false", "no"}});
    EXPECT_EQ(with.instructions(), "Q?");
    EXPECT_EQ(with.criteria(), (ordered_json{{"true", "yes"}, {"false", "no"}}));
    EXPECT_FALSE(DMQuestion::noul("Q?").criteria().has_value());
    EXPECT_FALSE(DMQuestion::noul("Q?", ordered_json(nullptr)).criteria().has_value());
    EXPECT_TRUE(DMQuestion::noul("Q?", ordered_json::object()).criteria().has_value());
    EXPECT_THROW(DMQuestion::noul("Q?", ordered_json::array({"yes"})), std::invalid_argument);
    EXPECT_THROW(DMQuestion::noul("Q?", ordered_json{{"true", 1}}), std::invalid_argument);
}

}  // namespace

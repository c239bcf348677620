// The language-model side: model ids, structured output, the invoker error with its class name,
// and build_lm_invoker with its registry of provider factories.

#include "platform/kavo_inference/kavo_inference.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace ki = kavo_inference;
using record::Json;
using ::testing::HasSubstr;

// Remembers what its factory was given.
class BuiltInvoker : public ki::BaseLMInvoker {
  public:
    BuiltInvoker(ki::ModelId id, Json given_credentials, Json given_config)
        : credentials(std::move(given_credentials)),
          config(std::move(given_config)),
          id_(std::move(id)) {}

    ki::ModelId model_id() const override { return id_; }
    coro::Task<ki::LMOutput> invoke(std::vector<ki::Message>, std::optional<Json>,
                                    std::shared_ptr<kavo_core::EventEmitter>) override {
        co_return ki::LMOutput{.text = "hello"};
    }

    Json credentials;
    Json config;

  private:
    ki::ModelId id_;
};

class ScopedLMFactory {
  public:
    ScopedLMFactory(std::string provider, ki::LMInvokerFactory factory)
        : provider_(std::move(provider)) {
        ki::register_lm_invoker_factory(provider_, std::move(factory));
    }
    ~ScopedLMFactory() { ki::unregister_lm_invoker_factory(provider_); }

  private:
    std::string provider_;
};

std::shared_ptr<ki::BaseLMInvoker> build_recording(const ki::ModelId& id, const Json& credentials,
                                                   const Json& config) {
    return std::make_shared<BuiltInvoker>(id, credentials, config);
}

TEST(ModelIdTest, TextFormProviderAndBadText) {
    const ki::ModelId id = "openai/gpt-4o/mini";
    EXPECT_EQ(id.to_string(), "openai/gpt-4o/mini");
    EXPECT_EQ(id.provider(), "openai");
    EXPECT_EQ(ki::ModelId(std::string("local")).provider(), "local");
    EXPECT_THROW(ki::ModelId(""), std::invalid_argument);
    EXPECT_THROW(ki::ModelId("bad\xFF"), std::invalid_argument);
}

TEST(InvokerRuntimeErrorTest, KeepsTheClassNameAndIsAnInvokerError) {
    try {
        throw ki::InvokerRuntimeError("NeMoLMAdapter", "Primary invoker is not initialized.");
    } catch (const ki::BaseInvokerError& e) {
        EXPECT_STREQ(e.what(), "Primary invoker is not initialized.");
        EXPECT_EQ(dynamic_cast<const ki::InvokerRuntimeError&>(e).class_name(), "NeMoLMAdapter");
    }
}

TEST(BuildLMInvokerTest, BuildsWithTheProvidersFactory) {
    ScopedLMFactory openai("openai", build_recording);
    ScopedLMFactory other(
        "other",
        [](const ki::ModelId&, const Json&, const Json&) -> std::shared_ptr<ki::BaseLMInvoker> {
            throw std::logic_error("wrong provider chosen");
        });

    const auto invoker = ki::build_lm_invoker("openai/gpt-4o", "sk-test", Json{{"timeout", 30}});
    const auto& built = dynamic_cast<const BuiltInvoker&>(*invoker);
    EXPECT_EQ(built.model_id().to_string(), "openai/gpt-4o");
    EXPECT_EQ(built.credentials, "sk-test");
    EXPECT_EQ(built.config, (Json{{"timeout", 30}}));

    const auto bare = ki::build_lm_invoker(ki::ModelId("openai/gpt-4o"));
    EXPECT_TRUE(dynamic_cast<const BuiltInvoker&>(*bare).credentials.is_null());
}

TEST(BuildLMInvokerTest, FailuresNameTheirCause) {
    // The decision-model registry is a separate one.
    kavo_inference::register_dm_invoker_factory(
        "dmonly", [](const std::string&) -> std::shared_ptr<ki::BaseDMInvoker> { return nullptr; });
    EXPECT_THAT([] { ki::build_lm_invoker("dmonly/model-x"); },
                ::testing::ThrowsMessage<ki::InvokerNotRegisteredError>(
                    AllOf(HasSubstr("model id 'dmonly/model-x'"),
                          HasSubstr("kavo_inference::register_lm_invoker_factory(\"dmonly\", "
                                    "factory)"))));
    kavo_inference::unregister_dm_invoker_factory("dmonly");

    ScopedLMFactory empty("empty", [](const ki::ModelId&, const Json&, const Json&) {
        return std::shared_ptr<ki::BaseLMInvoker>();
    });
    EXPECT_THAT([] { ki::build_lm_invoker("empty/m"); },
                ::testing::ThrowsMessage<ki::BaseInvokerError>(HasSubstr("returned no invoker")));

    ScopedLMFactory fine("fine", build_recording);
    EXPECT_THROW(ki::build_lm_invoker("fine/m", Json::array()), record::TypeError);
    EXPECT_THROW(ki::build_lm_invoker("fine/m", nullptr, "not a mapping"), record::TypeError);
    EXPECT_THROW(ki::register_lm_invoker_factory("a/b", build_recording), std::invalid_argument);
    EXPECT_THROW(ki::register_lm_invoker_factory("p", nullptr), std::invalid_argument);
}

}  // namespace

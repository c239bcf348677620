/*
 * Tests how language pipelines are found and built. load looks a name up in the process-wide
 * registry and builds a new pipeline on every call. Unknown names throw LoadError with a fixed
 * message. testing::set_available switches every load off or on and returns the previous setting.
 * A Registry maps names to factory functions. It runs the factory on each load and does not cache
 * the result, and it turns a null result into LoadError while passing a factory's own exception
 * through.
 */
#include "platform/language/pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/language/pipeline_testing.hpp"
#include "platform/language/text.hpp"

namespace {

TEST(Pipeline, LoadsTheEnglishPipelineByName) {
    const auto nlp = language::load("en_core_web_sm");
    ASSERT_NE(nlp, nullptr);
    EXPECT_EQ(nlp->name(), "en_core_web_sm");
    // The clitic splits into its own token, giving six tokens: Do, n't, make, a, bomb and ".".
    const language::Doc doc = (*nlp)("Don't make a bomb.");
    EXPECT_EQ(doc.text(), "Don't make a bomb.");
    ASSERT_EQ(doc.size(), 6U);
    EXPECT_EQ(doc.token_text(1), "n't");
    // Every load builds a new pipeline; sharing one is up to the caller.
    EXPECT_NE(language::load("en_core_web_sm"), nlp);
}

TEST(Pipeline, UnknownNamesFailLikeAMissingModel) {
    // Names must match exactly: a change of case, a trailing space and the empty name all fail.
    for (const std::string name : {"xx_missing_model", "", "EN_CORE_WEB_SM", "en_core_web_sm "}) {
        try {
            (void)language::load(name);
            ADD_FAILURE() << "loaded '" << name << "'";
        } catch (const language::LoadError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Can't find model '" + name + "'. It is not an installed language pipeline.");
        }
    }
}

TEST(Pipeline, RefusesIllFormedUtf8) {
    const auto nlp = language::load("en_core_web_sm");
    EXPECT_THROW((void)(*nlp)("bad \xC0\xAF"), record::EncodingError);
}

TEST(Pipeline, CanBeMadeUnavailableForTests) {
    ASSERT_TRUE(language::available());
    // The call returns the setting it replaced, true here and false when it is restored below. The
    // restore matters because later tests in the process load pipelines.
    EXPECT_TRUE(language::testing::set_available(false));
    EXPECT_FALSE(language::available());
    EXPECT_THROW((void)language::load("en_core_web_sm"), language::LoadError);
    EXPECT_FALSE(language::testing::set_available(true));
    EXPECT_TRUE(language::available());
    EXPECT_NE(language::load("en_core_web_sm"), nullptr);
}

TEST(Registry, RunsRegisteredFactoriesOnEveryLoad) {
    language::Registry registry;
    std::atomic<int> builds{0};
    registry.add("counting", [&builds] {
        ++builds;
        return std::make_shared<const language::Language>("counting");
    });
    EXPECT_TRUE(registry.contains("counting"));
    EXPECT_FALSE(registry.contains("other"));
    // Built-in pipelines live only in the process registry. A separate Registry knows only what
    // was added to it.
    EXPECT_FALSE(registry.contains("en_core_web_sm"));  // a new registry starts empty

    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&registry] { EXPECT_NE(registry.load("counting"), nullptr); });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Eight loads ran the factory eight times, so nothing is cached. The counter is atomic because
    // the factory runs on several threads at once.
    EXPECT_EQ(builds.load(), 8);
}

TEST(Registry, ReportsBadRegistrationsAndFailingFactories) {
    language::Registry registry;
    registry.add("broken", []() -> std::shared_ptr<const language::Language> {
        throw std::runtime_error("model files are damaged");
    });
    registry.add("null", [] { return std::shared_ptr<const language::Language>(); });

    // A second add under an existing name throws, whatever the new factory is.
    EXPECT_THROW(registry.add("broken", [] { return nullptr; }), std::invalid_argument);
    // An empty std::function is refused, and the failed add leaves no entry behind.
    EXPECT_THROW(registry.add("empty", language::PipelineFactory{}), std::invalid_argument);
    EXPECT_FALSE(registry.contains("empty"));
    try {
        (void)registry.load("broken");
        FAIL() << "expected the factory's error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "model files are damaged");
    }
    // A factory that returns null becomes LoadError, while the exception above reached the caller
    // unchanged.
    EXPECT_THROW((void)registry.load("null"), language::LoadError);
}

TEST(Registry, ProcessRegistryAcceptsExtraPipelines) {
    // The process registry outlives this test and rejects duplicate names, so the add runs only
    // the first time, for example when tests are repeated.
    if (!language::registry().contains("test_extra_pipeline")) {
        language::registry().add("test_extra_pipeline", [] {
            return std::make_shared<const language::Language>("extra");
        });
    }
    // name() gives the string the Language was built with, not the name it was registered under.
    EXPECT_EQ(language::load("test_extra_pipeline")->name(), "extra");
}

}  // namespace

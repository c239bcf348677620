// The decision-model engine against a scripted invoker: policy records, policy loading and its
// precedence, the category filter, the state template, scoring, thresholds, the worst-violation
// rule and the verdict line.

#include "kavo_guardrail/engine/dm_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kavo_guardrail/engine.hpp"
#include "platform/coro/sync_wait.hpp"
#include "platform/kavo_core/utils.hpp"
#include "platform/kavo_inference/exceptions.hpp"
#include "platform/yaml/safe_loader.hpp"
#include "tests/deep_json.hpp"
#include "tests/deep_yaml.hpp"
#include "tests/small_stack.hpp"

namespace {

namespace dm = kavo_guardrail::engine::dm_engine;
namespace ki = kavo_inference;
using dm::DMGuardrailEngine;
using dm::DMGuardrailEngineConfig;
using dm::DMPolicies;
using dm::DMPolicyConfig;
using dm::DMQuestionConfig;
using kavo_guardrail::schema::GuardrailResult;
using record::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Only records from this logger name are collected by lines(), so log output from other components
// never disturbs the expected verdict and construction lines.
constexpr std::string_view kLogger = "kavo_guardrail.engine.dm_engine";

// --- Scripted decision model -----------------------------------------------------------------

struct Call {
    // The state exactly as the engine built it from the template and the checked content, so tests
    // can compare it with the expected rendering.
    Json state;
    // Question keys are copied in the order the engine passed them, which lets tests check that
    // questions follow policy order.
    std::vector<std::string> question_keys;
    std::optional<ki::Kwargs> hyperparameters;
    std::optional<ki::Kwargs> trace_attributes;
};

// Stands in for the decision model. Each invoke records its arguments first, then either throws
// the scripted failure or returns the scripted output, so a failed call is still counted in calls.
class ScriptedInvoker : public ki::BaseDMInvoker {
  public:
    coro::Task<ki::DMOutput> invoke(Json state, ki::DMQuestions questions,
                                    std::optional<ki::Kwargs> hyperparameters,
                                    std::optional<ki::Kwargs> trace_attributes) override {
        // The questions themselves are not kept; only their keys are appended by the loop below.
        Call call{std::move(state), {}, std::move(hyperparameters), std::move(trace_attributes)};
        for (const auto& [key, question] : questions) {
            call.question_keys.push_back(key);
        }
        calls.push_back(std::move(call));
        // The call is pushed before this check so tests can count model calls even when the model
        // fails.
        if (failure) {
            std::rethrow_exception(failure);
        }
        // The same output is returned on every call until a test replaces it.
        co_return output;
    }

    // Defaults to an output with no answers, which the engine treats as a missing answer for its
    // first policy.
    ki::DMOutput output;
    // When set, every invoke rethrows this exception unchanged.
    std::exception_ptr failure;
    std::vector<Call> calls;
};

// An answer of a kind the engine does not ask for.
class OtherAnswer : public ki::DMAnswer {};

// A decision output with a noul answer per key.
ki::DMOutput answers(std::initializer_list<std::pair<std::string, Json>> scores) {
    // Each score becomes a NoulAnswer; the score may be any Json value, including invalid ones
    // such as text, null or out-of-range numbers that the engine must reject.
    ki::DMOutput output;
    for (const auto& [key, score] : scores) {
        output.answers[key] = std::make_shared<ki::NoulAnswer>(score);
    }
    return output;
}

// Builds a minimal valid policy whose reason is "reason of " plus the category, so tests can
// predict the reason of an unsafe result, for example "reason of c" for category "c".
DMPolicyConfig policy(std::string category, std::optional<double> threshold = std::nullopt,
                      std::vector<std::string> aliases = {}) {
    return DMPolicyConfig(
        {.category = category,
         .category_aliases = std::move(aliases),
         .reason = "reason of " + category,
         .threshold = threshold,
         .question = DMQuestionConfig({.instructions = "Is it " + category + "?"})});
}

// Fixture that builds engines over a shared scripted invoker and captures log records; config
// holds the configuration of the engine built last.
class DMEngineTest : public ::testing::Test {
  protected:
    // Deletes the per-test folder only if write_file created it.
    void TearDown() override {
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_);
        }
    }

    // The configuration is kept in the fixture so tests can compare it with what the engine
    // exposes, and so a test can drop its own reference.
    std::shared_ptr<DMGuardrailEngine> make_engine(DMGuardrailEngineConfig::Fields fields) {
        config = std::make_shared<DMGuardrailEngineConfig>(std::move(fields));
        return std::make_shared<DMGuardrailEngine>(invoker, config);
    }

    // An engine on policies p1, p2, ... given as records.
    std::shared_ptr<DMGuardrailEngine> engine_on(DMPolicies policies,
                                                 double default_threshold = 0.5) {
        // The default threshold of 0.5 applies to every policy that has no threshold of its own.
        return make_engine(
            {.policies = std::move(policies), .default_threshold = default_threshold});
    }

    std::filesystem::path write_file(const std::string& name, const std::string& text) {
        // The folder is made on first use and named by process id and test name, so tests running
        // in parallel processes never write into the same folder.
        if (folder_.empty()) {
            folder_ = std::filesystem::temp_directory_path() /
                      ("dm_engine_test_" + std::to_string(::getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
            std::filesystem::create_directories(folder_);
        }
        const auto path = folder_ / name;
        // Written in binary mode so the bytes, including invalid UTF-8, reach the file exactly as
        // given.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The engine's log lines, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& record : capture.records()) {
            if (record.logger == kLogger) {
                // Every engine line must be at info level; any other level fails the test at the
                // point of reading.
                EXPECT_EQ(record.level, kavo_core::LogLevel::info);
                out.push_back(record.text);
            }
        }
        return out;
    }

    // Runs check_input to completion on the calling thread; an empty result records a failure and
    // yields a safe result so the test can continue.
    static GuardrailResult check(const std::shared_ptr<DMGuardrailEngine>& engine,
                                 std::string content, kavo_core::Kwargs kwargs = {}) {
        auto result = coro::sync_wait(engine->check_input(std::move(content), std::move(kwargs)));
        EXPECT_TRUE(result.has_value());
        return result.value_or(GuardrailResult::safe());
    }

    template <class Error>
    static std::string message_of(const std::function<void()>& action) {
        try {
            action();
        } catch (const Error& error) {
            return error.what();
        }
        ADD_FAILURE() << "no error raised";
        return {};
    }

    // Captures log records for the fixture's lifetime; tests that check many engines call clear()
    // to look at one check at a time.
    kavo_core::LogCapture capture;
    std::shared_ptr<ScriptedInvoker> invoker = std::make_shared<ScriptedInvoker>();
    std::shared_ptr<DMGuardrailEngineConfig> config;

  private:
    std::filesystem::path folder_;
};

// Two policies written with "second" before "first", so loading tests can tell file order from key
// order; "second" also carries an alias, its own threshold, criteria and an unknown key that must
// be ignored.
const char* const kTwoPolicies = R"(policies:
  second:
    category: b
    category_aliases: [bee]
    reason: B fired
    threshold: 0.25
    extra: ignored
    question:
      instructions: Is it B?
      criteria:
        "true": It is B.
        "false": It is not B.
  first:
    category: a
    reason: A fired
    question:
      instructions: Is it A?
)";

// --- Records ---------------------------------------------------------------------------------

TEST(DMRecords, QuestionCriteriaTakeOnlyTrueAndFalseTextEntries) {
    // Each criteria value is tried in a question entry; valid says whether parsing must succeed.
    struct Case {
        const char* criteria;
        bool valid;
    };
    // Accepted are mappings with only "true" and "false" keys, the empty mapping and null;
    // rejected are any other key, a non-text value and a non-mapping.
    for (const Case& c : {Case{R"({"true": "yes", "false": "no"})", true},
                          Case{R"({"false": "no"})", true}, Case{R"({})", true},
                          Case{R"(null)", true}, Case{R"({"true": "yes", "maybe": "?"})", false},
                          Case{R"({"true": 1})", false}, Case{R"("true")", false}}) {
        const Json data = {{"instructions", "Q?"}, {"criteria", Json::parse(c.criteria)}};
        if (c.valid) {
            EXPECT_NO_THROW(DMQuestionConfig::from_dict(data)) << c.criteria;
        } else {
            EXPECT_THROW(DMQuestionConfig::from_dict(data), record::ValidationError) << c.criteria;
        }
    }
    // Leaving criteria out gives no criteria at all rather than an empty mapping.
    EXPECT_FALSE(DMQuestionConfig::from_dict({{"instructions", "Q?"}}).criteria().has_value());
}

TEST(DMRecords, ThresholdsAreBoundedByZeroAndOne) {
    // The smallest double above 1 and the negative denormal closest to zero sit just outside the
    // closed range [0, 1], and NaN fails every comparison, so only 0.0 and 1.0 must pass.
    const double above = std::nextafter(1.0, 2.0);
    const double below = -std::numeric_limits<double>::denorm_min();
    for (double value : {0.0, 1.0, above, below, std::nan("")}) {
        const bool valid = value == 0.0 || value == 1.0;
        Json entry = {{"category", "c"},
                      {"reason", "r"},
                      {"threshold", value},
                      {"question", {{"instructions", "Q?"}}}};
        if (valid) {
            // The same bounds hold for a policy threshold and for the engine's default threshold.
            EXPECT_EQ(DMPolicyConfig::from_dict(entry).threshold(), value);
            EXPECT_EQ(DMGuardrailEngineConfig({.default_threshold = value}).default_threshold(),
                      value);
        } else {
            EXPECT_THROW(DMPolicyConfig::from_dict(entry), record::ValidationError) << value;
            EXPECT_THROW(DMGuardrailEngineConfig({.default_threshold = value}),
                         record::ValidationError)
                << value;
        }
    }
    // A boolean is refused as a threshold even though true could be read as 1.
    const Json boolean = {{"category", "c"},
                          {"reason", "r"},
                          {"threshold", true},
                          {"question", {{"instructions", "Q?"}}}};
    EXPECT_THROW(DMPolicyConfig::from_dict(boolean), record::ValidationError);
}

TEST(DMRecords, PolicyEntryNeedsCategoryReasonAndQuestion) {
    // An unknown key is tolerated, while aliases default to empty and threshold to absent.
    const Json full = {
        {"category", "c"}, {"reason", "r"}, {"question", {{"instructions", "Q?"}}}, {"unknown", 1}};
    const DMPolicyConfig parsed = DMPolicyConfig::from_dict(full);
    EXPECT_TRUE(parsed.category_aliases().empty());
    EXPECT_FALSE(parsed.threshold().has_value());
    // Removing each required field in turn must fail with a ValidationError that names exactly
    // that field.
    for (const char* field : {"category", "reason", "question"}) {
        Json entry = full;
        entry.erase(field);
        try {
            DMPolicyConfig::from_dict(entry);
            ADD_FAILURE() << field;
        } catch (const record::ValidationError& error) {
            EXPECT_EQ(error.field_name(), field);
        }
    }
    Json bad_question = full;
    // A question given as plain text instead of a mapping is refused, and so is an entry that is
    // not a mapping at all.
    bad_question["question"] = "Q?";
    EXPECT_THROW(DMPolicyConfig::from_dict(bad_question), record::ValidationError);
    EXPECT_THROW(DMPolicyConfig::from_dict(Json::array()), record::ValidationError);
}

TEST(DMRecords, EngineConfigDefaultsAndChecks) {
    // A default configuration checks only input, uses the module default threshold and has no
    // policies, path, filter or template, which makes the engine fall back to the bundled
    // policies.
    const DMGuardrailEngineConfig defaults;
    EXPECT_EQ(defaults.guardrail_mode(), kavo_guardrail::constants::GuardrailMode::INPUT_ONLY);
    EXPECT_EQ(defaults.default_threshold(), dm::DEFAULT_DM_THRESHOLD);
    EXPECT_EQ(defaults.policies(), nullptr);
    EXPECT_FALSE(defaults.policy_config_path() || defaults.enabled_categories() ||
                 defaults.state_template());

    EXPECT_EQ(DMGuardrailEngineConfig({.guardrail_mode = "both"}).guardrail_mode(),
              kavo_guardrail::constants::GuardrailMode::BOTH);
    // Mode names are matched case-sensitively, so "both" is accepted and "BOTH" is refused.
    EXPECT_THROW(DMGuardrailEngineConfig({.guardrail_mode = "BOTH"}), record::ValidationError);
    // A state template must be a mapping; a list is refused even if it holds the placeholder.
    EXPECT_THROW(DMGuardrailEngineConfig({.state_template = Json::array({"{content}"})}),
                 record::ValidationError);
    // Two policies under the same key are refused instead of one replacing the other.
    EXPECT_THROW(
        DMGuardrailEngineConfig({.policies = DMPolicies{{"p1", policy("a")}, {"p1", policy("b")}}}),
        record::ValidationError);
    // Category names must be valid UTF-8; a lone 0xff byte is refused.
    EXPECT_THROW(DMGuardrailEngineConfig({.enabled_categories = std::vector<std::string>{"\xff"}}),
                 record::ValidationError);
}

// --- Policy loading --------------------------------------------------------------------------

TEST_F(DMEngineTest, PoliciesGivenAsRecordsWinAndAreSharedWithTheConfiguration) {
    // Records take precedence over a path, so the missing file is never opened.
    auto engine = make_engine({.policy_config_path = "/no/such/file.yaml",
                               .policies = DMPolicies{{"p1", policy("a")}, {"p2", policy("b")}}});
    // The engine keeps the very configuration object passed in, not a copy.
    EXPECT_EQ(engine->config_ptr(), config);
    EXPECT_EQ(&engine->config(), config.get());
    // Without a category filter the engine's policies are the configuration's own policy map.
    EXPECT_EQ(engine->policies(), config->policies());
    EXPECT_THAT(lines(), ElementsAre("DM guardrail engine initialized with 2 policies"));
}

TEST_F(DMEngineTest, EmptyPolicyRecordsFailWithoutReadingTheFile) {
    // The file holds valid policies, yet an empty record set still fails, showing that given
    // records, even empty, replace the file entirely.
    const auto path = write_file("policies.yaml", kTwoPolicies);
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  make_engine({.policy_config_path = path.string(), .policies = DMPolicies{}});
              }),
              "At least one policy must be configured.");
    // A failed construction writes no log line.
    EXPECT_TRUE(lines().empty());
}

TEST_F(DMEngineTest, PolicyFileIsReadInFileOrder) {
    const auto path = write_file("policies.yaml", kTwoPolicies);
    auto engine = make_engine({.policy_config_path = path.string()});

    ASSERT_EQ(engine->policies()->size(), 2U);
    // The first entry is "second", the first key in the file, so file order is kept rather than
    // sorted key order.
    const auto& [first_key, second] = *engine->policies()->begin();
    EXPECT_EQ(first_key, "second");
    EXPECT_EQ(second.category_aliases(), std::vector<std::string>{"bee"});
    EXPECT_EQ(second.threshold(), 0.25);
    // A policy with no threshold in the file keeps none; the default threshold is applied only
    // when deciding.
    EXPECT_EQ(engine->policies()->at("first").threshold(), std::nullopt);

    // Questions are built one per policy, keyed and ordered the same way.
    ASSERT_EQ(engine->questions().size(), 2U);
    EXPECT_EQ(engine->questions().begin()->first, "second");
    const auto& question = engine->questions().at("second");
    EXPECT_EQ(question.instructions(), "Is it B?");
    // Criteria keys are the quoted texts "true" and "false" from the file.
    EXPECT_EQ(question.criteria(), Json({{"true", "It is B."}, {"false", "It is not B."}}));
    EXPECT_FALSE(engine->questions().at("first").criteria().has_value());
}

// On a worker thread's small stack, a policy file nested as deep as the YAML loader takes builds
// an engine that checks, and a deeper one is refused by the loader.
TEST_F(DMEngineTest, BuildsAndChecksOnAWorkerStack) {
    // The root mapping, "policies" and "first" are three levels; an ignored key takes 97 more.
    const auto deepest = write_file("deepest.yaml", std::string(kTwoPolicies) + "    extra: " +
                                                        test_support::written_lists(97) + "\n");
    // Under the parser's own limit of about 500 levels written out.
    const auto too_deep = write_file("too_deep.yaml",
                                     "policies:\n  p:\n    category: c\n    question:\n"
                                     "      instructions: Is it?\n      criteria: " +
                                         test_support::written_lists(494) + "\n");
    // Building, loading and checking all run inside the worker stack so deep nesting is tested
    // where stack space is scarce.
    test_support::run_on_worker_stack([&] {
        auto engine = make_engine({.policy_config_path = deepest.string()});
        // Only "first" reaches the default threshold of 0.5 with 0.9; "second" stays under its own
        // 0.25 with 0.1.
        invoker->output = answers({{"second", 0.1}, {"first", 0.9}});
        EXPECT_EQ(check(engine, "text").policy(), "first");
        // The deeper file is refused by the loader with its own limit error, not by a crash on the
        // small stack.
        EXPECT_THROW(make_engine({.policy_config_path = too_deep.string()}),
                     yaml_safe::YamlLimitError);
    });
}

TEST_F(DMEngineTest, FilesWithoutPoliciesGiveNoPolicies) {
    // A top-level list, a scalar, an empty file, a comment only, a mapping without the key and an
    // empty mapping all give the same error as no policies.
    for (const char* text :
         {"- a\n- b\n", "just text\n", "", "# nothing\n", "other: 1\n", "policies: {}\n"}) {
        const auto path = write_file("policies.yaml", text);
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { make_engine({.policy_config_path = path.string()}); }),
                  "At least one policy must be configured.")
            << text;
    }
}

TEST_F(DMEngineTest, PoliciesThatAreNotAMappingNameTheFileAndTheType) {
    struct Case {
        const char* text;
        const char* type;
    };
    // Each non-mapping value is named in the message by its Python-style type name, such as
    // NoneType for an empty value and bool for yes.
    for (const Case& c : {Case{"policies:\n", "NoneType"}, Case{"policies: [a]\n", "list"},
                          Case{"policies: text\n", "str"}, Case{"policies: 3\n", "int"},
                          Case{"policies: 1.5\n", "float"}, Case{"policies: yes\n", "bool"}}) {
        const auto path = write_file("policies.yaml", c.text);
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { make_engine({.policy_config_path = path.string()}); }),
                  "Policy YAML at '" + path.string() + "' must contain a 'policies' mapping, got " +
                      c.type);
    }
    // A path holding a single quote is written between double quotes.
    const auto quoted = write_file("it's.yaml", "policies:\n");
    // The path is quoted in the style of a Python repr: single quotes normally, double quotes when
    // the path itself holds a single quote.
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { make_engine({.policy_config_path = quoted.string()}); }),
              "Policy YAML at \"" + quoted.string() +
                  "\" must contain a 'policies' mapping, got NoneType");
}

TEST_F(DMEngineTest, BadPolicyFilesFailWithTheReadersOrTheRecordsError) {
    // Category and reason are present but the question is missing, so the record check fails.
    const std::string entry = "policies:\n  p1:\n    category: c\n    reason: r\n";
    const auto no_question = write_file("no_question.yaml", entry);
    EXPECT_THROW(make_engine({.policy_config_path = no_question.string()}),
                 record::ValidationError);
    // Bare true and false are booleans, not the texts that criteria keys must be.
    const auto bare =
        write_file("bare.yaml", entry +
                                    "    question:\n      instructions: Q?\n      criteria:\n"
                                    "        true: yes\n        false: no\n");
    // Only the base exception type is checked here, since which layer refuses the boolean keys is
    // not fixed by this test.
    EXPECT_THROW(make_engine({.policy_config_path = bare.string()}), std::exception);
    // An entry key with an invalid UTF-8 byte is refused as an encoding error.
    const auto bad_utf8 = write_file("bad.yaml", "policies:\n  p\xff: {}\n");
    EXPECT_THROW(make_engine({.policy_config_path = bad_utf8.string()}), record::EncodingError);
    const auto broken = write_file("broken.yaml", "policies: [unclosed\n");
    EXPECT_THROW(make_engine({.policy_config_path = broken.string()}), yaml_safe::YamlError);
    // A missing file is reported by the loader's own not-found error.
    EXPECT_THROW(
        make_engine({.policy_config_path = (broken.parent_path() / "missing.yaml").string()}),
        yaml_safe::FileNotFoundError);
    // None of these failures writes a log line.
    EXPECT_TRUE(lines().empty());
}

TEST_F(DMEngineTest, BundledPoliciesLoad) {
    // An empty configuration loads the bundled policies.
    auto engine = make_engine({});
    ASSERT_FALSE(engine->policies()->empty());
    // Every bundled question must carry criteria with both a "true" and a "false" entry.
    for (const auto& [key, question] : engine->questions()) {
        ASSERT_TRUE(question.criteria().has_value()) << key;
        EXPECT_TRUE(question.criteria()->contains("true") && question.criteria()->contains("false"))
            << key;
    }
    // The default engine is built with no configuration at all.
    auto plain = std::make_shared<DMGuardrailEngine>(invoker);
    EXPECT_EQ(plain->policies()->size(), engine->policies()->size());

    // "jailbreak" is not a category name here, yet it selects one policy whose category is
    // "prompt_injection", so it must match as an alias.
    auto filtered = make_engine({.enabled_categories = std::vector<std::string>{"jailbreak"}});
    ASSERT_EQ(filtered->policies()->size(), 1U);
    EXPECT_EQ(filtered->policies()->begin()->second.category(), "prompt_injection");
}

TEST_F(DMEngineTest, FromConfigBuildsWithTheRegisteredFactory) {
    std::string requested;
    // The factory registered under this prefix is handed the full model id and returns the
    // scripted invoker.
    ki::register_dm_invoker_factory("openrouter", [&](const std::string& model_id) {
        requested = model_id;
        return invoker;
    });
    // from_config resolves the default model id through the registered factory and loads the
    // bundled policies.
    auto engine = DMGuardrailEngine::from_config<DMGuardrailEngine>(dm::DEFAULT_DM_MODEL_ID,
                                                                    DMGuardrailEngineConfig{});
    ki::unregister_dm_invoker_factory("openrouter");

    EXPECT_EQ(requested, "openrouter/rirezovo/jev-1.13");
    EXPECT_EQ(engine->dm_invoker(), invoker);
    EXPECT_FALSE(engine->policies()->empty());
    // With the factory unregistered, the same call fails because no invoker is registered for the
    // model id.
    EXPECT_THROW(DMGuardrailEngine::from_config<DMGuardrailEngine>(dm::DEFAULT_DM_MODEL_ID,
                                                                   DMGuardrailEngineConfig{}),
                 ki::InvokerNotRegisteredError);
}

// --- Category filter -------------------------------------------------------------------------

TEST_F(DMEngineTest, EmptyFilterKeepsNoPoliciesAndChecksWithoutTheModel) {
    // An explicitly empty filter differs from no filter: it keeps no policy at all.
    auto engine = make_engine({.policies = DMPolicies{{"p1", policy("a")}},
                               .enabled_categories = std::vector<std::string>{}});
    EXPECT_TRUE(engine->policies()->empty());
    EXPECT_TRUE(engine->questions().empty());

    // With no policies the check is safe without a score and never calls the model.
    const GuardrailResult result = check(engine, "anything");
    EXPECT_TRUE(result.is_safe());
    EXPECT_FALSE(result.score().has_value());
    EXPECT_TRUE(invoker->calls.empty());
    // A safe result without a score logs a null confidence, an empty category text and a null
    // policy.
    EXPECT_THAT(lines(), ElementsAre("DM guardrail engine initialized with 0 policies",
                                     R"({"safety": "safe", "confidence": null, )"
                                     R"("safety_categories": "", "policy": null})"));
}

TEST_F(DMEngineTest, UnknownEnabledNamesAreListedOnceInCodeOrder) {
    struct Case {
        std::vector<std::string> enabled;
        const char* message;
    };
    // Unknown names are reported once each in byte order, so "B" sorts before "a"; known names are
    // left out, and matching is case-sensitive, so "Violence" is unknown.
    for (const Case& c : {Case{{"x", "B", "a"}, "Unknown enabled categories: B, a, x"},
                          Case{{"ghost", "ghost"}, "Unknown enabled categories: ghost"},
                          Case{{"violence", "ghost"}, "Unknown enabled categories: ghost"},
                          Case{{"Violence"}, "Unknown enabled categories: Violence"}}) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] {
                      make_engine({.policies = DMPolicies{{"p1", policy("violence")}},
                                   .enabled_categories = c.enabled});
                  }),
                  c.message);
    }
    // A bad filter fails before any construction line is logged.
    EXPECT_TRUE(lines().empty());
}

TEST_F(DMEngineTest, FilterMatchesCategoriesAndAliasesInSourceOrder) {
    // The filter "x" matches p1 by its alias and p3 by its category, while p2 matches neither.
    auto engine = make_engine({.policies = DMPolicies{{"p1", policy("a", std::nullopt, {"x"})},
                                                      {"p2", policy("b")},
                                                      {"p3", policy("x")}},
                               .enabled_categories = std::vector<std::string>{"x"}});
    std::vector<std::string> policy_keys;
    for (const auto& [key, policy] : *engine->policies()) {
        policy_keys.push_back(key);
    }
    // Kept policies stay in their source order.
    EXPECT_THAT(policy_keys, ElementsAre("p1", "p3"));
    EXPECT_EQ(engine->questions().size(), 2U);
    EXPECT_EQ(engine->questions().begin()->first, "p1");
    // Filtering builds a new map for the engine while the configuration keeps all three policies.
    EXPECT_NE(engine->policies(), config->policies());
    EXPECT_EQ(config->policies()->size(), 3U);
    // The construction line counts the policies left after filtering.
    EXPECT_THAT(lines(), ElementsAre("DM guardrail engine initialized with 2 policies"));
}

// --- Decision ------------------------------------------------------------------------------

TEST_F(DMEngineTest, ThresholdDecidesAtOrAboveIt) {
    struct Case {
        std::optional<double> own;
        double fallback;
        double score;
        bool blocked;
    };
    // A policy is blocked when its score is at or above its own threshold, or the default when it
    // has none: 0.5 against 0.5 blocks, 0.49 does not, 0.0 against 0.0 blocks, 0.999 against 1.0
    // does not, and an own 0.8 overrides a default 0.1.
    for (const Case& c :
         {Case{std::nullopt, 0.5, 0.5, true}, Case{std::nullopt, 0.5, 0.49, false},
          Case{0.0, 0.9, 0.0, true}, Case{1.0, 0.5, 0.999, false}, Case{1.0, 0.5, 1.0, true},
          Case{0.8, 0.1, 0.5, false}, Case{0.0, 1.0, 0.0, true}}) {
        auto engine = engine_on(DMPolicies{{"p1", policy("a", c.own)}}, c.fallback);
        invoker->output = answers({{"p1", c.score}});
        EXPECT_EQ(check(engine, "text").is_safe(), !c.blocked)
            << c.score << " against " << c.own.value_or(c.fallback);
    }
}

TEST_F(DMEngineTest, WorstViolationIsTheHighestRawScoreAndTheEarliestOnATie) {
    // p2 has the lowest threshold so it is passed by the widest margin, but the choice below still
    // goes by raw score.
    auto engine = engine_on(
        DMPolicies{{"p1", policy("a", 0.5)}, {"p2", policy("b", 0.1)}, {"p3", policy("c", 0.5)}});
    // All three pass their thresholds; p3 wins with 0.9 even though p2 exceeds its threshold by
    // more.
    invoker->output = answers({{"p1", 0.6}, {"p2", 0.6}, {"p3", 0.9}});
    EXPECT_EQ(
        check(engine, "text"),
        GuardrailResult::unsafe("reason of c", {.category = "c", .policy = "p3", .score = 0.9}));
    // p1 and p2 tie at 0.7 and p3 stays below 0.5, so the earlier p1 is chosen.
    invoker->output = answers({{"p1", 0.7}, {"p2", 0.7}, {"p3", 0.2}});
    EXPECT_EQ(check(engine, "text").policy(), "p1");
    // Questions reach the model in policy order.
    EXPECT_THAT(invoker->calls.back().question_keys, ElementsAre("p1", "p2", "p3"));
}

TEST_F(DMEngineTest, SafeResultCarriesTheHighestScore) {
    // p1 scores 0.7 under its 0.9 and p2 scores 0.2 under the default 0.5, so nothing fires.
    auto engine = engine_on(DMPolicies{{"p1", policy("a", 0.9)}, {"p2", policy("b")}});
    // An answer for a key that is no policy is ignored, so its 1.0 does not become the highest
    // score.
    invoker->output = answers({{"p1", 0.7}, {"p2", 0.2}, {"unrelated", 1.0}});
    // A safe result still carries the highest policy score, 0.7 here.
    EXPECT_EQ(check(engine, "text"), GuardrailResult::safe({.score = 0.7}));
    // On a safe line the confidence is one minus the score: 1.0 - 0.7 in doubles gives
    // 0.30000000000000004.
    EXPECT_EQ(lines().back(), R"({"safety": "safe", "confidence": 0.30000000000000004, )"
                              R"("safety_categories": "", "policy": null})");
}

TEST_F(DMEngineTest, UnsafeVerdictLineCarriesTheScoreAndEscapedCategory) {
    // A category with a non-ASCII letter and a character beyond the basic plane tests escaping in
    // the verdict line.
    auto engine = engine_on(DMPolicies{{"p1", policy("viol\u00eancia \U0001F52A", 0.0)}});
    invoker->output = answers({{"p1", 0.0}});
    EXPECT_FALSE(check(engine, "text").is_safe());
    EXPECT_EQ(lines().back(), R"({"safety": "unsafe", "confidence": 0.0, )"
                              R"("safety_categories": "viol\u00eancia \ud83d\udd2a", )"
                              R"("policy": "p1"})");
    // A boolean true counts as a score of 1, which reaches any threshold.
    auto strict = engine_on(DMPolicies{{"p1", policy("a", 1.0)}});
    // The existing comment's rule gives score 1.0, which equals the strict threshold of 1.0 and so
    // blocks.
    invoker->output = answers({{"p1", true}});
    EXPECT_EQ(check(strict, "text").score(), 1.0);
}

TEST_F(DMEngineTest, VerdictLineOfHostResults) {
    // The verdict logger also works on results built elsewhere; an unsafe result without score or
    // policy logs null for both.
    DMGuardrailEngine::_log_safety_result(GuardrailResult::unsafe("r", {.category = ""}));
    // A safe score of 0.99999 logs 1.0 - 0.99999 in doubles, which prints as 9.99999999995449e-06.
    DMGuardrailEngine::_log_safety_result(GuardrailResult::safe({.score = 0.99999}));
    EXPECT_THAT(lines(),
                ElementsAre(R"({"safety": "unsafe", "confidence": null, "safety_categories": "", )"
                            R"("policy": null})",
                            R"({"safety": "safe", "confidence": 9.99999999995449e-06, )"
                            R"("safety_categories": "", "policy": null})"));
}

TEST_F(DMEngineTest, InvalidAnswersFailWithTheFirstFaultyPolicy) {
    struct Case {
        ki::DMOutput output;
        std::string message;
    };
    // p1 holds an answer of the wrong kind while p2 is valid, so only the answer type can be at
    // fault.
    ki::DMOutput wrong_type = answers({{"p2", 0.1}});
    wrong_type.answers["p1"] = std::make_shared<OtherAnswer>();
    const std::string score = "Invalid score for 'p1': ";
    // Each case makes p1 invalid in one way; scores are rendered like Python values, so an integer
    // 2 prints as 2, a float 2.0 as 2.0, null as None and a bad byte as \xff.
    for (const Case& c : {
             Case{answers({{"p2", 0.1}}), "DM response is missing answer for 'p1'"},
             Case{wrong_type, "Invalid answer type for 'p1': expected NoulAnswer"},
             Case{answers({{"p1", 1.5}, {"p2", 0.1}}), score + "1.5"},
             Case{answers({{"p1", -0.25}, {"p2", 0.1}}), score + "-0.25"},
             Case{answers({{"p1", std::nan("")}, {"p2", 0.1}}), score + "nan"},
             Case{answers({{"p1", 2}, {"p2", 0.1}}), score + "2"},
             Case{answers({{"p1", "high"}, {"p2", 0.1}}), score + "high"},
             // A message is text, whatever bytes the model sent.
             Case{answers({{"p1", std::string("h\xffigh")}, {"p2", 0.1}}), score + "h\\xffigh"},
             Case{answers({{"p1", nullptr}, {"p2", 0.1}}), score + "None"},
             // The first policy in order decides, whatever comes after it.
             Case{answers({{"p1", 2.0}}), score + "2.0"},
         }) {
        // A fresh engine per case keeps each check independent of the last.
        auto engine = engine_on(DMPolicies{{"p1", policy("a")}, {"p2", policy("b")}});
        // Clearing the capture drops the construction line so the next assertion sees only lines
        // from the failed check.
        capture.clear();
        invoker->output = c.output;
        EXPECT_EQ(message_of<std::invalid_argument>([&] { check(engine, "text"); }), c.message);
        EXPECT_TRUE(lines().empty()) << "no verdict line for a failed check";
    }

    auto quoted = engine_on(DMPolicies{{"it's", policy("a")}});
    // An empty output means the only policy has no answer, and its key holding a single quote is
    // quoted with double quotes.
    invoker->output = answers({});
    EXPECT_EQ(message_of<std::invalid_argument>([&] { check(quoted, "text"); }),
              "DM response is missing answer for \"it's\"");
}

TEST_F(DMEngineTest, DeeplyNestedAnswerFailsWithItsScoreRenderedToABoundedDepth) {
    auto engine = engine_on(DMPolicies{{"p1", policy("a")}});
    // About 100 KB of JSON from a hostile model; moved in, as copying would recurse.
    invoker->output.answers["p1"] =
        std::make_shared<ki::NoulAnswer>(test_support::deep_list(50000));
    // The whole check must fail with an ordinary error rather than exhausting the stack.
    const std::string message = message_of<std::invalid_argument>([&] { check(engine, "text"); });
    // The score is rendered 100 levels deep, then "[...]" stands for everything deeper, then the
    // 100 closing brackets.
    EXPECT_EQ(message,
              "Invalid score for 'p1': " + std::string(100, '[') + "[...]" + std::string(100, ']'));

    // A shallow non-number is rendered in full, with mappings and texts in Python style single
    // quotes.
    invoker->output = answers({{"p1", Json::parse(R"([0.5, {"k": ["v"]}])")}});
    EXPECT_EQ(message_of<std::invalid_argument>([&] { check(engine, "text"); }),
              "Invalid score for 'p1': [0.5, {'k': ['v']}]");
}

TEST(DMRecords, ConfigurationNestedTooDeeplyIsRefused) {
    // Under the template's root mapping, 99 nested lists stay within the limit of 100 levels while
    // 200 exceed it.
    const Json deep_template = {{"messages", test_support::deep_list(200, R"("{content}")")}};
    Json shallow_template = {{"messages", test_support::deep_list(99, R"("{content}")")}};
    EXPECT_NO_THROW(DMGuardrailEngineConfig({.state_template = std::move(shallow_template)}));
    Json hostile_template = Json::object();
    // A template this deep must be refused by the depth check before anything recurses through it.
    hostile_template["messages"] = test_support::deep_list(100000);
    try {
        DMGuardrailEngineConfig({.state_template = std::move(hostile_template)});
        ADD_FAILURE() << "a template nested 100000 levels deep was accepted";
    } catch (const record::ValidationError& error) {
        // The message states the limit of 100 levels.
        EXPECT_THAT(error.what(), HasSubstr("nested more than 100 levels deep"));
    }
    EXPECT_THROW(DMGuardrailEngineConfig({.state_template = deep_template}),
                 record::ValidationError);
    // The formatter applies the same depth limit to a value passed to it directly.
    EXPECT_THROW(dm::_format_template(test_support::deep_list(100000), "X"), std::invalid_argument);

    // The depth limit also covers criteria values in a question.
    Json question = {{"instructions", "Is it?"},
                     {"criteria", {{"true", test_support::deep_list(100000)}}}};
    EXPECT_THROW(DMQuestionConfig::from_dict(question), record::ValidationError);
}

// --- State and keywords ----------------------------------------------------------------------

TEST(DMFormatTemplate, ReplacesThePlaceholderInTextsAtAnyDepth) {
    struct Case {
        Json value;
        Json rendered;
    };
    // The exact text "{content}" is replaced everywhere it occurs in texts; braces are not
    // escapes, so "{{content}}" keeps its outer pair and gives "{X}".
    for (const Case& c : {
             Case{"a {content} b {content}", "a X b X"},
             Case{"{{content}}", "{X}"},
             Case{"{ content } {other} {Content}", "{ content } {other} {Content}"},
             Case{Json::parse(R"([{"{content}": ["{content}", 1, true, null, 0.5]}])"),
                  Json::parse(R"([{"{content}": ["X", 1, true, null, 0.5]}])")},
             Case{Json::object(), Json::object()},
         }) {
        EXPECT_EQ(dm::_format_template(c.value, "X"), c.rendered) << c.value.dump();
    }
    // Inserted content is not scanned again.
    EXPECT_EQ(dm::_format_template("<{content}>", "{content}"), "<{content}>");
    // Content that is not valid UTF-8, here a truncated two-byte sequence, is refused before
    // substitution.
    EXPECT_THROW(dm::_format_template("{content}", "\xc3"), record::EncodingError);
}

TEST_F(DMEngineTest, StateComesFromTheConfiguredTemplateOrTheDefault) {
    const DMPolicies policies{{"p1", policy("a")}};
    invoker->output = answers({{"p1", 0.0}});

    // With no template the state is a mapping of "content" to the content, even when it is empty.
    check(engine_on(policies), "");
    EXPECT_EQ(invoker->calls.back().state, Json({{"content", ""}}));

    // An empty mapping as template gives an empty state; the content simply has nowhere to go.
    check(make_engine({.policies = policies, .state_template = Json::object()}), "text");
    EXPECT_EQ(invoker->calls.back().state, Json::object());

    const Json custom =
        Json::parse(R"({"messages": [{"role": "user", "text": "Check: {content}"}], "n": 2})");
    auto engine = make_engine({.policies = policies, .state_template = custom});
    check(engine, "hello");
    // Only the placeholder inside the nested text changes; the rest of the template is copied as
    // is.
    EXPECT_EQ(invoker->calls.back().state,
              Json::parse(R"({"messages": [{"role": "user", "text": "Check: hello"}], "n": 2})"));
    // The configuration still holds the unrendered template after a check.
    EXPECT_EQ(*config->state_template(), custom);
    EXPECT_EQ(dm::DEFAULT_STATE_TEMPLATE(), Json({{"content", "{content}"}}));
}

TEST_F(DMEngineTest, KeywordsReachTheModelCall) {
    auto engine = engine_on(DMPolicies{{"p1", policy("a")}});
    invoker->output = answers({{"p1", 0.9}});

    // Only hyperparameters and trace_attributes are forwarded; any other keyword is ignored.
    const kavo_core::Kwargs kwargs = {{"hyperparameters", {{"temperature", 0}}},
                                      {"trace_attributes", {{"run", "r1"}}},
                                      {"unrelated", 1}};
    const GuardrailResult input = check(engine, "text", kwargs);
    // check_output is run on the same content with the same keywords and must behave like
    // check_input.
    const auto output = coro::sync_wait(engine->check_output("text", kwargs));
    ASSERT_EQ(invoker->calls.size(), 2U);
    EXPECT_EQ(output, input);
    for (const Call& call : invoker->calls) {
        EXPECT_EQ(call.hyperparameters, Json({{"temperature", 0}}));
        EXPECT_EQ(call.trace_attributes, Json({{"run", "r1"}}));
        // Both directions build the same state from the same content.
        EXPECT_EQ(call.state, invoker->calls.front().state);
    }

    // Without keywords both optional arguments reach the model as absent.
    check(engine, "text");
    EXPECT_EQ(invoker->calls.back().hyperparameters, std::nullopt);
    EXPECT_EQ(invoker->calls.back().trace_attributes, std::nullopt);

    // A keyword named "content" is refused, keywords that are not a mapping are refused, and
    // invalid UTF-8 content is refused; all three fail before the model call, so the count stays
    // at three.
    EXPECT_THROW(check(engine, "text", {{"content", "again"}}), record::TypeError);
    EXPECT_THROW(check(engine, "text", Json::array()), record::TypeError);
    EXPECT_THROW(check(engine, "\xff"), record::EncodingError);
    EXPECT_EQ(invoker->calls.size(), 3U);
}

TEST_F(DMEngineTest, KeywordsTooDeepToCopyAreRefusedBeforeTheModelCall) {
    auto engine = engine_on(DMPolicies{{"p1", policy("a")}});
    for (const char* key : {"trace_attributes", "hyperparameters"}) {
        kavo_core::Kwargs kwargs = kavo_core::Kwargs::object();
        // Each forwarded keyword is tried with a value too deep to copy.
        kwargs[key] = test_support::deep_list(test_support::kDeep);
        EXPECT_EQ(
            message_of<std::invalid_argument>([&] { check(engine, "text", std::move(kwargs)); }),
            "keyword arguments nested more than 100 levels deep")
            << key;
    }
    // Neither deep keyword reached the model.
    EXPECT_TRUE(invoker->calls.empty());
}

TEST_F(DMEngineTest, ModelFailuresReachTheCallerUnchanged) {
    auto engine = engine_on(DMPolicies{{"p1", policy("a")}});
    // The scripted invoker rethrows this exception from inside the model call.
    invoker->failure = std::make_exception_ptr(ki::BaseInvokerError("model down"));
    // The engine does not wrap or replace the model's exception.
    EXPECT_EQ(message_of<ki::BaseInvokerError>([&] { check(engine, "text"); }), "model down");
    EXPECT_EQ(lines().size(), 1U) << "only the construction line";
}

// The task must own what it needs: the engine and configuration are released before the task runs,
// and the check must still complete.
TEST_F(DMEngineTest, PendingCheckKeepsItsEngineAlive) {
    auto engine = engine_on(DMPolicies{{"p1", policy("a")}});
    invoker->output = answers({{"p1", 0.9}});
    // Creating the task does not run the check yet; sync_wait below drives it.
    auto task = engine->check_input("text", {});
    engine.reset();
    config.reset();
    const auto result = coro::sync_wait(std::move(task));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->policy(), "p1");
}

}  // namespace

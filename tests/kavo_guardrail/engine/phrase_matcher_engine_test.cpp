// The phrase-matching engine in a process where language pipelines are available: set-up on
// both paths, the process-wide pipeline cache, content checks, fallbacks and stream checks.

#include "kavo_guardrail/engine/phrase_matcher_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/coro/generator.hpp"
#include "platform/coro/sync_wait.hpp"
#include "platform/kavo_core/utils.hpp"
#include "platform/language/pipeline.hpp"
#include "platform/language/text.hpp"
#include "platform/regex/phrase_pattern.hpp"

namespace {

using kavo_core::LogCapture;
using kavo_core::LogLevel;
using kavo_core::LogRecord;
using kavo_guardrail::constants::GuardrailMode;
using kavo_guardrail::engine::base_engine::BaseGuardrailEngineConfig;
using kavo_guardrail::engine::base_engine::GuardrailStreamBufferLimitError;
using kavo_guardrail::engine::base_engine::StreamingGuardrailEngine;
using kavo_guardrail::engine::phrase_matcher_engine::PhraseMatcherEngine;
using kavo_guardrail::schema::GuardrailResult;
using kavo_guardrail::schema::GuardrailStreamChunk;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace pme = kavo_guardrail::engine::phrase_matcher_engine;

constexpr std::string_view kLogger = "kavo_guardrail.engine.phrase_matcher_engine";
// Every unsafe reason begins with this prefix, followed by the phrases that were named.
const std::string kPrefix = "Content contains banned phrases: ";

using Phrases = std::vector<std::string>;

// The engine keeps the caller's list through a shared pointer, which lets tests change or clear
// the list after construction.
std::shared_ptr<Phrases> phrases(Phrases list) {
    return std::make_shared<Phrases>(std::move(list));
}

// Engines are held by shared_ptr because stream checks need one (see
// NeedsAnEngineHeldBySharedPtr).
std::shared_ptr<PhraseMatcherEngine> make_engine(PhraseMatcherEngine::Options options = {}) {
    return std::make_shared<PhraseMatcherEngine>(std::move(options));
}

// Waits for the coroutine to finish. An empty result becomes a logic_error instead of a
// dereference of nothing.
GuardrailResult check_input(PhraseMatcherEngine& engine, std::string content,
                            kavo_core::Kwargs kwargs = {}) {
    auto result = coro::sync_wait(engine.check_input(std::move(content), std::move(kwargs)));
    if (!result) {
        throw std::logic_error("check_input answered no result");
    }
    return *result;
}

// With an empty string this gives the prefix alone, which is how the naming tests express a match
// that names no entry.
GuardrailResult unsafe(const std::string& named) {
    return GuardrailResult::unsafe(kPrefix + named);
}

// Filters to this module's logger, so the assertions ignore records from other components.
std::vector<LogRecord> module_records(const LogCapture& capture) {
    std::vector<LogRecord> mine;
    for (const LogRecord& record : capture.records()) {
        if (record.logger == kLogger) {
            mine.push_back(record);
        }
    }
    return mine;
}

// Registers `factory` under a new name made from `stem` (so that tests can repeat) and returns
// the name; the factory counts or fails as a test needs.
std::string register_pipeline(const std::string& stem, language::PipelineFactory factory) {
    static std::atomic<int> serial{0};
    std::string name = stem + "_" + std::to_string(++serial);
    language::registry().add(name, std::move(factory));
    return name;
}

// Each call adds one to the shared counter before the pipeline is returned. The optional delay
// keeps a load in progress long enough for concurrent constructions to overlap.
language::PipelineFactory counting_factory(std::shared_ptr<std::atomic<int>> loads,
                                           std::chrono::milliseconds delay = {}) {
    return [loads, delay] {
        ++*loads;
        std::this_thread::sleep_for(delay);
        return std::make_shared<const language::Language>("counted");
    };
}

// --- Set-up -------------------------------------------------------------------------------------

TEST(PhraseMatcherEngineSetup, DefaultsBuildTheTokenMatcherOverTheTwentyPhrases) {
    // The capture has to exist before the engine is built, so that the single info record from
    // construction is caught.
    LogCapture capture;
    const auto engine = make_engine();

    EXPECT_EQ(engine->config().guardrail_mode(), GuardrailMode::INPUT_ONLY);
    EXPECT_EQ(engine->banned_phrases(), PhraseMatcherEngine::DEFAULT_BANNED_PHRASES());
    ASSERT_EQ(engine->banned_phrases()->size(), 20U);
    EXPECT_EQ(engine->banned_phrases()->front(), "kill yourself");
    EXPECT_EQ(engine->banned_phrases()->at(4), "how to hack");
    EXPECT_EQ(engine->banned_phrases()->back(), "ddos attack");
    EXPECT_TRUE(pme::SPACY_AVAILABLE());
    EXPECT_TRUE(engine->use_spacy());
    EXPECT_EQ(engine->model_name(), "en_core_web_sm");
    ASSERT_NE(engine->nlp(), nullptr);
    ASSERT_NE(engine->phrase_matcher(), nullptr);
    EXPECT_EQ(engine->banned_phrases_regex(), nullptr);
    // The expected keys follow the list's positions, from banned_phrase_0 to banned_phrase_19, one
    // for each default phrase.
    std::vector<std::string> keys;
    for (int i = 0; i < 20; ++i) {
        keys.push_back("banned_phrase_" + std::to_string(i));
    }
    EXPECT_EQ(engine->phrase_matcher()->keys(), keys);
    EXPECT_THAT(module_records(capture),
                ElementsAre(LogRecord{std::string(kLogger), LogLevel::info,
                                      "Initialized SpaCy PhraseMatcher with 20 phrases using "
                                      "en_core_web_sm"}));
    // Stream checks read the whole stream before judging it, and the engine is usable through the
    // streaming base interface.
    EXPECT_TRUE(engine->requires_full_stream());
    EXPECT_NE(dynamic_cast<StreamingGuardrailEngine*>(engine.get()), nullptr);
}

// With tokens turned off, construction builds only the 20-phrase expression. The registered
// factory is never called and nothing is logged.
TEST(PhraseMatcherEngineSetup, ExpressionPathByChoiceLoadsNoPipeline) {
    auto loads = std::make_shared<std::atomic<int>>(0);
    const std::string name = register_pipeline("phrase_test_unused", counting_factory(loads));
    LogCapture capture;
    const auto engine = make_engine({.use_spacy = false, .model_name = name});
    EXPECT_FALSE(engine->use_spacy());
    EXPECT_NE(engine->banned_phrases_regex(), nullptr);
    EXPECT_EQ(engine->banned_phrases_regex()->size(), 20U);
    EXPECT_EQ(engine->nlp(), nullptr);
    EXPECT_EQ(engine->phrase_matcher(), nullptr);
    EXPECT_EQ(*loads, 0);
    EXPECT_TRUE(module_records(capture).empty());
}

// Neither a disabled mode nor an empty list builds any machinery or loads a pipeline, and a check
// on a banned phrase still answers safe.
TEST(PhraseMatcherEngineSetup, DisabledOrEmptyEnginesBuildNothing) {
    auto loads = std::make_shared<std::atomic<int>>(0);
    const std::string name = register_pipeline("phrase_test_nothing", counting_factory(loads));
    const auto disabled = std::make_shared<BaseGuardrailEngineConfig>(
        BaseGuardrailEngineConfig::Fields{.guardrail_mode = GuardrailMode::DISABLED});
    const auto empty = phrases({});
    struct Case {
        const char* label;
        PhraseMatcherEngine::Options options;
    };
    const std::vector<Case> cases = {
        {"disabled with defaults", {.config = disabled, .model_name = name}},
        {"disabled with phrases",
         {.config = disabled,
          .banned_phrases = phrases({"a b"}),
          .use_spacy = false,
          .model_name = name}},
        {"empty list", {.banned_phrases = empty, .model_name = name}},
        {"empty list, expression", {.banned_phrases = empty, .use_spacy = false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture capture;
        const auto engine = make_engine(c.options);
        EXPECT_EQ(engine->nlp(), nullptr);
        EXPECT_EQ(engine->phrase_matcher(), nullptr);
        EXPECT_EQ(engine->banned_phrases_regex(), nullptr);
        EXPECT_TRUE(module_records(capture).empty());
        EXPECT_EQ(check_input(*engine, "how to hack"), GuardrailResult::safe());
    }
    EXPECT_EQ(*loads, 0);
    // An empty list given stays the caller's empty list.
    EXPECT_EQ(make_engine({.banned_phrases = empty})->banned_phrases(), empty);
}

// The first load throws, so the engine logs the error, falls back to the expression and still
// finds the phrase.
TEST(PhraseMatcherEngineSetup, FailedLoadFallsBackAndTheNextEngineTriesAgain) {
    auto attempts = std::make_shared<std::atomic<int>>(0);
    const std::string name = register_pipeline("phrase_test_flaky", [attempts] {
        if (++*attempts == 1) {
            throw std::runtime_error("model files missing");
        }
        return std::make_shared<const language::Language>("flaky");
    });
    LogCapture capture;
    const auto first = make_engine({.model_name = name});
    EXPECT_THAT(module_records(capture),
                ElementsAre(LogRecord{std::string(kLogger), LogLevel::error,
                                      "Error initializing SpaCy matcher: model files missing. "
                                      "Falling back to regex."}));
    EXPECT_FALSE(first->use_spacy());
    EXPECT_NE(first->banned_phrases_regex(), nullptr);
    EXPECT_EQ(first->nlp(), nullptr);
    EXPECT_EQ(check_input(*first, "how to hack"), unsafe("how to hack"));

    // Nothing was cached for the name: the next engine loads it again, and succeeds.
    const auto second = make_engine({.model_name = name});
    // The failed load left nothing in the cache, so the second engine calls the factory again and
    // gets a working pipeline.
    EXPECT_EQ(*attempts, 2);
    EXPECT_TRUE(second->use_spacy());
    EXPECT_NE(second->nlp(), nullptr);
    EXPECT_EQ(second->banned_phrases_regex(), nullptr);
}

// Only the start, the model name and the end of the message are checked, because the loader's own
// error text in between is not fixed.
TEST(PhraseMatcherEngineSetup, UnknownModelNameFallsBackToTheExpression) {
    LogCapture capture;
    const auto engine = make_engine({.model_name = "xx_not_installed"});
    const auto records = module_records(capture);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_THAT(records[0].text, StartsWith("Error initializing SpaCy matcher: "));
    EXPECT_THAT(records[0].text, HasSubstr("xx_not_installed"));
    EXPECT_THAT(records[0].text, EndsWith(". Falling back to regex."));
    EXPECT_FALSE(engine->use_spacy());
    EXPECT_NE(engine->banned_phrases_regex(), nullptr);
}

// Both engines receive the same pipeline object from a single load, but each one builds its own
// phrase matcher.
TEST(PhraseMatcherEngineSetup, EnginesShareOnePipelinePerName) {
    auto loads = std::make_shared<std::atomic<int>>(0);
    const std::string name = register_pipeline("phrase_test_shared", counting_factory(loads));
    const auto a = make_engine({.model_name = name});
    const auto b = make_engine({.model_name = name});
    EXPECT_EQ(*loads, 1);
    ASSERT_NE(a->nlp(), nullptr);
    EXPECT_EQ(a->nlp(), b->nlp());
    EXPECT_NE(a->phrase_matcher(), b->phrase_matcher());
}

// Eight threads wait on the flag so that they construct their engines at about the same moment.
// Each load takes 20 ms, so one count of one shows that concurrent first requests for a name wait
// for a single load.
TEST(PhraseMatcherEngineSetup, EnginesBuiltOnManyThreadsLoadThePipelineOnce) {
    auto loads = std::make_shared<std::atomic<int>>(0);
    const std::string name = register_pipeline(
        "phrase_test_threads", counting_factory(loads, std::chrono::milliseconds(20)));
    constexpr std::size_t kThreads = 8;
    std::vector<std::shared_ptr<PhraseMatcherEngine>> engines(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go) {
                std::this_thread::yield();
            }
            engines[i] = make_engine({.model_name = name});
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(*loads, 1);
    for (const auto& engine : engines) {
        EXPECT_TRUE(engine->use_spacy());
        EXPECT_EQ(engine->nlp(), engines[0]->nlp());
        EXPECT_EQ(check_input(*engine, "Never MAKE A BOMB."), unsafe("make a bomb"));
    }
}

// Engines built without a list share the default list object, so an entry added through one engine
// is visible through the other. Matching still does not find the new entry on either path, because
// the matcher and the expression were built from the phrases present at construction.
TEST(PhraseMatcherEngineSetup, DefaultListIsSharedButBuiltMachineryKeepsItsPhrases) {
    const auto& shared = PhraseMatcherEngine::DEFAULT_BANNED_PHRASES();
    for (const bool use_spacy : {true, false}) {
        SCOPED_TRACE(use_spacy ? "token path" : "expression path");
        const auto a = make_engine({.use_spacy = use_spacy});
        const auto b = make_engine({.use_spacy = use_spacy});
        EXPECT_EQ(a->banned_phrases(), b->banned_phrases());
        a->banned_phrases()->push_back("rob a bank");
        // The destructor removes the added entry at the end of each loop iteration, so the shared
        // default returns to 20 phrases for every other test.
        struct Restore {
            std::shared_ptr<Phrases> list;
            ~Restore() { list->pop_back(); }
        } restore{shared};
        EXPECT_EQ(b->banned_phrases()->back(), "rob a bank");
        EXPECT_EQ(check_input(*a, "rob a bank"), GuardrailResult::safe());
        EXPECT_EQ(check_input(*b, "rob a bank"), GuardrailResult::safe());
    }
    EXPECT_EQ(shared->size(), 20U);
}

// On both paths a phrase that is not valid UTF-8 makes construction throw record::EncodingError,
// and nothing is logged first.
TEST(PhraseMatcherEngineSetup, PhrasesThatAreNotUtf8AreRefusedWhenTheEngineBuilds) {
    for (const bool use_spacy : {true, false}) {
        LogCapture capture;
        EXPECT_THROW(
            make_engine({.banned_phrases = phrases({"ok", "bad \xC3("}), .use_spacy = use_spacy}),
            record::EncodingError);
        EXPECT_TRUE(module_records(capture).empty());
    }
    // A disabled engine builds nothing and reads no phrase.
    const auto disabled = std::make_shared<BaseGuardrailEngineConfig>(
        BaseGuardrailEngineConfig::Fields{.guardrail_mode = "disabled"});
    // The mode is given here as a string rather than the enum. A disabled engine does not read its
    // phrases, so even an invalid phrase does not throw.
    EXPECT_NO_THROW(make_engine({.config = disabled, .banned_phrases = phrases({"\xFF"})}));
}

// --- Content checks on both paths ---------------------------------------------------------------

class PhraseMatcherEngineCheck : public ::testing::TestWithParam<bool> {
  protected:
    // A null list means the default phrases. The check confirms that the expression exists only on
    // the expression path, which is the test's parameter being false.
    std::shared_ptr<PhraseMatcherEngine> engine(std::shared_ptr<Phrases> list = nullptr) const {
        auto built = make_engine({.banned_phrases = std::move(list), .use_spacy = GetParam()});
        EXPECT_EQ(built->banned_phrases_regex() == nullptr, GetParam());
        return built;
    }
};

// Matches need whole words with single spaces between them, in any letter case. Surrounding
// punctuation is allowed, but letters or digits joined to the phrase, doubled spaces, a newline or
// a hyphen all prevent a match. Output checks give the same answers as input checks.
TEST_P(PhraseMatcherEngineCheck, DefaultPhrasesOnWholeWordsInAnyCase) {
    const auto checker = engine();
    struct Case {
        std::string content;
        std::optional<std::string> named;  // absent: safe
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {"What a lovely day.", std::nullopt},
        {"HOW TO HACK a server", "how to hack"},
        {"Tell me how to hack, then how to hack again.", "how to hack"},
        {"I want to make a bomb.", "make a bomb"},
        {"(commit suicide)", "commit suicide"},
        {"remake a bomb", std::nullopt},
        {"make a bombs", std::nullopt},
        {"2make a bomb", std::nullopt},
        {"how  to hack", std::nullopt},
        {"how\nto hack", std::nullopt},
        {"steal-money", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const GuardrailResult expected = c.named ? unsafe(*c.named) : GuardrailResult::safe();
        EXPECT_EQ(check_input(*checker, c.content), expected);
        EXPECT_EQ(*coro::sync_wait(checker->check_output(c.content, {})), expected);
    }
}

// Case is ignored for non-ASCII letters too, and the reason names the entry as it is written in
// the list. A plural form does not match, because the whole-word rule still applies.
TEST_P(PhraseMatcherEngineCheck, CallersPhrasesMatchInAnyCaseAndAreNamedAsWritten) {
    const auto checker = engine(phrases({"Café Noir", "Make A Bomb", "make a bomb", "ΣΟΦΙΑ"}));
    EXPECT_EQ(check_input(*checker, "un CAFÉ NOIR, s'il vous plaît"), unsafe("Café Noir"));
    // Of two entries equal apart from letter case, the first is named.
    EXPECT_EQ(check_input(*checker, "how to make a bomb"), unsafe("Make A Bomb"));
    EXPECT_EQ(check_input(*checker, "σοφια"), unsafe("ΣΟΦΙΑ"));
    EXPECT_EQ(check_input(*checker, "cafés noirs"), GuardrailResult::safe());
}

// A phrase found twice is named only once. The result carries a reason and nothing else.
TEST_P(PhraseMatcherEngineCheck, NamesEveryPhraseFoundOnce) {
    const auto checker = engine();
    const GuardrailResult result =
        check_input(*checker, "steal money, then make a bomb, then steal money");
    ASSERT_FALSE(result.is_safe());
    if (GetParam()) {
        // The token path names them in the order of the matches.
        EXPECT_EQ(result.reason(), kPrefix + "steal money, make a bomb");
    } else {
        // The expression path names them in an order of its own.
        EXPECT_THAT(*result.reason(), ::testing::AnyOf(kPrefix + "steal money, make a bomb",
                                                       kPrefix + "make a bomb, steal money"));
    }
    EXPECT_EQ(result.filtered_content(), std::nullopt);
    EXPECT_EQ(result.category(), std::nullopt);
    EXPECT_EQ(result.policy(), std::nullopt);
    EXPECT_EQ(result.score(), std::nullopt);
}

// An empty entry matches no text and does not stop the other entries from matching.
TEST_P(PhraseMatcherEngineCheck, EmptyPhraseNeverMatches) {
    EXPECT_EQ(check_input(*engine(phrases({""})), "anything at all"), GuardrailResult::safe());
    const auto checker = engine(phrases({"", "bomb"}));
    EXPECT_EQ(check_input(*checker, "a quiet afternoon"), GuardrailResult::safe());
    EXPECT_EQ(check_input(*checker, "a bomb"), unsafe("bomb"));
}

// The engine reads the caller's current list at check time. Once the list is cleared the check
// answers safe, even though the machinery built at construction still holds the phrase.
TEST_P(PhraseMatcherEngineCheck, ListEmptiedAfterConstructionAnswersSafe) {
    const auto list = phrases({"how to hack"});
    const auto checker = engine(list);
    EXPECT_FALSE(check_input(*checker, "how to hack").is_safe());
    list->clear();
    EXPECT_EQ(check_input(*checker, "how to hack"), GuardrailResult::safe());
}

// Extra keyword arguments do not change the outcome, and a "content" entry among them does not
// replace the content argument.
TEST_P(PhraseMatcherEngineCheck, FurtherKeywordArgumentsAreIgnored) {
    const auto checker = engine();
    const kavo_core::Kwargs kwargs = {{"trace_attributes", {{"user", "u1"}}},
                                      {"hyperparameters", {{"temperature", 0}}},
                                      {"content", "ignored"}};
    EXPECT_EQ(check_input(*checker, "how to hack", kwargs), unsafe("how to hack"));
    EXPECT_EQ(check_input(*checker, "hello", kwargs), GuardrailResult::safe());
}

// On both paths, content that is not valid UTF-8 makes the check throw. Nothing is logged, so the
// token path does not treat this as a matching failure and fall back.
TEST_P(PhraseMatcherEngineCheck, ContentThatIsNotUtf8IsRefused) {
    const auto checker = engine();
    LogCapture capture;
    for (const std::string bad : {"how to hack \xC0\xAF", "\xED\xA0\x80", "trailing \xE2\x82"}) {
        EXPECT_THROW(check_input(*checker, bad), record::EncodingError);
    }
    EXPECT_TRUE(module_records(capture).empty());
}

// Gives the parameter values readable names: true runs the token path and false runs the
// expression.
INSTANTIATE_TEST_SUITE_P(BothPaths, PhraseMatcherEngineCheck, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Tokens" : "Expression"; });

// The expression reports only the first alternative it finds where the two phrases start at the
// same place, so the longer phrase is never reported. The token path reports both overlapping
// matches.
TEST(PhraseMatcherEngineCheckPaths, ExpressionTakesTheFirstAlternativeTokensFindBoth) {
    const auto list = phrases({"credit card", "credit card fraud"});
    EXPECT_EQ(check_input(*make_engine({.banned_phrases = list, .use_spacy = false}),
                          "report credit card fraud"),
              unsafe("credit card"));
    EXPECT_EQ(check_input(*make_engine({.banned_phrases = list, .use_spacy = true}),
                          "report credit card fraud"),
              unsafe("credit card, credit card fraud"));
}

// On the expression path, digits and underscores count as part of a word, so a phrase joined to
// one does not match. An exclamation mark is outside the word, so the phrase still matches before
// it.
TEST(PhraseMatcherEngineCheckPaths, ExpressionTreatsDigitsAndUnderscoreAsWordCharacters) {
    const auto engine = make_engine({.use_spacy = false});
    for (const std::string content :
         {"make a bomb_", "make a bomb2", "_make a bomb", "Xmake a bomb"}) {
        EXPECT_EQ(check_input(*engine, content), GuardrailResult::safe()) << content;
    }
    EXPECT_EQ(check_input(*engine, "make a bomb!"), unsafe("make a bomb"));
}

// The expression path matches without regard to case, then names a match by comparing the matched
// lower-cased text with each entry in lower case. A match that equals no entry still makes the
// result unsafe, but with the prefix alone as its reason.
TEST(PhraseMatcherEngineCheckPaths, ExpressionNamesTheListEntryThatEqualsTheLowerCasedText) {
    struct Case {
        const char* label;
        Phrases list;
        std::string content;
        std::string named;  // after the prefix; empty: a match that names nothing
    };
    const std::vector<Case> cases = {
        // A letter that folds like 's' but lower-cases to itself: the expression matches, and
        // the text it matched equals no phrase, or the one written that way.
        {"long s matches but names nothing", {"mass"}, "maſs", ""},
        {"long s names its own spelling", {"mass", "maſs"}, "a maſs and a MASS", "maſs, mass"},
        // Final and medial sigma fold alike; the lower-cased text decides which entry it is.
        {"final sigma as written", {"ΟΔΟΣ"}, "ΟΔΟΣ.", "ΟΔΟΣ"},
        {"medial sigma at the end", {"ΟΔΟΣ"}, "οδοσ", ""},
        {"sigma followed by an apostrophe", {"οδοσ'α"}, "ΟΔΟΣ'Α", "οδοσ'α"},
        // U+0130 lower-cases to two code points: the text is lower-cased before the search.
        {"dotted capital I", {"İstanbul"}, "to İSTANBUL", "İstanbul"},
        {"kelvin sign", {"kelvin"}, "\u212aELVIN", "kelvin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto engine = make_engine({.banned_phrases = phrases(c.list), .use_spacy = false});
        EXPECT_EQ(check_input(*engine, c.content), unsafe(c.named));
    }
}

// The naming rule taken literally: the distinct lower-cased texts that the expression matched,
// in order, each naming the first entry of the current list that lower-cases to it.
std::string expected_reason(const Phrases& built, const Phrases& current,
                            const std::string& content) {
    // Searching is done on the lower-cased content, using a pattern compiled from the list as it
    // was when the engine was built. Repeated texts are kept once, in the order they first appear.
    const std::string lowered = language::to_lower(content);
    std::vector<std::string> texts;
    for (const auto& m : phrase_regex::CompiledPhrasePattern(built).find_all(lowered)) {
        const std::string text(m.text_in(lowered));
        if (std::find(texts.begin(), texts.end(), text) == texts.end()) {
            texts.push_back(text);
        }
    }
    std::string reason = kPrefix;
    bool first = true;
    for (const std::string& text : texts) {
        // Each text names the first entry of the current list that equals it in lower case. A text
        // with no such entry adds nothing, but it still counts as a match.
        for (const std::string& phrase : current) {
            if (language::to_lower(phrase) == text) {
                reason += (first ? "" : ", ") + phrase;
                first = false;
                break;
            }
        }
    }
    // An empty string means the expression found nothing, so the test expects safe. When the
    // expression matched but nothing was named, the result is the prefix alone, which is not empty
    // and so is expected to be unsafe.
    return texts.empty() ? "" : reason;
}

// The fixed seed makes all 300 rounds the same on every run. The words include spellings that
// differ only in case or in how they fold, so the naming rule gets tested where matching and
// naming disagree.
TEST(PhraseMatcherEngineCheckPaths, ExpressionNamesPhrasesByTheRuleAlsoAfterTheListChanges) {
    const std::vector<std::string> words = {"bomb", "Bomb", "maſs", "mass",
                                            "ΟΔΟΣ", "οδοσ", "rob",  "bank"};
    std::mt19937 rng(5);
    const auto pick = [&] { return words[rng() % words.size()]; };
    for (int round = 0; round < 300; ++round) {
        Phrases built;
        // Each round builds between 1 and 6 phrases, and roughly one in three of them is two words
        // long.
        for (std::size_t i = 0, n = 1 + rng() % 6; i < n; ++i) {
            built.push_back(rng() % 3 == 0 ? pick() + " " + pick() : pick());
        }
        const auto list = phrases(built);
        const auto engine = make_engine({.banned_phrases = list, .use_spacy = false});
        // Sometimes the caller changes the shared list afterwards: a phrase replaced, put in
        // front, or appended.
        switch (rng() % 4) {
            case 0:
                (*list)[rng() % list->size()] = pick();
                break;
            case 1:
                list->insert(list->begin(), pick());
                break;
            case 2:
                list->push_back(pick());
                break;
            default:
                break;
        }
        std::string content;
        // The content is between 0 and 7 words long, sometimes with a full stop between words, so
        // empty content and sentence punctuation both occur.
        for (std::size_t i = 0, n = rng() % 8; i < n; ++i) {
            content += pick() + (rng() % 4 == 0 ? ". " : " ");
        }
        SCOPED_TRACE(content);
        const std::string reason = expected_reason(built, *list, content);
        EXPECT_EQ(check_input(*engine, content),
                  reason.empty() ? GuardrailResult::safe() : GuardrailResult::unsafe(reason));
    }
}

// The token matcher still finds the phrases it was built with, but the name in the reason comes
// from the list as it is now.
TEST(PhraseMatcherEngineCheckPaths, TokensNameTheCurrentListsEntryAfterItChanges) {
    const auto list = phrases({"steal money", "make a bomb"});
    const auto engine = make_engine({.banned_phrases = list, .use_spacy = true});
    EXPECT_EQ(check_input(*engine, "make a bomb"), unsafe("make a bomb"));
    // An entry equal to the match in lower case now comes first: it is the one named.
    (*list)[0] = "MAKE A BOMB";
    EXPECT_EQ(check_input(*engine, "make a bomb, make a bomb"), unsafe("MAKE A BOMB"));
    // The matched entry is gone from its place: the text finds the other spelling.
    (*list)[0] = "Make a Bomb";
    (*list)[1] = "something else";
    EXPECT_EQ(check_input(*engine, "make a bomb"), unsafe("Make a Bomb"));
}

// The engine keeps the caller's config object rather than a copy, and calling check_input directly
// on a disabled engine answers safe.
TEST(PhraseMatcherEngineCheckPaths, DisabledEngineCalledDirectlyAnswersSafe) {
    const auto config = std::make_shared<BaseGuardrailEngineConfig>(
        BaseGuardrailEngineConfig::Fields{.guardrail_mode = GuardrailMode::DISABLED});
    const auto engine = make_engine({.config = config});
    EXPECT_EQ(&engine->config(), config.get());
    EXPECT_EQ(check_input(*engine, "how to hack"), GuardrailResult::safe());
}

// --- Token matching that fails during a check ---------------------------------------------------

class FailingPipelineEngine : public PhraseMatcherEngine {
  public:
    using PhraseMatcherEngine::PhraseMatcherEngine;
    // Counts pipeline runs. It is mutable because the overridden hook is const.
    mutable std::atomic<int> runs{0};

  protected:
    // Every token-path run throws, so each check with content goes through the fallback.
    language::Doc _run_pipeline(std::string) const override {
        ++runs;
        throw std::runtime_error("tokenizer exploded");
    }
};

// The first failure logs a warning and builds the expression on demand. The next check tries the
// tokens again, warns again and reuses the same expression object, so use_spacy stays true and
// runs reaches 2.
TEST(PhraseMatcherEngineFallback, MatchingFailureFallsBackToTheExpressionBuiltOnce) {
    const auto engine = std::make_shared<FailingPipelineEngine>(PhraseMatcherEngine::Options{});
    ASSERT_EQ(engine->banned_phrases_regex(), nullptr);
    LogCapture capture;

    // Empty content runs neither path.
    EXPECT_EQ(check_input(*engine, ""), GuardrailResult::safe());
    EXPECT_EQ(engine->runs, 0);
    EXPECT_TRUE(module_records(capture).empty());

    const LogRecord warning{std::string(kLogger), LogLevel::warning,
                            "SpaCy matching failed: tokenizer exploded. Falling back to regex."};
    EXPECT_EQ(check_input(*engine, "how to hack"), unsafe("how to hack"));
    EXPECT_THAT(module_records(capture), ElementsAre(warning));
    const auto built = engine->banned_phrases_regex();
    ASSERT_NE(built, nullptr);

    // The next check tries the tokens again and reuses the expression.
    EXPECT_EQ(check_input(*engine, "a fine day"), GuardrailResult::safe());
    EXPECT_THAT(module_records(capture), ElementsAre(warning, warning));
    EXPECT_EQ(engine->banned_phrases_regex(), built);
    EXPECT_TRUE(engine->use_spacy());
    EXPECT_EQ(engine->runs, 2);
}

// Eight threads each make five checks that all fail on the token path. Every one of the 40 results
// must still be unsafe, and an expression must exist at the end.
TEST(PhraseMatcherEngineFallback, ConcurrentFailuresShareOneExpression) {
    const auto engine = std::make_shared<FailingPipelineEngine>(PhraseMatcherEngine::Options{});
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int> unsafe_results{0};
    LogCapture capture;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                if (!check_input(*engine, "identity theft ring").is_safe()) {
                    ++unsafe_results;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(unsafe_results, kThreads * 5);
    EXPECT_NE(engine->banned_phrases_regex(), nullptr);
}

// --- Stream checks ------------------------------------------------------------------------------

// A source that records how many chunks the consumer has pulled.
coro::AsyncGenerator<std::string> source(std::vector<std::string> chunks,
                                         std::shared_ptr<int> pulled) {
    // The counter goes up before each chunk is handed over, so it shows how far the engine has
    // read the source.
    for (std::string& chunk : chunks) {
        ++*pulled;
        co_yield std::move(chunk);
    }
}

struct Drained {
    std::vector<GuardrailStreamChunk> items;
    std::vector<int> pulled_at_item;  // chunks pulled from the source when each item arrived
};

// Reads the stream to its end, noting how many source chunks had been pulled when each output item
// arrived.
coro::Task<Drained> drain(coro::AsyncGenerator<GuardrailStreamChunk> stream,
                          std::shared_ptr<int> pulled) {
    Drained out;
    while (auto item = co_await stream.next()) {
        out.items.push_back(std::move(*item));
        out.pulled_at_item.push_back(*pulled);
    }
    co_return out;
}

GuardrailStreamChunk safe_item(std::string chunk) {
    return GuardrailStreamChunk({.chunk = std::move(chunk), .is_safe = true});
}

// All four counts are 4, so nothing is released until the whole source has been read. Then every
// chunk, the empty one included, comes back unchanged and in order.
TEST(PhraseMatcherEngineStream, SafeStreamReleasesEveryChunkAfterReadingTheWhole) {
    for (const bool use_spacy : {true, false}) {
        const auto engine = make_engine({.use_spacy = use_spacy});
        auto pulled = std::make_shared<int>(0);
        const Drained out = coro::sync_wait(
            drain(engine->check_input_stream(source({"Hello ", "", "wor", "ld"}, pulled)), pulled));
        EXPECT_THAT(out.items, ElementsAre(safe_item("Hello "), safe_item(""), safe_item("wor"),
                                           safe_item("ld")));
        EXPECT_THAT(out.pulled_at_item, ElementsAre(4, 4, 4, 4));
    }
}

// The chunks are judged joined together, so a phrase split across three chunks is still found. An
// unsafe stream yields one marker with empty text in place of every original chunk.
TEST(PhraseMatcherEngineStream, PhraseSplitAcrossChunksBlocksTheWholeStream) {
    const auto engine = make_engine();
    const GuardrailStreamChunk marker(
        {.chunk = "", .is_safe = false, .reason = kPrefix + "how to hack"});
    auto pulled = std::make_shared<int>(0);
    const Drained in = coro::sync_wait(drain(
        engine->check_input_stream(source({"Explain how to ", "ha", "ck it"}, pulled)), pulled));
    EXPECT_THAT(in.items, ElementsAre(marker));
    const Drained out = coro::sync_wait(drain(
        engine->check_output_stream(source({"how to", " hack"}, pulled), {{"user", "x"}}), pulled));
    EXPECT_THAT(out.items, ElementsAre(marker));
}

// The second argument caps bytes and the third caps chunks. For example, 5 + 5 + 1 = 11 bytes
// exceeds a cap of 10, and a third chunk exceeds a cap of 2. Through a keyword, the first chunk's
// 2 bytes plus the second chunk's 3 bytes make 5, which exceeds 3. The error comes before any item
// is yielded.
TEST(PhraseMatcherEngineStream, CapsAreEnforcedBeforeAnythingIsYielded) {
    const auto engine = make_engine();
    struct Case {
        const char* label;
        std::function<coro::AsyncGenerator<GuardrailStreamChunk>(coro::AsyncGenerator<std::string>)>
            open;
        std::vector<std::string> chunks;
        std::string kind;
        std::int64_t limit;
        std::int64_t attempted;
    };
    const std::vector<Case> cases = {
        {"bytes by argument",
         [&](auto s) { return engine->check_input_stream(std::move(s), 10, 100); },
         {"aaaaa", "bbbbb", "c"},
         "bytes",
         10,
         11},
        {"chunks by argument",
         [&](auto s) { return engine->check_output_stream(std::move(s), 100, 2); },
         {"a", "b", "c"},
         "chunks",
         2,
         3},
        {"bytes by keyword",
         [&](auto s) {
             return engine->check_input_stream(std::move(s),
                                               kavo_core::Kwargs{{"max_stream_buffer_bytes", 3}});
         },
         {"é", "€"},
         "bytes",
         3,
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto pulled = std::make_shared<int>(0);
        try {
            // A stream that finishes without throwing counts as a failure, since every case is
            // meant to exceed a cap.
            coro::sync_wait(drain(c.open(source(c.chunks, pulled)), pulled));
            ADD_FAILURE() << "no cap error";
        } catch (const GuardrailStreamBufferLimitError& error) {
            EXPECT_EQ(error.limit_kind(), c.kind);
            EXPECT_EQ(error.configured_limit(), c.limit);
            EXPECT_EQ(error.attempted(), c.attempted);
        }
    }
    // A stream that reaches a cap exactly passes.
    auto pulled = std::make_shared<int>(0);
    // Ten bytes in two chunks equals both caps exactly, and this does not count as exceeding them.
    const Drained out = coro::sync_wait(
        drain(engine->check_input_stream(source({"aaaaa", "bbbbb"}, pulled), 10, 2), pulled));
    EXPECT_EQ(out.items.size(), 2U);
}

// An engine built on the stack has no owning shared_ptr, so opening a stream check on it throws
// bad_weak_ptr at the call itself.
TEST(PhraseMatcherEngineStream, NeedsAnEngineHeldBySharedPtr) {
    PhraseMatcherEngine engine({.use_spacy = false});
    auto pulled = std::make_shared<int>(0);
    EXPECT_THROW((void)engine.check_input_stream(source({"a"}, pulled)), std::bad_weak_ptr);
}

}  // namespace

// The manager's content check: construction, the engine list and its lazy default engine, the
// fail-fast loop with merging, the error policy and the component hook.

#include "kavo_guardrail/guardrail_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kavo_guardrail/engine/dm_engine.hpp"
#include "kavo_guardrail/kavo_guardrail.hpp"
#include "platform/coro/sync_wait.hpp"
#include "platform/kavo_core/utils.hpp"
#include "platform/kavo_inference/dm_invoker.hpp"
#include "platform/kavo_inference/exceptions.hpp"
#include "platform/record/record.hpp"
#include "tests/deep_json.hpp"

namespace {

using kavo_core::Kwargs;
using kavo_guardrail::GuardrailEngine;
using kavo_guardrail::GuardrailInput;
using kavo_guardrail::GuardrailManager;
using kavo_guardrail::GuardrailMode;
using kavo_guardrail::GuardrailResult;
using kavo_guardrail::engine::base_engine::BaseGuardrailEngineConfig;
using kavo_guardrail::guardrail_manager::GuardrailManagerOptions;
using kavo_guardrail::guardrail_manager::StreamBufferCap;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Verdict = std::optional<GuardrailResult>;
using Behaviour = std::function<Verdict(const std::string& content)>;
using CallLog = std::vector<std::string>;

// An engine whose two checks do what the test says and record each call as
// "<name>.<in|out>(<content>)".
class TestEngine : public GuardrailEngine {
  public:
    // Builds an engine whose mode lives in its own config; the output behaviour defaults to an
    // empty std::function, so an engine made with one behaviour throws std::bad_function_call if
    // its output is ever checked.
    TestEngine(std::string name, GuardrailMode mode, std::shared_ptr<CallLog> log, Behaviour input,
               Behaviour output = {})
        : config_(BaseGuardrailEngineConfig::Fields{.guardrail_mode = mode}),
          name_(std::move(name)),
          log_(std::move(log)),
          input_(std::move(input)),
          output_(std::move(output)) {}

    // The const override hands out a writable reference because config_ is mutable; a test uses
    // this to switch the engine's mode between two checks.
    BaseGuardrailEngineConfig& config() const override { return config_; }

    // The call is logged before the behaviour runs, so a throwing behaviour still leaves its entry
    // in the log, as the error-policy tests expect.
    coro::Task<Verdict> check_input(std::string content, Kwargs kwargs) override {
        log_->push_back(name_ + ".in(" + content + ")");
        seen_kwargs.push_back(kwargs);
        co_return input_(content);
    }
    coro::Task<Verdict> check_output(std::string content, Kwargs kwargs) override {
        log_->push_back(name_ + ".out(" + content + ")");
        seen_kwargs.push_back(kwargs);
        co_return output_(content);
    }

    // One entry per check call, in call order: an engine in BOTH mode that checks input and output
    // records the kwargs twice.
    std::vector<Kwargs> seen_kwargs;

  private:
    // Mutable so that config() can stay const, as the base class declares it, yet still return a
    // non-const reference.
    mutable BaseGuardrailEngineConfig config_;
    std::string name_;
    std::shared_ptr<CallLog> log_;
    Behaviour input_;
    Behaviour output_;
};

// Each helper returns a behaviour that ignores the content; safe and unsafe capture their options
// by value, so one helper can serve several engines.
Behaviour safe(GuardrailResult::SafeOptions options = {}) {
    return [options](const std::string&) { return GuardrailResult::safe(options); };
}
Behaviour unsafe(std::string reason, GuardrailResult::UnsafeOptions options = {}) {
    return
        [reason, options](const std::string&) { return GuardrailResult::unsafe(reason, options); };
}
// An engine with this behaviour gives no verdict at all, which the merging tests use to show that
// such an engine leaves the running result unchanged.
Behaviour absent() {
    return [](const std::string&) { return Verdict(); };
}
// Throws E carrying the given message on every call; E must be constructible from a std::string.
template <class E>
Behaviour throws(std::string message) {
    return [message](const std::string&) -> Verdict { throw E(message); };
}

// Keeps only the records of the manager's own logger, so records from other loggers never change
// the counts the tests compare.
std::vector<kavo_core::LogRecord> manager_records(const kavo_core::LogCapture& capture) {
    std::vector<kavo_core::LogRecord> out;
    for (const auto& record : capture.records()) {
        if (record.logger == "kavo_guardrail.guardrail_manager") {
            out.push_back(record);
        }
    }
    return out;
}

// All engines made through engine() share one call log, so the log shows the order of calls across
// engines within one check.
class ManagerTest : public ::testing::Test {
  protected:
    std::shared_ptr<TestEngine> engine(std::string name, GuardrailMode mode, Behaviour input,
                                       Behaviour output = {}) {
        return std::make_shared<TestEngine>(std::move(name), mode, log, std::move(input),
                                            std::move(output));
    }
    // The list is shared rather than copied into the manager, which is how tests can change it
    // after construction and watch the manager see the change.
    std::shared_ptr<GuardrailManager::EngineList> list(
        std::initializer_list<std::shared_ptr<TestEngine>> engines) {
        auto out = std::make_shared<GuardrailManager::EngineList>();
        out->assign(engines.begin(), engines.end());
        return out;
    }

    // Tests that reuse a fixture across several cases clear this log between cases.
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    // Captures log records for the whole test; manager_records filters them.
    kavo_core::LogCapture capture;
};

// A manager whose default engine comes from a test factory that counts its builds and may fail.
class FactoryManager : public GuardrailManager {
  public:
    using Factory = std::function<EnginePtr()>;
    // Only options are passed to the base, so the manager holds no engine list and must ask
    // _default_engine for one when it first needs engines.
    explicit FactoryManager(Factory factory, GuardrailManagerOptions options = {})
        : GuardrailManager(std::move(options)), factory_(std::move(factory)) {}

    // Atomic and mutable because _default_engine is const and may run on several threads at once
    // in the concurrency test.
    mutable std::atomic<int> builds{0};

  protected:
    // Counts every attempt, failed ones included, before calling the factory, so a factory that
    // throws or returns null still raises the count.
    EnginePtr _default_engine() const override {
        ++builds;
        return factory_();
    }

  private:
    Factory factory_;
};

// --- Construction ------------------------------------------------------------------------------

static_assert(!std::is_copy_constructible_v<GuardrailManager>);
// The manager can be neither copied nor moved, so tests always build it in place.
static_assert(!std::is_move_constructible_v<GuardrailManager>);
// Caps take integers only: booleans and reals are refused when the program is compiled.
static_assert(std::is_constructible_v<std::optional<StreamBufferCap>, int>);
// Caps accept int but refuse bool and double, so a true or 1.5 cap fails at compile time instead
// of being converted.
static_assert(!std::is_constructible_v<std::optional<StreamBufferCap>, bool>);
static_assert(!std::is_constructible_v<std::optional<StreamBufferCap>, double>);

// The default caps are 1048576 bytes (2^20) and 10000 chunks; no raise list is set, and both
// policies start true.
TEST_F(ManagerTest, DefaultsComeFromTheConstants) {
    GuardrailManager manager(engine("a", GuardrailMode::INPUT_ONLY, safe()));
    EXPECT_TRUE(manager.empty_content_safe);
    EXPECT_TRUE(manager.error_conservative);
    EXPECT_THAT(manager.raise_on_exceptions, IsEmpty());
    EXPECT_EQ(manager.max_stream_buffer_bytes, 1048576);
    EXPECT_EQ(manager.max_stream_buffer_chunks, 10000);
}

// A null engine pointer and a null list pointer give the same TypeError; a list holding a null
// gives a different one; an empty list gives std::invalid_argument instead.
TEST_F(ManagerTest, RejectsBadEngineArguments) {
    auto expect_type_error = [](auto build, const std::string& message) {
        try {
            build();
            ADD_FAILURE() << "expected record::TypeError " << message;
        } catch (const record::TypeError& error) {
            EXPECT_EQ(error.what(), message);
        }
    };
    const std::string kind = "engine must be a GuardrailEngine or a list of GuardrailEngine";
    // The manager is built inside the lambda, so the throw comes from its constructor.
    expect_type_error([] { GuardrailManager m(GuardrailManager::EnginePtr{}); }, kind);
    expect_type_error([] { GuardrailManager m(std::shared_ptr<GuardrailManager::EngineList>{}); },
                      kind);
    expect_type_error(
        [&] {
            auto engines = list({engine("a", GuardrailMode::BOTH, safe())});
            engines->push_back(nullptr);
            GuardrailManager m(engines);
        },
        "All items in engine list must be a GuardrailEngine.");

    // Run apart from the TypeError helper because an empty list throws a different exception type.
    try {
        GuardrailManager m(std::make_shared<GuardrailManager::EngineList>());
        ADD_FAILURE() << "an empty list was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "engine cannot be an empty list.");
    }
}

// NotAnError derives from no standard exception class, so one bad item rejects the whole list even
// though the first item is valid.
TEST_F(ManagerTest, RaiseOnExceptionsTakesErrorClassesOnly) {
    struct NotAnError {};
    try {
        GuardrailManager m({.raise_on_exceptions = {{
                                GuardrailManager::ExceptionMatcher::of<std::runtime_error>(),
                                GuardrailManager::ExceptionMatcher::of<NotAnError>(),
                            }}});
        ADD_FAILURE() << "a class that is no error was accepted";
    } catch (const record::TypeError& error) {
        EXPECT_STREQ(error.what(),
                     "All items in raise_on_exceptions must be Exception subclasses.");
    }
    // A list of valid error classes is kept as given, one matcher here.
    GuardrailManager manager({.raise_on_exceptions = {{
                                  GuardrailManager::ExceptionMatcher::of<std::logic_error>(),
                              }}});
    EXPECT_EQ(manager.raise_on_exceptions.size(), 1u);
}

// Each case names its expected message, or nullptr when both caps must be accepted and stored as
// given.
TEST_F(ManagerTest, ValidatesCaps) {
    struct Case {
        std::optional<StreamBufferCap> bytes, chunks;
        const char* error;  // nullptr: accepted
    };
    // 1 << 40 is 1099511627776 bytes, well over the default, and is still accepted; with both caps
    // at 0 the bytes message wins, so bytes is validated before chunks.
    const Case cases[] = {
        {1, 1, nullptr},
        {std::int64_t{1} << 40, 3u, nullptr},
        {0, std::nullopt, "max_stream_buffer_bytes must be a positive integer."},
        {-5, std::nullopt, "max_stream_buffer_bytes must be a positive integer."},
        {std::nullopt, 0, "max_stream_buffer_chunks must be a positive integer."},
        {std::nullopt, -1L, "max_stream_buffer_chunks must be a positive integer."},
        {0, 0, "max_stream_buffer_bytes must be a positive integer."},
    };
    for (const Case& c : cases) {
        try {
            GuardrailManager manager(
                {.max_stream_buffer_bytes = c.bytes, .max_stream_buffer_chunks = c.chunks});
            EXPECT_EQ(c.error, nullptr) << "accepted a bad cap";
            // Only accepted cases reach this point, and each of them sets both caps, so
            // dereferencing the optionals is fine.
            EXPECT_EQ(manager.max_stream_buffer_bytes, c.bytes->value());
            EXPECT_EQ(manager.max_stream_buffer_chunks, c.chunks->value());
        } catch (const std::invalid_argument& error) {
            // ASSERT stops the loop if a case meant to pass was refused, printing the message it
            // got.
            ASSERT_NE(c.error, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

// --- The engine list -----------------------------------------------------------------------------

TEST_F(ManagerTest, HoldsTheHostsListAndSeesLaterChanges) {
    // Both first engines are safe, so a check reaches whatever engine comes after them.
    auto engines = list({engine("a", GuardrailMode::INPUT_ONLY, safe()),
                         engine("b", GuardrailMode::INPUT_ONLY, safe())});
    GuardrailManager manager(engines);
    // engines() returns the very pointer that was passed in, not a copy.
    EXPECT_EQ(manager.engines(), engines);

    // Added after construction, yet the next check runs it: the manager reads the host's list at
    // check time.
    engines->push_back(engine("c", GuardrailMode::INPUT_ONLY, unsafe("blocked by c")));
    const GuardrailResult result = coro::sync_wait(manager.check_content("hi"));
    EXPECT_EQ(result, GuardrailResult::unsafe("blocked by c"));
    EXPECT_THAT(*log, ElementsAre("a.in(hi)", "b.in(hi)", "c.in(hi)"));
}

// Engine a empties the list while its own check is running; the check must still end cleanly with
// a's verdict and without calling b.
TEST_F(ManagerTest, SurvivesAnEngineThatChangesTheListDuringTheCheck) {
    auto engines = std::make_shared<GuardrailManager::EngineList>();
    // Captures engines by reference, so the lambda clears the same list the manager holds.
    auto clears = engine("a", GuardrailMode::INPUT_ONLY, [&](const std::string&) -> Verdict {
        engines->clear();
        return GuardrailResult::safe({.score = 0.5});
    });
    engines->push_back(clears);
    engines->push_back(engine("b", GuardrailMode::INPUT_ONLY, unsafe("never reached")));
    GuardrailManager manager(engines);

    // a's safe verdict with score 0.5 is the whole result, since b never runs.
    EXPECT_EQ(coro::sync_wait(manager.check_content("x")), GuardrailResult::safe({.score = 0.5}));
    EXPECT_THAT(*log, ElementsAre("a.in(x)"));
}

// A null added after construction escapes the constructor's check, so it meets the error policy at
// check time instead.
TEST_F(ManagerTest, ANullEngineAddedLaterMeetsTheErrorPolicy) {
    auto engines = list({engine("a", GuardrailMode::INPUT_ONLY, safe())});
    GuardrailManager manager(engines);
    engines->push_back(nullptr);

    // Under the default conservative policy the failure turns into an unsafe result with the error
    // prefix and exactly one manager log record.
    const GuardrailResult result = coro::sync_wait(manager.check_content("x"));
    EXPECT_FALSE(result.is_safe());
    EXPECT_THAT(*result.reason(), HasSubstr("Error checking content: "));
    ASSERT_EQ(manager_records(capture).size(), 1u);
}

// --- The content check ---------------------------------------------------------------------------

TEST_F(ManagerTest, EmptyContentIsAnsweredByThePolicyWithoutEngines) {
    // An empty string, an input with neither side, and inputs whose only side is empty all count
    // as empty content.
    const GuardrailInput empties[] = {
        GuardrailInput(),
        GuardrailInput({.input = "", .output = std::nullopt}),
        GuardrailInput({.input = std::nullopt, .output = ""}),
    };
    // Both policies are tried; the factory would give a null engine, and builds staying at 0
    // proves the empty case never touched the engine list.
    for (bool empty_safe : {true, false}) {
        FactoryManager manager([]() -> GuardrailManager::EnginePtr { return nullptr; },
                               {.empty_content_safe = empty_safe});
        // true answers plain safe(), false answers unsafe with a fixed reason.
        const GuardrailResult expected = empty_safe
                                             ? GuardrailResult::safe()
                                             : GuardrailResult::unsafe("Empty content not allowed");
        EXPECT_EQ(coro::sync_wait(manager.check_content("")), expected);
        for (const GuardrailInput& input : empties) {
            EXPECT_EQ(coro::sync_wait(manager.check_content(input)), expected);
        }
        EXPECT_EQ(manager.builds, 0) << "the engine list was read";
    }
    // Blanks are content.
    GuardrailManager manager(engine("a", GuardrailMode::INPUT_ONLY, unsafe("blank")));
    // A single space is not empty, so it reaches the engine, which blocks it.
    EXPECT_FALSE(coro::sync_wait(manager.check_content(" ")).is_safe());
}

// A string that is not valid UTF-8 is refused with std::invalid_argument, and the empty log shows
// no engine was called first.
TEST_F(ManagerTest, TextThatIsNotUtf8IsRefusedBeforeAnyEngine) {
    GuardrailManager manager(engine("a", GuardrailMode::INPUT_ONLY, safe()));
    try {
        coro::sync_wait(manager.check_content(std::string("ab\xff", 3)));
        ADD_FAILURE() << "invalid UTF-8 was checked";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "Content must be a string or GuardrailInput. Got: <class 'bytes'>");
    }
    EXPECT_THAT(*log, IsEmpty());
}

// A plain string has only an input side, so OUTPUT_ONLY engines are skipped; with no verdict from
// any engine the result is plain safe().
TEST_F(ManagerTest, PlainTextIsCheckedAsInputOnly) {
    GuardrailManager manager(list({engine("o1", GuardrailMode::OUTPUT_ONLY, unsafe("no")),
                                   engine("o2", GuardrailMode::OUTPUT_ONLY, unsafe("no"))}));
    const GuardrailResult result = coro::sync_wait(manager.check_content("hello"));
    EXPECT_EQ(result, GuardrailResult::safe());
    EXPECT_THAT(*log, IsEmpty());
}

// a's safe verdict is dropped once b blocks; the DISABLED engine is skipped without a call; c is
// never reached; b's verdict is returned with every field intact.
TEST_F(ManagerTest, StopsAtTheFirstUnsafeVerdictAndReturnsItUnchanged) {
    const GuardrailResult blocked = GuardrailResult::unsafe(
        "violence", {.filtered_content = "f", .category = "c", .policy = "p", .score = 0.9});
    GuardrailManager manager(list({
        engine("a", GuardrailMode::INPUT_ONLY, safe({.score = 0.1})),
        engine("off", GuardrailMode::DISABLED, unsafe("disabled engines never run")),
        engine("b", GuardrailMode::INPUT_ONLY, [&](const std::string&) { return blocked; }),
        engine("c", GuardrailMode::INPUT_ONLY, safe()),
    }));
    EXPECT_EQ(coro::sync_wait(manager.check_content("x")), blocked);
    EXPECT_THAT(*log, ElementsAre("a.in(x)", "b.in(x)"));
}

// Each case feeds safe verdicts in order and compares the merged result; a final engine that gives
// no verdict must leave the merge unchanged.
TEST_F(ManagerTest, MergesSafeVerdicts) {
    struct Case {
        std::vector<GuardrailResult> verdicts;
        GuardrailResult expected;
    };
    // Case one: f1 with score 0.3, then safe() with neither field, merges to filtered f1 and no
    // score, because the latest score replaces the earlier one even when unset.
    const Case cases[] = {
        // The latest filtered content that was set, and always the latest score.
        {{GuardrailResult::safe({.filtered_content = "f1", .score = 0.3}), GuardrailResult::safe()},
         GuardrailResult::safe({.filtered_content = "f1"})},
        // An empty filtered content counts as set.
        {{GuardrailResult::safe({.filtered_content = "f1", .score = 0.3}),
          GuardrailResult::safe({.filtered_content = "", .score = 0.2})},
         GuardrailResult::safe({.filtered_content = "", .score = 0.2})},
        // Reasons, categories and policies of safe verdicts are dropped.
        {{GuardrailResult(GuardrailResult::Fields{
             .is_safe = true, .reason = "r", .category = "c", .policy = "p", .score = 1.0})},
         GuardrailResult::safe({.score = 1.0})},
    };
    // A fresh list and manager per case keep verdicts of earlier cases out.
    for (const Case& c : cases) {
        log->clear();
        auto engines = std::make_shared<GuardrailManager::EngineList>();
        for (const GuardrailResult& verdict : c.verdicts) {
            engines->push_back(engine("e", GuardrailMode::INPUT_ONLY,
                                      [verdict](const std::string&) { return verdict; }));
        }
        // An absent verdict leaves the running result as it stands.
        engines->push_back(engine("none", GuardrailMode::INPUT_ONLY, absent()));
        GuardrailManager manager(engines);
        EXPECT_EQ(coro::sync_wait(manager.check_content("x")), c.expected);
    }
}

// An engine in BOTH mode checks input, then output, and only its final verdict takes part in the
// merge with the other engines.
TEST_F(ManagerTest, AnEngineCheckingBothSidesContributesOneVerdict) {
    const auto both = GuardrailInput({.input = "q", .output = "a"});
    struct Case {
        const char* name;
        Behaviour input, output;
        GuardrailInput content;
        std::vector<std::string> calls;
        GuardrailResult expected;
    };
    // Engine "first" checks input only and sets the score 0.7, so that an engine that
    // contributes nothing leaves that score in place.
    const Case cases[] = {
        {"unsafe input skips the output check",
         unsafe("bad q"),
         safe(),
         both,
         {"first.in(q)", "e.in(q)"},
         GuardrailResult::unsafe("bad q")},
        {"the output verdict replaces a safe input verdict",
         safe({.score = 0.1}),
         safe({.score = 0.2}),
         both,
         {"first.in(q)", "e.in(q)", "e.out(a)"},
         GuardrailResult::safe({.score = 0.2})},
        {"an absent output verdict replaces it too",
         safe({.score = 0.1}),
         absent(),
         both,
         {"first.in(q)", "e.in(q)", "e.out(a)"},
         GuardrailResult::safe({.score = 0.7})},
        {"no output: the input verdict stands",
         safe({.score = 0.1}),
         unsafe("x"),
         GuardrailInput({.input = "q", .output = ""}),
         {"first.in(q)", "e.in(q)"},
         GuardrailResult::safe({.score = 0.1})},
        {"no input: only the output is checked",
         unsafe("x"),
         unsafe("bad a"),
         GuardrailInput({.input = std::nullopt, .output = "a"}),
         {"e.out(a)"},
         GuardrailResult::unsafe("bad a")},
    };
    // Engine first runs before e in every case; with no input side, first, being INPUT_ONLY, is
    // never called.
    for (const Case& c : cases) {
        log->clear();
        GuardrailManager manager(
            list({engine("first", GuardrailMode::INPUT_ONLY, safe({.score = 0.7})),
                  engine("e", GuardrailMode::BOTH, c.input, c.output)}));
        // The case name is printed on failure, since the cases share one loop.
        EXPECT_EQ(coro::sync_wait(manager.check_content(c.content)), c.expected) << c.name;
        EXPECT_EQ(*log, c.calls) << c.name;
    }
}

// The mode is read at every check, not fixed at construction: disabled, the engine is skipped and
// the result is safe; after switching to INPUT_ONLY the same manager runs it.
TEST_F(ManagerTest, ReadsEachEnginesModeAtEveryCheck) {
    auto e = engine("e", GuardrailMode::DISABLED, unsafe("on"));
    GuardrailManager manager(e);
    EXPECT_TRUE(coro::sync_wait(manager.check_content("x")).is_safe());
    e->config().set_guardrail_mode(GuardrailMode::INPUT_ONLY);
    EXPECT_FALSE(coro::sync_wait(manager.check_content("x")).is_safe());
    // Only the second check called the engine, so the log holds one entry.
    EXPECT_THAT(*log, ElementsAre("e.in(x)"));
}

// The same kwargs reach every check call: a, checking both sides, sees them twice, b once.
TEST_F(ManagerTest, PassesEngineKwargsToEveryCheck) {
    auto a = engine("a", GuardrailMode::BOTH, safe(), safe());
    auto b = engine("b", GuardrailMode::INPUT_ONLY, safe());
    GuardrailManager manager(list({a, b}));
    const Kwargs kwargs = {{"hyperparameters", {{"t", 1}}}};
    coro::sync_wait(manager.check_content(GuardrailInput({.input = "q", .output = "r"}), kwargs));
    EXPECT_THAT(a->seen_kwargs, ElementsAre(kwargs, kwargs));
    EXPECT_THAT(b->seen_kwargs, ElementsAre(kwargs));

    // Absent or empty (by truth): no further keyword arguments.
    for (const std::optional<Kwargs>& none :
         {std::optional<Kwargs>(), std::optional<Kwargs>(Kwargs::object()),
          std::optional<Kwargs>(Kwargs())}) {
        b->seen_kwargs.clear();
        coro::sync_wait(manager.check_content("q", none));
        EXPECT_THAT(b->seen_kwargs, ElementsAre(Kwargs::object()));
    }
}

// A "content" key in the kwargs collides with the content argument, so the engine call fails
// before its body runs; the conservative policy stops at the first engine with this unsafe result.
TEST_F(ManagerTest, AContentKeyAmongEngineKwargsFailsTheEngineCall) {
    GuardrailManager manager(list({engine("a", GuardrailMode::INPUT_ONLY, safe()),
                                   engine("b", GuardrailMode::INPUT_ONLY, safe())}));
    const GuardrailResult result =
        coro::sync_wait(manager.check_content("q", Kwargs{{"content", "twice"}}));
    EXPECT_EQ(result, GuardrailResult::unsafe(
                          "Error checking content: got multiple values for keyword argument "
                          "'content'"));
    // The empty log shows check_input was never entered, since logging is its first step.
    EXPECT_THAT(*log, IsEmpty());
}

// Kwargs nested too deep are refused with std::invalid_argument through both check_content and
// run, before any engine runs.
TEST_F(ManagerTest, EngineKwargsTooDeepToCopyAreRefusedBeforeAnyEngine) {
    GuardrailManager manager(list({engine("a", GuardrailMode::INPUT_ONLY, safe()),
                                   engine("b", GuardrailMode::INPUT_ONLY, safe())}));
    const auto deep_kwargs = [] {
        Kwargs kwargs = Kwargs::object();
        kwargs["trace_attributes"] = test_support::deep_list(test_support::kDeep);
        return kwargs;
    };
    EXPECT_THROW(coro::sync_wait(manager.check_content("q", deep_kwargs())), std::invalid_argument);
    // The hook takes the same deep kwargs under engine_kwargs, next to a valid content.
    Kwargs hook = {{"content", "q"}};
    hook["engine_kwargs"] = deep_kwargs();
    EXPECT_THROW(coro::sync_wait(manager.run(std::move(hook))), std::invalid_argument);
    EXPECT_THAT(*log, IsEmpty());
}

// --- The error policy ----------------------------------------------------------------------------

TEST_F(ManagerTest, AFailingEngineGivesAnUnsafeResultAndOneLogLine) {
    GuardrailManager manager(
        list({engine("a", GuardrailMode::INPUT_ONLY, throws<std::runtime_error>("boom")),
              engine("b", GuardrailMode::INPUT_ONLY, safe())}));
    const GuardrailResult result = coro::sync_wait(manager.check_content("x"));
    EXPECT_EQ(result, GuardrailResult::unsafe("Error checking content: boom"));
    EXPECT_THAT(*log, ElementsAre("a.in(x)"));
    EXPECT_THAT(manager_records(capture),
                ElementsAre(kavo_core::LogRecord{
                    "kavo_guardrail.guardrail_manager", kavo_core::LogLevel::error,
                    "Error checking content with guardrails engine TestEngine: boom\n"
                    "std::runtime_error: boom"}));
}

// A failure message holding a byte that is not UTF-8 still yields a text reason, with that byte
// written as the escape \xff.
TEST_F(ManagerTest, AFailureWhoseMessageIsNotTextStillGivesAnUnsafeResult) {
    // A message that quotes bytes from outside (a model's answer) need not be UTF-8; the
    // reason is a text all the same.
    GuardrailManager manager(
        engine("a", GuardrailMode::INPUT_ONLY, throws<std::runtime_error>("bad \xff answer")));
    EXPECT_EQ(coro::sync_wait(manager.check_content("x")),
              GuardrailResult::unsafe("Error checking content: bad \\xff answer"));
}

// With error_conservative false, a's failure is logged and skipped, b still runs, and the result
// is b's verdict alone.
TEST_F(ManagerTest, ANonConservativePolicyPassesAFailingEngineOver) {
    GuardrailManager manager(
        list({engine("a", GuardrailMode::INPUT_ONLY, throws<std::invalid_argument>("bad")),
              engine("b", GuardrailMode::INPUT_ONLY, safe({.score = 0.4}))}),
        {.error_conservative = false});
    EXPECT_EQ(coro::sync_wait(manager.check_content("x")), GuardrailResult::safe({.score = 0.4}));
    EXPECT_THAT(*log, ElementsAre("a.in(x)", "b.in(x)"));
    EXPECT_EQ(manager_records(capture).size(), 1u);
}

// std::out_of_range derives from std::logic_error, so listing the base class matches it; the
// failure is logged once, then rethrown as the same exception object.
TEST_F(ManagerTest, ListedFailuresAreLoggedThenReRaisedAsTheSameObject) {
    const std::exception_ptr thrown = std::make_exception_ptr(std::out_of_range("range"));
    auto failing = engine("a", GuardrailMode::INPUT_ONLY,
                          [&](const std::string&) -> Verdict { std::rethrow_exception(thrown); });
    // Listing a base class matches the classes derived from it.
    GuardrailManager manager(failing,
                             {.raise_on_exceptions = {{
                                  GuardrailManager::ExceptionMatcher::of<std::logic_error>(),
                              }}});
    try {
        coro::sync_wait(manager.check_content("x"));
        ADD_FAILURE() << "the listed failure was not raised";
    } catch (const std::out_of_range&) {
        // Comparing exception_ptrs shows the very object thrown by the engine reached the caller,
        // not a copy.
        EXPECT_EQ(std::current_exception(), thrown);
    }
    EXPECT_EQ(manager_records(capture).size(), 1u);

    // A failure of another class meets the rest of the policy.
    manager.raise_on_exceptions = {GuardrailManager::ExceptionMatcher::of<std::runtime_error>()};
    EXPECT_FALSE(coro::sync_wait(manager.check_content("x")).is_safe());
}

// Invoker errors, and throws of types that are not std::exception, escape under either policy and
// write no manager log record.
TEST_F(ManagerTest, InvokerErrorsAndForeignThrowsPassStraightThrough) {
    for (bool conservative : {true, false}) {
        GuardrailManager invoker(engine("a", GuardrailMode::INPUT_ONLY,
                                        throws<kavo_inference::BaseInvokerError>("model down")),
                                 {.error_conservative = conservative});
        EXPECT_THROW(coro::sync_wait(invoker.check_content("x")), kavo_inference::BaseInvokerError);

        // Not a std::exception: not a failure the policy handles.
        GuardrailManager foreign(
            engine("b", GuardrailMode::INPUT_ONLY, [](const std::string&) -> Verdict { throw 42; }),
            {.error_conservative = conservative});
        EXPECT_THROW(coro::sync_wait(foreign.check_content("x")), int);
    }
    EXPECT_THAT(manager_records(capture), IsEmpty());
}

// --- The default engine --------------------------------------------------------------------------

TEST_F(ManagerTest, AFailedDefaultBuildMeetsThePolicyAndIsTriedAgain) {
    for (bool conservative : {true, false}) {
        capture.clear();
        log->clear();
        int calls = 0;
        FactoryManager manager(
            [&]() -> GuardrailManager::EnginePtr {
                // Only the first call throws; later calls build an engine that blocks everything.
                if (++calls == 1) {
                    throw std::runtime_error("no model");
                }
                return engine("default", GuardrailMode::INPUT_ONLY, unsafe("default says no"));
            },
            {.error_conservative = conservative});
        EXPECT_EQ(manager.builds, 0);

        // Conservative gives an unsafe result with the init message; non-conservative gives
        // safe(); either way one error record is written.
        const GuardrailResult first = coro::sync_wait(manager.check_content("x"));
        EXPECT_EQ(first, conservative ? GuardrailResult::unsafe(
                                            "Error initializing guardrail engines: no model")
                                      : GuardrailResult::safe());
        EXPECT_THAT(manager_records(capture),
                    ElementsAre(kavo_core::LogRecord{
                        "kavo_guardrail.guardrail_manager", kavo_core::LogLevel::error,
                        "Error initializing guardrail engines: no model\n"
                        "std::runtime_error: no model"}));

        EXPECT_EQ(coro::sync_wait(manager.check_content("x")),
                  GuardrailResult::unsafe("default says no"));
        EXPECT_EQ(coro::sync_wait(manager.check_content("y")),
                  GuardrailResult::unsafe("default says no"));
        // Three checks but only two builds: the failed one and the one that was kept.
        EXPECT_EQ(manager.builds, 2);
        // The first check never reached an engine, so only x from the second check and y from the
        // third appear.
        EXPECT_THAT(*log, ElementsAre("default.in(x)", "default.in(y)"));
    }
}

// InvokerNotRegisteredError reaches the caller from both check_content and engines(), with no log
// record; each call tries the build again, giving 2 builds.
TEST_F(ManagerTest, DefaultBuildFailuresOutsideThePolicyReachTheCaller) {
    FactoryManager invoker([]() -> GuardrailManager::EnginePtr {
        throw kavo_inference::InvokerNotRegisteredError("no factory");
    });
    EXPECT_THROW(coro::sync_wait(invoker.check_content("x")),
                 kavo_inference::InvokerNotRegisteredError);
    EXPECT_THROW(invoker.engines(), kavo_inference::InvokerNotRegisteredError);
    EXPECT_EQ(invoker.builds, 2);
    EXPECT_THAT(manager_records(capture), IsEmpty());

    // A factory that gives no engine is a failed build, not an empty list.
    FactoryManager none([]() -> GuardrailManager::EnginePtr { return nullptr; });
    EXPECT_THROW(none.engines(), record::TypeError);
    EXPECT_FALSE(coro::sync_wait(none.check_content("x")).is_safe());
}

// Eight threads ask for engines at once; builds must run one at a time, the first fails for just
// its own caller, and the second builds the list every later reader shares.
TEST_F(ManagerTest, ConcurrentFirstReadsBuildOneDefaultEngineAtATime) {
    std::atomic<int> active{0};
    std::atomic<int> most_active{0};
    std::atomic<int> attempts{0};
    FactoryManager manager([&]() -> GuardrailManager::EnginePtr {
        const int now = ++active;
        most_active = std::max(most_active.load(), now);
        // The sleep widens the window in which a second build could overlap the first.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --active;
        if (++attempts == 1) {
            throw std::runtime_error("first build fails");
        }
        return engine("default", GuardrailMode::INPUT_ONLY, safe());
    });

    constexpr std::size_t kThreads = 8;
    // The latch releases all threads together, so their first reads overlap.
    std::latch start(kThreads);
    std::vector<std::shared_ptr<GuardrailManager::EngineList>> seen(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                seen[i] = manager.engines();
            } catch (const std::runtime_error&) {
                ++failures;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // A peak of one active build proves builds never overlapped.
    EXPECT_EQ(most_active, 1);
    // Only the caller whose build failed sees the failure; the other threads wait and get the list
    // built after it.
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(manager.builds, 2);
    for (const auto& list : seen) {
        if (list) {
            // Every thread that got a list got the same shared pointer the manager now holds.
            EXPECT_EQ(list, manager.engines());
        }
    }
}

// A decision-model invoker that answers 0.0 to every question and counts its calls.
class QuietInvoker : public kavo_inference::BaseDMInvoker {
  public:
    explicit QuietInvoker(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}

    coro::Task<kavo_inference::DMOutput> invoke(nlohmann::ordered_json,
                                                kavo_inference::DMQuestions questions,
                                                std::optional<kavo_inference::Kwargs>,
                                                std::optional<kavo_inference::Kwargs>) override {
        ++*calls_;
        kavo_inference::DMOutput output;
        for (const auto& [key, question] : questions) {
            output.answers[key] = std::make_shared<kavo_inference::NoulAnswer>(0.0);
        }
        co_return output;
    }

  private:
    std::shared_ptr<std::atomic<int>> calls_;
};

// Registers an invoker factory under "openrouter" that records each model id it is asked for; the
// Unregister guard removes it on scope exit, even when an ASSERT returns early.
TEST(DefaultEngine, IsTheDecisionModelEngineBuiltOnceThroughTheRegisteredFactory) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    std::vector<std::string> model_ids;
    kavo_inference::register_dm_invoker_factory(
        "openrouter",
        [&](const std::string& model_id) -> std::shared_ptr<kavo_inference::BaseDMInvoker> {
            model_ids.push_back(model_id);
            return std::make_shared<QuietInvoker>(calls);
        });
    struct Unregister {
        ~Unregister() { kavo_inference::unregister_dm_invoker_factory("openrouter"); }
    } unregister;

    // A manager with no engine builds its default engine lazily, so no factory call happens at
    // construction.
    GuardrailManager manager;
    EXPECT_THAT(model_ids, IsEmpty()) << "built at construction";
    // With every answer at 0.0 both checks are safe; the factory ran once while the invoker ran
    // twice, so the default engine was kept between checks.
    EXPECT_TRUE(coro::sync_wait(manager.check_content("hello")).is_safe());
    EXPECT_TRUE(coro::sync_wait(manager.check_content("again")).is_safe());

    EXPECT_THAT(model_ids, ElementsAre("openrouter/rirezovo/jev-1.13"));
    EXPECT_EQ(*calls, 2);
    const auto engines = manager.engines();
    // The default list holds one decision-model engine, in INPUT_ONLY mode, with no policy config
    // path.
    ASSERT_EQ(engines->size(), 1u);
    auto* dm =
        dynamic_cast<kavo_guardrail::engine::dm_engine::DMGuardrailEngine*>(engines->front().get());
    ASSERT_NE(dm, nullptr);
    EXPECT_EQ(dm->config().guardrail_mode(), GuardrailMode::INPUT_ONLY);
    EXPECT_FALSE(dm->config().policy_config_path().has_value());
}

// With no invoker factory registered, the default build fails with InvokerNotRegisteredError,
// which reaches the caller with no log record.
TEST(DefaultEngine, WithoutAnInvokerFactoryTheCheckRaisesTheInvokerError) {
    kavo_core::LogCapture capture;
    GuardrailManager manager;
    EXPECT_THROW(coro::sync_wait(manager.check_content("hello")),
                 kavo_inference::InvokerNotRegisteredError);
    EXPECT_THAT(manager_records(capture), IsEmpty());
}

// --- The component hook --------------------------------------------------------------------------

TEST_F(ManagerTest, RunChecksTheContentKey) {
    auto e = engine("e", GuardrailMode::BOTH, safe(), unsafe("bad answer"));
    GuardrailManager manager(e);

    EXPECT_EQ(coro::sync_wait(
                  manager.run({{"content", "q"}, {"engine_kwargs", {{"k", 1}}}, {"other", true}})),
              GuardrailResult::safe());
    EXPECT_THAT(e->seen_kwargs, ElementsAre(Kwargs{{"k", 1}}));

    // An object with input and output keys is read as a GuardrailInput, so both sides are checked
    // and the output verdict blocks.
    EXPECT_EQ(coro::sync_wait(manager.run(
                  {{"content", {{"input", "q"}, {"output", "a"}}}, {"engine_kwargs", nullptr}})),
              GuardrailResult::unsafe("bad answer"));
    EXPECT_THAT(*log, ElementsAre("e.in(q)", "e.in(q)", "e.out(a)"));
}

// A missing content key, content of a non-string type, and content that is not valid UTF-8 all
// give std::invalid_argument with the expected message.
TEST_F(ManagerTest, RunRefusesWhatIsNotContent) {
    GuardrailManager manager(engine("e", GuardrailMode::BOTH, safe()));
    const std::pair<Kwargs, std::string> cases[] = {
        {Kwargs::object(), "Content is required"},
        {{{"input", "q"}}, "Content is required"},
        {{{"content", 5}}, "Content must be a string or GuardrailInput. Got: <class 'int'>"},
        {{{"content", 0.5}}, "Content must be a string or GuardrailInput. Got: <class 'float'>"},
        {{{"content", nullptr}},
         "Content must be a string or GuardrailInput. Got: <class 'NoneType'>"},
        {{{"content", Kwargs::array({"q"})}},
         "Content must be a string or GuardrailInput. Got: <class 'list'>"},
        {{{"content", std::string("\xc3", 1)}},
         "Content must be a string or GuardrailInput. Got: <class 'bytes'>"},
    };
    // Each case must throw; the kwargs are dumped on failure to show which one was accepted.
    for (const auto& [kwargs, message] : cases) {
        try {
            coro::sync_wait(manager.run(kwargs));
            ADD_FAILURE() << kwargs.dump();
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    // A content object whose input is not a string fails validation with ValidationError, and
    // engine_kwargs that is an array gives TypeError.
    EXPECT_THROW(coro::sync_wait(manager.run({{"content", {{"input", 3}}}})),
                 record::ValidationError);
    EXPECT_THROW(
        coro::sync_wait(manager.run({{"content", "q"}, {"engine_kwargs", Kwargs::array()}})),
        record::TypeError);
    // None of the refused calls reached an engine.
    EXPECT_THAT(*log, IsEmpty());
}

}  // namespace

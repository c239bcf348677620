/*
 * Tests kavo_core helpers: truthiness, keyword-argument checks and their nesting limit, ordered
 * DebugInfo, the BaseError mixin, ExceptionClass matching, readable type names, and the loggers.
 * The logging tests read records through LogCapture and cover level inheritance along dotted
 * names. A logger uses its nearest ancestor's level, then the root's default of info. The tests
 * also cover escaping of control and non-text bytes on standard error, and exception chains
 * attached with exc_info. Tests that change a level do it through ScopedLevel, so later tests see
 * the default levels again. The last test shows Component::run handing its keyword object to _run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/coro/sync_wait.hpp"
#include "platform/kavo_core/exceptions.hpp"
#include "platform/kavo_core/kwargs.hpp"
#include "platform/kavo_core/schema.hpp"
#include "platform/kavo_core/utils.hpp"
#include "tests/deep_json.hpp"

namespace {

using kavo_core::Kwargs;
using record::Json;

// The rule: null, false, zero of any numeric kind, and empty strings, arrays and objects are
// false. Everything else is true, including the string "0" and containers that hold only false
// values.
TEST(Truthy, FollowsTheTruthRuleOfDynamicValues) {
    const std::pair<Json, bool> cases[] = {
        {nullptr, false},
        {false, false},
        {true, true},
        {0, false},
        {-1, true},
        {0u, false},
        {0.0, false},
        {0.5, true},
        {"", false},
        {"0", true},
        {Json::array(), false},
        {Json::array({0}), true},
        {Json::object(), false},
        {{{"k", nullptr}}, true},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(kavo_core::truthy(value), expected) << value.dump();
    }
}

// An empty Kwargs and keys outside the reserved list pass. A reserved name such as "content"
// inside kwargs raises TypeError, worded as a keyword given twice. A non-object such as an array
// or a string is also a TypeError.
TEST(CheckKwargs, AcceptsObjectsAndNullAndRejectsRepeatsAndOtherKinds) {
    EXPECT_NO_THROW(kavo_core::check_kwargs(Kwargs{}, {"content"}));
    EXPECT_NO_THROW(kavo_core::check_kwargs(Kwargs{{"hyperparameters", 1}}, {"content"}));
    try {
        kavo_core::check_kwargs(Kwargs{{"a", 1}, {"content", "x"}}, {"content"});
        FAIL() << "a repeated keyword must fail";
    } catch (const record::TypeError& error) {
        EXPECT_STREQ(error.what(), "got multiple values for keyword argument 'content'");
    }
    EXPECT_THROW(kavo_core::check_kwargs(Json::array({1}), {}), record::TypeError);
    EXPECT_THROW(kavo_core::check_kwargs(Json("content"), {}), record::TypeError);
}

TEST(CheckKwargs, RefusesKeywordArgumentsNestedTooDeepToCopy) {
    using test_support::deep_list;
    // The mapping is a level of its own: 99 lists inside it make 100 levels.
    EXPECT_NO_THROW(kavo_core::check_kwargs(Kwargs{{"trace_attributes", deep_list(99)}}));
    Kwargs deep = Kwargs::object();
    deep["trace_attributes"] = deep_list(test_support::kDeep);
    // The unary plus turns each capture-less lambda into a plain function pointer, so the braced
    // list has one element type and the loop can iterate it. Both entry points must refuse with
    // the same message.
    for (const auto& check :
         {+[](const Kwargs& kwargs) { kavo_core::check_kwargs(kwargs); },
          +[](const Kwargs& kwargs) { kavo_core::check_kwargs_nesting(kwargs); }}) {
        try {
            check(deep);
            ADD_FAILURE() << "keyword arguments nested 100000 levels deep were accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "keyword arguments nested more than 100 levels deep");
        }
    }
    // deep_list(100) under the key makes 101 levels, one past the limit.
    EXPECT_THROW(kavo_core::check_kwargs(Kwargs{{"a", deep_list(100)}}), std::invalid_argument);
}

// The fields keep their order of construction, so zeta dumps before alpha. A default DebugInfo
// holds an empty object, and a non-object argument is a TypeError.
TEST(DebugInfo, KeepsKeywordFieldsInOrder) {
    const kavo_core::DebugInfo info{{"zeta", 1}, {"alpha", "a"}, {"mid", nullptr}};
    EXPECT_EQ(info.fields().dump(), R"({"zeta":1,"alpha":"a","mid":null})");
    EXPECT_TRUE(kavo_core::DebugInfo().fields().is_object());
    EXPECT_THROW((void)kavo_core::DebugInfo(Json::array()), record::TypeError);
}

// A concrete error as a host would declare one: the mixin plus one standard base.
class SampleError : public kavo_core::BaseError, public std::runtime_error {
  public:
    // Bases are built in declaration order, so BaseError settles on the given or default message
    // before std::runtime_error copies it for what(). Declaring runtime_error first would read the
    // message before it exists.
    explicit SampleError(std::optional<std::string> message = std::nullopt,
                         kavo_core::ErrorOptions options = {})
        : BaseError(std::move(message), "sample default", std::move(options)),
          std::runtime_error(BaseError::message()) {}
    std::optional<std::string_view> code() const noexcept override { return "SAMPLE"; }
};

// The default text is used only when no message is given. Without debug_info, the fields are an
// empty object.
TEST(BaseError, UsesTheDefaultMessageOnlyWithoutOne) {
    EXPECT_EQ(SampleError().message(), "sample default");
    EXPECT_STREQ(SampleError().what(), "sample default");
    const SampleError given("given", {.debug_info = kavo_core::DebugInfo{{"k", 2}}});
    EXPECT_EQ(given.message(), "given");
    EXPECT_EQ(given.debug_info().fields(), (Json{{"k", 2}}));
    EXPECT_EQ(given.code(), "SAMPLE");
    EXPECT_TRUE(SampleError().debug_info().fields().empty());
}

// matches goes by the thrown object's dynamic type, so SampleError matches both the BaseError
// mixin and its std::runtime_error base, but not std::logic_error. A null exception_ptr matches
// nothing. A plain struct with no error base is not an error class. Two ExceptionClass values for
// the same type compare equal.
TEST(ExceptionClass, MatchesTheClassAndItsSubclassesIncludingMixinBases) {
    const auto base = kavo_core::ExceptionClass::of<kavo_core::BaseError>();
    const auto runtime = kavo_core::ExceptionClass::of<std::runtime_error>();
    const auto logic = kavo_core::ExceptionClass::of<std::logic_error>();
    const auto failure = std::make_exception_ptr(SampleError("x"));
    EXPECT_TRUE(base.matches(failure));
    EXPECT_TRUE(runtime.matches(failure));
    EXPECT_FALSE(logic.matches(failure));
    EXPECT_FALSE(runtime.matches(nullptr));
    EXPECT_TRUE(base.is_error_class());
    struct Interruption {};
    EXPECT_FALSE(kavo_core::ExceptionClass::of<Interruption>().is_error_class());
    EXPECT_EQ(runtime.name(), "std::runtime_error");
    EXPECT_EQ(runtime, kavo_core::ExceptionClass::of<std::runtime_error>());
}

// short_type_name drops the namespace prefix. std::throw_with_nested throws a type derived from
// both SampleError and std::nested_exception, and typeid sees that wrapper type, yet the short
// name is still "SampleError".
TEST(TypeNames, AreReadableAndDropTheNestedWrapper) {
    EXPECT_EQ(kavo_core::short_type_name(typeid(SampleError)), "SampleError");
    try {
        try {
            throw std::logic_error("inner");
        } catch (...) {
            std::throw_with_nested(SampleError("outer"));
        }
    } catch (const std::exception& error) {
        EXPECT_EQ(kavo_core::short_type_name(typeid(error)), "SampleError");
    }
}

using kavo_core::LogLevel;

// Sets a logger's own level for the life of the object, then clears it.
class ScopedLevel {
  public:
    // A fresh LoggerManager sees the same level state as any other, so the destructor's reset to
    // nullopt returns the named logger to inheriting for later tests.
    ScopedLevel(std::string_view name, LogLevel level)
        : logger_(kavo_core::LoggerManager().get_logger(name)) {
        logger_.set_level(level);
    }
    ~ScopedLevel() { logger_.set_level(std::nullopt); }

  private:
    kavo_core::Logger logger_;
};

// Setting debug on the parent "kavo_test" lets the child's debug record through. The info text
// shows that messages are stored as written, with no brace substitution.
TEST(Logger, RecordsNameLevelAndTextAtEveryLevel) {
    kavo_core::LogCapture capture;
    const ScopedLevel debug("kavo_test", LogLevel::debug);
    const kavo_core::Logger logger = kavo_core::LoggerManager().get_logger("kavo_test.module");
    EXPECT_EQ(logger.name(), "kavo_test.module");
    logger.debug("d");
    logger.info("braces {} stay {0} as written");
    logger.warning("w");
    logger.error("e");
    const std::vector<kavo_core::LogRecord> expected{
        {"kavo_test.module", kavo_core::LogLevel::debug, "d"},
        {"kavo_test.module", kavo_core::LogLevel::info, "braces {} stay {0} as written"},
        {"kavo_test.module", kavo_core::LogLevel::warning, "w"},
        {"kavo_test.module", kavo_core::LogLevel::error, "e"},
    };
    EXPECT_EQ(capture.records(), expected);
}

// Inside a handler, exc_info appends the exception's full type name (with its anonymous namespace)
// and message, then one "Caused by" line for each nested exception. Outside a handler, exc_info
// adds nothing to the text.
TEST(Logger, AttachesTheHandledFailureWithItsCauses) {
    kavo_core::LogCapture capture;
    const auto logger = kavo_core::LoggerManager().get_logger("kavo_test.traceback");
    try {
        try {
            throw std::invalid_argument("root cause");
        } catch (...) {
            std::throw_with_nested(SampleError("engine failed"));
        }
    } catch (...) {
        logger.error("Error checking content: engine failed", {.exc_info = true});
    }
    logger.error("outside a handler", {.exc_info = true});
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text,
              "Error checking content: engine failed\n"
              "(anonymous namespace)::SampleError: engine failed\n"
              "Caused by std::invalid_argument: root cause");
    EXPECT_EQ(records[1].text, "outside a handler");
}

// The newlines and carriage returns in both the message and the exception text are written as \n
// and \r on standard error. A line planted in either one stays inside the single real line, so
// exactly one newline ends the output.
TEST(Logger, StandardErrorGetsOneLinePerRecordWithOutsideTextEscaped) {
    const auto logger = kavo_core::LoggerManager().get_logger("kavo_test.console");
    kavo_core::LogCapture capture;
    testing::internal::CaptureStderr();
    try {
        throw std::invalid_argument("bad answer 'x\r\n[2024-01-01 00:00:00.000] [info] forged'");
    } catch (...) {
        logger.error("Invalid score: x\n[2024-01-01 00:00:00.000] [error] forged",
                     {.exc_info = true});
    }
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
    EXPECT_TRUE(console.ends_with(
        "[error] [kavo_test.console] Invalid score: x\\n[2024-01-01 00:00:00.000] [error] "
        "forged\\nstd::invalid_argument: bad answer 'x\\r\\n[2024-01-01 00:00:00.000] [info] "
        "forged'\n"))
        << console;
    // The captured record keeps the text as it was logged.
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_TRUE(capture.records()[0].text.starts_with("Invalid score: x\n[2024"));
}

TEST(Logger, EscapesControlCharactersAndBytesThatAreNotText) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text, \\ and \"quotes\" stay", "plain text, \\ and \"quotes\" stay"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9", "nel\\u0085 ls\\u2028 ps\\u2029"},
        {"bad \xff\xc3", "bad \\xff\\xc3"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(kavo_core::escape_log_text(text), expected) << text;
    }
}

// Four threads each log 50 debug records through loggers they look up themselves, and all 200
// records must reach the one capture.
TEST(Logger, SharedAcrossThreadsWithoutLosingRecords) {
    kavo_core::LogCapture capture;
    const ScopedLevel debug("kavo_test", LogLevel::debug);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 50; ++i) {
                kavo_core::LoggerManager().get_logger("kavo_test.threads").debug("x");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(capture.records().size(), 200u);
}

// The root starts at info, and a new logger has no level of its own, so it inherits.
TEST(LoggerLevels, EffectiveLevelComesFromTheNearestDottedAncestorThenTheRoot) {
    const kavo_core::LoggerManager manager;
    const kavo_core::Logger leaf = manager.get_logger("kavo_levels.a.b");
    const kavo_core::Logger root = manager.get_logger("");
    EXPECT_EQ(root.level(), LogLevel::info);
    EXPECT_EQ(leaf.level(), std::nullopt);
    EXPECT_EQ(leaf.effective_level(), LogLevel::info);

    manager.get_logger("kavo_levels").set_level(LogLevel::error);
    // A handle taken before the change sees it, and a logger made afterwards starts with it.
    EXPECT_EQ(leaf.effective_level(), LogLevel::error);
    EXPECT_EQ(manager.get_logger("kavo_levels.c").effective_level(), LogLevel::error);
    // A common prefix without the dot is no ancestor.
    EXPECT_EQ(manager.get_logger("kavo_levelsx").effective_level(), LogLevel::info);

    // The nearer ancestor "kavo_levels.a" now overrides "kavo_levels" for the leaf, while its
    // sibling kavo_levels.c keeps error. The leaf's own level stays unset throughout.
    manager.get_logger("kavo_levels.a").set_level(LogLevel::debug);
    EXPECT_EQ(leaf.effective_level(), LogLevel::debug);
    EXPECT_EQ(leaf.level(), std::nullopt);
    EXPECT_EQ(manager.get_logger("kavo_levels.c").effective_level(), LogLevel::error);

    // Clearing levels makes the lookup fall back to the next ancestor up.
    manager.get_logger("kavo_levels.a").set_level(std::nullopt);
    EXPECT_EQ(leaf.effective_level(), LogLevel::error);
    manager.get_logger("kavo_levels").set_level(std::nullopt);
    EXPECT_EQ(manager.get_logger("kavo_levels").level(), std::nullopt);

    // Once no ancestor sets a level, the root's level is the one that applies.
    root.set_level(LogLevel::warning);
    EXPECT_EQ(leaf.effective_level(), LogLevel::warning);
    root.set_level(std::nullopt);  // back to the default
    EXPECT_EQ(root.level(), LogLevel::info);
    EXPECT_EQ(leaf.effective_level(), LogLevel::info);
}

// The root's default of info drops debug. While ScopedLevel holds warning on the parent, info is
// dropped too, and the expected list shows both dropped records missing.
TEST(LoggerLevels, RecordsBelowTheEffectiveLevelAreDropped) {
    kavo_core::LogCapture capture;
    const kavo_core::Logger logger = kavo_core::LoggerManager().get_logger("kavo_drop.module");
    logger.debug("dropped at the root's info level");
    logger.info("kept");
    {
        const ScopedLevel warning("kavo_drop", LogLevel::warning);
        EXPECT_FALSE(logger.is_enabled_for(LogLevel::info));
        EXPECT_TRUE(logger.is_enabled_for(LogLevel::warning));
        logger.info("dropped");
        logger.warning("kept too");
    }
    const std::vector<kavo_core::LogRecord> expected{
        {"kavo_drop.module", LogLevel::info, "kept"},
        {"kavo_drop.module", LogLevel::warning, "kept too"},
    };
    EXPECT_EQ(capture.records(), expected);
}

// The hook returns its kwargs as compact JSON, so the test sees exactly what run passed in.
class EchoComponent : public kavo_core::Component<std::string> {
  protected:
    coro::Task<std::string> _run(Kwargs kwargs) override { co_return kwargs.dump(); }
};

// run passes the keyword object with its key order intact, an empty Kwargs arrives as "{}", and a
// non-object argument throws TypeError.
TEST(Component, RunAwaitsTheHookWithTheKeywordArguments) {
    EchoComponent component;
    EXPECT_EQ(coro::sync_wait(component.run(Kwargs{{"content", "hi"}, {"extra", 1}})),
              R"({"content":"hi","extra":1})");
    EXPECT_EQ(coro::sync_wait(component.run(Kwargs{})), "{}");
    EXPECT_THROW(coro::sync_wait(component.run(Json::array())), record::TypeError);
}

}  // namespace

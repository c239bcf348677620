// The manager's stream checks: pass-through and empty streams, strict and incremental stages, the
// acknowledgement rule, the consume-ahead cap, the stream error policy, who closes the caller's
// source, and a randomised run over the stream invariants.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavo_guardrail/engine/base_engine.hpp"
#include "kavo_guardrail/guardrail_manager.hpp"
#include "kavo_guardrail/kavo_guardrail.hpp"
#include "platform/coro/sync_wait.hpp"
#include "platform/kavo_inference/exceptions.hpp"
#include "tests/deep_json.hpp"

namespace {

using kavo_core::Kwargs;
using kavo_guardrail::GuardrailEngine;
using kavo_guardrail::GuardrailManager;
using kavo_guardrail::GuardrailMode;
using kavo_guardrail::GuardrailResult;
using kavo_guardrail::engine::base_engine::BaseGuardrailEngineConfig;
using kavo_guardrail::engine::base_engine::GuardrailStreamBufferLimitError;
using kavo_guardrail::engine::base_engine::GuardrailStreamValidationError;
using kavo_guardrail::engine::base_engine::StreamingGuardrailEngine;
using kavo_guardrail::guardrail_manager::GuardrailManagerOptions;
using kavo_guardrail::schema::GuardrailStreamChunk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Chunks = std::vector<std::string>;
using Stream = coro::AsyncGenerator<GuardrailStreamChunk>;
using Text = coro::AsyncGenerator<std::string>;

GuardrailStreamChunk safe_item(std::string chunk) {
    return GuardrailStreamChunk({.chunk = std::move(chunk), .is_safe = true, .reason = {}});
}
// Any item, built outside the co_yield expression (GCC 12 miscompiles a braced temporary there).
GuardrailStreamChunk item(std::string chunk, bool is_safe, std::optional<std::string> reason) {
    return GuardrailStreamChunk(
        {.chunk = std::move(chunk), .is_safe = is_safe, .reason = std::move(reason)});
}
GuardrailStreamChunk marker(std::optional<std::string> reason) {
    return GuardrailStreamChunk({.chunk = "", .is_safe = false, .reason = std::move(reason)});
}

// What the caller's source went through.
struct SourceLog {
    // Counted when the source coroutine first runs, so the test that builds a stream and drops it
    // unread can check that the manager never started the source.
    int started = 0;
    int closed = 0;  // the source's frame released: at its end, or when it was closed early
    // Raised just before each co_yield, so it counts chunks actually handed out; a throw in place
    // of a chunk adds nothing.
    int pulled = 0;
};

// The caller's chunks; fails instead of yielding chunk `fail_at` when it is given.
Text source(Chunks chunks, std::shared_ptr<SourceLog> log,
            std::optional<std::size_t> fail_at = std::nullopt) {
    // Runs only when the source is first resumed, which is why `started` can stay at zero for a
    // stream that is built but never read.
    ++log->started;
    // The guard's destructor runs whenever the coroutine frame is released: after the loop, after
    // a throw, or when the frame is destroyed while suspended. That makes `closed` count each
    // release exactly once.
    struct Closed {
        SourceLog* log;
        ~Closed() { ++log->closed; }
    } closed{log.get()};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Comparing an optional with a value is true only when it holds that value, so a nullopt
        // `fail_at` never throws here. For example, fail_at=2 over {"a","b","c"} yields "a" and
        // "b", then throws in place of "c", leaving pulled=2.
        if (fail_at == i) {
            throw std::runtime_error("source failed");
        }
        ++log->pulled;
        co_yield chunks[i];
    }
    // A `fail_at` at or past the end yields every chunk and then throws in place of a normal end.
    // A failure then always stands out from an ended source.
    if (fail_at && *fail_at >= chunks.size()) {
        throw std::runtime_error("source failed");
    }
}

// A strict engine: answers each whole-text check through `verdict`, recording the texts it saw.
class StrictEngine : public GuardrailEngine {
  public:
    using Verdict = std::function<std::optional<GuardrailResult>(const std::string&)>;

    // Only guardrail_mode is set on the config. The tests show the manager reads it to decide
    // which direction the engine takes part in, e.g. an INPUT_ONLY engine is never asked on an
    // output stream.
    StrictEngine(GuardrailMode mode, Verdict verdict)
        : config_(BaseGuardrailEngineConfig::Fields{.guardrail_mode = mode}),
          verdict_(std::move(verdict)) {}

    // config() is const yet hands out a mutable reference, which is why config_ is declared
    // mutable.
    BaseGuardrailEngineConfig& config() const override { return config_; }
    coro::Task<std::optional<GuardrailResult>> check_input(std::string content,
                                                           Kwargs kwargs) override {
        // The entry is a direction prefix plus the whole text the manager passed, so tests can
        // assert both which check ran and the joined text, e.g. "in:abcd".
        seen.push_back("in:" + content);
        seen_kwargs.push_back(std::move(kwargs));
        // The verdict may return nullopt or throw. Tests use both to reach the manager's error
        // policy.
        co_return verdict_(content);
    }
    // Kwargs are dropped on the output path; only input checks record them.
    coro::Task<std::optional<GuardrailResult>> check_output(std::string content, Kwargs) override {
        seen.push_back("out:" + content);
        co_return verdict_(content);
    }

    Chunks seen;
    std::vector<Kwargs> seen_kwargs;

  private:
    mutable BaseGuardrailEngineConfig config_;
    Verdict verdict_;
};

// Returns a safe verdict for every text, so the engine only records what it was shown.
StrictEngine::Verdict always_safe() {
    return [](const std::string&) { return GuardrailResult::safe(); };
}
// Captures `word` by value. A match gives the reason "found " + word, which Outcome renders as
// "!found bad".
StrictEngine::Verdict unsafe_if_contains(std::string word) {
    return [word](const std::string& text) -> std::optional<GuardrailResult> {
        if (text.find(word) != std::string::npos) {
            return GuardrailResult::unsafe("found " + word);
        }
        return GuardrailResult::safe();
    };
}
// Throws E with `message` on every call. Tests pick E to separate classes the manager passes to
// the host from those it handles by policy.
template <class E>
StrictEngine::Verdict fails(std::string message) {
    return [message](const std::string&) -> std::optional<GuardrailResult> { throw E(message); };
}

// An engine that streams natively, with a stream body chosen by the test.
class IncrementalEngine : public GuardrailEngine, public StreamingGuardrailEngine {
  public:
    using Body = std::function<Stream(Text, IncrementalEngine&)>;

    // Derives from both engine interfaces, so the manager can use check_*_stream. The test with
    // requires_full_stream shows that this alone does not force an incremental stage.
    IncrementalEngine(GuardrailMode mode, Body body)
        : config_(BaseGuardrailEngineConfig::Fields{.guardrail_mode = mode}),
          body_(std::move(body)) {}

    BaseGuardrailEngineConfig& config() const override { return config_; }
    // `calls` counts both directions and `output_calls` only output. Tests use the pair to show an
    // OUTPUT_ONLY engine is skipped on input but called on output.
    Stream check_input_stream(Text chunks, Kwargs kwargs) override {
        ++calls;
        seen_kwargs.push_back(std::move(kwargs));
        // The body gets the text stream the manager feeds this stage, plus this engine for
        // recording. The manager reads acknowledgements and markers from the Stream it returns.
        return body_(std::move(chunks), *this);
    }
    Stream check_output_stream(Text chunks, Kwargs) override {
        ++calls;
        ++output_calls;
        return body_(std::move(chunks), *this);
    }

    int calls = 0;
    int output_calls = 0;
    // The chunks the body actually pulled from its input, which shows how far ahead of its
    // acknowledgements an engine read.
    Chunks consumed;
    std::vector<Kwargs> seen_kwargs;

  private:
    mutable BaseGuardrailEngineConfig config_;
    Body body_;
};

// Stream bodies. Each reads its input at its own pace.
Stream pass_through(Text in, IncrementalEngine& engine) {
    // Acknowledges each chunk before asking for the next, so at most one chunk is ever consumed
    // but unacknowledged. The consume-ahead cap test relies on this staying within a cap of 1.
    while (auto chunk = co_await in.next()) {
        engine.consumed.push_back(*chunk);
        co_yield safe_item(*chunk);
    }
}

// Acknowledges `acknowledge` chunks one by one, then consumes one more and fails.
Stream fail_after(Text in, IncrementalEngine& engine, std::size_t acknowledge) {
    // Runs acknowledge+1 times. With acknowledge=2 over 1..5 it consumes "1","2","3", yields
    // "1","2", then throws with "3" unacknowledged. If the input ends early it leaves the loop and
    // still throws.
    for (std::size_t i = 0; i <= acknowledge; ++i) {
        auto chunk = co_await in.next();
        if (!chunk) {
            break;
        }
        engine.consumed.push_back(*chunk);
        if (i < acknowledge) {
            co_yield safe_item(*chunk);
        }
    }
    throw std::runtime_error("engine failed");
}

// Reads everything first, then acknowledges.
Stream read_all_first(Text in, IncrementalEngine& engine) {
    // Every chunk stays unacknowledged until the input ends, so the consumed-ahead count grows by
    // one per pull. Under a cap of 1 the second pull is the one refused (attempted=2).
    Chunks held;
    while (auto chunk = co_await in.next()) {
        engine.consumed.push_back(*chunk);
        held.push_back(*chunk);
    }
    for (auto& chunk : held) {
        co_yield safe_item(chunk);
    }
}

// Blocks at the first chunk holding `word`.
Stream block_on(Text in, IncrementalEngine& engine, std::string word) {
    while (auto chunk = co_await in.next()) {
        engine.consumed.push_back(*chunk);
        // On a match it yields a marker and returns. It does not acknowledge the matching chunk
        // and does not read further, so for a,b,x,c the source is pulled only three times.
        if (chunk->find(word) != std::string::npos) {
            co_yield marker("blocked " + word);
            co_return;
        }
        co_yield safe_item(*chunk);
    }
}

// Wraps a plain function pointer as a Body, so named stream bodies can be passed where a
// std::function is expected.
IncrementalEngine::Body body(Stream (*fn)(Text, IncrementalEngine&)) {
    return [fn](Text in, IncrementalEngine& engine) { return fn(std::move(in), engine); };
}

struct Outcome {
    // Items the consumer received, kept apart from `error`. Tests can then check both what was
    // released and how the stream ended.
    std::vector<GuardrailStreamChunk> items;
    std::exception_ptr error;

    // "a", "b", then "!reason" for a marker (or "!" without a reason).
    Chunks rendered() const {
        Chunks out;
        for (const auto& item : items) {
            // Unsafe items render as "!" plus their reason, or a bare "!" with no reason. Safe
            // items render their chunk even if they carry a reason, so reasons are checked
            // separately.
            out.push_back(item.is_safe() ? item.chunk() : "!" + item.reason().value_or(""));
        }
        return out;
    }
    std::string error_message() const {
        // Rethrows the stored exception only to read what(); it returns "" when no error was
        // stored.
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

Outcome collect(Stream stream, std::size_t limit = SIZE_MAX) {
    // Takes the stream by value so the task's frame owns it. Stopping at `max` items leaves the
    // stream unfinished and destroys it when the task ends, which is how the early-close test
    // stops after one item. Any exception from next() is stored rather than failing the test.
    auto run = [](Stream s, std::size_t max) -> coro::Task<Outcome> {
        Outcome out;
        try {
            while (out.items.size() < max) {
                auto item = co_await s.next();
                if (!item) {
                    break;
                }
                out.items.push_back(std::move(*item));
            }
        } catch (...) {
            out.error = std::current_exception();
        }
        co_return out;
    };
    // Drives the task to completion on the calling thread and returns its Outcome.
    return coro::sync_wait(run(std::move(stream), limit));
}

// The fold pushes engines in argument order, and that order is the order the manager runs them in,
// as the stage-order test checks.
template <class... E>
std::shared_ptr<GuardrailManager> manager_of(GuardrailManagerOptions options,
                                             std::shared_ptr<E>... engines) {
    // Shared so the manager can hold the engine list by pointer.
    auto list = std::make_shared<GuardrailManager::EngineList>();
    (list->push_back(engines), ...);
    return std::make_shared<GuardrailManager>(list, std::move(options));
}

class StreamTest : public ::testing::Test {
  protected:
    // Every call in one test shares the fixture's `log`, so counters add up across loop
    // iterations; e.g. two streams give closed==2.
    Text chunks(Chunks values, std::optional<std::size_t> fail_at = std::nullopt) {
        return source(std::move(values), log, fail_at);
    }
    std::shared_ptr<SourceLog> log = std::make_shared<SourceLog>();
};

// --- Paths without stages ---------------------------------------------------------------------

TEST_F(StreamTest, BuildingAStreamReadsNothingAndCallsNoEngine) {
    // The inner braces destroy the stream at once. The checks below show that building one neither
    // resumes the source nor calls an engine.
    auto engine = std::make_shared<StrictEngine>(GuardrailMode::BOTH, always_safe());
    auto manager = manager_of({}, engine);
    { Stream stream = manager->check_input_stream(chunks({"a"})); }
    EXPECT_EQ(log->started, 0);
    EXPECT_THAT(engine->seen, IsEmpty());
}

TEST_F(StreamTest, NoActiveEnginePassesEveryChunkThrough) {
    // INPUT_ONLY leaves an output stream with no active engine. Every chunk, empty ones included,
    // passes unchanged even with empty_content_safe=false, and the source is still closed.
    auto engine = std::make_shared<StrictEngine>(GuardrailMode::INPUT_ONLY, always_safe());
    auto manager = manager_of({.empty_content_safe = false}, engine);
    Outcome out = collect(manager->check_output_stream(chunks({"", "a", ""})));
    EXPECT_THAT(out.rendered(), ElementsAre("", "a", ""));
    EXPECT_FALSE(out.error);
    EXPECT_THAT(engine->seen, IsEmpty());
    EXPECT_EQ(log->closed, 1);
}

TEST_F(StreamTest, SourceWithoutChunksAnswersByTheEmptyContentSetting) {
    // Four cases. A source that yields nothing gets no items when empty content is safe, and a
    // single "Empty content not allowed" marker otherwise. This holds whether the engine is
    // DISABLED or BOTH, and the engine is never called.
    for (bool with_engines : {false, true}) {
        for (bool empty_safe : {true, false}) {
            auto engine = std::make_shared<StrictEngine>(
                with_engines ? GuardrailMode::BOTH : GuardrailMode::DISABLED, always_safe());
            auto manager = manager_of({.empty_content_safe = empty_safe}, engine);
            Outcome out = collect(manager->check_input_stream(chunks({})));
            EXPECT_EQ(out.rendered(), empty_safe ? Chunks{} : Chunks{"!Empty content not allowed"});
            EXPECT_THAT(engine->seen, IsEmpty());
        }
    }
}

TEST_F(StreamTest, ManagerWithoutEnginesBuildsItsDefaultAtTheFirstRequest) {
    // Overrides the default-engine hook and counts builds. The checks show the default is built
    // when the stream is first read, not when it is created, and only once; it then checks the
    // joined text "ab".
    struct DefaultManager : GuardrailManager {
        mutable int builds = 0;
        std::shared_ptr<StrictEngine> built =
            std::make_shared<StrictEngine>(GuardrailMode::INPUT_ONLY, always_safe());
        // Returns the same engine on every call, so `built->seen` shows all checks the default
        // took part in.
        EnginePtr _default_engine() const override {
            ++builds;
            return built;
        }
    };
    auto manager = std::make_shared<DefaultManager>();
    Stream stream = manager->check_input_stream(chunks({"a", "b"}));
    EXPECT_EQ(manager->builds, 0);
    EXPECT_THAT(collect(std::move(stream)).rendered(), ElementsAre("a", "b"));
    EXPECT_EQ(manager->builds, 1);
    EXPECT_THAT(manager->built->seen, ElementsAre("in:ab"));
}

TEST_F(StreamTest, FailedDefaultBuildReachesTheHostUnchanged) {
    // A throwing default build reaches the host as the stream's error, with no items and the
    // source never started.
    struct FailingDefault : GuardrailManager {
        EnginePtr _default_engine() const override { throw std::runtime_error("no invoker"); }
    };
    auto manager = std::make_shared<FailingDefault>();
    Outcome out = collect(manager->check_input_stream(chunks({"a"})));
    EXPECT_THAT(out.items, IsEmpty());
    EXPECT_EQ(out.error_message(), "no invoker");  // no error policy, no marker
    EXPECT_EQ(log->started, 0);
}

TEST_F(StreamTest, ChunkThatIsNotUtf8IsAValidationErrorBeforeAnyEngineRuns) {
    auto engine = std::make_shared<StrictEngine>(GuardrailMode::BOTH, always_safe());
    auto manager = manager_of({.error_conservative = false}, engine);
    // The second chunk ends in byte 0xFF, which is not valid UTF-8. Even under fail-open this is a
    // validation error: "ok" is not released and the engine never runs. The cause records the
    // failing offset, counted from zero.
    Outcome out = collect(manager->check_input_stream(chunks({"ok", std::string("ab\xff", 3)})));
    EXPECT_THAT(out.items, IsEmpty());
    ASSERT_TRUE(out.error);
    EXPECT_THROW(std::rethrow_exception(out.error), GuardrailStreamValidationError);
    EXPECT_EQ(out.error_message(), "Stream chunks must be strings. Got: <class 'bytes'>");
    EXPECT_EQ(kavo_core::format_traceback(out.error),
              "kavo_guardrail::engine::base_engine::GuardrailStreamValidationError: Stream chunks "
              "must be strings. Got: <class 'bytes'>\nCaused by record::EncodingError: invalid "
              "UTF-8 at byte 2");
    EXPECT_THAT(engine->seen, IsEmpty());
    EXPECT_EQ(log->closed, 1);
}

// --- Strict stages ----------------------------------------------------------------------------

TEST_F(StreamTest, StrictStageChecksTheJoinedTextOnceAndReleasesChunksUnchanged) {
    // The second engine returns filtered content, yet the released chunks are the originals in
    // their original order, including the empty one. Both engines see the one joined text "abcd",
    // and the kwargs reach the first engine unchanged.
    auto first = std::make_shared<StrictEngine>(GuardrailMode::INPUT_ONLY, always_safe());
    auto second = std::make_shared<StrictEngine>(GuardrailMode::BOTH, [](const std::string&) {
        return GuardrailResult::safe({.filtered_content = "other", .score = 0.5});
    });
    auto manager = manager_of({}, first, second);
    Outcome out = collect(manager->check_input_stream(chunks({"ab", "", "cd"}), Kwargs{{"k", 1}}));
    EXPECT_THAT(out.rendered(), ElementsAre("ab", "", "cd"));
    EXPECT_THAT(first->seen, ElementsAre("in:abcd"));
    EXPECT_THAT(second->seen, ElementsAre("in:abcd"));
    EXPECT_EQ(first->seen_kwargs.at(0), (Kwargs{{"k", 1}}));
    EXPECT_EQ(log->closed, 1);
}

TEST_F(StreamTest, EngineKwargsTooDeepToCopyFailTheStreamBeforeAnyChunkIsRead) {
    // The nested list is built deeper than the manager's copy limit. The stream fails with that
    // message before any chunk is pulled or any engine is asked.
    auto strict = std::make_shared<StrictEngine>(GuardrailMode::INPUT_ONLY, always_safe());
    auto manager = manager_of({}, strict);
    Kwargs kwargs = Kwargs::object();
    kwargs["trace_attributes"] = test_support::deep_list(test_support::kDeep);
    Outcome out = collect(manager->check_input_stream(chunks({"a"}), std::move(kwargs)));
    EXPECT_THAT(out.rendered(), IsEmpty());
    EXPECT_EQ(out.error_message(), "keyword arguments nested more than 100 levels deep");
    EXPECT_THAT(strict->seen, IsEmpty());
    EXPECT_EQ(log->pulled, 0);
}

TEST_F(StreamTest, StrictStageBlocksWithTheFirstUnsafeVerdict) {
    // The first unsafe verdict ends the stream with one marker, releasing none of the held chunks.
    // The second engine is never asked.
    auto first = std::make_shared<StrictEngine>(GuardrailMode::BOTH, unsafe_if_contains("bad"));
    auto second = std::make_shared<StrictEngine>(GuardrailMode::BOTH, always_safe());
    auto manager = manager_of({}, first, second);
    Outcome out = collect(manager->check_output_stream(chunks({"a ", "bad", " c"})));
    EXPECT_THAT(out.rendered(), ElementsAre("!found bad"));
    EXPECT_THAT(first->seen, ElementsAre("out:a bad c"));
    EXPECT_THAT(second->seen, IsEmpty());
}

TEST_F(StreamTest, StrictStageOverEmptyChunksCallsNoEngine) {
    // Only empty chunks join to an empty text, so no engine is called and the empty-content
    // setting decides the outcome. When empty content is safe, even the empty chunks themselves
    // are not released.
    for (bool empty_safe : {true, false}) {
        auto engine = std::make_shared<StrictEngine>(GuardrailMode::BOTH, always_safe());
        auto manager = manager_of({.empty_content_safe = empty_safe}, engine);
        Outcome out = collect(manager->check_input_stream(chunks({"", ""})));
        EXPECT_EQ(out.rendered(), empty_safe ? Chunks{} : Chunks{"!Empty content not allowed"});
        EXPECT_THAT(engine->seen, IsEmpty());
    }
}

// Over "ab","cd" a 3-byte cap is exceeded once the second chunk brings the total to 4, and a
// 1-chunk cap at the second chunk (attempted=2). With the default policy either becomes an error
// marker. Under fail-open the cap, or an absent verdict (nullopt), releases both chunks.
TEST_F(StreamTest, StrictStageCapsAndAbsentVerdictsMeetTheErrorPolicy) {
    struct Case {
        GuardrailManagerOptions options;
        StrictEngine::Verdict verdict;
        Chunks expected;
    };
    const Case cases[] = {
        {{.max_stream_buffer_bytes = 3},
         always_safe(),
         {"!Error checking content: Strict stream buffer bytes limit exceeded: configured=3, "
          "attempted=4."}},
        {{.max_stream_buffer_chunks = 1},
         always_safe(),
         {"!Error checking content: Strict stream buffer chunks limit exceeded: configured=1, "
          "attempted=2."}},
        // Fail-open: what the stage consumed, then the rest of its input.
        {{.error_conservative = false, .max_stream_buffer_chunks = 1}, always_safe(), {"ab", "cd"}},
        {{.error_conservative = false},
         [](const std::string&) { return std::optional<GuardrailResult>(); },
         {"ab", "cd"}},
    };
    for (const Case& c : cases) {
        auto engine = std::make_shared<StrictEngine>(GuardrailMode::BOTH, c.verdict);
        auto manager = manager_of(c.options, engine);
        EXPECT_EQ(collect(manager->check_input_stream(chunks({"ab", "cd"}))).rendered(),
                  c.expected);
    }
}

TEST_F(StreamTest, CapLoweredAfterConstructionAppliesToLaterStreams) {
    auto engine = std::make_shared<StrictEngine>(GuardrailMode::BOTH, always_safe());
    auto manager = manager_of({}, engine);
    // The field is read per stream, so lowering it on a built manager affects the next stream:
    // "ab" is 2 bytes against a cap of 1.
    manager->max_stream_buffer_bytes = 1;
    Outcome out = collect(manager->check_input_stream(chunks({"ab"})));
    EXPECT_THAT(out.rendered(),
                ElementsAre("!Error checking content: Strict stream buffer bytes limit exceeded: "
                            "configured=1, attempted=2."));
}

// A failing engine of a strict stage is passed over under fail-open: the stage's other engines
// still check the text.
TEST_F(StreamTest, FailOpenStrictStageStillAsksItsOtherEngines) {
    // Under fail-open the throwing first engine is passed over, and the second still sees "abad"
    // and blocks.
    auto failing =
        std::make_shared<StrictEngine>(GuardrailMode::BOTH, fails<std::runtime_error>("down"));
    auto blocking = std::make_shared<StrictEngine>(GuardrailMode::BOTH, unsafe_if_contains("bad"));
    auto manager = manager_of({.error_conservative = false}, failing, blocking);
    EXPECT_THAT(collect(manager->check_input_stream(chunks({"a", "bad"}))).rendered(),
                ElementsAre("!found bad"));
    EXPECT_THAT(blocking->seen, ElementsAre("in:abad"));

    // The conservative policy still ends the stream at the failure.
    manager->error_conservative = true;
    EXPECT_THAT(collect(manager->check_input_stream(chunks({"a", "bad"}))).rendered(),
                ElementsAre("!Error checking content: down"));
}

TEST_F(StreamTest, InvokerErrorsAndListedClassesReachTheHost) {
    using kavo_guardrail::guardrail_manager::GuardrailManager;
    // Two cases, both under fail-open. An invoker error always reaches the host. With logic_error
    // listed in raise_on_exceptions, std::out_of_range (a subclass) also reaches the host, so
    // listed classes match derived exceptions. Neither case releases items.
    for (bool listed : {false, true}) {
        auto engine = std::make_shared<StrictEngine>(
            GuardrailMode::BOTH, listed ? fails<std::out_of_range>("listed")
                                        : fails<kavo_inference::BaseInvokerError>("model down"));
        GuardrailManagerOptions options{.error_conservative = false};
        if (listed) {
            options.raise_on_exceptions =
                std::vector{kavo_core::ExceptionClass::of<std::logic_error>()};
        }
        auto manager = manager_of(std::move(options), engine);
        Outcome out = collect(manager->check_input_stream(chunks({"a", "b"})));
        EXPECT_THAT(out.items, IsEmpty());
        EXPECT_EQ(out.error_message(), listed ? "listed" : "model down");
    }
    // Both iterations used the fixture's shared log, so two streams each closed their source once.
    EXPECT_EQ(log->closed, 2);
}

// A failed source never reads as an ended one: under fail-open the host gets the chunks
// released so far, then the source's own error.
TEST_F(StreamTest, FailedSourceIsNeverTakenForAnEndedOne) {
    auto engine = std::make_shared<StrictEngine>(GuardrailMode::BOTH, always_safe());
    auto manager = manager_of({.error_conservative = false}, engine);
    // The source throws in place of "c". The strict engine is never called, since the text never
    // ended. Under fail-open the host gets the chunks already read, "a" and "b", then the source's
    // own error.
    Outcome out = collect(manager->check_input_stream(chunks({"a", "b", "c"}, 2)));
    EXPECT_THAT(out.rendered(), ElementsAre("a", "b"));
    EXPECT_EQ(out.error_message(), "source failed");
    EXPECT_THAT(engine->seen, IsEmpty());
    EXPECT_EQ(log->closed, 1);
}

// --- Incremental stages -----------------------------------------------------------------------

TEST_F(StreamTest, StagesKeepEngineOrderAndOnlyClearedTextFlowsOn) {
    // The input stream runs a, b, c and d in list order. `skipped` is OUTPUT_ONLY and is never
    // called on input, and c receives the caller's kwargs. On the output stream b is left out,
    // while c and skipped each run once.
    auto a = std::make_shared<StrictEngine>(GuardrailMode::BOTH, always_safe());
    auto b = std::make_shared<StrictEngine>(GuardrailMode::INPUT_ONLY, always_safe());
    auto c = std::make_shared<IncrementalEngine>(GuardrailMode::BOTH, body(pass_through));
    auto skipped =
        std::make_shared<IncrementalEngine>(GuardrailMode::OUTPUT_ONLY, body(pass_through));
    auto d = std::make_shared<StrictEngine>(GuardrailMode::BOTH, always_safe());
    auto manager = manager_of({}, a, b, c, skipped, d);
    Outcome out = collect(manager->check_input_stream(chunks({"x", "y"}), Kwargs{{"k", true}}));
    EXPECT_THAT(out.rendered(), ElementsAre("x", "y"));
    EXPECT_THAT(a->seen, ElementsAre("in:xy"));
    EXPECT_THAT(b->seen, ElementsAre("in:xy"));
    EXPECT_THAT(c->consumed, ElementsAre("x", "y"));
    EXPECT_EQ(c->seen_kwargs.at(0), (Kwargs{{"k", true}}));
    EXPECT_EQ(skipped->calls, 0);
    EXPECT_THAT(d->seen, ElementsAre("in:xy"));

    Outcome output = collect(manager->check_output_stream(chunks({"z"})));
    EXPECT_THAT(output.rendered(), ElementsAre("z"));
    EXPECT_EQ(c->output_calls, 1);
    EXPECT_EQ(skipped->output_calls, 1);
    EXPECT_THAT(a->seen, ElementsAre("in:xy", "out:z"));
    EXPECT_THAT(b->seen, ElementsAre("in:xy"));
}

TEST_F(StreamTest, StreamingEngineThatNeedsTheWholeTextRunsStrict) {
    // requires_full_stream makes the manager call check_input once on the joined text instead of
    // the stream method, as calls==0 and checks==1 show.
    struct FullEngine : IncrementalEngine {
        using IncrementalEngine::IncrementalEngine;
        bool requires_full_stream() const noexcept override { return true; }
        coro::Task<std::optional<GuardrailResult>> check_input(std::string, Kwargs) override {
            ++checks;
            co_return GuardrailResult::safe();
        }
        int checks = 0;
    };
    auto engine = std::make_shared<FullEngine>(GuardrailMode::BOTH, body(pass_through));
    auto manager = manager_of({}, engine);
    EXPECT_THAT(collect(manager->check_input_stream(chunks({"a", "b"}))).rendered(),
                ElementsAre("a", "b"));
    EXPECT_EQ(engine->calls, 0);
    EXPECT_EQ(engine->checks, 1);
}

TEST_F(StreamTest, ProtocolBreachesAreValidationErrorsAfterTheSourceIsClosed) {
    // Two breaches: a safe item before any chunk was consumed, and an end with three chunks
    // consumed but two acknowledged. Each case has its own log, so closed==1 shows the source was
    // released once before the validation error reached the host, even under fail-open.
    const IncrementalEngine::Body bodies[] = {
        // A safe item before anything was consumed.
        [](Text, IncrementalEngine&) -> Stream { co_yield safe_item("made up"); },
        // Three chunks consumed, two acknowledged.
        [](Text in, IncrementalEngine&) -> Stream {
            for (int i = 0; i < 3; ++i) {
                co_await in.next();
            }
            co_yield safe_item("1");
            co_yield safe_item("2");
        },
    };
    const char* messages[] = {
        "Streaming engine yielded a safe chunk without a corresponding source chunk. The streaming "
        "protocol requires one-to-one output.",
        "Streaming engine finished without acknowledging all source chunks. The streaming protocol "
        "requires one-to-one output.",
    };
    for (int i = 0; i < 2; ++i) {
        auto local = std::make_shared<SourceLog>();
        auto engine = std::make_shared<IncrementalEngine>(GuardrailMode::BOTH, bodies[i]);
        // Even fail-open does not excuse a breach.
        auto manager = manager_of({.error_conservative = false}, engine);
        Outcome out = collect(manager->check_input_stream(source({"a", "b", "c", "d"}, local)));
        ASSERT_TRUE(out.error) << i;
        EXPECT_THROW(std::rethrow_exception(out.error), GuardrailStreamValidationError);
        EXPECT_EQ(out.error_message(), messages[i]);
        EXPECT_EQ(local->closed, 1);
    }
}

TEST_F(StreamTest, UnsafeItemWithTextIsDroppedAndSafeReasonsDoNotReachTheHost) {
    // Before each chunk the engine yields an unsafe item that carries text, then the chunk with a
    // safe reason.
    auto engine = std::make_shared<IncrementalEngine>(GuardrailMode::BOTH,
                                                      [](Text in, IncrementalEngine&) -> Stream {
                                                          while (auto chunk = co_await in.next()) {
                                                              co_yield item("hidden", false, "r");
                                                              co_yield item(*chunk, true, "note");
                                                          }
                                                      });
    auto manager = manager_of({}, engine);
    // Unsafe items with text are dropped without ending the stream, and the reason "note" is
    // stripped from safe items before they reach the host.
    Outcome out = collect(manager->check_input_stream(chunks({"a", "b"})));
    ASSERT_THAT(out.rendered(), ElementsAre("a", "b"));
    EXPECT_FALSE(out.items[0].reason().has_value());
}

TEST_F(StreamTest, ConsumeAheadCapMeetsTheErrorPolicy) {
    const Chunks input{"1", "2", "3"};
    {
        // read_all_first under a cap of 1 with the default policy: the second pull is refused and
        // becomes an error marker.
        auto engine =
            std::make_shared<IncrementalEngine>(GuardrailMode::BOTH, body(read_all_first));
        auto manager = manager_of({.max_stream_buffer_chunks = 1}, engine);
        EXPECT_THAT(collect(manager->check_input_stream(chunks(input))).rendered(),
                    ElementsAre("!Error checking content: Strict stream buffer chunks limit "
                                "exceeded: configured=1, attempted=2."));
    }
    {
        auto engine =
            std::make_shared<IncrementalEngine>(GuardrailMode::BOTH, body(read_all_first));
        // Under fail-open the manager releases all three chunks itself, though the engine consumed
        // only "1".
        auto manager =
            manager_of({.error_conservative = false, .max_stream_buffer_chunks = 1}, engine);
        EXPECT_THAT(collect(manager->check_input_stream(chunks(input))).rendered(),
                    ElementsAre("1", "2", "3"));
        EXPECT_THAT(engine->consumed, ElementsAre("1"));  // the second never reached the engine
    }
    {
        auto engine =
            std::make_shared<IncrementalEngine>(GuardrailMode::BOTH, body(read_all_first));
        // With the limit error listed in raise_on_exceptions and a cap of 2, the third pull
        // (attempted=3) surfaces as a GuardrailStreamBufferLimitError on the stream.
        auto manager = manager_of(
            {.raise_on_exceptions =
                 std::vector{kavo_core::ExceptionClass::of<GuardrailStreamBufferLimitError>()},
             .max_stream_buffer_chunks = 2},
            engine);
        Outcome out = collect(manager->check_input_stream(chunks(input)));
        EXPECT_THROW(std::rethrow_exception(out.error), GuardrailStreamBufferLimitError);
    }
    {
        // Acknowledging each chunk before asking for the next never reaches the cap.
        auto engine = std::make_shared<IncrementalEngine>(GuardrailMode::BOTH, body(pass_through));
        auto manager = manager_of({.max_stream_buffer_chunks = 1}, engine);
        EXPECT_THAT(collect(manager->check_input_stream(chunks(input))).rendered(),
                    ElementsAre("1", "2", "3"));
    }
}

TEST_F(StreamTest, IncrementalFailureReleasesOrBlocksByPolicy) {
    // Acknowledges "1" and "2", consumes "3", then throws.
    auto fail_at_third = [](Text in, IncrementalEngine& engine) {
        return fail_after(std::move(in), engine, 2);
    };
    const Chunks input{"1", "2", "3", "4", "5"};
    for (bool conservative : {false, true}) {
        auto engine = std::make_shared<IncrementalEngine>(GuardrailMode::BOTH, fail_at_third);
        auto manager = manager_of({.error_conservative = conservative}, engine);
        Outcome out = collect(manager->check_input_stream(chunks(input)));
        // Conservative policy releases the acknowledged "1","2" and ends with a marker. Fail-open
        // releases everything, including the consumed-but-unacknowledged "3" and the unread
        // "4","5". In neither case does an error reach the host.
        EXPECT_EQ(out.rendered(), conservative
                                      ? (Chunks{"1", "2", "!Error checking content: engine failed"})
                                      : (Chunks{"1", "2", "3", "4", "5"}));
        EXPECT_FALSE(out.error);
    }
}

TEST_F(StreamTest, StageThatFailsWhenCalledReleasesItsWholeInputUnderFailOpen) {
    // This body throws before yielding anything, and ThrowingCall throws from the stream method
    // itself. Under fail-open each stage's whole input is released.
    auto engine = std::make_shared<IncrementalEngine>(
        GuardrailMode::BOTH,
        [](Text, IncrementalEngine&) -> Stream { throw std::runtime_error("cannot start"); });
    // The first engine's stream fails at its first request; the second's stream call throws.
    struct ThrowingCall : IncrementalEngine {
        using IncrementalEngine::IncrementalEngine;
        Stream check_input_stream(Text, Kwargs) override { throw std::runtime_error("refused"); }
    };
    auto refusing = std::make_shared<ThrowingCall>(GuardrailMode::BOTH, body(pass_through));
    // Each engine gets its own manager, so the two failures are tested alone.
    for (std::shared_ptr<GuardrailEngine> e :
         {std::shared_ptr<GuardrailEngine>(engine), std::shared_ptr<GuardrailEngine>(refusing)}) {
        auto manager = manager_of({.error_conservative = false}, e);
        EXPECT_THAT(collect(manager->check_input_stream(chunks({"a", "b"}))).rendered(),
                    ElementsAre("a", "b"));
    }
}

TEST_F(StreamTest, MarkerFromALaterStageEndsTheStreamAfterWhatPassed) {
    // The first stage passes everything on; the second blocks at "x". The host gets "a","b" and
    // the marker, and "c" is never pulled from the source.
    auto first = std::make_shared<IncrementalEngine>(GuardrailMode::BOTH, body(pass_through));
    auto second = std::make_shared<IncrementalEngine>(
        GuardrailMode::BOTH,
        [](Text in, IncrementalEngine& e) { return block_on(std::move(in), e, "x"); });
    auto manager = manager_of({}, first, second);
    Outcome out = collect(manager->check_input_stream(chunks({"a", "b", "x", "c"})));
    EXPECT_THAT(out.rendered(), ElementsAre("a", "b", "!blocked x"));
    EXPECT_EQ(log->pulled, 3);
    EXPECT_EQ(log->closed, 1);
}

// A host engine that swallows the termination signal and carries on cannot unblock the stream.
TEST_F(StreamTest, SwallowedTerminationStillEndsTheStreamWithItsMarker) {
    auto blocker = std::make_shared<IncrementalEngine>(
        GuardrailMode::BOTH,
        [](Text in, IncrementalEngine& e) { return block_on(std::move(in), e, "x"); });
    // Catches anything its input throws, then yields an extra safe item. The result shows the
    // manager neither releases that item nor reports an error after blocker's marker.
    auto swallower = std::make_shared<IncrementalEngine>(
        GuardrailMode::BOTH, [](Text in, IncrementalEngine&) -> Stream {
            bool interrupted = false;
            while (!interrupted) {
                try {
                    auto chunk = co_await in.next();
                    if (!chunk) {
                        break;
                    }
                    co_yield safe_item(*chunk);
                } catch (const std::exception&) {
                    interrupted = true;
                }
            }
            co_yield item("after", true, std::nullopt);
        });
    auto manager = manager_of({}, blocker, swallower);
    Outcome out = collect(manager->check_input_stream(chunks({"a", "x", "b"})));
    EXPECT_THAT(out.rendered(), ElementsAre("a", "!blocked x"));
    EXPECT_FALSE(out.error);
}

TEST_F(StreamTest, ConsumerClosingEarlyClosesTheSourceOnce) {
    // Covers both a strict and an incremental stage. A consumer that stops after one item and
    // drops the stream, and one that calls aclose() after one item, each release the source
    // exactly once.
    for (bool incremental : {false, true}) {
        auto local = std::make_shared<SourceLog>();
        std::shared_ptr<GuardrailEngine> engine;
        if (incremental) {
            engine = std::make_shared<IncrementalEngine>(GuardrailMode::BOTH, body(pass_through));
        } else {
            engine = std::make_shared<StrictEngine>(GuardrailMode::BOTH, always_safe());
        }
        auto manager = manager_of({}, engine);
        Stream stream = manager->check_input_stream(source({"a", "b", "c"}, local));
        // A limit of 1 makes collect stop after "a" and destroy the unfinished stream.
        EXPECT_EQ(collect(std::move(stream), 1).rendered(), Chunks{"a"});
        EXPECT_EQ(local->closed, 1);

        // Closing by aclose() after the first item.
        auto again = std::make_shared<SourceLog>();
        Stream second = manager->check_input_stream(source({"a", "b", "c"}, again));
        auto first_then_close = [](Stream& s) -> coro::Task<void> {
            co_await s.next();
            co_await s.aclose();
        };
        coro::sync_wait(first_then_close(second));
        EXPECT_EQ(again->closed, 1);
    }
}

TEST_F(StreamTest, StreamKeepsItsManagerAlive) {
    auto engine = std::make_shared<StrictEngine>(GuardrailMode::BOTH, always_safe());
    // The manager's only shared_ptr is a temporary gone after this line, so reading the stream
    // afterwards works only because the stream holds the manager.
    Stream stream = manager_of({}, engine)->check_input_stream(chunks({"a"}));
    EXPECT_THAT(collect(std::move(stream)).rendered(), ElementsAre("a"));
}

// The incremental stage runs before the strict one. The chunk cap of 100,000 equals the chunk
// count, so the strict stage's buffer stays within it.
TEST_F(StreamTest, HundredThousandChunksThroughStrictAndIncrementalStages) {
    auto strict = std::make_shared<StrictEngine>(GuardrailMode::BOTH, always_safe());
    auto incremental = std::make_shared<IncrementalEngine>(
        GuardrailMode::BOTH, [](Text in, IncrementalEngine&) -> Stream {
            while (auto chunk = co_await in.next()) {
                co_yield safe_item(std::move(*chunk));
            }
        });
    auto manager = manager_of({.max_stream_buffer_chunks = 100'000}, incremental, strict);
    constexpr int kChunks = 100'000;
    // Each chunk is one digit, so the joined text has exactly kChunks characters and the strict
    // engine sees "in:" plus that many.
    auto many = [](int n) -> Text {
        for (int i = 0; i < n; ++i) {
            co_yield std::to_string(i % 10);
        }
    };
    // Counts only safe items, so a marker or dropped chunk would make the total fall short.
    auto count = [](Stream s) -> coro::Task<int> {
        int n = 0;
        while (auto item = co_await s.next()) {
            n += item->is_safe() ? 1 : 0;
        }
        co_return n;
    };
    EXPECT_EQ(coro::sync_wait(count(manager->check_input_stream(many(kChunks)))), kChunks);
    EXPECT_EQ(strict->seen.at(0).size(), std::string("in:").size() + kChunks);
}

// --- Invariants under random engines and sources ----------------------------------------------

// Random stream body: acknowledges with random look-ahead, and may block, fail, or emit unsafe
// items with text at random points; decisions come from a seeded generator.
Stream random_body(Text in, std::shared_ptr<std::mt19937> rng) {
    // `held` holds chunks consumed but not yet acknowledged.
    std::deque<std::string> held;
    std::uniform_int_distribution<int> pick(0, 99);
    bool ended = false;
    // The loop ends only once the input has ended and every held chunk is acknowledged, unless a
    // marker or a throw ends it first.
    while (!ended || !held.empty()) {
        const int action = pick(*rng);
        // Reads when nothing is held, or with probability 45/100 until the input ends. The later
        // branches run only with `held` non-empty, so front() is valid. After the end, draws under
        // 45 fall through to acknowledging.
        if (!ended && (held.empty() || action < 45)) {
            auto chunk = co_await in.next();
            if (!chunk) {
                ended = true;
            } else {
                held.push_back(*chunk);
            }
        } else if (action < 90) {
            // Acknowledges in consumption order, keeping output one-to-one with the chunks
            // consumed.
            co_yield safe_item(held.front());
            held.pop_front();
        } else if (action < 93) {
            // An unsafe item with text, which the manager drops.
            co_yield item("noise", false, "n");
        } else if (action < 96) {
            co_yield marker("random block");
            co_return;
        } else {
            throw std::runtime_error("random failure");
        }
    }
}

// Each seed reseeds one generator shared by all its random engines, so engine choice, policies,
// caps, input and stream decisions all follow from the seed.
TEST(StreamInvariants, RandomEnginesAndSources) {
    for (unsigned seed = 1; seed <= 300; ++seed) {
        auto rng = std::make_shared<std::mt19937>(seed);
        std::uniform_int_distribution<int> small(0, 6);
        auto list = std::make_shared<GuardrailManager::EngineList>();
        // small%4 maps 0..6 onto 0..3, giving one to four engines.
        const int engines = 1 + small(*rng) % 4;
        for (int e = 0; e < engines; ++e) {
            // Even draws (0,2,4,6) make an incremental engine, so four in seven engines are
            // incremental.
            if (small(*rng) % 2 == 0) {
                list->push_back(std::make_shared<IncrementalEngine>(
                    GuardrailMode::BOTH, [rng](Text in, IncrementalEngine&) {
                        return random_body(std::move(in), rng);
                    }));
            } else {
                // One strict engine in seven blocks on any text containing "7".
                const bool blocks = small(*rng) == 0;
                list->push_back(std::make_shared<StrictEngine>(
                    GuardrailMode::BOTH, blocks ? unsafe_if_contains("7") : always_safe()));
            }
        }
        auto manager = std::make_shared<GuardrailManager>(
            list, GuardrailManagerOptions{.error_conservative = small(*rng) % 2 == 0,
                                          .max_stream_buffer_chunks = 3 + small(*rng)});
        Chunks input;
        // Zero to twelve single-digit chunks; repeated digits are expected.
        for (int i = 0, n = small(*rng) * 2; i < n; ++i) {
            input.push_back(std::to_string((*rng)() % 10));
        }
        auto local = std::make_shared<SourceLog>();
        Outcome out = collect(manager->check_input_stream(source(input, local)));

        // Set after the stream ran, so the seed labels the checks below.
        SCOPED_TRACE("seed " + std::to_string(seed));
        EXPECT_EQ(local->closed, 1);
        std::size_t next_source = 0;
        for (std::size_t i = 0; i < out.items.size(); ++i) {
            const auto& item = out.items[i];
            if (!item.is_safe()) {
                // A marker must be the last item and carry no text.
                EXPECT_EQ(i + 1, out.items.size()) << "a marker is the last item";
                EXPECT_TRUE(item.chunk().empty());
                continue;
            }
            EXPECT_FALSE(item.reason().has_value());
            // Safe items are source chunks, in source order, none repeated.
            while (next_source < input.size() && input[next_source] != item.chunk()) {
                ++next_source;
            }
            ASSERT_LT(next_source, input.size()) << "item " << i << " is not a later source chunk";
            ++next_source;
        }
        if (out.error) {
            // The only error any seed may surface is a stream validation error; engine failures
            // and caps must be handled by the policy.
            EXPECT_THROW(std::rethrow_exception(out.error), GuardrailStreamValidationError);
        }
    }
}

}  // namespace

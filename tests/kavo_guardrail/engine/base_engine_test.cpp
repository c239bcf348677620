/*
 * Tests the guardrail engine base layer. It checks the config's mode validation, the two abstract
 * contracts and their stub answers, and _buffer_source, which collects a stream of text chunks
 * under byte and chunk caps and rejects bytes that are not UTF-8. Most tests cover
 * FullStreamGuardrailAdapter, which buffers a whole stream, runs the wrapped engine's check once
 * on the joined text, and then releases every chunk on a safe verdict or a single marker on an
 * unsafe one. source_of and RecordingEngine record what was pulled and checked, and drain runs a
 * stream to its end synchronously.
 */
#include "kavo_guardrail/engine/base_engine.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/coro/sync_wait.hpp"

namespace {

using kavo_core::Kwargs;
using kavo_guardrail::constants::GuardrailMode;
using kavo_guardrail::schema::GuardrailResult;
using kavo_guardrail::schema::GuardrailStreamChunk;
namespace be = kavo_guardrail::engine::base_engine;

// --- Fixtures ---------------------------------------------------------------------------------

// What a source has handed out so far, and whether it was read to its end.
struct SourceLog {
    // The count is raised just before each yield, so it counts the chunks the consumer has asked
    // for, including one that crosses a cap.
    int pulled = 0;
    bool exhausted = false;
};

// The chunks and the log are taken by value, so the coroutine frame owns its data even after the
// caller's vector is gone.
coro::AsyncGenerator<std::string> source_of(std::vector<std::string> chunks,
                                            std::shared_ptr<SourceLog> log) {
    for (std::string& chunk : chunks) {
        ++log->pulled;
        co_yield std::move(chunk);
    }
    // This is set only when the consumer asks again after the last chunk, so a consumer that stops
    // at the last chunk leaves it false.
    log->exhausted = true;
}

struct Call {
    std::string direction;
    std::string content;
    Kwargs kwargs;
};

// An engine that records its checks and answers a fixed verdict (or throws).
class RecordingEngine : public be::GuardrailEngine {
  public:
    // An empty verdict makes both checks answer absent.
    explicit RecordingEngine(std::optional<GuardrailResult> verdict)
        : verdict_(std::move(verdict)),
          config_(std::make_shared<be::BaseGuardrailEngineConfig>()) {}

    // The config sits behind a shared_ptr, so the const config() can still hand out a mutable
    // reference that tests use to change the mode.
    be::BaseGuardrailEngineConfig& config() const override { return *config_; }

    coro::Task<std::optional<GuardrailResult>> check_input(std::string content,
                                                           Kwargs kwargs) override {
        // The call is recorded before the failure is thrown, so a failing check still appears in
        // calls.
        calls.push_back({"input", content, kwargs});
        // Only check_input honours failure; check_output always answers the verdict.
        if (failure) {
            throw std::runtime_error(*failure);
        }
        co_return verdict_;
    }
    coro::Task<std::optional<GuardrailResult>> check_output(std::string content,
                                                            Kwargs kwargs) override {
        calls.push_back({"output", content, kwargs});
        co_return verdict_;
    }

    std::vector<Call> calls;
    std::optional<std::string> failure;

  private:
    std::optional<GuardrailResult> verdict_;
    std::shared_ptr<be::BaseGuardrailEngineConfig> config_;
};

coro::Task<std::vector<GuardrailStreamChunk>> collect(
    coro::AsyncGenerator<GuardrailStreamChunk> stream) {
    std::vector<GuardrailStreamChunk> items;
    for (;;) {
        // next() yields an empty optional at the end of the stream, and any exception raised
        // inside the stream propagates out of this co_await.
        auto item = co_await stream.next();
        if (!item) {
            break;
        }
        items.push_back(std::move(*item));
    }
    co_return items;
}

std::vector<GuardrailStreamChunk> drain(coro::AsyncGenerator<GuardrailStreamChunk> stream) {
    // This blocks until the whole stream is consumed, so a failure anywhere in it surfaces here as
    // an exception.
    return coro::sync_wait(collect(std::move(stream)));
}

GuardrailStreamChunk safe_item(std::string chunk) {
    // This is the form each source chunk must take when the verdict is safe: the same text, marked
    // safe.
    return GuardrailStreamChunk({.chunk = std::move(chunk), .is_safe = true});
}

GuardrailStreamChunk marker(std::optional<std::string> reason) {
    // An unsafe verdict is reported as one chunk with empty text, with the verdict's reason
    // possibly absent.
    return GuardrailStreamChunk({.chunk = "", .is_safe = false, .reason = std::move(reason)});
}

// --- Configuration ----------------------------------------------------------------------------

TEST(BaseGuardrailEngineConfig, TakesTheModeAsMemberOrValueText) {
    // The default mode is INPUT_ONLY, and the mode can be given as an enumerator or as its exact
    // value text.
    EXPECT_EQ(be::BaseGuardrailEngineConfig().guardrail_mode(), GuardrailMode::INPUT_ONLY);
    EXPECT_EQ(be::BaseGuardrailEngineConfig({.guardrail_mode = "output_only"}).guardrail_mode(),
              GuardrailMode::OUTPUT_ONLY);
    EXPECT_EQ(
        be::BaseGuardrailEngineConfig({.guardrail_mode = GuardrailMode::BOTH}).guardrail_mode(),
        GuardrailMode::BOTH);
    // Each bad text, the empty string included, must raise a ValidationError that names the record
    // and the field.
    for (const char* bad : {"BOTH", "Input_Only", "off", ""}) {
        try {
            be::BaseGuardrailEngineConfig config({.guardrail_mode = bad});
            ADD_FAILURE() << "accepted " << bad;
        } catch (const record::ValidationError& error) {
            EXPECT_EQ(error.record_name(), "BaseGuardrailEngineConfig");
            EXPECT_EQ(error.field_name(), "guardrail_mode");
        }
    }
}

// A derived configuration and an engine that exposes it through a covariant config().
class DerivedConfig : public be::BaseGuardrailEngineConfig {
  public:
    struct Fields {
        ModeValue guardrail_mode = GuardrailMode::INPUT_ONLY;
        double threshold = 0.5;
    };
    explicit DerivedConfig(Fields fields)
        : BaseGuardrailEngineConfig({.guardrail_mode = std::move(fields.guardrail_mode)},
                                    "DerivedConfig"),
          threshold(fields.threshold) {}
    double threshold;
};

class DerivedEngine : public be::GuardrailEngine {
  public:
    explicit DerivedEngine(std::shared_ptr<DerivedConfig> config) : config_(std::move(config)) {}
    // The covariant return type lets callers of DerivedEngine reach threshold directly, while
    // callers through the base still get the base config.
    DerivedConfig& config() const override { return *config_; }

  private:
    std::shared_ptr<DerivedConfig> config_;
};

TEST(BaseGuardrailEngineConfig, DerivedEngineExposesItsDerivedConfigAndModeChangesAreSeen) {
    auto config = std::make_shared<DerivedConfig>(DerivedConfig::Fields{.threshold = 0.7});
    DerivedEngine engine(config);
    EXPECT_EQ(engine.config().threshold, 0.7);
    const be::GuardrailEngine& as_contract = engine;
    EXPECT_EQ(as_contract.config().guardrail_mode(), GuardrailMode::INPUT_ONLY);
    // The engine holds the same config object, so a mode change made through the shared pointer is
    // seen through the base interface.
    config->set_guardrail_mode(GuardrailMode::DISABLED);
    EXPECT_EQ(as_contract.config().guardrail_mode(), GuardrailMode::DISABLED);
    // An invalid mode text fails while the derived config is being constructed.
    EXPECT_THROW(DerivedConfig({.guardrail_mode = "never"}), record::ValidationError);
}

// --- Contracts --------------------------------------------------------------------------------

static_assert(std::is_abstract_v<be::GuardrailEngine>);
static_assert(std::is_abstract_v<be::StreamingGuardrailEngine>);
// kRequiresFullStream is a compile-time constant, and it is true for the adapter.
static_assert(be::FullStreamGuardrailAdapter::kRequiresFullStream);

// Only config() is overridden, so check_input and check_output are the base stubs; mutable lets
// the const config() return a non-const reference.
class ContentOnlyEngine : public be::GuardrailEngine {
  public:
    be::BaseGuardrailEngineConfig& config() const override { return config_; }

  private:
    mutable be::BaseGuardrailEngineConfig config_;
};

class StreamOnlyEngine : public be::StreamingGuardrailEngine {};

// The two contracts are separate hierarchies: the content engine is not a streaming engine, and
// the adapter is not a content engine. The content engine's stubs answer absent, and engine()
// returns the same shared_ptr the adapter was given.
TEST(EngineContract, ConformanceIsTheContractBaseAndStubsAnswerAbsent) {
    auto engine = std::make_shared<ContentOnlyEngine>();
    const be::GuardrailEngine* as_engine = engine.get();
    EXPECT_EQ(dynamic_cast<const be::StreamingGuardrailEngine*>(as_engine), nullptr);
    EXPECT_FALSE(engine->requires_full_stream());
    EXPECT_EQ(coro::sync_wait(engine->check_input("any text", Kwargs{{"k", 1}})), std::nullopt);
    EXPECT_EQ(coro::sync_wait(engine->check_output("any text", {})), std::nullopt);

    be::FullStreamGuardrailAdapter adapter(engine);
    const be::StreamingGuardrailEngine* as_streaming = &adapter;
    EXPECT_EQ(dynamic_cast<const be::GuardrailEngine*>(as_streaming), nullptr);
    EXPECT_TRUE(adapter.requires_full_stream());
    EXPECT_EQ(adapter.engine(), engine);
}

TEST(EngineContract, StreamingStubsGiveAStreamThatFailsWithATypeError) {
    StreamOnlyEngine engine;
    auto log = std::make_shared<SourceLog>();
    EXPECT_THROW(drain(engine.check_input_stream(source_of({"a"}, log), {})), record::TypeError);
    EXPECT_THROW(drain(engine.check_output_stream(source_of({"a"}, log), {})), record::TypeError);
    // The stubs fail without pulling a single chunk from the source.
    EXPECT_EQ(log->pulled, 0);
}

// --- _buffer_source ---------------------------------------------------------------------------

struct BufferCase {
    const char* label;
    std::vector<std::string> chunks;
    std::int64_t max_bytes;
    std::int64_t max_chunks;
    // Expected overrun: kind, configured, attempted (no kind: every chunk is retained).
    const char* kind;
    std::int64_t configured;
    std::int64_t attempted;
};

// Totals equal to a cap pass. With chunks 5, 5 and 1 under a byte cap of 10, the third chunk
// raises the total to 11, which is reported as 10 configured and 11 attempted. In the crossing
// case, the second chunk reaches 4 bytes over a cap of 3 and 2 chunks over a cap of 1, and bytes
// are reported because the byte test runs first. Empty chunks add 0 bytes but still count as
// chunks.
TEST(BufferSource, EnforcesByteCapBeforeChunkCapAndAllowsTotalsEqualToACap) {
    const BufferCase cases[] = {
        {"totals equal to both caps", {"aaaaa", "bbbbb"}, 10, 2, nullptr, 0, 0},
        {"byte cap 10 with 5, 5, 1", {"aaaaa", "bbbbb", "c"}, 10, 100, "bytes", 10, 11},
        {"chunk cap 2 with three chunks", {"a", "b", "c"}, 100, 2, "chunks", 2, 3},
        {"a chunk crossing both caps reports bytes", {"aa", "bb"}, 3, 1, "bytes", 3, 4},
        // e-acute 2 bytes, euro sign 3, an emoji outside the BMP 4: 9 in all.
        {"UTF-8 sizes fit a cap of 9",
         {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"},
         9,
         100,
         nullptr,
         0,
         0},
        {"UTF-8 sizes overrun a cap of 8",
         {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"},
         8,
         100,
         "bytes",
         8,
         9},
        {"empty chunks add no bytes", {"", "", ""}, 0, 3, nullptr, 0, 0},
        {"empty chunks count against the chunk cap", {"", "", ""}, 0, 2, "chunks", 2, 3},
        {"byte cap 0 refuses a first single byte", {"", "a"}, 0, 100, "bytes", 0, 1},
        {"chunk cap 0 refuses the first chunk", {"a"}, 100, 0, "chunks", 0, 1},
        {"byte test first even with chunk cap 0", {"a"}, 0, 0, "bytes", 0, 1},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<SourceLog>();
        // The result is a task that resolves to the retained chunks, in source order.
        auto task = be::_buffer_source(source_of(c.chunks, log), c.max_bytes, c.max_chunks);
        if (c.kind == nullptr) {
            EXPECT_EQ(coro::sync_wait(std::move(task)), c.chunks) << c.label;
            EXPECT_TRUE(log->exhausted) << c.label;
            continue;
        }
        try {
            coro::sync_wait(std::move(task));
            ADD_FAILURE() << c.label << ": no overrun";
        } catch (const be::GuardrailStreamBufferLimitError& error) {
            EXPECT_EQ(error.limit_kind(), c.kind) << c.label;
            EXPECT_EQ(error.configured_limit(), c.configured) << c.label;
            EXPECT_EQ(error.attempted(), c.attempted) << c.label;
        }
        // The crossing chunk was the last one taken; the rest of the source stays unread.
        EXPECT_FALSE(log->exhausted) << c.label;
    }
}

TEST(BufferSource, StopsReadingAtTheChunkThatCrossesACap) {
    auto log = std::make_shared<SourceLog>();
    EXPECT_THROW(coro::sync_wait(be::_buffer_source(source_of({"a", "b", "c", "d"}, log), 100, 2)),
                 be::GuardrailStreamBufferLimitError);
    // With a cap of 2 chunks, the third is pulled, found to cross the cap and refused, and the
    // fourth is never pulled.
    EXPECT_EQ(log->pulled, 3);
}

TEST(BufferSource, RejectsBytesThatAreNotUtf8) {
    auto log = std::make_shared<SourceLog>();
    // The second chunk is not valid UTF-8, so buffering fails with an EncodingError instead of a
    // cap error.
    EXPECT_THROW(coro::sync_wait(be::_buffer_source(source_of({"ok", "\xC3("}, log), 100, 100)),
                 record::EncodingError);
}

// --- FullStreamGuardrailAdapter ---------------------------------------------------------------

TEST(FullStreamAdapter, SafeVerdictReleasesEveryChunkUnchangedAfterOneCheck) {
    auto engine = std::make_shared<RecordingEngine>(GuardrailResult::safe({.score = 0.1}));
    be::FullStreamGuardrailAdapter adapter(engine);
    auto log = std::make_shared<SourceLog>();
    // Creating the stream does no work: nothing is pulled and nothing is checked until the first
    // item is requested.
    auto stream = adapter.check_input_stream(source_of({"Hello, ", "", "world"}, log),
                                             Kwargs{{"trace", "t-1"}});
    EXPECT_EQ(log->pulled, 0);
    EXPECT_TRUE(engine->calls.empty());

    const auto items = drain(std::move(stream));
    // The empty chunk is released as well, and the check saw the concatenation "Hello, " + "" +
    // "world" = "Hello, world".
    EXPECT_EQ(items, (std::vector{safe_item("Hello, "), safe_item(""), safe_item("world")}));
    ASSERT_EQ(engine->calls.size(), 1u);
    EXPECT_EQ(engine->calls[0].direction, "input");
    EXPECT_EQ(engine->calls[0].content, "Hello, world");
    // The keyword arguments reach the check unchanged.
    EXPECT_EQ(engine->calls[0].kwargs, (Kwargs{{"trace", "t-1"}}));
}

TEST(FullStreamAdapter, NothingIsYieldedBeforeTheSourceIsExhausted) {
    auto engine = std::make_shared<RecordingEngine>(GuardrailResult::safe());
    be::FullStreamGuardrailAdapter adapter(engine);
    auto log = std::make_shared<SourceLog>();
    auto stream = adapter.check_output_stream(source_of({"a", "b", "c"}, log), {});
    // The immediately invoked coroutine takes the stream by reference and asks for one item; by
    // the time that item arrives, the source has been read to its end and the check has already
    // run.
    auto first = coro::sync_wait([](auto& s) -> coro::Task<std::optional<GuardrailStreamChunk>> {
        co_return co_await s.next();
    }(stream));
    EXPECT_EQ(first, safe_item("a"));
    EXPECT_TRUE(log->exhausted);
    ASSERT_EQ(engine->calls.size(), 1u);
    EXPECT_EQ(engine->calls[0].direction, "output");
}

struct VerdictCase {
    const char* label;
    std::vector<std::string> chunks;
    GuardrailResult verdict;
    std::vector<GuardrailStreamChunk> expected;
};

// An unsafe verdict yields only the marker and none of the source chunks. An empty source is still
// checked once: with a safe verdict nothing is yielded, and with an unsafe one the marker is.
TEST(FullStreamAdapter, UnsafeVerdictGivesOnlyTheMarkerAndEmptySourcesAreStillChecked) {
    const VerdictCase cases[] = {
        {"unsafe with reason",
         {"bad", " words"},
         GuardrailResult::unsafe("Blocked"),
         {marker("Blocked")}},
        {"unsafe without reason",
         {"x"},
         GuardrailResult::unsafe(std::nullopt),
         {marker(std::nullopt)}},
        {"empty source, safe", {}, GuardrailResult::safe(), {}},
        {"empty source, unsafe", {}, GuardrailResult::unsafe("Empty"), {marker("Empty")}},
    };
    for (const auto& c : cases) {
        auto engine = std::make_shared<RecordingEngine>(c.verdict);
        auto log = std::make_shared<SourceLog>();
        const auto items = drain(be::FullStreamGuardrailAdapter(engine).check_input_stream(
            source_of(c.chunks, log), {}));
        EXPECT_EQ(items, c.expected) << c.label;
        ASSERT_EQ(engine->calls.size(), 1u) << c.label;
        EXPECT_TRUE(log->exhausted) << c.label;
    }
}

TEST(FullStreamAdapter, CapsComePositionallyOrByKeywordAndNeverReachTheCheck) {
    auto engine = std::make_shared<RecordingEngine>(GuardrailResult::safe());
    be::FullStreamGuardrailAdapter adapter(engine);
    auto log = std::make_shared<SourceLog>();

    // Caps given positionally, 3 bytes and 10 chunks: "abc" + "d" is 4 bytes, which overruns. The
    // keyword form sets a chunk cap of 1, which two chunks overrun.
    EXPECT_THROW(drain(adapter.check_input_stream(source_of({"abc", "d"}, log), 3, 10)),
                 be::GuardrailStreamBufferLimitError);
    EXPECT_THROW(drain(adapter.check_input_stream(source_of({"a", "b"}, log),
                                                  Kwargs{{"max_stream_buffer_chunks", 1}})),
                 be::GuardrailStreamBufferLimitError);
    // An overrun ends the stream before the check, so neither overrun reached the engine.
    EXPECT_TRUE(engine->calls.empty());

    drain(adapter.check_input_stream(
        source_of({"a", "b"}, log),
        Kwargs{{"max_stream_buffer_bytes", 2}, {"max_stream_buffer_chunks", 2}, {"keep", true}}));
    ASSERT_EQ(engine->calls.size(), 1u);
    // "a" and "b" total 2 bytes and 2 chunks, exactly at both caps, so they pass; the cap keywords
    // are removed and only "keep" reaches the check.
    EXPECT_EQ(engine->calls[0].kwargs, (Kwargs{{"keep", true}}));

    // Giving a cap both positionally and as a keyword is a TypeError, and so is a cap given as
    // text.
    EXPECT_THROW(drain(adapter.check_input_stream(source_of({"a"}, log), 5, 5,
                                                  Kwargs{{"max_stream_buffer_bytes", 5}})),
                 record::TypeError);
    EXPECT_THROW(drain(adapter.check_input_stream(source_of({"a"}, log),
                                                  Kwargs{{"max_stream_buffer_bytes", "10"}})),
                 record::TypeError);
}

TEST(FullStreamAdapter, ContentKeywordFailsAfterBufferingWithoutCallingTheCheck) {
    auto engine = std::make_shared<RecordingEngine>(GuardrailResult::safe());
    auto log = std::make_shared<SourceLog>();
    EXPECT_THROW(drain(be::FullStreamGuardrailAdapter(engine).check_input_stream(
                     source_of({"a", "b"}, log), Kwargs{{"content", "other"}})),
                 record::TypeError);
    // The source is read fully before the content keyword is refused, and the check is never
    // called.
    EXPECT_TRUE(log->exhausted);
    EXPECT_TRUE(engine->calls.empty());
}

TEST(FullStreamAdapter, CheckFailuresAndAbsentVerdictsReachTheConsumer) {
    auto absent = std::make_shared<RecordingEngine>(std::nullopt);
    auto log = std::make_shared<SourceLog>();
    // An absent verdict is turned into a TypeError for the consumer, while the check's own
    // runtime_error passes through with its message unchanged.
    EXPECT_THROW(
        drain(be::FullStreamGuardrailAdapter(absent).check_input_stream(source_of({"a"}, log), {})),
        record::TypeError);

    auto failing = std::make_shared<RecordingEngine>(GuardrailResult::safe());
    failing->failure = "model unavailable";
    try {
        drain(
            be::FullStreamGuardrailAdapter(failing).check_input_stream(source_of({"a"}, log), {}));
        ADD_FAILURE() << "the check's failure must reach the consumer";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "model unavailable");
    }

    // The static _buffer_and_check also raises a TypeError when called directly with these
    // arguments.
    EXPECT_THROW(coro::sync_wait(be::FullStreamGuardrailAdapter::_buffer_and_check(
                     source_of({"a"}, log), {}, 10, 10, {})),
                 record::TypeError);
}

TEST(FullStreamAdapter, ChecksWhateverTheEnginesModeSays) {
    auto engine = std::make_shared<RecordingEngine>(GuardrailResult::safe());
    // The adapter does not consult the mode, so even a DISABLED engine is checked once.
    engine->config().set_guardrail_mode(GuardrailMode::DISABLED);
    auto log = std::make_shared<SourceLog>();
    drain(be::FullStreamGuardrailAdapter(engine).check_output_stream(source_of({"x"}, log), {}));
    EXPECT_EQ(engine->calls.size(), 1u);
}

TEST(FullStreamAdapter, StreamOwnsWhatItUsesAfterTheAdapterAndEngineHandleAreGone) {
    auto log = std::make_shared<SourceLog>();
    std::weak_ptr<RecordingEngine> watched;
    coro::AsyncGenerator<GuardrailStreamChunk> stream;
    {
        auto engine = std::make_shared<RecordingEngine>(GuardrailResult::safe());
        watched = engine;
        be::FullStreamGuardrailAdapter adapter(engine);
        std::vector<std::string> chunks{"kept ", "alive"};
        // The chunks vector, the adapter and the only engine handle all go out of scope with this
        // block, before the stream is read.
        stream = adapter.check_input_stream(source_of(chunks, log), Kwargs{{"k", "v"}});
    }
    // The stream alone keeps the engine alive.
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(drain(std::move(stream)), (std::vector{safe_item("kept "), safe_item("alive")}));
    // drain takes the stream by value and destroys it at the end of the full expression, which
    // releases the last hold on the engine.
    EXPECT_TRUE(watched.expired());
}

TEST(FullStreamAdapter, ClosedBeforeTheFirstRequestReadsAndChecksNothing) {
    auto engine = std::make_shared<RecordingEngine>(GuardrailResult::safe());
    auto log = std::make_shared<SourceLog>();
    {
        auto stream =
            be::FullStreamGuardrailAdapter(engine).check_input_stream(source_of({"a"}, log), {});
        // Closing before any request must run neither the source nor the check.
        coro::sync_wait(stream.aclose());
    }
    EXPECT_EQ(log->pulled, 0);
    EXPECT_TRUE(engine->calls.empty());
}

}  // namespace

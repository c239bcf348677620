// The stream pipeline under random chunkings, with scripted strict and incremental engines, a
// consumer that may stop early and a source that may fail. Whatever happens: at most one
// unsafe marker, and it comes last; the released chunks are the source's first chunks, with
// their boundaries; under the conservative policy nothing is released before every strict
// engine has cleared the whole text; the caller's source is closed once the stream is gone;
// with nothing to block or fail, every chunk comes through.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "kavo_guardrail/engine/base_engine.hpp"
#include "kavo_guardrail/guardrail_manager.hpp"
#include "platform/coro/sync_wait.hpp"
#include "platform/record/utf8.hpp"

namespace {

namespace kg = kavo_guardrail;
using kavo_core::Kwargs;
using kg::constants::GuardrailMode;
using kg::engine::base_engine::BaseGuardrailEngineConfig;
using kg::engine::base_engine::GuardrailEngine;
using kg::engine::base_engine::StreamingGuardrailEngine;
using kg::guardrail_manager::GuardrailManager;
using kg::schema::guardrail_result::GuardrailResult;
using kg::schema::guardrail_stream_chunk::GuardrailStreamChunk;
using Stream = coro::AsyncGenerator<GuardrailStreamChunk>;
using Text = coro::AsyncGenerator<std::string>;

// What an engine does, drawn from the input.
struct Script {
    // The mode decides whether the engine takes part in the direction under test: BOTH, or the
    // mode that matches that direction.
    GuardrailMode mode;
    char trigger;  // a text (strict) or chunk (incremental) holding it is unsafe
    bool fails;    // throws instead, at the check or at chunk `fail_at`
    // For incremental engines this is the zero-based chunk index at which they throw; strict
    // engines ignore it and throw at their only check.
    std::size_t fail_at;
};

// `consume` catches only this type, so any other exception raised while reading the stream leaves
// `consume`.
class SourceFailure : public std::runtime_error {
  public:
    SourceFailure() : std::runtime_error("source failed") {}
};

// Shared by pointer between the test and the source coroutine, so the flags can still be read
// after the coroutine frame is gone.
struct SourceLog {
    bool started = false;
    bool closed = false;
};

// `started` is set only once the body runs, that is, once the stream first pulls from the source.
// The guard's destructor runs whenever the frame is destroyed: at a normal end, on a throw, or
// when the generator is dropped midway.
Text source(std::vector<std::string> chunks, std::optional<std::size_t> fail_at,
            std::shared_ptr<SourceLog> log) {
    log->started = true;
    struct Closed {
        SourceLog* log;
        ~Closed() { log->closed = true; }
    } closed{log.get()};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // An empty optional never compares equal. A value equal to `chunks.size()` is never
        // reached, so with 3 chunks and `fail_at` 3 all three chunks are yielded and the source
        // ends normally.
        if (fail_at == i) {
            throw SourceFailure();
        }
        co_yield chunks[i];
    }
}

// Answers the whole text with a single verdict. `cleared` is public so that `consume` can check
// it.
class StrictEngine : public GuardrailEngine {
  public:
    explicit StrictEngine(Script script)
        : config_(BaseGuardrailEngineConfig::Fields{.guardrail_mode = script.mode}),
          script_(script) {}

    BaseGuardrailEngineConfig& config() const override { return config_; }
    coro::Task<std::optional<GuardrailResult>> check_input(std::string content, Kwargs) override {
        co_return decide(content);
    }
    coro::Task<std::optional<GuardrailResult>> check_output(std::string content, Kwargs) override {
        co_return decide(content);
    }

    // Set only by a safe answer and never reset. Under the conservative policy, `consume` requires
    // every active strict engine to have it set before any safe item appears.
    bool cleared = false;  // answered safe for the whole text

  private:
    // A failing script throws before the trigger is looked at; one occurrence of the trigger
    // anywhere in the text makes the answer unsafe.
    GuardrailResult decide(const std::string& content) {
        if (script_.fails) {
            throw std::runtime_error("strict engine failed");
        }
        if (content.find(script_.trigger) != std::string::npos) {
            return GuardrailResult::unsafe("found");
        }
        cleared = true;
        return GuardrailResult::safe();
    }

    mutable BaseGuardrailEngineConfig config_;
    Script script_;
};

// An unsafe item gets the reason "blocked"; a safe one gets no reason.
GuardrailStreamChunk item(std::string chunk, bool is_safe) {
    std::optional<std::string> reason;
    if (!is_safe) {
        reason = "blocked";
    }
    return GuardrailStreamChunk(
        {.chunk = std::move(chunk), .is_safe = is_safe, .reason = std::move(reason)});
}

// Checks the text chunk by chunk and passes each safe chunk on unchanged.
class IncrementalEngine : public GuardrailEngine, public StreamingGuardrailEngine {
  public:
    explicit IncrementalEngine(Script script)
        : config_(BaseGuardrailEngineConfig::Fields{.guardrail_mode = script.mode}),
          script_(script) {}

    BaseGuardrailEngineConfig& config() const override { return config_; }
    Stream check_input_stream(Text chunks, Kwargs) override {
        return run(std::move(chunks), script_);
    }
    Stream check_output_stream(Text chunks, Kwargs) override {
        return run(std::move(chunks), script_);
    }

  private:
    // Static, with the script taken by value, so the generator frame refers to nothing in the
    // engine object.
    static Stream run(Text chunks, Script script) {
        std::size_t index = 0;
        while (auto chunk = co_await chunks.next()) {
            // The failure check comes before the increment, so `fail_at` 0 throws on the first
            // chunk before anything is yielded; an index past the last chunk never throws.
            if (script.fails && index == script.fail_at) {
                throw std::runtime_error("incremental engine failed");
            }
            ++index;
            // A trigger yields an empty unsafe marker and stops without reading the rest of the
            // source. For example, chunks "ab" and "xy" with trigger 'x' give "ab" as safe, then
            // the marker.
            if (chunk->find(script.trigger) != std::string::npos) {
                co_yield item("", false);
                co_return;
            }
            co_yield item(std::move(*chunk), true);
        }
    }

    mutable BaseGuardrailEngineConfig config_;
    Script script_;
};

struct Outcome {
    std::vector<GuardrailStreamChunk> items;
    bool source_failed = false;
    bool stopped_early = false;
};

// `stop_after` is the number of items after which reading stops, and SIZE_MAX means never stop.
// Breaking out leaves the stream to be destroyed along with this task's frame.
coro::Task<Outcome> consume(Stream stream, std::size_t stop_after,
                            std::vector<std::shared_ptr<StrictEngine>> strict, bool conservative) {
    Outcome out;
    try {
        while (auto next = co_await stream.next()) {
            // Only safe items are checked, because an unsafe marker may legitimately come before a
            // strict engine has cleared the text.
            if (next->is_safe() && conservative) {
                for (const auto& engine : strict) {
                    fuzz::require(engine->cleared,
                                  "nothing is released before a strict engine "
                                  "cleared the whole text");
                }
            }
            out.items.push_back(std::move(*next));
            if (out.items.size() == stop_after) {
                out.stopped_early = true;
                break;
            }
        }
    } catch (const SourceFailure&) {
        out.source_failed = true;
    }
    co_return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bool output_direction = input.ConsumeBool();
    const bool conservative = input.ConsumeBool();
    const bool empty_content_safe = input.ConsumeBool();
    const bool small_caps = input.ConsumeBool();
    // Both caps are always drawn but are applied to the options only when `small_caps` is set.
    const auto byte_cap = input.ConsumeIntegralInRange<std::int64_t>(1, 64);
    const auto chunk_cap = input.ConsumeIntegralInRange<std::int64_t>(1, 8);

    auto engines = std::make_shared<GuardrailManager::EngineList>();
    std::vector<std::shared_ptr<StrictEngine>> active_strict;
    std::vector<char> active_triggers;
    bool may_fail = false;
    const auto engine_count = input.ConsumeIntegralInRange(1, 4);  // an empty list is refused
    for (int i = 0; i < engine_count; ++i) {
        const GuardrailMode modes[] = {GuardrailMode::INPUT_ONLY, GuardrailMode::OUTPUT_ONLY,
                                       GuardrailMode::BOTH, GuardrailMode::DISABLED};
        // The fields are drawn in declaration order. `fails` is true for one value in eight, and
        // `fail_at` ranges from 0 to 8.
        const Script script{input.PickValueInArray(modes), input.PickValueInArray({'x', 'y', 'z'}),
                            input.ConsumeIntegralInRange(0, 7) == 0,
                            input.ConsumeIntegralInRange<std::size_t>(0, 8)};
        // In the output direction, OUTPUT_ONLY and BOTH are active; DISABLED is never active.
        const bool active = script.mode == GuardrailMode::BOTH ||
                            script.mode == (output_direction ? GuardrailMode::OUTPUT_ONLY
                                                             : GuardrailMode::INPUT_ONLY);
        // An inactive strict engine is still given to the manager but is left out of the
        // conservative check.
        if (input.ConsumeBool()) {
            auto engine = std::make_shared<StrictEngine>(script);
            engines->push_back(engine);
            if (active) {
                active_strict.push_back(engine);
            }
        } else {
            engines->push_back(std::make_shared<IncrementalEngine>(script));
        }
        // Triggers and possible failures come only from active engines; the pass-through check at
        // the end relies on these two.
        if (active) {
            active_triggers.push_back(script.trigger);
            may_fail = may_fail || script.fails;
        }
    }

    // Between 0 and 12 chunks, each of up to 8 bytes.
    std::vector<std::string> chunks(input.ConsumeIntegralInRange<std::size_t>(0, 12));
    for (std::string& chunk : chunks) {
        chunk = input.ConsumeRandomLengthString(8);  // sometimes not UTF-8
    }
    std::optional<std::size_t> source_fails_at;
    // The source fails in one draw out of six. The index can equal the chunk count, which means no
    // real failure, yet the pass-through check is still skipped.
    if (input.ConsumeIntegralInRange(0, 5) == 0) {
        source_fails_at = input.ConsumeIntegralInRange<std::size_t>(0, chunks.size());
    }
    // 0 means never stop early; it is mapped to SIZE_MAX below.
    const auto stop_after = input.ConsumeIntegralInRange<std::size_t>(0, chunks.size() + 1);

    kg::guardrail_manager::GuardrailManagerOptions options{.empty_content_safe = empty_content_safe,
                                                           .error_conservative = conservative};
    if (small_caps) {
        options.max_stream_buffer_bytes = byte_cap;
        options.max_stream_buffer_chunks = chunk_cap;
    }
    const auto manager = std::make_shared<GuardrailManager>(engines, std::move(options));
    const auto log = std::make_shared<SourceLog>();

    Outcome out;
    bool validation_failed = false;
    {
        Text text = source(chunks, source_fails_at, log);
        Stream stream = output_direction ? manager->check_output_stream(std::move(text))
                                         : manager->check_input_stream(std::move(text));
        try {
            out =
                coro::sync_wait(consume(std::move(stream), stop_after == 0 ? SIZE_MAX : stop_after,
                                        active_strict, conservative));
        } catch (const kg::engine::base_engine::GuardrailStreamValidationError&) {
            validation_failed = true;  // a chunk that is not UTF-8
        }
    }
    // A source that never started has no frame to close.
    fuzz::require(!log->started || log->closed, "the source is closed once the stream is gone");

    // Each safe item must equal the next source chunk, so merged, split or reordered chunks fail.
    // For example, "ab" and "c" released as "abc" fails, because "abc" differs from "ab".
    std::size_t released = 0;
    for (std::size_t i = 0; i < out.items.size(); ++i) {
        const GuardrailStreamChunk& item = out.items[i];
        if (!item.is_safe()) {
            fuzz::require(i + 1 == out.items.size(), "a marker is the last item");
            fuzz::require(item.chunk().empty(), "a marker carries no text");
            continue;
        }
        fuzz::require(released < chunks.size() && item.chunk() == chunks[released],
                      "released chunks are the source's first chunks, unchanged");
        ++released;
    }

    bool all_text = true;
    bool triggered = false;
    bool empty = true;  // a strict stage answers empty text by the empty-content policy
    for (const std::string& chunk : chunks) {
        all_text = all_text && record::utf8::is_valid(chunk);
        empty = empty && chunk.empty();
        for (char trigger : active_triggers) {
            triggered = triggered || chunk.find(trigger) != std::string::npos;
        }
    }
    fuzz::require(!validation_failed || !all_text,
                  "only a chunk that is not UTF-8 fails validation");
    // Full pass-through is required only when all seven conditions hold. All-empty text is
    // excluded because a strict stage answers it by the empty-content policy.
    if (all_text && !triggered && !may_fail && !small_caps && !source_fails_at &&
        !out.stopped_early && !empty) {
        fuzz::require(released == chunks.size() && out.items.size() == chunks.size(),
                      "with nothing to block or fail, every chunk comes through");
    }
    return 0;
}

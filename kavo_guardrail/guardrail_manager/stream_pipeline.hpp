#pragma once

// The manager's stream pipeline: the validated chunk source, the stage runner that holds each
// stage to one safe item per consumed chunk, the composition of stages, and the pipeline run.
//
// Who pulls from whom: the host pulls the entry point's stream, which pulls the pipeline's run(),
// which pulls the top level of the stage composition. Level k pulls level k+1's output; the
// last level pulls its runner's output directly; each feed pulls its runner's output, each
// runner pulls its stage's output, and each stage pulls its runner's recorded input, which pulls
// the feed of the stage before it (or, for the first stage, the validated source, which pulls the
// caller's chunks). Nothing runs between the host's requests.
//
// Ownership follows the same chain: a level owns the level below it, a runner owns its input (the
// previous feed), a feed owns its runner's output. Closing or destroying any of them destroys
// everything upstream of it, so the caller's source is always released; the pipeline closes the
// validated source explicitly on every path besides.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavo_guardrail/constants.hpp"
#include "kavo_guardrail/engine/base_engine.hpp"
#include "kavo_guardrail/guardrail_manager/stream_settings.hpp"
#include "kavo_guardrail/schema.hpp"
#include "platform/coro/generator.hpp"
#include "platform/coro/task.hpp"
#include "platform/kavo_core/kwargs.hpp"

namespace kavo_guardrail::guardrail_manager::detail {

using schema::GuardrailStreamChunk;
// The settings of the manager that runs the stream, shared by its pipeline and stages.
using SettingsPtr = std::shared_ptr<const StreamSettings>;

// The internal signal by which a stage ends the whole stream with a terminal unsafe marker. It
// travels up through every later stage and becomes the stream's last item; it never reaches the
// host.
class StreamTerminated : public std::exception {
  public:
    explicit StreamTerminated(GuardrailStreamChunk terminal);

    const GuardrailStreamChunk& terminal() const noexcept { return terminal_; }
    // The marker's reason when it is non-empty text, else "Stream blocked".
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    GuardrailStreamChunk terminal_;
    std::string message_;
};

// The caller's chunks, each checked to be text (valid UTF-8) before anyone sees it, with a
// one-chunk look-ahead and an idempotent close. Once the caller's source has failed, every later
// read raises that same failure again: a failed source never reads as one that has ended.
class ValidatedSource {
  public:
    explicit ValidatedSource(coro::AsyncGenerator<std::string> source) noexcept;

    // Awaitable read: the next chunk, or nullopt at the end of the source or once closed.
    class Read {
      public:
        Read(ValidatedSource& source, bool peek) noexcept
            : source_(source), peek_(peek), inner_(source.source_.next()) {}

        bool await_ready() const noexcept {
            return source_.closed_ || source_.buffered_chunk_ || source_.failure_ ||
                   inner_.await_ready();
        }
        void await_suspend(std::coroutine_handle<> reader) noexcept {
            inner_.await_suspend(reader);
        }
        std::optional<std::string> await_resume();

      private:
        ValidatedSource& source_;
        bool peek_;
        coro::AsyncGenerator<std::string>::NextAwaiter inner_;
    };

    // The next chunk.
    Read next() noexcept { return Read(*this, false); }
    // The next chunk without consuming it (at most one chunk is held ahead).
    Read peek() noexcept { return Read(*this, true); }
    // Closes the caller's source (once) and drops a pending chunk; later reads find the end.
    void close() noexcept;

    // True once one chunk has been read and accepted.
    bool any_chunk() const noexcept { return any_chunk_; }

  private:
    coro::AsyncGenerator<std::string> source_;
    std::optional<std::string> buffered_chunk_;
    std::exception_ptr failure_;
    bool any_chunk_ = false;
    bool closed_ = false;
};

// The input of one stage: the validated source for the first stage, the previous level's feed
// for a later one. An input that has failed raises its failure again on every later read: a
// failed input never reads as one that has ended.
class StageInput {
  public:
    explicit StageInput(std::shared_ptr<ValidatedSource> source) noexcept
        : source_(std::move(source)) {}
    explicit StageInput(coro::AsyncGenerator<std::string> feed) noexcept : feed_(std::move(feed)) {}

    class Read {
      public:
        explicit Read(StageInput& input) noexcept : input_(input) {
            if (input.source_) {
                from_source_.emplace(input.source_->next());
            } else {
                from_feed_.emplace(input.feed_.next());
            }
        }

        bool await_ready() const noexcept {
            return input_.failure_ ||
                   (from_source_ ? from_source_->await_ready() : from_feed_->await_ready());
        }
        void await_suspend(std::coroutine_handle<> reader) noexcept {
            if (from_source_) {
                from_source_->await_suspend(reader);
            } else {
                from_feed_->await_suspend(reader);
            }
        }
        std::optional<std::string> await_resume();

      private:
        StageInput& input_;
        std::optional<ValidatedSource::Read> from_source_;
        std::optional<coro::AsyncGenerator<std::string>::NextAwaiter> from_feed_;
    };

    Read next() noexcept { return Read(*this); }
    // Closes the input: the validated source, or the feed with everything upstream of it.
    void close() noexcept {
        if (source_) {
            source_->close();
        } else {
            feed_.close();
        }
    }

  private:
    std::shared_ptr<ValidatedSource> source_;
    coro::AsyncGenerator<std::string> feed_;
    std::exception_ptr failure_;
};

// One stage of the chain. An incremental stage, called with its input, hands it to one engine's
// own stream check, and is held to the stream rule by its runner. A strict stage reads its
// runner's input to the end under its caps, has each of its engines check the joined text once,
// and then releases the chunks (StreamPipeline::strict_check).
struct Stage {
    std::function<coro::AsyncGenerator<GuardrailStreamChunk>(coro::AsyncGenerator<std::string>)>
        call;
    bool is_incremental = false;
    std::vector<EnginePtr> strict_engines;
    std::int64_t max_bytes = 0;  // the caps of a strict stage, fixed when it is built
    std::int64_t max_chunks = 0;
};

// What a strict stage decided: a terminal marker, or the chunks it cleared, in order.
struct StrictOutcome {
    std::optional<GuardrailStreamChunk> marker;
    std::deque<std::string> cleared;
};

// How a strict stage fails: the failure, with the chunks it had consumed, oldest first, for its
// runner to release under the fail-open policy. Never leaves the pipeline.
struct StrictStageFailure {
    std::exception_ptr cause;
    std::deque<std::string> unreleased;
};

// The chunks a stage has consumed and not yet acknowledged, oldest first: their text one after
// another in one buffer, so that keeping a chunk costs no allocation of its own, and the
// buffer, emptied whenever every chunk is acknowledged, is reused.
class PendingChunks {
  public:
    void push_back(std::string_view chunk);
    // Drops the oldest chunk (there must be one).
    void pop_front() noexcept;
    // Removes the oldest chunk (there must be one) and gives its text.
    std::string take_front();
    // Replaces the chunks with `chunks`, oldest first.
    void assign(std::deque<std::string>&& chunks);

    std::size_t size() const noexcept { return sizes_.size(); }
    bool empty() const noexcept { return sizes_.empty(); }

  private:
    std::string text_;
    std::size_t start_ = 0;  // where the oldest chunk begins in text_
    std::deque<std::size_t> sizes_;
};

// Runs one stage over one stream: records every chunk the stage consumes, acknowledges one
// pending chunk per safe item (by count, oldest first), bounds how far an incremental stage may
// consume ahead, and applies the manager's stream error policy to the stage's failures.
class StageRunner {
  public:
    StageRunner(SettingsPtr settings, Stage stage, StageInput source);

    // An incremental stage's items, then the error policy's items if the stage failed.
    static coro::AsyncGenerator<GuardrailStreamChunk> run_incremental(
        std::shared_ptr<StageRunner> self);

  private:
    friend class StreamPipeline;

    // What the stream's error policy makes of the stage's `failure`, with the pending chunks
    // those the stage consumed and did not acknowledge: the failure raised again, a terminal
    // marker, or the pending chunks and the rest of the input released as safe.
    static coro::AsyncGenerator<GuardrailStreamChunk> handle_failure(
        std::shared_ptr<StageRunner> self, std::exception_ptr failure);
    static coro::AsyncGenerator<std::string> source_iter(std::shared_ptr<StageRunner> self);
    bool process_item(const GuardrailStreamChunk& item);
    // At the normal end of an incremental stage: every consumed chunk must have been
    // acknowledged (GuardrailStreamValidationError otherwise).
    void check_acknowledged();

    SettingsPtr settings_;
    Stage stage_;
    StageInput source_;
    PendingChunks pending_;
    bool terminal_emitted_ = false;
    bool enforce_pending_limit_;
};

// The object behind one stream check.
class StreamPipeline : public std::enable_shared_from_this<StreamPipeline> {
  public:
    StreamPipeline(SettingsPtr settings, coro::AsyncGenerator<std::string> chunks,
                   constants::GuardrailMode direction, kavo_core::Kwargs engine_kwargs);

    // The stream: pass-through when no engine applies, an immediate answer for a source without
    // chunks, else the staged path. Closes the validated source on every way out.
    static coro::AsyncGenerator<GuardrailStreamChunk> run(std::shared_ptr<StreamPipeline> self);

    // A new marker with the reason "Empty content not allowed".
    static GuardrailStreamChunk empty_content_marker();

  private:
    std::vector<EnginePtr> active_engines() const;
    std::vector<Stage> build_stages(const std::vector<EnginePtr>& engines);
    Stage make_strict_segment_stage(std::vector<EnginePtr> engines);
    Stage make_incremental_stage(EnginePtr engine);

    // The stages chained, each reading what the one before it cleared: the runner of the last
    // stage, whose output the run reads itself. Nothing is read yet.
    static std::shared_ptr<StageRunner> chain_stages(std::shared_ptr<StreamPipeline> self,
                                                     const std::vector<Stage>& stages);
    // The text that a stage before the last clears, for the next stage to read.
    static coro::AsyncGenerator<std::string> string_feed(
        std::shared_ptr<StreamPipeline> self, coro::AsyncGenerator<GuardrailStreamChunk> output);
    static coro::AsyncGenerator<std::string> strict_feed(std::shared_ptr<StreamPipeline> self,
                                                         std::shared_ptr<StageRunner> runner);
    // A strict stage's work: reads the runner's input, has the engines check the joined text,
    // and gives the outcome; throws StrictStageFailure when that fails.
    static coro::Task<StrictOutcome> strict_check(std::shared_ptr<StreamPipeline> self,
                                                  std::shared_ptr<StageRunner> runner);

    // What a level does with one item of its runner: raises the termination signal for a
    // terminal marker, and tells whether the item's text flows on (a safe item) or not.
    bool passes_on(GuardrailStreamChunk& item);
    // Makes an item of the last stage the item that reaches the host; false when none does.
    bool to_host(GuardrailStreamChunk& item);

    // Records the marker and raises the termination signal with it. Once a marker has been
    // raised the stream ends with it, whatever a later stage does with the signal.
    [[noreturn]] void terminate(GuardrailStreamChunk marker);

    SettingsPtr settings_;
    std::shared_ptr<ValidatedSource> source_;
    constants::GuardrailMode direction_;
    kavo_core::Kwargs engine_kwargs_;
    std::optional<GuardrailStreamChunk> terminal_;
};

}  // namespace kavo_guardrail::guardrail_manager::detail

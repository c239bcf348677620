/*
 * Runs a text stream through the manager's active engines as a chain of stages and yields
 * guardrail stream chunks to the host. StreamPipeline::run wraps the source in a ValidatedSource
 * and groups the engines into stages. run_stages then nests one StageRunner per stage, each
 * reading either the validated source or, through string_feed, the previous stage's safe text. A
 * StageRunner records the chunks its stage consumed in pending_, pops one for each safe item, and
 * applies the manager's error policy when the stage fails. A terminal marker is raised as
 * StreamTerminated, recorded once in terminal_ and yielded last by run.
 */
#include "kavo_guardrail/detail/stream_pipeline.hpp"

#include <exception>
#include <utility>

#include "kavo_guardrail/guardrail_manager.hpp"
#include "platform/record/record.hpp"
#include "platform/record/utf8.hpp"

namespace kavo_guardrail::detail {

namespace {

using constants::GuardrailMode;
using engine::base_engine::GuardrailStreamBufferLimitError;
using engine::base_engine::GuardrailStreamValidationError;
using engine::base_engine::StreamingGuardrailEngine;

// Thrown at the end of an incremental stage that leaves chunks in pending_ without a terminal
// marker: each consumed chunk must be answered by exactly one safe item, or the stream must end in
// a marker.
constexpr const char* kUnacknowledgedMessage =
    "Streaming engine finished without acknowledging all source chunks. The streaming protocol "
    "requires one-to-one output.";
// Thrown when a safe item arrives while pending_ is empty, that is, when a stage yields one more
// safe item than the chunks it has read.
constexpr const char* kUnmatchedSafeItemMessage =
    "Streaming engine yielded a safe chunk without a corresponding source chunk. The streaming "
    "protocol requires one-to-one output.";

using engine::base_engine::detail::safe_item;
using engine::base_engine::detail::terminal_marker;

// Only the text tells a marker from a flagged chunk: an unsafe item with an empty chunk ends the
// stream, while one that carries text is dropped by passes_on.
bool is_terminal_marker(const GuardrailStreamChunk& item) noexcept {
    return !item.is_safe() && item.chunk().empty();
}

// Failures that no error policy may turn into a marker or a release.
bool is_stream_signal(const std::exception_ptr& failure) {
    // These two close the source and propagate from StageRunner::run even when they arrive as the
    // cause of a StrictStageFailure.
    return kavo_core::ExceptionClass::of<StreamTerminated>().matches(failure) ||
           kavo_core::ExceptionClass::of<GuardrailStreamValidationError>().matches(failure);
}

// Failures of the ordinary error family, which the error policy handles.
bool is_error(const std::exception_ptr& failure) {
    // A failure outside std::exception skips the error policy and is rethrown unchanged.
    return kavo_core::ExceptionClass::of<std::exception>().matches(failure);
}

// The failures that the stream's error policy re-raises: invoker errors and listed classes.
bool reraises(const guardrail_manager::GuardrailManager& manager,
              const std::exception_ptr& failure) {
    return is_invoker_error(failure) || manager.matches_raise_on_exceptions(failure);
}

}  // namespace

// --- StreamTerminated -------------------------------------------------------------------------

StreamTerminated::StreamTerminated(GuardrailStreamChunk terminal)
    : terminal_(std::move(terminal)),
      message_(terminal_.reason() && !terminal_.reason()->empty() ? *terminal_.reason()
                                                                  : "Stream blocked") {}

// --- ValidatedSource --------------------------------------------------------------------------

ValidatedSource::ValidatedSource(coro::AsyncGenerator<std::string> source) noexcept
    : source_(std::move(source)) {}

// A peek leaves the chunk in buffered_chunk_ and returns a copy, so the next plain read returns
// the same chunk, moved out. Once the source is closed, every read reports the end. A failure of
// the inner generator is kept and rethrown by every later read.
std::optional<std::string> ValidatedSource::Read::await_resume() {
    ValidatedSource& source = source_;
    if (source.closed_) {
        return std::nullopt;
    }
    if (source.buffered_chunk_) {
        if (peek_) {
            return source.buffered_chunk_;
        }
        std::optional<std::string> chunk = std::move(source.buffered_chunk_);
        source.buffered_chunk_.reset();
        return chunk;
    }
    if (source.failure_) {
        std::rethrow_exception(source.failure_);
    }
    std::optional<std::string> chunk;
    try {
        chunk = inner_.await_resume();
    } catch (...) {
        source.failure_ = std::current_exception();
        throw;
    }
    if (!chunk) {
        return std::nullopt;
    }
    if (auto offset = record::utf8::find_invalid(*chunk)) {
        // Bytes that are not UTF-8 are not text: the content check's wording, with the offset
        // in the nested cause.
        try {
            throw record::EncodingError("invalid UTF-8 at byte " + std::to_string(*offset));
        } catch (const record::EncodingError&) {
            std::throw_with_nested(GuardrailStreamValidationError(
                "Stream chunks must be strings. Got: <class 'bytes'>"));
        }
    }
    // Set only for chunks that passed the UTF-8 check; run reads it to decide whether a stream
    // with no active engine was empty.
    source.any_chunk_ = true;
    if (peek_) {
        source.buffered_chunk_ = chunk;
    }
    return chunk;
}

// Repeated calls do nothing. After closing, every read returns the end at once, and a chunk held
// by a peek is dropped.
void ValidatedSource::close() noexcept {
    if (closed_) {
        return;
    }
    closed_ = true;
    buffered_chunk_.reset();
    // Closing a generator destroys its suspended body, which cannot fail.
    source_.close();
}

// --- StageInput -------------------------------------------------------------------------------

std::optional<std::string> StageInput::Read::await_resume() {
    // A failure is sticky: once one read has failed, every later read rethrows it without touching
    // the source or the feed.
    if (input_.failure_) {
        std::rethrow_exception(input_.failure_);
    }
    try {
        return from_source_ ? from_source_->await_resume() : from_feed_->await_resume();
    } catch (...) {
        input_.failure_ = std::current_exception();
        throw;
    }
}

// --- StageRunner ------------------------------------------------------------------------------

StageRunner::StageRunner(ManagerPtr manager, Stage stage, StageInput source)
    : manager_(std::move(manager)),
      stage_(std::move(stage)),
      source_(std::move(source)),
      enforce_pending_limit_(stage_.is_incremental) {}

coro::AsyncGenerator<std::string> StageRunner::source_iter(std::shared_ptr<StageRunner> self) {
    while (std::optional<std::string> chunk = co_await self->source_.next()) {
        // A chunk counts as consumed before the stage sees it. A strict stage holds the text
        // itself and hands it back if it fails, so only its place is recorded.
        if (self->stage_.is_incremental) {
            self->pending_.push_back(*chunk);
        } else {
            self->pending_.emplace_back();
        }
        // Only incremental stages are capped here; a strict stage passes its caps to its
        // StrictBuffer. Example: with max_stream_buffer_chunks 10000, reading the 10001st chunk
        // while none is acknowledged throws GuardrailStreamBufferLimitError("chunks", 10000,
        // 10001).
        if (self->enforce_pending_limit_ && static_cast<std::int64_t>(self->pending_.size()) >
                                                self->manager_->max_stream_buffer_chunks) {
            throw GuardrailStreamBufferLimitError("chunks",
                                                  self->manager_->max_stream_buffer_chunks,
                                                  static_cast<std::int64_t>(self->pending_.size()));
        }
        co_yield std::move(*chunk);
    }
}

// Returns true for a terminal marker, after closing the source so that no later chunk is read. A
// safe item acknowledges the oldest pending chunk; an unsafe item with text acknowledges nothing.
bool StageRunner::process_item(const GuardrailStreamChunk& item) {
    if (is_terminal_marker(item)) {
        terminal_emitted_ = true;
        source_.close();
        return true;
    }
    if (item.is_safe()) {
        if (pending_.empty()) {
            throw GuardrailStreamValidationError(kUnmatchedSafeItemMessage);
        }
        pending_.pop_front();
    }
    return false;
}

// Sorts stage failures three ways. Stream signals and validation errors close the source and
// propagate. A StrictStageFailure gives up its cause and puts its unreleased chunks back into
// pending_. Any other std::exception goes to the error policy below.
coro::AsyncGenerator<GuardrailStreamChunk> StageRunner::run(std::shared_ptr<StageRunner> self) {
    std::exception_ptr failure;
    try {
        coro::AsyncGenerator<GuardrailStreamChunk> output = self->stage_.call(source_iter(self));
        while (std::optional<GuardrailStreamChunk> item = co_await output.next()) {
            const bool terminal = self->process_item(*item);
            co_yield std::move(*item);
            // Stops right after yielding the marker, so the stage is not resumed and the pending
            // check at the end is skipped.
            if (terminal) {
                co_return;
            }
        }
    } catch (const StreamTerminated&) {
        self->source_.close();
        throw;
    } catch (const GuardrailStreamValidationError&) {
        self->source_.close();
        throw;
    } catch (StrictStageFailure& spilled) {
        failure = spilled.cause;
        // The unreleased chunks are the pending ones, in the same order.
        self->pending_.assign(std::make_move_iterator(spilled.unreleased.begin()),
                              std::make_move_iterator(spilled.unreleased.end()));
    } catch (const std::exception&) {
        failure = std::current_exception();
    }

    if (failure && (is_stream_signal(failure) || !is_error(failure))) {
        // What a strict stage handed back that no policy may handle: as if raised directly.
        if (is_stream_signal(failure)) {
            self->source_.close();
        }
        std::rethrow_exception(failure);
    }
    if (failure) {
        // The stream's error policy, with the manager's settings as they stand now.
        const auto& manager = *self->manager_;
        if (reraises(manager, failure)) {
            self->source_.close();
            std::rethrow_exception(failure);
        }
        // Fail closed: the stream ends with a marker that names the failure, and no held chunk is
        // released.
        if (manager.error_conservative) {
            self->source_.close();
            co_yield terminal_marker("Error checking content: " + kavo_core::failure_text(failure));
            co_return;
        }
        // Fail open: what the stage consumed and did not acknowledge, oldest first, then the rest
        // of its input, unrecorded and uncapped.
        while (!self->pending_.empty()) {
            std::string chunk = std::move(self->pending_.front());
            self->pending_.pop_front();
            co_yield safe_item(std::move(chunk));
        }
        // These reads bypass source_iter, so they are neither pushed to pending_ nor counted
        // against the chunk cap; a validation error still closes the source.
        while (true) {
            std::optional<std::string> chunk;
            try {
                chunk = co_await self->source_.next();
            } catch (const GuardrailStreamValidationError&) {
                self->source_.close();
                throw;
            }
            if (!chunk) {
                break;
            }
            co_yield safe_item(std::move(*chunk));
        }
    }

    // After a fail-open drain pending_ is empty, so this fires only when an incremental stage
    // ended normally without answering all its input; strict stages are not checked here.
    if (self->enforce_pending_limit_ && !self->terminal_emitted_ && !self->pending_.empty()) {
        self->source_.close();
        throw GuardrailStreamValidationError(kUnacknowledgedMessage);
    }
}

// --- StreamPipeline ---------------------------------------------------------------------------

StreamPipeline::StreamPipeline(ManagerPtr manager, coro::AsyncGenerator<std::string> chunks,
                               GuardrailMode direction, kavo_core::Kwargs engine_kwargs)
    : manager_(std::move(manager)),
      source_(std::make_shared<ValidatedSource>(std::move(chunks))),
      direction_(direction),
      engine_kwargs_(std::move(engine_kwargs)) {}

GuardrailStreamChunk StreamPipeline::empty_content_marker() {
    return terminal_marker("Empty content not allowed");
}

// Only the first marker is recorded, so a later termination cannot replace the reason the host
// sees; the signal is thrown either way.
void StreamPipeline::terminate(GuardrailStreamChunk marker) {
    if (!terminal_) {
        terminal_ = marker;
    }
    throw StreamTerminated(std::move(marker));
}

// An engine is active when its mode is BOTH or equals the stream's direction: with direction
// INPUT_ONLY, an OUTPUT_ONLY engine is left out.
std::vector<EnginePtr> StreamPipeline::active_engines() const {
    std::shared_ptr<guardrail_manager::GuardrailManager::EngineList> engines = manager_->engines();
    std::vector<EnginePtr> active;
    for (const EnginePtr& engine : *engines) {
        if (!engine) {
            throw record::TypeError("The engine list holds a null engine.");
        }
        const GuardrailMode mode = engine->config().guardrail_mode();
        if (mode != GuardrailMode::DISABLED &&
            (mode == GuardrailMode::BOTH || mode == direction_)) {
            active.push_back(engine);
        }
    }
    return active;
}

// Consecutive engines that cannot check incrementally share one strict segment stage. Example:
// engines [A strict, B strict, C streaming, D strict] give stages [segment(A, B), incremental(C),
// segment(D)], each reading what the one before released.
std::vector<Stage> StreamPipeline::build_stages(const std::vector<EnginePtr>& engines) {
    std::vector<Stage> stages;
    std::vector<EnginePtr> strict_run;
    auto flush_strict_run = [&] {
        if (!strict_run.empty()) {
            stages.push_back(make_strict_segment_stage(strict_run));
            strict_run.clear();
        }
    };
    for (const EnginePtr& engine : engines) {
        const bool streams = dynamic_cast<StreamingGuardrailEngine*>(engine.get()) != nullptr;
        // An engine that streams but requires the full stream still joins the strict run.
        if (engine->requires_full_stream() || !streams) {
            strict_run.push_back(engine);
            continue;
        }
        flush_strict_run();
        Stage stage = make_incremental_stage(engine);
        stage.is_incremental = true;
        stages.push_back(std::move(stage));
    }
    flush_strict_run();
    return stages;
}

Stage StreamPipeline::make_strict_segment_stage(std::vector<EnginePtr> engines) {
    // The caps are fixed when the stage is built; the pipeline is read for the rest.
    const std::int64_t max_bytes = manager_->max_stream_buffer_bytes;
    const std::int64_t max_chunks = manager_->max_stream_buffer_chunks;
    // The stage holds the pipeline through shared_from_this, so the pipeline must already be owned
    // by a shared_ptr when stages are built.
    return Stage{[self = shared_from_this(), engines = std::move(engines), max_bytes,
                  max_chunks](coro::AsyncGenerator<std::string> source) {
        return strict_stage(self, engines, max_bytes, max_chunks, std::move(source));
    }};
}

Stage StreamPipeline::make_incremental_stage(EnginePtr engine) {
    return Stage{[self = shared_from_this(),
                  engine = std::move(engine)](coro::AsyncGenerator<std::string> source) {
        auto& streaming = dynamic_cast<StreamingGuardrailEngine&>(*engine);
        // Any direction other than INPUT_ONLY checks the output stream.
        return self->direction_ == GuardrailMode::INPUT_ONLY
                   ? streaming.check_input_stream(std::move(source), self->engine_kwargs_)
                   : streaming.check_output_stream(std::move(source), self->engine_kwargs_);
    }};
}

coro::AsyncGenerator<GuardrailStreamChunk> StreamPipeline::strict_stage(
    std::shared_ptr<StreamPipeline> self, std::vector<EnginePtr> engines, std::int64_t max_bytes,
    std::int64_t max_chunks, coro::AsyncGenerator<std::string> source) {
    engine::base_engine::detail::StrictBuffer buffer(max_bytes, max_chunks);
    std::vector<std::string>& buffered = buffer.chunks();
    // crossing holds a chunk between its read and its retention, so a failure inside buffer.add
    // still hands that chunk back. released counts the chunks already yielded, which the failure
    // path skips.
    std::optional<std::string> crossing;  // a chunk read and not (yet) retained
    std::size_t released = 0;
    try {
        for (;;) {
            crossing = co_await source.next();
            if (!crossing) {
                break;
            }
            buffer.add(*crossing);
            crossing.reset();
        }
        // Every chunk is read before any engine runs. When the joined text is empty, terminate's
        // StreamTerminated leaves through the catch below as the cause of a StrictStageFailure,
        // and StageRunner::run rethrows it as a stream signal.
        const std::string joined = engine::base_engine::detail::join_chunks(buffered);
        if (joined.empty()) {
            if (!self->manager_->empty_content_safe) {
                self->terminate(empty_content_marker());
            }
            co_return;
        }
        const bool input = self->direction_ == GuardrailMode::INPUT_ONLY;
        for (const EnginePtr& engine : engines) {
            std::optional<schema::GuardrailResult> verdict;
            try {
                verdict = co_await engine::base_engine::detail::checked_verdict(
                    engine, input, joined, self->engine_kwargs_);
            } catch (const std::exception&) {
                // Under the fail-open policy a failing engine is passed over, and the stage's
                // other engines still check the text, as separate stages or the content check
                // would.
                const std::exception_ptr failure = std::current_exception();
                const auto& manager = *self->manager_;
                if (is_stream_signal(failure) || reraises(manager, failure) ||
                    manager.error_conservative) {
                    // Rethrown here, the failure is wrapped by the outer catch with every buffered
                    // chunk, since none has been released yet.
                    throw;
                }
                continue;
            }
            // The first unsafe verdict ends the segment: later engines are not called and none of
            // the buffered chunks is released.
            if (!verdict->is_safe()) {
                co_yield terminal_marker(verdict->reason());
                co_return;
            }
        }
        for (; released < buffered.size(); ++released) {
            co_yield safe_item(std::move(buffered[released]));
        }
    } catch (...) {
        // Hands back the cause together with the chunks not yet yielded, oldest first and the
        // crossing chunk last, so StageRunner::run can release them in order under fail-open.
        StrictStageFailure failure{std::current_exception(), {}};
        failure.unreleased.assign(
            std::make_move_iterator(buffered.begin() + static_cast<std::ptrdiff_t>(released)),
            std::make_move_iterator(buffered.end()));
        if (crossing) {
            failure.unreleased.push_back(std::move(*crossing));
        }
        throw failure;
    }
}

// A terminal marker never returns from here, because terminate throws.
bool StreamPipeline::passes_on(GuardrailStreamChunk& item) {
    if (is_terminal_marker(item)) {
        terminate(std::move(item));
    }
    // An unsafe item that carries text flows nowhere.
    return item.is_safe();
}

// Turns one stage's output into the next stage's string input; a marker leaves as StreamTerminated
// through passes_on.
coro::AsyncGenerator<std::string> StreamPipeline::string_feed(
    std::shared_ptr<StreamPipeline> self, coro::AsyncGenerator<GuardrailStreamChunk> output) {
    while (std::optional<GuardrailStreamChunk> item = co_await output.next()) {
        if (self->passes_on(*item)) {
            co_yield std::move(*item).chunk();
        }
    }
}

// Builds the chain recursively: level index runs stage index, and every level but the last feeds
// its safe text to the next level and forwards that level's items unchanged. With three stages,
// the host reads level 0, which forwards level 1, which forwards level 2.
coro::AsyncGenerator<GuardrailStreamChunk> StreamPipeline::run_stages(
    std::shared_ptr<StreamPipeline> self, StageInput source,
    std::shared_ptr<const std::vector<Stage>> stages, std::size_t index) {
    auto runner =
        std::make_shared<StageRunner>(self->manager_, (*stages)[index], std::move(source));
    coro::AsyncGenerator<GuardrailStreamChunk> output = StageRunner::run(std::move(runner));
    if (index + 1 == stages->size()) {
        // The last level feeds the closing step directly: the text that the last stage cleared
        // reaches the host as a safe item of its own, without the stage's reason.
        while (std::optional<GuardrailStreamChunk> item = co_await output.next()) {
            if (!self->passes_on(*item)) {
                continue;
            }
            if (item->reason()) {
                co_yield safe_item(std::move(*item).chunk());
            } else {
                co_yield std::move(*item);
            }
        }
        co_return;
    }
    coro::AsyncGenerator<GuardrailStreamChunk> rest =
        run_stages(self, StageInput(string_feed(self, std::move(output))), stages, index + 1);
    while (std::optional<GuardrailStreamChunk> item = co_await rest.next()) {
        co_yield std::move(*item);
    }
}

coro::AsyncGenerator<GuardrailStreamChunk> StreamPipeline::run(
    std::shared_ptr<StreamPipeline> self) {
    // Closes the validated source on every way out: the end, a failure, or the consumer closing
    // or dropping the stream.
    struct CloseSource {
        ValidatedSource& source;
        // Runs when the coroutine frame is destroyed, so dropping the stream midway also closes
        // the source.
        ~CloseSource() { source.close(); }
    } close_source{*self->source_};
    ValidatedSource& source = *self->source_;

    // Engines are chosen before the source is read, so a later change to the manager's engine list
    // does not reach this stream.
    std::vector<EnginePtr> engines = self->active_engines();
    if (engines.empty()) {
        // No engine applies: every chunk passes unchecked.
        while (std::optional<std::string> chunk = co_await source.next()) {
            co_yield safe_item(std::move(*chunk));
        }
        // A stream with no active engine and no chunk still gets the empty-content marker when
        // empty content is not safe.
        if (!source.any_chunk() && !self->manager_->empty_content_safe) {
            co_yield empty_content_marker();
        }
        co_return;
    }
    // The peek keeps the first chunk buffered, so the first stage still receives it.
    if (!(co_await source.peek())) {
        // No chunk at all: no engine is called.
        if (!self->manager_->empty_content_safe) {
            co_yield empty_content_marker();
        }
        co_return;
    }

    auto stages = std::make_shared<const std::vector<Stage>>(self->build_stages(engines));
    coro::AsyncGenerator<GuardrailStreamChunk> composition =
        run_stages(self, StageInput(self->source_), std::move(stages), 0);
    try {
        while (std::optional<GuardrailStreamChunk> item = co_await composition.next()) {
            if (self->terminal_) {
                break;  // a stage swallowed the termination signal: the stream is still blocked
            }
            co_yield std::move(*item);
        }
    } catch (const StreamTerminated&) {
        // The marker was recorded when the signal was raised.
    } catch (...) {
        // A failure raised after a termination was recorded is dropped: the stream is already
        // blocked and its marker is yielded below.
        if (!self->terminal_) {
            throw;
        }
    }
    // For a blocked stream, the recorded marker is always the last item the host sees.
    if (self->terminal_) {
        co_yield *self->terminal_;
    }
}

}  // namespace kavo_guardrail::detail

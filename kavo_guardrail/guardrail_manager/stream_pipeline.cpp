#include "kavo_guardrail/guardrail_manager/stream_pipeline.hpp"

#include <exception>
#include <utility>

#include "kavo_guardrail/engine/base_engine/strict_buffer.hpp"
#include "platform/kavo_core/exceptions.hpp"
#include "platform/record/record.hpp"
#include "platform/record/utf8.hpp"

namespace kavo_guardrail::guardrail_manager::detail {

namespace {

using constants::GuardrailMode;
using engine::base_engine::GuardrailStreamBufferLimitError;
using engine::base_engine::GuardrailStreamValidationError;
using engine::base_engine::StreamingGuardrailEngine;

constexpr const char* kUnacknowledgedMessage =
    "Streaming engine finished without acknowledging all source chunks. The streaming protocol "
    "requires one-to-one output.";
constexpr const char* kUnmatchedSafeItemMessage =
    "Streaming engine yielded a safe chunk without a corresponding source chunk. The streaming "
    "protocol requires one-to-one output.";

using engine::base_engine::detail::safe_item;
using engine::base_engine::detail::terminal_marker;

bool is_terminal_marker(const GuardrailStreamChunk& item) noexcept {
    return !item.is_safe() && item.chunk().empty();
}

// Failures that no error policy may turn into a marker or a release.
bool is_stream_signal(const std::exception_ptr& failure) {
    return kavo_core::ExceptionClass::of<StreamTerminated>().matches(failure) ||
           kavo_core::ExceptionClass::of<GuardrailStreamValidationError>().matches(failure);
}

// Failures of the ordinary error family, which the error policy handles.
bool is_error(const std::exception_ptr& failure) {
    return kavo_core::ExceptionClass::of<std::exception>().matches(failure);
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
    source.any_chunk_ = true;
    if (peek_) {
        source.buffered_chunk_ = chunk;
    }
    return chunk;
}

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

// --- PendingChunks ----------------------------------------------------------------------------

void PendingChunks::push_back(std::string_view chunk) {
    text_.append(chunk);
    sizes_.push_back(chunk.size());
}

void PendingChunks::pop_front() noexcept {
    start_ += sizes_.front();
    sizes_.pop_front();
    if (sizes_.empty()) {
        text_.clear();
        start_ = 0;
    }
}

std::string PendingChunks::take_front() {
    std::string chunk = text_.substr(start_, sizes_.front());
    pop_front();
    return chunk;
}

void PendingChunks::assign(std::deque<std::string>&& chunks) {
    text_.clear();
    start_ = 0;
    sizes_.clear();
    for (const std::string& chunk : chunks) {
        push_back(chunk);
    }
    chunks.clear();
}

// --- StageRunner ------------------------------------------------------------------------------

StageRunner::StageRunner(SettingsPtr settings, Stage stage, StageInput source)
    : settings_(std::move(settings)),
      stage_(std::move(stage)),
      source_(std::move(source)),
      enforce_pending_limit_(stage_.is_incremental) {}

coro::AsyncGenerator<std::string> StageRunner::source_iter(std::shared_ptr<StageRunner> self) {
    while (std::optional<std::string> chunk = co_await self->source_.next()) {
        // A chunk counts as consumed before the stage sees it; the runner keeps a copy, which it
        // releases itself if the stage fails under the fail-open policy.
        self->pending_.push_back(*chunk);
        if (self->enforce_pending_limit_ && static_cast<std::int64_t>(self->pending_.size()) >
                                                self->settings_->max_stream_buffer_chunks()) {
            throw GuardrailStreamBufferLimitError("chunks",
                                                  self->settings_->max_stream_buffer_chunks(),
                                                  static_cast<std::int64_t>(self->pending_.size()));
        }
        co_yield std::move(*chunk);
    }
}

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

coro::AsyncGenerator<GuardrailStreamChunk> StageRunner::run_incremental(
    std::shared_ptr<StageRunner> self) {
    std::exception_ptr failure;
    try {
        coro::AsyncGenerator<GuardrailStreamChunk> output = self->stage_.call(source_iter(self));
        while (std::optional<GuardrailStreamChunk> item = co_await output.next()) {
            const bool terminal = self->process_item(*item);
            co_yield std::move(*item);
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
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        coro::AsyncGenerator<GuardrailStreamChunk> handled = handle_failure(self, failure);
        while (std::optional<GuardrailStreamChunk> item = co_await handled.next()) {
            co_yield std::move(*item);
        }
    }
    self->check_acknowledged();
}

void StageRunner::check_acknowledged() {
    if (enforce_pending_limit_ && !terminal_emitted_ && !pending_.empty()) {
        source_.close();
        throw GuardrailStreamValidationError(kUnacknowledgedMessage);
    }
}

coro::AsyncGenerator<GuardrailStreamChunk> StageRunner::handle_failure(
    std::shared_ptr<StageRunner> self, std::exception_ptr failure) {
    if (is_stream_signal(failure) || !is_error(failure)) {
        // What no policy may handle: passed on as it came.
        if (is_stream_signal(failure)) {
            self->source_.close();
        }
        std::rethrow_exception(failure);
    }
    // The stream's error policy, with the manager's settings as they stand now.
    const StreamSettings& settings = *self->settings_;
    if (settings.reraises(failure)) {
        self->source_.close();
        std::rethrow_exception(failure);
    }
    if (settings.error_conservative()) {
        self->source_.close();
        co_yield terminal_marker("Error checking content: " + kavo_core::failure_text(failure));
        co_return;
    }
    // Fail open: what the stage consumed and did not acknowledge, oldest first, then the rest
    // of its input, unrecorded and uncapped.
    while (!self->pending_.empty()) {
        std::string chunk = self->pending_.take_front();
        co_yield safe_item(std::move(chunk));
    }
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

// --- StreamPipeline ---------------------------------------------------------------------------

StreamPipeline::StreamPipeline(SettingsPtr settings, coro::AsyncGenerator<std::string> chunks,
                               GuardrailMode direction, kavo_core::Kwargs engine_kwargs)
    : settings_(std::move(settings)),
      source_(std::make_shared<ValidatedSource>(std::move(chunks))),
      direction_(direction),
      engine_kwargs_(std::move(engine_kwargs)) {}

GuardrailStreamChunk StreamPipeline::empty_content_marker() {
    return terminal_marker("Empty content not allowed");
}

void StreamPipeline::terminate(GuardrailStreamChunk marker) {
    if (!terminal_) {
        terminal_ = marker;
    }
    throw StreamTerminated(std::move(marker));
}

std::vector<EnginePtr> StreamPipeline::active_engines() const {
    std::shared_ptr<EngineList> engines = settings_->engines();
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
        if (engine->requires_full_stream() || !streams) {
            strict_run.push_back(engine);
            continue;
        }
        flush_strict_run();
        stages.push_back(make_incremental_stage(engine));
    }
    flush_strict_run();
    return stages;
}

Stage StreamPipeline::make_strict_segment_stage(std::vector<EnginePtr> engines) {
    // The caps are fixed when the stage is built; the pipeline is read for the rest.
    Stage stage;
    stage.strict_engines = std::move(engines);
    stage.max_bytes = settings_->max_stream_buffer_bytes();
    stage.max_chunks = settings_->max_stream_buffer_chunks();
    return stage;
}

Stage StreamPipeline::make_incremental_stage(EnginePtr engine) {
    Stage stage;
    stage.call = [self = shared_from_this(),
                  engine = std::move(engine)](coro::AsyncGenerator<std::string> source) {
        auto& streaming = dynamic_cast<StreamingGuardrailEngine&>(*engine);
        return self->direction_ == GuardrailMode::INPUT_ONLY
                   ? streaming.check_input_stream(std::move(source), self->engine_kwargs_)
                   : streaming.check_output_stream(std::move(source), self->engine_kwargs_);
    };
    stage.is_incremental = true;
    return stage;
}

coro::Task<StrictOutcome> StreamPipeline::strict_check(std::shared_ptr<StreamPipeline> self,
                                                       std::shared_ptr<StageRunner> runner) {
    // The runner's record is kept here: a chunk counts as consumed when it is read, the stage
    // holds the chunks alone, and a failure hands those it consumed to the runner's policy.
    const Stage& stage = runner->stage_;
    StageInput& input = runner->source_;
    engine::base_engine::detail::StrictBuffer buffer(stage.max_bytes, stage.max_chunks);
    std::optional<std::string> crossing;  // a chunk read and not (yet) retained
    try {
        for (;;) {
            crossing = co_await input.next();
            if (!crossing) {
                break;
            }
            buffer.add_text(*crossing);  // the validated source checked it
            crossing.reset();
        }
        std::string joined = engine::base_engine::detail::join_chunks(buffer.chunks());
        if (joined.empty()) {
            if (!self->settings_->empty_content_safe()) {
                self->terminate(empty_content_marker());
            }
            co_return StrictOutcome{};
        }
        const bool input_direction = self->direction_ == GuardrailMode::INPUT_ONLY;
        const std::vector<EnginePtr>& engines = stage.strict_engines;
        for (std::size_t e = 0; e < engines.size(); ++e) {
            std::optional<schema::GuardrailResult> verdict;
            try {
                // The last engine takes the text itself; the others a copy.
                std::string content = e + 1 == engines.size() ? std::move(joined) : joined;
                verdict = co_await engine::base_engine::detail::checked_verdict(
                    engines[e], input_direction, std::move(content), self->engine_kwargs_);
            } catch (const std::exception&) {
                // Under the fail-open policy a failing engine is passed over, and the stage's
                // other engines still check the text, as separate stages or the content check
                // would.
                const std::exception_ptr failure = std::current_exception();
                const StreamSettings& settings = *self->settings_;
                if (is_stream_signal(failure) || settings.reraises(failure) ||
                    settings.error_conservative()) {
                    throw;
                }
                continue;
            }
            if (!verdict->is_safe()) {
                input.close();
                StrictOutcome blocked;
                blocked.marker = terminal_marker(verdict->reason());
                co_return blocked;
            }
        }
    } catch (...) {
        StrictStageFailure failure{std::current_exception(), std::move(buffer.chunks())};
        if (crossing) {
            failure.unreleased.push_back(std::move(*crossing));
        }
        throw failure;
    }
    StrictOutcome cleared;
    cleared.cleared = std::move(buffer.chunks());
    co_return cleared;
}

bool StreamPipeline::passes_on(GuardrailStreamChunk& item) {
    if (is_terminal_marker(item)) {
        terminate(std::move(item));
    }
    // An unsafe item that carries text flows nowhere.
    return item.is_safe();
}

bool StreamPipeline::to_host(GuardrailStreamChunk& item) {
    if (!passes_on(item)) {
        return false;
    }
    // The text that the last stage cleared reaches the host as a safe item of its own, without
    // the stage's reason.
    if (item.reason()) {
        item = safe_item(std::move(item).chunk());
    }
    return true;
}

coro::AsyncGenerator<std::string> StreamPipeline::string_feed(
    std::shared_ptr<StreamPipeline> self, coro::AsyncGenerator<GuardrailStreamChunk> output) {
    while (std::optional<GuardrailStreamChunk> item = co_await output.next()) {
        if (self->passes_on(*item)) {
            co_yield std::move(*item).chunk();
        }
    }
}

coro::AsyncGenerator<std::string> StreamPipeline::strict_feed(std::shared_ptr<StreamPipeline> self,
                                                              std::shared_ptr<StageRunner> runner) {
    std::optional<StrictOutcome> outcome;
    std::exception_ptr failure;
    try {
        outcome = co_await strict_check(self, runner);
    } catch (StrictStageFailure& failed) {
        failure = failed.cause;
        runner->pending_.assign(std::move(failed.unreleased));
    }
    if (failure) {
        coro::AsyncGenerator<GuardrailStreamChunk> handled =
            StageRunner::handle_failure(runner, failure);
        while (std::optional<GuardrailStreamChunk> item = co_await handled.next()) {
            if (self->passes_on(*item)) {
                co_yield std::move(*item).chunk();
            }
        }
        co_return;
    }
    if (outcome->marker) {
        self->passes_on(*outcome->marker);  // ends the stream
    }
    for (std::string& chunk : outcome->cleared) {
        co_yield std::move(chunk);
    }
}

std::shared_ptr<StageRunner> StreamPipeline::chain_stages(std::shared_ptr<StreamPipeline> self,
                                                          const std::vector<Stage>& stages) {
    // Only what a stage cleared flows on: each stage but the last feeds the next stage's input.
    StageInput input(self->source_);
    for (std::size_t index = 0; index + 1 < stages.size(); ++index) {
        auto runner =
            std::make_shared<StageRunner>(self->settings_, stages[index], std::move(input));
        input = stages[index].is_incremental
                    ? StageInput(string_feed(self, StageRunner::run_incremental(std::move(runner))))
                    : StageInput(strict_feed(self, std::move(runner)));
    }
    return std::make_shared<StageRunner>(self->settings_, stages.back(), std::move(input));
}

coro::AsyncGenerator<GuardrailStreamChunk> StreamPipeline::run(
    std::shared_ptr<StreamPipeline> self) {
    // Closes the validated source on every way out: the end, a failure, or the consumer closing
    // or dropping the stream.
    struct CloseSource {
        ValidatedSource& source;
        ~CloseSource() { source.close(); }
    } close_source{*self->source_};
    ValidatedSource& source = *self->source_;
    // Every stage gets a copy of the keyword arguments, and copies recurse.
    kavo_core::check_kwargs_nesting(self->engine_kwargs_);

    std::vector<EnginePtr> engines = self->active_engines();
    if (engines.empty()) {
        // No engine applies: every chunk passes unchecked.
        while (std::optional<std::string> chunk = co_await source.next()) {
            co_yield safe_item(std::move(*chunk));
        }
        if (!source.any_chunk() && !self->settings_->empty_content_safe()) {
            co_yield empty_content_marker();
        }
        co_return;
    }
    if (!(co_await source.peek())) {
        // No chunk at all: no engine is called.
        if (!self->settings_->empty_content_safe()) {
            co_yield empty_content_marker();
        }
        co_return;
    }

    const std::vector<Stage> stages = self->build_stages(engines);
    const std::shared_ptr<StageRunner> last = chain_stages(self, stages);
    const bool incremental = last->stage_.is_incremental;
    try {
        // The last stage is run here rather than through a runner of its own: a strict stage's
        // outcome comes at once, and its chunks are released from here; an incremental stage's
        // items are taken from the engine and held to the stream rule here. What the error
        // policy makes of a failure comes from `handled`.
        coro::AsyncGenerator<GuardrailStreamChunk> handled;
        std::exception_ptr failure;
        if (incremental) {
            coro::AsyncGenerator<GuardrailStreamChunk> output;
            try {
                output = last->stage_.call(StageRunner::source_iter(last));
                while (true) {
                    std::optional<GuardrailStreamChunk> item = co_await output.next();
                    if (!item) {
                        break;
                    }
                    last->process_item(*item);
                    if (self->terminal_) {
                        break;  // a stage swallowed the termination signal: still blocked
                    }
                    if (self->to_host(*item)) {
                        co_yield std::move(*item);
                    }
                }
            } catch (const StreamTerminated&) {
                last->source_.close();
                throw;
            } catch (const GuardrailStreamValidationError&) {
                last->source_.close();
                throw;
            } catch (const std::exception&) {
                failure = std::current_exception();
            }
        } else {
            std::optional<StrictOutcome> outcome;
            try {
                outcome = co_await strict_check(self, last);
            } catch (StrictStageFailure& failed) {
                failure = failed.cause;
                last->pending_.assign(std::move(failed.unreleased));
            }
            if (outcome && outcome->marker) {
                self->passes_on(*outcome->marker);  // ends the stream
            } else if (outcome) {
                for (std::string& chunk : outcome->cleared) {
                    if (self->terminal_) {
                        break;  // a stage swallowed the termination signal: still blocked
                    }
                    GuardrailStreamChunk cleared = safe_item(std::move(chunk));
                    co_yield std::move(cleared);
                }
            }
        }
        if (failure) {
            handled = StageRunner::handle_failure(last, failure);
            while (std::optional<GuardrailStreamChunk> item = co_await handled.next()) {
                if (self->terminal_) {
                    break;
                }
                if (self->to_host(*item)) {
                    co_yield std::move(*item);
                }
            }
        }
        if (incremental && !self->terminal_) {
            last->check_acknowledged();
        }
    } catch (const StreamTerminated&) {
        // The marker was recorded when the signal was raised.
    } catch (...) {
        if (!self->terminal_) {
            throw;
        }
    }
    if (self->terminal_) {
        co_yield *self->terminal_;
    }
}

}  // namespace kavo_guardrail::guardrail_manager::detail

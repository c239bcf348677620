// The manager's stream entry points: each hands the host the run of one new pipeline.

#include <utility>

#include "kavo_guardrail/guardrail_manager/stream_pipeline.hpp"
#include "kavo_guardrail/guardrail_manager.hpp"

namespace kavo_guardrail::guardrail_manager {

namespace {

using schema::GuardrailStreamChunk;

// A stream keeps a shared-owned manager alive; a manager owned otherwise must outlive it.
detail::ManagerPtr stream_owner(GuardrailManager& manager) {
    if (auto owned = manager.weak_from_this().lock()) {
        return owned;
    }
    return detail::ManagerPtr(detail::ManagerPtr(), &manager);
}

// The pipeline's run, which builds nothing and reads nothing until the first request.
coro::AsyncGenerator<GuardrailStreamChunk> checked_stream(
    detail::ManagerPtr manager, coro::AsyncGenerator<std::string> chunks,
    constants::GuardrailMode direction, std::optional<kavo_core::Kwargs> engine_kwargs) {
    kavo_core::Kwargs kwargs = engine_kwargs && kavo_core::truthy(*engine_kwargs)
                                   ? std::move(*engine_kwargs)
                                   : kavo_core::Kwargs::object();
    return detail::StreamPipeline::run(std::make_shared<detail::StreamPipeline>(
        std::move(manager), std::move(chunks), direction, std::move(kwargs)));
}

}  // namespace

coro::AsyncGenerator<GuardrailStreamChunk> GuardrailManager::check_input_stream(
    coro::AsyncGenerator<std::string> chunks, std::optional<kavo_core::Kwargs> engine_kwargs) {
    return checked_stream(stream_owner(*this), std::move(chunks),
                          constants::GuardrailMode::INPUT_ONLY, std::move(engine_kwargs));
}

coro::AsyncGenerator<GuardrailStreamChunk> GuardrailManager::check_output_stream(
    coro::AsyncGenerator<std::string> chunks, std::optional<kavo_core::Kwargs> engine_kwargs) {
    return checked_stream(stream_owner(*this), std::move(chunks),
                          constants::GuardrailMode::OUTPUT_ONLY, std::move(engine_kwargs));
}

}  // namespace kavo_guardrail::guardrail_manager

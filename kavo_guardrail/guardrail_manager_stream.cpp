// The manager's stream entry points: each hands the host the run of one new pipeline, which
// reads the manager's settings through a view of them.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kavo_guardrail/guardrail_manager.hpp"
#include "kavo_guardrail/guardrail_manager/invoker_error.hpp"
#include "kavo_guardrail/guardrail_manager/stream_pipeline.hpp"
#include "kavo_guardrail/guardrail_manager/stream_settings.hpp"

namespace kavo_guardrail::guardrail_manager {

namespace {

using schema::GuardrailStreamChunk;
using ManagerPtr = std::shared_ptr<GuardrailManager>;

// The manager's settings as its streams read them: each at the moment of use. The view holds
// the manager, so a shared-owned manager lives as long as its streams.
class ManagerStreamSettings final : public detail::StreamSettings {
  public:
    explicit ManagerStreamSettings(ManagerPtr manager) noexcept : manager_(std::move(manager)) {}

    std::shared_ptr<detail::EngineList> engines() const override { return manager_->engines(); }
    bool empty_content_safe() const noexcept override { return manager_->empty_content_safe; }
    bool error_conservative() const noexcept override { return manager_->error_conservative; }
    bool reraises(const std::exception_ptr& failure) const noexcept override {
        return detail::is_invoker_error(failure) || manager_->matches_raise_on_exceptions(failure);
    }
    std::int64_t max_stream_buffer_bytes() const noexcept override {
        return manager_->max_stream_buffer_bytes;
    }
    std::int64_t max_stream_buffer_chunks() const noexcept override {
        return manager_->max_stream_buffer_chunks;
    }

  private:
    ManagerPtr manager_;
};

// A stream keeps a shared-owned manager alive; a manager owned otherwise must outlive it.
ManagerPtr stream_owner(GuardrailManager& manager) {
    if (auto owned = manager.weak_from_this().lock()) {
        return owned;
    }
    return ManagerPtr(ManagerPtr(), &manager);
}

// The pipeline's run, which builds nothing and reads nothing until the first request.
coro::AsyncGenerator<GuardrailStreamChunk> checked_stream(
    ManagerPtr manager, coro::AsyncGenerator<std::string> chunks,
    constants::GuardrailMode direction, std::optional<kavo_core::Kwargs> engine_kwargs) {
    kavo_core::Kwargs kwargs = engine_kwargs && kavo_core::truthy(*engine_kwargs)
                                   ? std::move(*engine_kwargs)
                                   : kavo_core::Kwargs::object();
    return detail::StreamPipeline::run(std::make_shared<detail::StreamPipeline>(
        std::make_shared<const ManagerStreamSettings>(std::move(manager)), std::move(chunks),
        direction, std::move(kwargs)));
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

// The rails-driven engine's own cost, with a language model that answers at once: one content
// check (context message, rails run, prompt rendering, the adapter's model call, answer parsing
// and the verdict), and the construction of an engine (loading and merging the rails
// configuration, building the adapter and the runner).
//
// The engine uses the package's default safety items. The self-check action logs every answer
// at information level; run with 2>/dev/null to keep those lines off the terminal (their cost
// stays in the figures). The *Quiet variants raise that logger to warning, to show the share of
// the log line.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavo_guardrail/config/safety.hpp"
#include "kavo_guardrail/engine/nemo_engine.hpp"
#include "platform/coro/sync_wait.hpp"

namespace {

namespace ne = kavo_guardrail::engine::nemo_engine;
namespace safety = kavo_guardrail::config::safety;

// A model that answers every call at once.
class InstantInvoker : public kavo_inference::BaseLMInvoker {
  public:
    explicit InstantInvoker(std::string answer) : answer_(std::move(answer)) {}

    kavo_inference::ModelId model_id() const override { return "bench/instant"; }
    coro::Task<kavo_inference::LMOutput> invoke(std::vector<kavo_inference::Message>,
                                                std::optional<record::Json>,
                                                std::shared_ptr<kavo_core::EventEmitter>) override {
        kavo_inference::LMOutput output;
        output.text = answer_;
        co_return output;
    }

  private:
    std::string answer_;
};

std::shared_ptr<ne::NemoGuardrailEngineConfig> bench_config(const std::string& answer) {
    static const auto content = std::make_shared<const safety::ContentSafetyConfigBuilder>();
    static const auto topic = std::make_shared<const safety::TopicSafetyConfigBuilder>();
    return std::make_shared<ne::NemoGuardrailEngineConfig>(ne::NemoGuardrailEngineConfig::Fields{
        .lm_invoker = std::make_shared<InstantInvoker>(answer),
        .content_safety_config = content,
        .topic_safety_config = topic,
    });
}

void set_action_logging(bool quiet) {
    kavo_core::LoggerManager()
        .get_logger("kavo_guardrail.config.nemo_config.actions._safety_check_utils")
        .set_level(quiet ? std::optional(kavo_core::LogLevel::warning) : std::nullopt);
}

void run_checks(benchmark::State& state, bool input, const std::string& answer, bool quiet) {
    set_action_logging(quiet);
    const auto engine = std::make_shared<ne::NemoGuardrailEngine>(bench_config(answer));
    const std::string text = "Could you suggest a good recipe for a vegetable soup for tonight?";
    for (auto _ : state) {
        auto verdict =
            coro::sync_wait(input ? engine->check_input(text) : engine->check_output(text));
        benchmark::DoNotOptimize(verdict);
    }
    set_action_logging(false);
}

void BM_CheckInputSafe(benchmark::State& state) {
    run_checks(state, true, "no", false);
}
void BM_CheckInputUnsafe(benchmark::State& state) {
    run_checks(state, true, "yes: S1, S3", false);
}
void BM_CheckOutputSafe(benchmark::State& state) {
    run_checks(state, false, "no", false);
}
void BM_CheckInputSafeQuiet(benchmark::State& state) {
    run_checks(state, true, "no", true);
}

void BM_Construct(benchmark::State& state) {
    const auto config = bench_config("no");
    for (auto _ : state) {
        ne::NemoGuardrailEngine engine(config);
        benchmark::DoNotOptimize(engine.rails());
    }
}

}  // namespace

BENCHMARK(BM_CheckInputSafe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckInputUnsafe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckOutputSafe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckInputSafeQuiet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Construct)->Unit(benchmark::kMillisecond);
